#include "Unit1.h"

#include "audio_classes.h"
#include "net/sockerrwords.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

TMainform* Mainform = nullptr;

namespace {

template <class T>
std::function<void(TComponent*)> bindTo(T*& field, const char* name)
{
    return [&field, name](TComponent* c) {
        field = dynamic_cast<T*>(c);
        if (!field)
            throw EReadError(Format("Field %s has another class", name));
    };
}

} // namespace

TMainform::TMainform(TComponent* AOwner) : TForm(AOwner)
{
    PublishField("ACMCIn", bindTo(ACMCIn, "ACMCIn"));
    PublishField("ACMIn", bindTo(ACMIn, "ACMIn"));
    PublishField("ACMOut", bindTo(ACMOut, "ACMOut"));
    PublishField("Client", bindTo(Client, "Client"));
    PublishField("Server", bindTo(Server, "Server"));
    PublishField("Host", bindTo(Host, "Host"));
    PublishField("Label1", bindTo(Label1, "Label1"));
    PublishField("Label2", bindTo(Label2, "Label2"));
    PublishField("Port", bindTo(Port, "Port"));
    PublishField("Connect", bindTo(Connect, "Connect"));
    PublishField("ACMCOut", bindTo(ACMCOut, "ACMCOut"));
    PublishField("Label3", bindTo(Label3, "Label3"));
    PublishField("Status", bindTo(Status, "Status"));

    PublishMethod("FormCreate", TNotifyEvent("FormCreate", [this](TObject* s) { FormCreate(s); }));
    PublishMethod("FormClose",
                  TCloseEvent("FormClose", [this](TObject* s, TCloseAction& a) { FormClose(s, a); }));
    PublishMethod("ConnectClick", TNotifyEvent("ConnectClick", [this](TObject* s) { ConnectClick(s); }));
    PublishMethod("ServerorClientConnect",
                  TSocketNotifyEvent("ServerorClientConnect",
                                     [this](TObject* s, TCustomWinSocket* k) { ServerorClientConnect(s, k); }));
    PublishMethod("ServerorClientDisconnect",
                  TSocketNotifyEvent("ServerorClientDisconnect",
                                     [this](TObject* s, TCustomWinSocket* k) { ServerorClientDisconnect(s, k); }));
    PublishMethod("ServerorClientRead",
                  TSocketNotifyEvent("ServerorClientRead",
                                     [this](TObject* s, TCustomWinSocket* k) { ServerorClientRead(s, k); }));
    PublishMethod("ServerorClientError",
                  TSocketErrorEvent("ServerorClientError",
                                    [this](TObject* s, TCustomWinSocket* k, TErrorEvent e, int& code) {
                                        ServerorClientError(s, k, e, code);
                                    }));
    PublishMethod("ACMInBufferFull",
                  TBufferFullEvent("ACMInBufferFull",
                                   [this](TObject* s, void* d, int32_t n) { ACMInBufferFull(s, d, n); }));
    PublishMethod("ACMOutBufferPlayed",
                  TBufferPlayedEvent("ACMOutBufferPlayed",
                                     [this](TObject* s, PWaveHdr h) { ACMOutBufferPlayed(s, h); }));
}

// ---- Start and stop ---------------------------------------------------------

void TMainform::FormCreate(TObject*)
{
    PeerSocket = Client->Socket()->shared_from_this();
    // Reading from the peer waits while the playback is full and goes on as
    // it drains.
    ACMOut->OnBufferPlayed = TBufferPlayedEvent("ACMOutBufferPlayed",
                                                [this](TObject* s, PWaveHdr h) { ACMOutBufferPlayed(s, h); });
    ACMIn->SetNumBuffers(2);
    // BlockMs of sound (one second unless the low-delay mode is on) per
    // capture buffer and per conversion, in whole samples.
    const WAVEFORMATEX& pcm = ACMCIn->FormatIn.wfx;
    const uint32_t align = std::max<uint32_t>(1, pcm.nBlockAlign);
    ACMCIn->SetInputBufferSize(
        std::max<uint32_t>(align, uint32_t(uint64_t(pcm.nAvgBytesPerSec) * uint32_t(BlockMs) / 1000 / align * align)));
    ACMIn->SetBufferSize(ACMCIn->InputBufferSize());
    ACMCIn->SetActive(true);
    ACMIn->Open(ACMCIn->FormatIn);
}

void TMainform::FormClose(TObject*, TCloseAction&)
{
    ACMCIn->SetActive(false);
    ACMIn->Close();
}

// ---- Peer link --------------------------------------------------------------

void TMainform::ConnectClick(TObject*)
{
    Client->SetHost(Host->Text());
    const int32_t port = StrToInt(Port->Text());
    if (port < 1 || port > 65535)
        throw EConvertError(Format("'%s' is not a valid port number (1 to 65535)", Port->Text().c_str()));
    Client->SetPort(port);
    Client->SetActive(true);
    // A peer that called in meanwhile stays the peer; the call, once up, is closed.
    const auto peer = PeerSocket.lock();
    if (!peer || !peer->Connected())
        PeerSocket = Client->Socket()->shared_from_this();
}

void TMainform::ServerorClientConnect(TObject*, TCustomWinSocket* Socket)
{
    // One peer at a time, in either direction: while one is connected, any
    // other connection (a caller, or this side's own call completing) is
    // closed at once and the peer keeps the line.
    const auto peer = PeerSocket.lock();
    if (peer && peer.get() != Socket && peer->Connected()) {
        Socket->Close();
        return;
    }
    Connect->SetEnabled(false);
    PeerSocket = Socket->shared_from_this();
    Status->SetCaption("Connected");
    ShowLineTaken(Socket);
    StartCall();
}

