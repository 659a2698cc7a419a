// TServerWinSocket: the listening socket, accepting every connection at once,
// and the list of accepted connections with their disposal.
#include "net/scktcomp.h"

#include "gui/forms.h"
#include "fault/netseam.h"
#include "net/sockerr.h"
#include "net/sockportcheck.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const UINT kDispose = 0x0400; // LParam: the closed connection

// Accept failures that concern one pending connection, not the listener.
bool isTransientAcceptError(int err)
{
    switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
        return true;
    default:
        return false;
    }
}

// A pause after running out of descriptors or memory, so that one failure
// gives one report instead of a report per loop turn.
const int kAcceptPauseMs = 1000;

// Callers that wait in the kernel's queue while the program is busy (opening
// a call, a box): a full queue drops the next caller's SYN, and the caller
// resends it only a second later, then after 3 s and 7 s. Room for a burst of
// callers; the kernel caps it at net.core.somaxconn.
const int kListenBacklog = 4096;

} // namespace

TServerWinSocket::TServerWinSocket(TServerSocket* Owner)
    : owner_(Owner), wnd_(AllocateHWnd([this](TMessage& m) {
          if (m.Msg != kDispose)
              return;
          auto self = weak_from_this().lock();
          const auto* closed = reinterpret_cast<const TCustomWinSocket*>(m.LParam);
          for (auto it = connections_.begin(); it != connections_.end(); ++it)
              if (static_cast<const TCustomWinSocket*>(it->get()) == closed) {
                  connections_.erase(it);
                  break;
              }
      }))
{
}

TServerWinSocket::~TServerWinSocket()
{
    Detach();
    DeallocateHWnd(wnd_);
}

int TServerWinSocket::ActiveConnections() const { return int(connections_.size()); }

TServerClientWinSocket* TServerWinSocket::Connections(int Index) const
{
    if (Index < 0 || Index >= int(connections_.size()))
        return nullptr;
    return connections_[size_t(Index)].get();
}

bool TServerWinSocket::Listening() const { return !listeners_.empty(); }

void TServerWinSocket::Listen(int Port)
{
    if (!listeners_.empty())
        return;
    CheckSocketPort(Port);
    std::vector<int> fds;
    auto fail = [&fds, Port](const char* api) {
        const int err = errno;
        for (const int fd : fds)
            ::close(fd);
        throw ESocketError(SocketApiErrorMessage(err, api), SocketErrorFromErrno(err), Port);
    };
    // A socket of family, set up for listening; -1 for IPv6 where the kernel
    // has it switched off.
    auto open = [&](int family) {
        const int fd = netseam::Socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0 && family == AF_INET6 && errno == EAFNOSUPPORT)
            return -1;
        if (fd < 0) {
            for (const int open : fds)
                ::close(open);
            throw ESocketError("Can't create new socket");
        }
        fds.push_back(fd);
        const int on = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
            fail("setsockopt");
        SetReceiveBuffer(fd); // accepted connections inherit it
        return fd;
    };
    auto start = [&](int fd, const sockaddr* local, socklen_t size) {
        if (::bind(fd, local, size) < 0)
            fail("bind");
        if (::listen(fd, kListenBacklog) < 0)
            fail("listen");
    };

    // One socket for both families where the system allows it: IPv4 callers
    // arrive on it with IPv4-mapped addresses.
    const int six = open(AF_INET6);
    bool ipv4Apart = six < 0;
    if (six >= 0) {
        if (netseam::SetOption(six, IPPROTO_IPV6, IPV6_V6ONLY, 0, "IPV6_V6ONLY", AF_INET6) < 0) {
            // No dual-stack sockets: this one takes IPv6 callers only, and
            // an IPv4 socket on the same port takes the others.
            const int only = 1;
            ::setsockopt(six, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            ipv4Apart = true;
        }
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_port = htons(uint16_t(Port));
        local.sin6_addr = in6addr_any;
        start(six, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    }
    if (ipv4Apart) {
        const int four = open(AF_INET);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(uint16_t(Port));
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        start(four, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    }

    if (signalling_ == 0)
        retired_.clear();
    for (const int fd : fds) {
        auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [this, fd] {
            auto self = shared_from_this();
            ++signalling_;
            Application->Dispatch([this, fd] { acceptReady(fd); });
            --signalling_;
        });
        listeners_.push_back({fd, std::move(notifier)});
    }
}

void TServerWinSocket::acceptReady(int listenFd)
{
    const unsigned listening = listening_;
    // A handler may stop listening; the loop ends with the listener.
    while (listening_ == listening) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK)
                return;
            if (isTransientAcceptError(err))
                continue;
            QSocketNotifier* paused = nullptr;
            for (const TListener& l : listeners_)
                if (l.Fd == listenFd)
                    paused = l.Notifier.get();
            if (!paused)
                return;
            paused->setEnabled(false);
            QTimer::singleShot(kAcceptPauseMs, paused, [this, paused] {
                for (const TListener& l : listeners_)
                    if (l.Notifier.get() == paused)
                        paused->setEnabled(true);
            });
            throw ESocketError(AsyncSocketErrorMessage(SocketErrorFromErrno(err)));
        }
        auto connection = std::make_shared<TServerClientWinSocket>(static_cast<TSocketEventSink*>(this));
        connection->attach(fd);
        // In the list before its connect event, so the handler counts it.
        connections_.push_back(connection);
        connection->raiseEvent(seConnect);
    }
}

void TServerWinSocket::stopListening()
{
    for (TListener& l : listeners_) {
        l.Notifier->setEnabled(false);
        retired_.push_back(std::move(l.Notifier));
        ::close(l.Fd);
    }
    if (!listeners_.empty())
        ++listening_;
    listeners_.clear();
}

void TServerWinSocket::Close()
{
    stopListening();
    const auto connections = connections_; // closing may run handlers that change the list
    for (const auto& connection : connections)
        connection->Close();
}

void TServerWinSocket::Detach()
{
    owner_ = nullptr;
    stopListening();
    for (const auto& connection : connections_)
        connection->Detach();
    connections_.clear();
}

void TServerWinSocket::SocketEvent(TCustomWinSocket& Socket, TSocketEvent Event)
{
    if (!owner_)
        return;
    const TSocketNotifyEvent handler = Event == seConnect      ? owner_->OnClientConnect
                                       : Event == seDisconnect ? owner_->OnClientDisconnect
                                                               : owner_->OnClientRead;
    if (handler)
        handler(this, &Socket);
}

void TServerWinSocket::SocketError(TCustomWinSocket& Socket, TErrorEvent ErrorEvent, int& ErrorCode)
{
    if (!owner_)
        return;
    const TSocketErrorEvent handler = owner_->OnClientError;
    if (handler)
        handler(this, &Socket, ErrorEvent, ErrorCode);
}

void TServerWinSocket::SocketClosed(TCustomWinSocket& Socket)
{
    // Disposal goes through the event loop, after the handler that closed it.
    PostMessage(wnd_, kDispose, 0, reinterpret_cast<LPARAM>(&Socket));
}
