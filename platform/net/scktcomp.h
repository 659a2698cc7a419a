#pragma once
// Socket components: a non-blocking TCP client and a listening server with
// their connection objects, driven by readiness from the one event loop.
// Every event runs on the GUI thread; an exception leaving a handler goes to
// the application's standard error report.
//
// Connections are owned by shared pointers. The client's connection lives as
// long as its component; an accepted connection is disposed of through the
// event loop shortly after its disconnect event, so a weak reference taken
// with weak_from_this() expires then:
//
//   std::weak_ptr<TCustomWinSocket> peer = Socket->weak_from_this();
//   if (auto s = peer.lock(); s && s->Connected()) s->SendBuf(data, n);
#include "gui/classes.h"
#include "gui/hwnd.h"
#include "net/sockaddress.h"

#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;
class QTimer;
class TAsyncLookup;

class ESocketError : public Exception {
public:
    using Exception::Exception;
    ESocketError(std::string message, int errorCode, int port = 0)
        : Exception(std::move(message)), ErrorCode(errorCode), Port(port)
    {
    }
    // The socket error number behind the message, 0 when there is none; and
    // the local port a failure to listen concerned, 0 for any other failure.
    int ErrorCode = 0;
    int Port = 0;
};

enum TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept, eeLookup };
enum TClientType { ctNonBlocking, ctBlocking };
enum TServerType { stNonBlocking, stThreadBlocking };
enum TSocketEvent { seConnect, seDisconnect, seRead };

class TCustomWinSocket;
using TSocketNotifyEvent = TEvent<TObject*, TCustomWinSocket*>;
using TSocketErrorEvent = TEvent<TObject*, TCustomWinSocket*, TErrorEvent, int&>;

// Where a connection's events go: its client component or its server. Called
// on the GUI thread, each call under the application's dispatch.
class TSocketEventSink {
public:
    virtual void SocketEvent(TCustomWinSocket& Socket, TSocketEvent Event) = 0;
    virtual void SocketError(TCustomWinSocket& Socket, TErrorEvent ErrorEvent, int& ErrorCode) = 0;
    // The connection has been closed, after its disconnect event.
    virtual void SocketClosed(TCustomWinSocket&) {}

protected:
    ~TSocketEventSink() = default;
};

// One TCP connection. Held by shared pointers: whoever keeps a weak reference
// can tell when the socket layer has disposed of it. Every operation may be
// entered again from a handler that one of them raised (a modal box runs a
// nested loop); the object stays alive until the outermost one returns.
class TCustomWinSocket : public TObject, public std::enable_shared_from_this<TCustomWinSocket> {
public:
    // How long sent data may stay unacknowledged before the peer counts as gone.
    static constexpr unsigned kDeadPeerMs = 10000;
    // A silent connection is probed after this many seconds without a byte
    // from the peer, then every kKeepAliveIntervalS; with kDeadPeerMs this
    // finds a vanished peer also when this side sends nothing.
    static constexpr int kKeepAliveIdleS = 5;
    static constexpr int kKeepAliveIntervalS = 2;
    // The kernel's receive buffer of every connection. Kept small, so that
    // what a sender faster than the reader has sent waits at the sender, and
    // TCP paces it.
    static constexpr int kReceiveBufferBytes = 4096;
    // While a read event waits for its receive, a hang-up is looked for this often.
    static constexpr int kHangUpCheckMs = 100;

    // Sink may be null (no events); the owner clears it with Detach.
    explicit TCustomWinSocket(TSocketEventSink* Sink);
    ~TCustomWinSocket() override;
    TCustomWinSocket(const TCustomWinSocket&) = delete;
    TCustomWinSocket& operator=(const TCustomWinSocket&) = delete;

    // True from establishment until the connection is closed; still true
    // during the disconnect event.
    bool Connected() const;
    // One send without waiting: the count taken, -1 when it would block or
    // failed, 0 when not connected. A failed connection is closed first (its
    // disconnect event), then reported once through the error event; so is a
    // reset or a dead peer that the read notification meets.
    int SendBuf(const void* Buf, int Count);
    // One receive without waiting: the count received, -1 when nothing is
    // there or it failed, 0 when not connected. The next read event comes
    // after a receive, so a read handler should receive what is waiting.
    int ReceiveBuf(void* Buf, int Count);
    // Bytes that can be received now; 0 when not connected.
    int ReceiveLength() const;
    // The peer has closed its side or the connection has failed: what is
    // waiting is all that will come. A connection whose read event waits for
    // a receive is checked every kHangUpCheckMs and gets one more read event
    // (or its disconnect or error event) as soon as this turns true.
    bool HungUp() const;
    // The numeric address of the other end ("192.0.2.7", "fd00::2"; an IPv4
    // peer of a dual-stack listener as plain IPv4); empty when not connected.
    std::string RemoteAddress() const;
    // Raises the disconnect event, then closes. Nothing when already closed.
    // A call under way (lookup or connecting) is closed the same way.
    void Close();
    // The owner is going: no more events, and the socket is closed silently.
    void Detach();

protected:
    // Idle -> (client: Lookup -> Connecting ->) Connected -> Idle.
    enum class TState { Idle, Lookup, Connecting, Connected };