void TMainform::StartCall()
{
    // What an earlier peer sent and is not yet heard, and the decoder's state
    // (a half frame, a tag still being skipped), go; the new peer starts clean.
    // A reset the device refuses goes to the error report; the new call
    // still tries its playback.
    playbackFailed_ = false;
    slowPeerSaid_ = false;
    ACMOut->Reset();
}

void TMainform::ServerorClientDisconnect(TObject*, TCustomWinSocket* Socket)
{
    // Only the peer's own end changes the display: a refused caller going away
    // leaves the call that is up as it is.
    const auto peer = PeerSocket.lock();
    if (peer && peer.get() != Socket)
        return;
    Connect->SetEnabled(true);
    Status->SetCaption("Disconnected");
    ShowLineFree();
}

void TMainform::ServerorClientError(TObject*, TCustomWinSocket*, TErrorEvent, int& ErrorCode)
{
    Application->MessageBox("ErrorCode: " + std::to_string(ErrorCode), {}, SocketErrorInWords(ErrorCode));
    ErrorCode = 0;
}

// ---- Voice relay ------------------------------------------------------------

void TMainform::ACMInBufferFull(TObject*, void* Data, int32_t Size)
{
    const uint32_t count = std::min<uint32_t>(Size > 0 ? uint32_t(Size) : 0, ACMCIn->InputBufferSize());
    if (count > 0)
        std::memcpy(ACMCIn->BufferIn(), Data, count);
    const uint32_t n = ACMCIn->Convert();
    SendToPeer(ACMCIn->BufferOut(), int32_t(n));
}

void TMainform::SendToPeer(const void* Buffer, int32_t Count)
{
    // One send of the block; only an empty block (send returns 0) is tried a
    // second time. Whatever the send did not take is dropped: a peer that
    // takes the sound more slowly than it comes (its program stalled, its
    // link too slow) has filled the connection, and sound sent late is no
    // use in a conversation. Stderr says so once a call.
    try {
        for (int attempts = 0; attempts < 2; ++attempts) {
            const auto peer = PeerSocket.lock();
            if (!peer || !peer->Connected())
                return;
            const int sent = peer->SendBuf(Buffer, Count);
            if (sent == 0)
                continue;
            // A send that failed has closed the connection and gone to the
            // error event; one that would block leaves it up.
            if (sent < Count && peer->Connected() && !slowPeerSaid_) {
                slowPeerSaid_ = true;
                std::fprintf(stderr,
                             "vocora: the peer takes the sound more slowly than it is sent; %d of %d bytes of "
                             "a block were dropped (said once a call)\n",
                             Count - std::max(sent, 0), int(Count));
            }
            return;
        }
    } catch (const std::exception& e) {
        // The error event left its code: the failure goes to the standard
        // error report. The block is dropped; recording goes on.
        Application->ShowException(e);
    }
}

void TMainform::ServerorClientRead(TObject*, TCustomWinSocket* Socket)
{
    // Only the peer is heard; a connection on its way out is read and dropped.
    if (Socket != Peer()) {
        Discard(Socket);
        return;
    }
    if (!ACMOut->Active() && !playbackFailed_) {
        ACMOut->NumBuffers = 0;
        try {
            ACMOut->Open(ACMCOut->FormatIn);
        } catch (...) {
            // Reported once (the exception goes on to the error report); the
            // rest of this call is dropped, so nothing waits in the socket.
            playbackFailed_ = true;
            Discard(Socket);
            throw;
        }
    }
    if (!ACMOut->Active()) {
        Discard(Socket);
        return;
    }
    // At most the playback's room is taken. With none left the bytes stay in
    // the socket, which then takes nothing more from the sender, and reading
    // goes on from ACMOutBufferPlayed. Once the peer has hung up, what is
    // still here (no more than the small receive buffer) is taken whole, so
    // the end of a call is heard and the line is freed.
    const bool last = Socket->HungUp();
    int room = last ? std::numeric_limits<int>::max() : int(std::min<uint32_t>(ACMOut->Room(), INT32_MAX));
    while (room > 0) {
        const int waiting = Socket->ReceiveLength();
        const int want = std::min({waiting, room, kReadChunkBytes});
        if (want <= 0)
            break;
        char block[kReadChunkBytes];
        const int received = Socket->ReceiveBuf(block, want);
        if (received <= 0)
            break;
        ACMOut->Play(block, received);
        room -= received;
        if (!last)
            break; // one chunk per read event; the next event follows the receive
    }
}

void TMainform::ACMOutBufferPlayed(TObject*, PWaveHdr)
{
    // Room came back: read on if the peer has more waiting.
    TCustomWinSocket* peer = Peer();
    if (peer && peer->Connected() && peer->ReceiveLength() > 0 && ACMOut->Room() > 0)
        ServerorClientRead(nullptr, peer);
}

void TMainform::Discard(TCustomWinSocket* Socket)
{
    char scrap[kReadChunkBytes];
    for (int i = 0; i < 64 && Socket->ReceiveLength() > 0; ++i)
        if (Socket->ReceiveBuf(scrap, sizeof scrap) <= 0)
            break;
}

void RegisterMainformClasses()
{
    RegisterComponentClass<TMainform>("TMainform");
    RegisterAudioClasses();
    RegisterSocketClasses();
}
