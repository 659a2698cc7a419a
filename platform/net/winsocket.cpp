// TCustomWinSocket: one connection's descriptor, readiness, send and receive,
// closing, and the error event contract.
#include "net/scktcomp.h"

#include "gui/forms.h"
#include "net/sockerr.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <netinet/in.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

TCustomWinSocket::TCustomWinSocket(TSocketEventSink* Sink) : sink_(Sink) {}

namespace {

// An option the system refuses leaves the connection working without what
// the option gives: that is no reason to fail the call, but stderr says what
// is missing, once for each option (every call would repeat it).
void SetOption(int fd, int level, int name, int value, const char* option, const char* without)
{
    if (::setsockopt(fd, level, name, &value, sizeof value) == 0)
        return;
    const int err = errno;
    static std::mutex lock;
    static std::set<std::string> said;
    std::lock_guard guard(lock);
    if (said.insert(option).second)
        std::fprintf(stderr, "net: cannot set %s (%s); %s\n", option, std::strerror(err), without);
}

} // namespace

void SetReceiveBuffer(int fd)
{
    SetOption(fd, SOL_SOCKET, SO_RCVBUF, TCustomWinSocket::kReceiveBufferBytes, "SO_RCVBUF",
              "the receive buffer keeps the system's size, so more of the peer's sound can wait unread");
}

TCustomWinSocket::~TCustomWinSocket()
{
    sink_ = nullptr;
    release();
}

bool TCustomWinSocket::Connected() const { return connected_; }

void TCustomWinSocket::attach(int fd)
{
    purgeRetired();
    fd_ = fd;
    established();
}

void TCustomWinSocket::established()
{
    // A peer that vanishes without a word (its link gone, its machine off)
    // would otherwise hold the connection for the quarter hour TCP keeps
    // retrying. Sound goes out every second, so data left unacknowledged for
    // kDeadPeerMs means the peer is gone: the connection then fails like any
    // broken one, and the window is free for the next call.
    const char* const vanished = "a peer that vanishes may hold the line until TCP gives up";
    SetOption(fd_, IPPROTO_TCP, TCP_USER_TIMEOUT, int(kDeadPeerMs), "TCP_USER_TIMEOUT", vanished);
    // A side that sends nothing (no microphone) has no data to go
    // unacknowledged: keepalive probes stand in for it.
    const char* const silent = "while this side sends nothing, a peer that vanishes may go unnoticed for long";
    SetOption(fd_, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE", silent);
    SetOption(fd_, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleS, "TCP_KEEPIDLE", silent);
    SetOption(fd_, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalS, "TCP_KEEPINTVL", silent);
    SetOption(fd_, IPPROTO_TCP, TCP_KEEPCNT, 5, "TCP_KEEPCNT", silent);
    state_ = TState::Connected;
    connected_ = true;
    reader_ = watch(fd_, QSocketNotifier::Read, [this] { readReady(); });
}

std::unique_ptr<QSocketNotifier> TCustomWinSocket::watch(int fd, int type, std::function<void()> Ready)
{
    auto notifier = std::make_unique<QSocketNotifier>(fd, static_cast<QSocketNotifier::Type>(type));
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this, Ready = std::move(Ready)] {
        // Keeps this connection alive across its own events, whoever drops it.
        auto self = shared_from_this();
        ++signalling_;
        Application->Dispatch(Ready);
        --signalling_;
    });
    return notifier;
}

void TCustomWinSocket::retire(std::unique_ptr<QSocketNotifier>& notifier)
{
    if (!notifier)
        return;
    // A notifier may be the one signalling right now: disable it and delete it later.
    notifier->setEnabled(false);
    retired_.push_back(std::move(notifier));
}

void TCustomWinSocket::purgeRetired()
{
    if (signalling_ == 0)
        retired_.clear();
}

void TCustomWinSocket::release()
{
    retire(reader_);
    if (hangUpCheck_)
        hangUpCheck_->stop();
    if (fd_ >= 0) {
        // Bytes left unread would turn the close into a reset; read and drop
        // them (a bounded amount: the receive buffer is small) so the peer
        // sees an orderly end.
        char scrap[4096];
        for (int i = 0; i < 16 && ::recv(fd_, scrap, sizeof scrap, MSG_DONTWAIT) > 0; ++i) {
        }
        ::close(fd_);
    }
    fd_ = -1;
    state_ = TState::Idle;
    connected_ = false;
    closing_ = false;
    readerHeld_ = false;
    peerFailed_ = false;
    ++session_;
    callReleased();
}

void TCustomWinSocket::Detach()
{
    sink_ = nullptr;
    release();
}

void TCustomWinSocket::raiseEvent(TSocketEvent Event)
{
    if (!sink_)
        return;
    Application->Dispatch([&] {
        if (sink_)
            sink_->SocketEvent(*this, Event);
    });
}

void TCustomWinSocket::raiseError(TErrorEvent ErrorEvent, int& ErrorCode)
{
    if (!sink_)
        return;
    Application->Dispatch([&] {
        if (sink_)
            sink_->SocketError(*this, ErrorEvent, ErrorCode);
    });
}