    // Takes an established, non-blocking descriptor. No event.
    void attach(int fd);
    // The descriptor is connected: marks it so and starts read notification.
    void established();
    // Raise an event through the sink, under the application's dispatch.
    void raiseEvent(TSocketEvent Event);
    void raiseError(TErrorEvent ErrorEvent, int& ErrorCode);
    // Closes the descriptor without any event; the state goes back to Idle.
    void release();
    // A notifier on descriptor fd whose readiness runs Ready under dispatch.
    std::unique_ptr<QSocketNotifier> watch(int fd, int type, std::function<void()> Ready);
    void retire(std::unique_ptr<QSocketNotifier>& notifier);
    // Deletes retired notifiers unless one of this socket's is signalling.
    void purgeRetired();
    // Runs after release(): a subclass forgets its call.
    virtual void callReleased() {}

    int fd_ = -1;
    TState state_ = TState::Idle;
    bool connected_ = false;
    unsigned session_ = 1; // changes with every release; stale messages carry an older one
    TSocketEventSink* sink_;
    std::unique_ptr<QSocketNotifier> reader_;
    int signalling_ = 0; // > 0 while one of this socket's notifiers is signalling

    friend class TServerWinSocket;

private:
    void readReady();
    void holdReader();
    void rearmReader();
    void checkHangUp();
    // A send or receive failed with errno Err: close (disconnect event), then
    // the error event, and raise when the code is left uncleared.
    void failed(TErrorEvent Kind, int Err, const char* Api);

    bool closing_ = false;
    bool readerHeld_ = false; // read notification waits for a receive
    bool peerFailed_ = false; // a close with an error was reported; nothing more comes
    bool reportingFailure_ = false; // a send or receive failure is in its error event
    std::vector<std::unique_ptr<QSocketNotifier>> retired_;
    std::unique_ptr<QTimer> hangUpCheck_; // runs while the reader is held
};

// Sets the kernel receive buffer of a new socket (before connect or listen,
// so that the window it announces is small from the start).
void SetReceiveBuffer(int fd);

// The client's one connection object, reused for every call.
class TClientWinSocket : public TCustomWinSocket {
public:
    explicit TClientWinSocket(TSocketEventSink* Sink);
    ~TClientWinSocket() override;

    // Starts a call: lookup and connect without blocking; the outcome comes as
    // events. Host is a name, an IPv4 address or an IPv6 address, bare or in
    // brackets ("[fd00::2]"). A name's addresses are tried in ConnectOrder,
    // the next one started when none has connected within kNextAttemptMs or
    // as soon as every attempt under way has failed; the first to connect is
    // the call and the others are closed. A call that cannot connect reports
    // the last failure, once. A call under way is closed first (its disconnect
    // event). Raises ESocketError when the call cannot start.
    void Open(const std::string& Host, int Port);
    // True while a call is being looked up or connected.
    bool Calling() const;

    // How long an attempt may go unanswered before the next address is tried
    // beside it.
    static constexpr int kNextAttemptMs = 250;

private:
    // One connect under way, to one address.
    struct TAttempt {
        unsigned Id;
        int Fd; // -1 once it failed at once (its failure is on its way as a message)
        std::unique_ptr<QSocketNotifier> Writer;
    };

    void message(TMessage& m);
    void connectTo(std::vector<TSocketAddress> addresses);
    void startAttempt();
    void attemptReady(unsigned id);
    void attemptFailed(unsigned id, int err);
    void dropAttempts();
    void connectDone(int err);
    void lookupFailed(int code);
    void callReleased() override;

    HWND wnd_;
    std::unique_ptr<TAsyncLookup> lookup_;
    unsigned lookupId_ = 0;
    int port_ = 0;
    std::vector<TSocketAddress> addresses_; // the call's addresses, with its port
    size_t nextAddress_ = 0;
    std::vector<TAttempt> attempts_;
    unsigned lastAttempt_ = 0; // attempt ids are never reused: a late message finds none
    int lastError_ = 0;        // errno of the attempt that failed last
    std::unique_ptr<QTimer> nextAttempt_;
};

