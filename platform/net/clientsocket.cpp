// TClientSocket: the calling component: host and port, its stored values, and
// the events of its one connection.
#include "net/scktcomp.h"

#include "net/sockportcheck.h"

#include <strings.h>

// The connection has to be held by a shared pointer: its handlers lock weak_from_this() and do
// nothing when that yields null.
TClientSocket::TClientSocket(TComponent* AOwner)
    : TComponent(AOwner), socket_(std::make_shared<TClientWinSocket>(static_cast<TSocketEventSink*>(this)))
{
}

TClientSocket::~TClientSocket()
{
    // The connection object may outlive the component (an event of its own
    // holds it); it must not call back into a destroyed component.
    socket_->Detach();
}

std::string TClientSocket::Host() const { return host_; }

void TClientSocket::SetHost(const std::string& Value)
{
    // Text that differs only in case counts as unchanged, even while connected, and the old
    // spelling stays: setting "HOST" over "host" keeps "host".
    if (Value.size() == host_.size() && strcasecmp(Value.c_str(), host_.c_str()) == 0)
        return;
    if (Active())
        throw ESocketError("Can't change value while socket is active");
    host_ = Value;
}

int TClientSocket::Port() const { return port_; }

void TClientSocket::SetPort(int Value)
{
    if (Value == port_)
        return;
    if (Active())
        throw ESocketError("Can't change value while socket is active");
    // Checked before the assignment, so a refused port leaves the previous one in place.
    CheckSocketPort(Value);
    port_ = Value;
}

bool TClientSocket::Active() const
{
    if (ComponentState() & csLoading)
        return streamedActive_;
    return socket_->Connected();
}

void TClientSocket::SetActive(bool Value)
{
    if (ComponentState() & csLoading) {
        streamedActive_ = Value;
        return;
    }
    if (Value) {
        // A call still in lookup or connecting is not connected yet, so it reaches Open, which
        // closes it and starts afresh. An established connection is left alone.
        if (!socket_->Connected())
            socket_->Open(host_, port_);
    } else {
        // Also ends a call that is still in lookup or connecting. The disconnect handler runs
        // inside this call.
        socket_->Close();
    }
}

// The component keeps ownership. Code that holds on to the connection beyond the current event
// should keep a weak reference instead of this pointer.
TClientWinSocket* TClientSocket::Socket() const { return socket_.get(); }

void TClientSocket::Loaded()
{
    TComponent::Loaded();
    // The stored value is acted on only here, when the other properties have been read. SetActive
    // opens the connection only if csLoading is off by now; otherwise it would merely store True
    // again.
    if (streamedActive_)
        SetActive(true);
}

void TClientSocket::SocketEvent(TCustomWinSocket& Socket, TSocketEvent Event)
{
    // A copy: the handler may destroy this component.
    const TSocketNotifyEvent handler = Event == seConnect ? OnConnect : Event == seDisconnect ? OnDisconnect : OnRead;
    // The component may be gone when the handler returns, so no member may be touched after this
    // call.
    if (handler)
        handler(this, &Socket);
}

// ErrorCode is passed on by reference so that the handler can set it to 0, which tells the
// connection not to raise an exception. With no handler assigned the code stays as it was, and a
// failed connect, for one, then throws ESocketError.
void TClientSocket::SocketError(TCustomWinSocket& Socket, TErrorEvent ErrorEvent, int& ErrorCode)
{
    const TSocketErrorEvent handler = OnError;
    if (handler)
        handler(this, &Socket, ErrorEvent, ErrorCode);
}

void TClientSocket::GetProps(std::vector<TPropInfo>& props) const
{
    TComponent::GetProps(props);
    props.push_back(BoolProp<TClientSocket>("Active", [](auto& c) { return c.Active(); },
                                            [](auto& c, bool v) { c.SetActive(v); }));
    // Stored by name and matched exactly: a different case or an unknown name raises EReadError
    // instead of falling back to a default.
    props.push_back(IdentProp<TClientSocket>(
        "ClientType", [](auto& c) { return std::string(c.ClientType == ctNonBlocking ? "ctNonBlocking" : "ctBlocking"); },
        [](auto& c, const std::string& v) {
            if (v == "ctNonBlocking")
                c.ClientType = ctNonBlocking;
            else if (v == "ctBlocking")
                c.ClientType = ctBlocking;
            else
                throw EReadError("Invalid property value for ClientType");
        }));
    props.push_back(StrProp<TClientSocket>("Host", [](auto& c) { return c.Host(); },
                                           [](auto& c, const std::string& v) { c.SetHost(v); }));
    // The reader delivers a 64-bit number, which goes through SocketPortValue before SetPort takes
    // it as an int.
    props.push_back(IntProp<TClientSocket>("Port", [](auto& c) { return c.Port(); },
                                           [](auto& c, int64_t v) { c.SetPort(SocketPortValue(v)); }));
    props.push_back(EventProp<TClientSocket, TSocketNotifyEvent>("OnConnect", &TClientSocket::OnConnect));
    props.push_back(EventProp<TClientSocket, TSocketNotifyEvent>("OnDisconnect", &TClientSocket::OnDisconnect));
    props.push_back(EventProp<TClientSocket, TSocketNotifyEvent>("OnRead", &TClientSocket::OnRead));
    props.push_back(EventProp<TClientSocket, TSocketErrorEvent>("OnError", &TClientSocket::OnError));
}
