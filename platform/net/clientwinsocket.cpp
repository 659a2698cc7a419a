// TClientWinSocket: one call at a time: lookup off the GUI thread, then
// non-blocking connects to the name's addresses, and the outcome as events.
//
//   Open ──name──> Lookup ──answer──> Connecting ──first writable──> Connected
//     │              │ failed / no host     │ every attempt failed
//     │              └─> error event, Close  └─> error event (the last failure), Idle
//     └─ numeric address: straight to Connecting
//
// Connecting tries the addresses in turn, side by side (the addresses of one
// name may reach the peer by different routes, and one of them may swallow
// packets without a word):
//
//   t=0      attempt 1 ──────────────── (no answer) ──── closed
//   t=250ms              attempt 2 ──── connected: the call
//   an attempt that fails starts the next one at once.
#include "net/scktcomp.h"

#include "net/asynclookup.h"
#include "fault/netseam.h"
#include "gui/forms.h"
#include "net/sockerr.h"
#include "net/sockportcheck.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

enum : UINT {
    kLookupDone = 0x0400, // WParam: lookup id
    kLookupFailed,        // WParam: session; LParam: socket error number
    kAttemptFailed,       // WParam: attempt id; LParam: errno
};

// Refusals that a non-blocking connect may report at once; they reach the
// caller as the connect outcome, like any other refusal.
bool IsConnectOutcome(int err)
{
    switch (err) {
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ETIMEDOUT:
    case ECONNRESET:
    case ECONNABORTED:
    case EAGAIN:
        return true;
    default:
        return false;
    }
}

} // namespace

TClientWinSocket::TClientWinSocket(TSocketEventSink* Sink)
    : TCustomWinSocket(Sink), wnd_(AllocateHWnd([this](TMessage& m) { message(m); })),
      lookup_(std::make_unique<TAsyncLookup>()), nextAttempt_(std::make_unique<QTimer>())
{
    nextAttempt_->setSingleShot(true);
    nextAttempt_->setTimerType(Qt::PreciseTimer); // a coarse one may fire 5 % early
    QObject::connect(nextAttempt_.get(), &QTimer::timeout, [this] {
        auto self = weak_from_this().lock();
        if (!self)
            return;
        Application->Dispatch([this] {
            if (state_ == TState::Connecting && nextAddress_ < addresses_.size())
                startAttempt();
        });
    });
}

TClientWinSocket::~TClientWinSocket()
{
    sink_ = nullptr;
    release();
    DeallocateHWnd(wnd_);
}

bool TClientWinSocket::Calling() const { return state_ == TState::Lookup || state_ == TState::Connecting; }

void TClientWinSocket::callReleased()
{
    lookupId_ = 0;
    dropAttempts();
    addresses_.clear();
    nextAddress_ = 0;
    lastError_ = 0;
}

void TClientWinSocket::dropAttempts()
{
    nextAttempt_->stop();
    for (TAttempt& attempt : attempts_) {
        retire(attempt.Writer);
        if (attempt.Fd >= 0)
            ::close(attempt.Fd);
    }
    attempts_.clear();
}

void TClientWinSocket::Open(const std::string& Host, int Port)
{
    auto self = weak_from_this().lock();
    if (state_ != TState::Idle) {
        Close();
        if (state_ != TState::Idle) // asked from inside that call's own disconnect event
            return;
    }
    CheckSocketPort(Port);
    purgeRetired();
    port_ = Port;
    state_ = TState::Lookup;
    if (Host.empty()) {
        PostMessage(wnd_, kLookupFailed, session_, SOCKET_NO_HOST);
        return;
    }
    const std::string host = UnbracketedHost(Host);
    if (const auto address = NumericAddress(host)) {
        connectTo({*address});
        return;
    }
    try {
        lookupId_ = lookup_->Start(host, wnd_, kLookupDone);
    } catch (const std::system_error& e) {
        Close();
        throw ESocketError(SocketApiErrorMessage(e.code().value(), "getaddrinfo"));
    }
}

void TClientWinSocket::connectTo(std::vector<TSocketAddress> addresses)
{
    state_ = TState::Connecting;
    addresses_.clear();
    for (const TSocketAddress& address : addresses)
        addresses_.push_back(WithPort(address, port_));
    nextAddress_ = 0;
    startAttempt();
}

