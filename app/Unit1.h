#pragma once
// The main window: the Host and Port fields, the Connect button, the status
// line, and the components behind them. It links to one peer over TCP and
// relays sound between the audio components and that peer.
#include "ACMConvertor.h"
#include "ACMIn.h"
#include "ACMOut.h"
#include "gui/controls.h"
#include "gui/forms.h"
#include "net/scktcomp.h"

#include <memory>
#include <string>

class TMainform : public TForm {
public:
    explicit TMainform(TComponent* AOwner);
    // The stored form the window is created from.
    static std::string StoredForm();

    // Created from the stored form, owned by the window.
    TACMConvertor* ACMCIn = nullptr; // encoder: Speech PCM to MPEG Layer-3
    TACMIn* ACMIn = nullptr;         // microphone capture
    TACMOut* ACMOut = nullptr;       // playback of what the peer sends
    TClientSocket* Client = nullptr;
    TServerSocket* Server = nullptr;
    TEdit* Host = nullptr;
    TLabel* Label1 = nullptr;
    TLabel* Label2 = nullptr;
    TEdit* Port = nullptr;
    TButton* Connect = nullptr;
    TACMConvertor* ACMCOut = nullptr; // never active; its input format is the playback format
    TLabel* Label3 = nullptr;
    TLabel* Status = nullptr;

    void FormCreate(TObject* Sender);
    void FormClose(TObject* Sender, TCloseAction& Action);
    void ConnectClick(TObject* Sender);
    void ServerorClientConnect(TObject* Sender, TCustomWinSocket* Socket);
    void ServerorClientDisconnect(TObject* Sender, TCustomWinSocket* Socket);
    void ServerorClientError(TObject* Sender, TCustomWinSocket* Socket, TErrorEvent ErrorEvent, int& ErrorCode);
    void ServerorClientRead(TObject* Sender, TCustomWinSocket* Socket);
    void ACMInBufferFull(TObject* Sender, void* Data, int32_t Size);
    void ACMOutBufferPlayed(TObject* Sender, PWaveHdr Header);

    // After the stored form: Enter in Host or Port places the call, and each
    // field is named by its label for screen readers (MainformHabits.cpp).
    void Loaded() override;

    // The connection captured sound goes to; null once the socket layer has
    // disposed of it.
    TCustomWinSocket* Peer() const { return PeerSocket.lock().get(); }

    // The most one read event receives: what a fast sender has sent waits at
    // the sender (TCP paces it) rather than here.
    static constexpr int kReadChunkBytes = 4096;

    // Milliseconds of sound per capture buffer and per conversion: each is
    // sent as one block. A whole second unless the low-delay mode (the
    // command line's --block-ms) set it before the window was created.
    static inline int BlockMs = 1000;

private:
    void SendToPeer(const void* Buffer, int32_t Count);
    // A new peer is taken: nothing of an earlier call is played to it.
    void StartCall();
    // Receives what waits on Socket and drops it.
    static void Discard(TCustomWinSocket* Socket);
    // The title names the peer while a call is up ("Vocora — 192.0.2.7"),
    // and an incoming call asks for attention (MainformHabits.cpp).
    void ShowLineTaken(TCustomWinSocket* Socket);
    void ShowLineFree();
    std::string storedCaption_;

    // Not owned: a weak reference, so a connection the socket layer has
    // disposed of reads as no peer at all.
    std::weak_ptr<TCustomWinSocket> PeerSocket;
    // The playback device could not be opened in this call: it was reported
    // once, and what the peer sends is dropped until the next call.
    bool playbackFailed_ = false;
    // Sound this call's peer could not take has been said on stderr.
    bool slowPeerSaid_ = false;
};

extern TMainform* Mainform;

// Registers every class the stored form names.
void RegisterMainformClasses();
