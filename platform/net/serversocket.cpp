// TServerSocket: the listening component: its port, its stored values, and
// listening once the stored form is loaded.
#include "net/scktcomp.h"

#include "net/sockportcheck.h"

// The server object holds a plain pointer back to this component. It is shared so that a
// notification in progress can keep it alive after the component has gone.
TServerSocket::TServerSocket(TComponent* AOwner) : TComponent(AOwner), server_(std::make_shared<TServerWinSocket>(this)) {}

// Clears that back pointer, stops listening and drops the connections, because a running
// notification may let the server outlive this component.
TServerSocket::~TServerSocket() { server_->Detach(); }

int TServerSocket::Port() const { return port_; }

void TServerSocket::SetPort(int Value)
{
    // Setting the current port again is accepted even while listening, as this test comes before
    // the one that throws.
    if (Value == port_)
        return;
    if (server_->Listening())
        throw ESocketError("Can't change value while socket is active");
    // Checked before the assignment, so a port that makes the check throw leaves the old one in
    // place.
    CheckSocketPort(Value);
    port_ = Value;
}

bool TServerSocket::Active() const
{
    if (ComponentState() & csLoading)
        return streamedActive_;
    return server_->Listening();
}

void TServerSocket::SetActive(bool Value)
{
    // While loading, the value is only remembered. Listening at once could use a port not yet
    // read, and SetPort would then throw on the active socket.
    if (ComponentState() & csLoading) {
        streamedActive_ = Value;
        return;
    }
    // Listen does nothing if already listening; Close also closes the accepted connections.
    if (Value)
        server_->Listen(port_);
    else
        server_->Close();
}

TServerWinSocket* TServerSocket::Socket() const { return server_.get(); }

void TServerSocket::Loaded()
{
    TComponent::Loaded();
    // SetActive reaches Listen only when csLoading is no longer set; before that it would just
    // store the flag again.
    if (streamedActive_)
        SetActive(true);
}

void TServerSocket::GetProps(std::vector<TPropInfo>& props) const
{
    TComponent::GetProps(props);
    props.push_back(BoolProp<TServerSocket>("Active", [](auto& c) { return c.Active(); },
                                            [](auto& c, bool v) { c.SetActive(v); }));
    props.push_back(IntProp<TServerSocket>("Port", [](auto& c) { return c.Port(); },
                                           [](auto& c, int64_t v) { c.SetPort(SocketPortValue(v)); }));
    props.push_back(IdentProp<TServerSocket>(
        "ServerType", [](auto& c) { return std::string(c.ServerType == stNonBlocking ? "stNonBlocking" : "stThreadBlocking"); },
        [](auto& c, const std::string& v) {
            if (v == "stNonBlocking")
                c.ServerType = stNonBlocking;
            else if (v == "stThreadBlocking")
                c.ServerType = stThreadBlocking;
            else
                throw EReadError("Invalid property value for ServerType");
        }));
    props.push_back(EventProp<TServerSocket, TSocketNotifyEvent>("OnClientConnect", &TServerSocket::OnClientConnect));
    props.push_back(EventProp<TServerSocket, TSocketNotifyEvent>("OnClientDisconnect", &TServerSocket::OnClientDisconnect));
    props.push_back(EventProp<TServerSocket, TSocketNotifyEvent>("OnClientRead", &TServerSocket::OnClientRead));
    props.push_back(EventProp<TServerSocket, TSocketErrorEvent>("OnClientError", &TServerSocket::OnClientError));
}