void TClientWinSocket::startAttempt()
{
    const TSocketAddress& address = addresses_[nextAddress_++];
    const unsigned id = ++lastAttempt_;
    int err = 0;
    const int fd = netseam::Socket(address.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
    } else {
        SetReceiveBuffer(fd);
        if (::connect(fd, address.Get(), address.Length) < 0 && errno != EINPROGRESS && errno != EINTR) {
            err = errno;
            ::close(fd);
        }
    }
    const bool last = nextAddress_ == addresses_.size() && attempts_.empty();
    if (err == 0) {
        attempts_.push_back({id, fd, watch(fd, QSocketNotifier::Write, [this, id] { attemptReady(id); })});
    } else if (!last || (fd >= 0 && IsConnectOutcome(err))) {
        // A refusal, or an address that cannot be tried while others can:
        // it comes later, as an event, like any outcome.
        attempts_.push_back({id, -1, nullptr});
        PostMessage(wnd_, kAttemptFailed, id, err);
    } else if (fd < 0) {
        // The call's only chance left fails inside the socket layer: raised,
        // with no disconnect event, as no socket was made.
        release();
        throw ESocketError("Can't create new socket");
    } else {
        Close();
        throw ESocketError(SocketApiErrorMessage(err, "connect"));
    }
    if (nextAddress_ < addresses_.size())
        nextAttempt_->start(kNextAttemptMs);
}

void TClientWinSocket::attemptReady(unsigned id)
{
    if (state_ != TState::Connecting)
        return;
    for (auto it = attempts_.begin(); it != attempts_.end(); ++it) {
        if (it->Id != id)
            continue;
        int err = 0;
        socklen_t length = sizeof err;
        if (::getsockopt(it->Fd, SOL_SOCKET, SO_ERROR, &err, &length) < 0)
            err = errno;
        if (err != 0) {
            attemptFailed(id, err);
            return;
        }
        // The call: its descriptor is the connection's, every other attempt is closed.
        fd_ = it->Fd;
        retire(it->Writer);
        attempts_.erase(it);
        dropAttempts();
        connectDone(0);
        return;
    }
}

void TClientWinSocket::attemptFailed(unsigned id, int err)
{
    for (auto it = attempts_.begin(); it != attempts_.end(); ++it) {
        if (it->Id != id)
            continue;
        retire(it->Writer);
        if (it->Fd >= 0)
            ::close(it->Fd);
        attempts_.erase(it);
        lastError_ = err;
        if (nextAddress_ < addresses_.size())
            startAttempt();
        else if (attempts_.empty())
            connectDone(lastError_);
        return;
    }
}

void TClientWinSocket::connectDone(int err)
{
    if (err == 0) {
        established();
        raiseEvent(seConnect);
        return;
    }
    // A call that cannot connect ends here, without a disconnect event; the
    // client is inactive and the next Open starts afresh.
    release();
    const int reported = SocketErrorFromErrno(err);
    int code = reported;
    raiseError(eeConnect, code);
    if (code != 0)
        throw ESocketError(AsyncSocketErrorMessage(reported));
}

void TClientWinSocket::lookupFailed(int reported)
{
    const unsigned session = session_;
    int code = reported;
    raiseError(eeLookup, code);
    if (session_ == session)
        Close();
    if (code != 0)
        throw ESocketError(AsyncSocketErrorMessage(reported));
}

void TClientWinSocket::message(TMessage& m)
{
    auto self = weak_from_this().lock();
    if (!self)
        return;
    switch (m.Msg) {
    case kLookupDone: {
        const auto answer = lookup_->Take(unsigned(m.WParam));
        // A lookup whose call was closed meanwhile is discarded.
        if (!answer || m.WParam != lookupId_ || state_ != TState::Lookup)
            return;
        lookupId_ = 0;
        if (answer->ErrorCode != 0)
            lookupFailed(answer->ErrorCode);
        else
            connectTo(answer->Addresses);
        break;
    }
    case kLookupFailed:
        if (m.WParam == session_ && state_ == TState::Lookup)
            lookupFailed(int(m.LParam));
        break;
    case kAttemptFailed:
        // Attempt ids are never reused: one of a call closed meanwhile finds nothing.
        if (state_ == TState::Connecting)
            attemptFailed(unsigned(m.WParam), int(m.LParam));
        break;
    }
}