void TCustomWinSocket::Close()
{
    if (state_ == TState::Idle || closing_)
        return;
    auto self = weak_from_this().lock();
    const unsigned session = session_;
    closing_ = true;
    raiseEvent(seDisconnect);
    if (session_ != session) // released meanwhile (the owner went)
        return;
    release();
    if (sink_)
        sink_->SocketClosed(*this);
}

int TCustomWinSocket::SendBuf(const void* Buf, int Count)
{
    if (!connected_ || fd_ < 0)
        return 0;
    auto self = weak_from_this().lock();
    if (Count <= 0 || !Buf)
        Count = 0;
    ssize_t sent;
    do
        sent = ::send(fd_, Buf, size_t(Count), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (sent < 0 && errno == EINTR);
    if (sent >= 0)
        return int(sent);
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return -1;
    failed(eeSend, errno, "send");
    return -1;
}

int TCustomWinSocket::ReceiveBuf(void* Buf, int Count)
{
    if (!connected_ || fd_ < 0)
        return 0;
    auto self = weak_from_this().lock();
    if (Count <= 0 || !Buf)
        Count = 0;
    ssize_t received;
    do
        received = ::recv(fd_, Buf, size_t(Count), MSG_DONTWAIT);
    while (received < 0 && errno == EINTR);
    const int err = errno;
    rearmReader();
    if (received >= 0)
        return int(received);
    if (err == EAGAIN || err == EWOULDBLOCK)
        return -1;
    failed(eeReceive, err, "recv");
    return -1;
}

int TCustomWinSocket::ReceiveLength() const
{
    if (!connected_ || fd_ < 0)
        return 0;
    int waiting = 0;
    if (::ioctl(fd_, FIONREAD, &waiting) < 0)
        return 0;
    return waiting;
}

std::string TCustomWinSocket::RemoteAddress() const
{
    if (!connected_ || fd_ < 0)
        return {};
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &size) < 0)
        return {};
    return AddressText(reinterpret_cast<const sockaddr*>(&peer), size);
}

void TCustomWinSocket::failed(TErrorEvent Kind, int Err, const char* Api)
{
    if (reportingFailure_)
        return;
    // The broken connection is closed before its failure is reported: the
    // line is free (and a new caller can be taken) while the box is up, and
    // nothing else on it fails to stack a second box.
    auto self = weak_from_this().lock();
    int code = SocketErrorFromErrno(Err);
    reportingFailure_ = true;
    Close();
    raiseError(Kind, code);
    reportingFailure_ = false;
    if (code != 0)
        throw ESocketError(SocketApiErrorMessage(Err, Api), SocketErrorFromErrno(Err));
}

void TCustomWinSocket::holdReader()
{
    if (reader_)
        reader_->setEnabled(false);
    readerHeld_ = true;
    // The read notification is off until a receive: a hang-up meanwhile is
    // looked for by polling, so a reader that waits (its playback full) still
    // learns at once that the peer has gone.
    if (!hangUpCheck_) {
        hangUpCheck_ = std::make_unique<QTimer>();
        hangUpCheck_->setInterval(kHangUpCheckMs);
        QObject::connect(hangUpCheck_.get(), &QTimer::timeout, [this] {
            auto self = shared_from_this();
            ++signalling_;
            Application->Dispatch([this] { checkHangUp(); });
            --signalling_;
        });
    }
    if (!hangUpCheck_->isActive())
        hangUpCheck_->start();
}

void TCustomWinSocket::rearmReader()
{
    if (readerHeld_ && !peerFailed_ && reader_ && state_ == TState::Connected) {
        reader_->setEnabled(true);
        readerHeld_ = false;
        hangUpCheck_->stop();
    }
}

bool TCustomWinSocket::HungUp() const
{
    if (!connected_ || fd_ < 0)
        return false;
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void TCustomWinSocket::checkHangUp()
{
    if (!readerHeld_ || state_ != TState::Connected || closing_) {
        if (hangUpCheck_)
            hangUpCheck_->stop();
        return;
    }
    if (HungUp())
        readReady();
}

void TCustomWinSocket::readReady()
{
    if (state_ != TState::Connected || closing_)
        return;
    int waiting = 0;
    ssize_t peeked = 1;
    char byte;
    if (::ioctl(fd_, FIONREAD, &waiting) < 0 || waiting == 0)
        peeked = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) {
        // Like a read notification, the next one comes after a receive.
        holdReader();
        raiseEvent(seRead);
        return;
    }
    if (peeked == 0) { // the peer has closed its side
        Close();
        return;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)
        return;
    // A close carrying an error (a reset, a peer gone silent): the connection
    // is closed first, so the line is free while the one box is up.
    auto self = weak_from_this().lock();
    peerFailed_ = true;
    Close();
    const int reported = SocketErrorFromErrno(err);
    int code = reported;
    raiseError(eeDisconnect, code);
    if (code != 0)
        throw ESocketError(AsyncSocketErrorMessage(reported));
}

TServerClientWinSocket::TServerClientWinSocket(TSocketEventSink* Sink) : TCustomWinSocket(Sink) {}