class TServerWinSocket;

// A connection accepted by a server.
class TServerClientWinSocket : public TCustomWinSocket {
public:
    explicit TServerClientWinSocket(TSocketEventSink* Sink);
};

class TServerSocket;

// The listening socket and the connections it accepted.
class TServerWinSocket : public TObject, public std::enable_shared_from_this<TServerWinSocket>, private TSocketEventSink {
public:
    explicit TServerWinSocket(TServerSocket* Owner);
    ~TServerWinSocket() override;
    TServerWinSocket(const TServerWinSocket&) = delete;
    TServerWinSocket& operator=(const TServerWinSocket&) = delete;

    // The accepted connections the server holds, from acceptance until their
    // disposal shortly after their disconnect event.
    int ActiveConnections() const;
    TServerClientWinSocket* Connections(int Index) const;

    bool Listening() const;
    // Listens on every local address, IPv6 and IPv4 alike: one dual-stack
    // socket; two sockets where the system has no dual-stack ones; IPv4 alone
    // where IPv6 is switched off. Raises ESocketError on failure.
    void Listen(int Port);
    // Stops listening and closes every connection (their disconnect events).
    void Close();
    // The owner is going: no more events; everything is closed silently.
    void Detach();

private:
    struct TListener {
        int Fd;
        std::unique_ptr<QSocketNotifier> Notifier;
    };

    void acceptReady(int fd);
    void stopListening();
    void SocketEvent(TCustomWinSocket& Socket, TSocketEvent Event) override;
    void SocketError(TCustomWinSocket& Socket, TErrorEvent ErrorEvent, int& ErrorCode) override;
    void SocketClosed(TCustomWinSocket& Socket) override;

    TServerSocket* owner_;
    std::vector<TListener> listeners_;
    unsigned listening_ = 0; // changes whenever listening stops
    std::vector<std::unique_ptr<QSocketNotifier>> retired_;
    int signalling_ = 0;
    std::vector<std::shared_ptr<TServerClientWinSocket>> connections_;
    HWND wnd_;
};

class TClientSocket : public TComponent, private TSocketEventSink {
public:
    explicit TClientSocket(TComponent* AOwner);
    // Closes the connection without raising any event.
    ~TClientSocket() override;

    std::string Host() const;
    // Raises ESocketError "Can't change value while socket is active" for a
    // different text (compared without regard to case) while connected.
    void SetHost(const std::string& Value);
    int Port() const;
    // Same rule as SetHost; a value outside 0..65535 raises ESocketError.
    void SetPort(int Value);
    // Active from the connect event to the disconnect event.
    bool Active() const;
    // True starts a call unless connected (a call under way starts again);
    // false closes. A stored True takes effect once the form is loaded.
    void SetActive(bool Value);
    TClientType ClientType = ctNonBlocking;
    // The one connection object, reused for every call.
    TClientWinSocket* Socket() const;

    TSocketNotifyEvent OnConnect, OnDisconnect, OnRead;
    TSocketErrorEvent OnError;

    void GetProps(std::vector<TPropInfo>& props) const override;
    void Loaded() override;

private:
    void SocketEvent(TCustomWinSocket& Socket, TSocketEvent Event) override;
    void SocketError(TCustomWinSocket& Socket, TErrorEvent ErrorEvent, int& ErrorCode) override;

    std::shared_ptr<TClientWinSocket> socket_;
    std::string host_;
    int port_ = 0;
    bool streamedActive_ = false;
};

class TServerSocket : public TComponent {
public:
    explicit TServerSocket(TComponent* AOwner);
    // Stops listening and closes every connection without raising any event.
    ~TServerSocket() override;

    int Port() const;
    // Raises ESocketError "Can't change value while socket is active" for a
    // different value while listening; outside 0..65535 raises too.
    void SetPort(int Value);
    bool Active() const;
    // True listens on all local addresses (ESocketError when it cannot); false
    // stops listening and closes every connection. A stored True takes effect
    // once the form is loaded.
    void SetActive(bool Value);
    TServerType ServerType = stNonBlocking;
    // The listening object; it is the Sender of the connection events.
    TServerWinSocket* Socket() const;

    TSocketNotifyEvent OnClientConnect, OnClientDisconnect, OnClientRead;
    TSocketErrorEvent OnClientError;

    void GetProps(std::vector<TPropInfo>& props) const override;
    void Loaded() override;

private:
    std::shared_ptr<TServerWinSocket> server_;
    int port_ = 0;
    bool streamedActive_ = false;
};

// Registers TClientSocket and TServerSocket with the stored-form reader.
void RegisterSocketClasses();
