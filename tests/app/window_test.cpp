// The main window in-process, on the offscreen platform, in a private network
// namespace (it listens on port 2000), with the scripted sound device and the
// real encoder. The far side is plain TCP on loopback.
#include "StartFailure.h"
#include "Unit1.h"
#include "box_watcher.h"
#include "codec/driver.h"
#include "gui/formfile.h"
#include "mmfault.h"
#include "private_network.h"
#include "raw_tcp.h"
#include "scripted.h"
#include "gui/signalclose.h"
#include "net/sockerrwords.h"
#include "sound_files.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QKeyEvent>
#include <QStyle>
#include <QWidget>

#include <csignal>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <sys/socket.h>
#include <vector>

namespace {

// One second of a voiced test signal, 8000 Hz 16-bit mono.
std::vector<int16_t> toneSecond()
{
    std::vector<int16_t> s(8000);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = int16_t(6000 * std::sin(2 * M_PI * 220 * double(i) / 8000) + 2000 * std::sin(2 * M_PI * 660 * double(i) / 8000));
    return s;
}

class WindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        RequirePrivateNetwork();
        scripted::Install();
        RegisterMainformClasses();
    }
    void TearDown() override
    {
        closeAll();
        mmfault::Clear();
        scripted::Uninstall();
    }
    // The window and every far end go, so that a table's next case starts afresh.
    void closeAll()
    {
        delete window;
        window = nullptr;
        Mainform = nullptr;
        for (int fd : fds)
            RawClose(fd);
        fds.clear();
        Pump(20);
    }
    void open()
    {
        Application->CreateForm(window);
        Mainform = window;
    }
    int track(int fd)
    {
        fds.push_back(fd);
        return fd;
    }
    // A caller on port 2000 that the window has taken.
    int connectedCaller()
    {
        const int fd = track(RawConnect(2000));
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(WaitFor([&] { return status() == "Connected"; }));
        return fd;
    }
    // A call from the window to a plain listener on port 2001, taken there;
    // returns the far end, or -1 when the call did not come up.
    int callOut()
    {
        const int listener = track(RawListen(2001));
        call("127.0.0.1", "2001");
        int far = -1;
        if (!WaitFor([&] { return (far = RawAccept(listener)) >= 0; }))
            return -1;
        track(far);
        return WaitFor([&] { return status() == "Connected"; }) ? far : -1;
    }
    void call(const std::string& host, const std::string& port)
    {
        window->Host->SetText(host);
        window->Port->SetText(port);
        window->Connect->Click();
    }
    std::string status() const { return window->Status->Caption(); }
    // The bytes written to the output device and not yet handed back.
    static std::string writtenBytes()
    {
        std::string bytes;
        for (WAVEHDR* h : scripted::OutputQueue())
            bytes.append(h->lpData, h->dwBufferLength);
        return bytes;
    }
    std::string title() const { return window->Widget()->windowTitle().toStdString(); }
    bool connectEnabled() const { return window->Connect->Enabled(); }

    TMainform* window = nullptr;
    std::vector<int> fds;
    BoxWatcher boxes;
};

} // namespace

TEST_F(WindowTest, StartsFromItsStoredFormReadyForACall)
{
    open();
    EXPECT_EQ(window->Caption(), "Vocora");
    EXPECT_EQ(window->Host->Text(), "");
    EXPECT_EQ(window->Port->Text(), "2000");
    EXPECT_TRUE(connectEnabled());
    EXPECT_EQ(status(), "Disconnected");
    EXPECT_EQ(window->Widget()->windowTitle(), "Vocora");

    const std::vector<std::pair<std::string, std::string>> stored = {
        {"Label1", "TLabel"}, {"Label2", "TLabel"},   {"Label3", "TLabel"},        {"Status", "TLabel"},
        {"Host", "TEdit"},    {"Port", "TEdit"},      {"Connect", "TButton"},      {"ACMCIn", "TACMConvertor"},
        {"ACMIn", "TACMIn"},  {"ACMOut", "TACMOut"},  {"Client", "TClientSocket"}, {"Server", "TServerSocket"},
        {"ACMCOut", "TACMConvertor"}};
    ASSERT_EQ(window->ComponentCount(), int(stored.size()));
    for (int i = 0; i < window->ComponentCount(); ++i) {
        EXPECT_EQ(window->Components(i)->Name(), stored[size_t(i)].first);
        EXPECT_EQ(ComponentClassName(*window->Components(i)), stored[size_t(i)].second);
    }
    EXPECT_EQ(window->Connect->Widget()->geometry(), QRect(8, 64, 169, 25));
    EXPECT_EQ(window->Status->Widget()->geometry(), QRect(48, 104, 129, 13));
    EXPECT_FALSE(window->Status->AutoSize());

    // The formats come from the stored blocks, byte for byte; ACMCOut holds
    // them swapped.
    const auto record = [](std::vector<uint8_t> head) {
        head.resize(sizeof(TWaveFormatRecord), 0);
        return head;
    };
    const std::vector<uint8_t> speechPcm = record({0x01, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x80, 0x3E, 0x00,
                                                   0x00, 0x02, 0x00, 0x10, 0x00, 0x81, 0x00});
    const std::vector<uint8_t> layer3 =
        record({0x55, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00, 0x01, 0x00, 0x00,
                0x00, 0x0C, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x48, 0x00, 0x01, 0x00, 0x71, 0x05});
    const auto bytes = [](const TWaveFormatRecord& r) {
        const auto* p = reinterpret_cast<const uint8_t*>(&r);
        return std::vector<uint8_t>(p, p + sizeof r);
    };
    EXPECT_EQ(bytes(window->ACMCIn->FormatIn), speechPcm);
    EXPECT_EQ(bytes(window->ACMCIn->FormatOut), layer3);
    EXPECT_EQ(bytes(window->ACMCOut->FormatIn), layer3);
    EXPECT_EQ(bytes(window->ACMCOut->FormatOut), speechPcm);
    EXPECT_TRUE(window->ACMCOut->UseRealTime());
    EXPECT_FALSE(window->ACMCOut->Active());
    EXPECT_EQ(window->ACMOut->NumBuffers, 4);

    // Start-up made capture and encoding one second a buffer.
    EXPECT_EQ(window->ACMCIn->InputBufferSize(), 16000u);
    EXPECT_TRUE(window->ACMCIn->Active());
    EXPECT_EQ(window->ACMIn->BufferSize(), 16000u);
    EXPECT_EQ(window->ACMIn->NumBuffers(), 2);
    ASSERT_TRUE(scripted::InputOpen());
    EXPECT_EQ(+scripted::LastInputOpen().format.wfx.nAvgBytesPerSec, 16000u);
    EXPECT_EQ(+scripted::LastInputOpen().format.wfx.cbSize, 129u) << "the record reaches the device as stored";
    EXPECT_EQ(scripted::InputQueue().size(), 2u);
    EXPECT_FALSE(window->ACMOut->Active());
    EXPECT_TRUE(boxes.texts.empty());

    // Listening already: a caller is taken.
    connectedCaller();
    EXPECT_FALSE(connectEnabled());
}

TEST_F(WindowTest, AStoredFormWrittenAndReadBackIsUnchanged)
{
    open();
    const std::string written = WriteComponentText(*window);
    delete window;
    window = nullptr;
    {
        TMainform again(nullptr);
        TReader(again).ReadRootComponent(written);
        EXPECT_EQ(WriteComponentText(again), written);
    }

    // A form read from the stored form and written again is the stored form
    // itself, but for the widths that the labels sized to their text (run
    // time has not changed anything yet: no create handler ran).
    const auto lines = [](const std::string& text) {
        std::vector<std::string> r;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.find_first_not_of(' ') != std::string::npos)
                r.push_back(line.substr(line.find_first_not_of(' ')));
        return r;
    };
    TMainform fresh(nullptr);
    TReader(fresh).ReadRootComponent(TMainform::StoredForm());
    const std::vector<std::string> stored = lines(TMainform::StoredForm()), now = lines(WriteComponentText(fresh));
    ASSERT_EQ(now.size(), stored.size());
    std::string object;
    for (size_t i = 0; i < now.size(); ++i) {
        if (stored[i].rfind("object ", 0) == 0)
            object = stored[i];
        if (now[i] != stored[i]) {
            EXPECT_EQ(now[i].rfind("Width = ", 0), 0u) << "line " << i + 1 << ": " << now[i] << " / " << stored[i];
            EXPECT_NE(object.find(": TLabel"), std::string::npos) << object << ": " << now[i];
        }
    }
}

TEST_F(WindowTest, CallsAHostAndShowsTheCallUp)
{
    open();
    const int far = callOut();
    ASSERT_GE(far, 0);
    EXPECT_FALSE(connectEnabled());
    EXPECT_EQ(window->Peer(), window->Client->Socket());
    EXPECT_EQ(title(), "Vocora \u2014 127.0.0.1"); // who is on the line

    // The far end hangs up.
    RawClose(far);
    fds.pop_back();
    ASSERT_TRUE(WaitFor([&] { return status() == "Disconnected"; }));
    EXPECT_TRUE(connectEnabled());
    EXPECT_EQ(title(), "Vocora");
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(WindowTest, CallFailuresShowOneBoxEachAndLeaveTheWindowWaiting)
{
    struct Case {
        const char* host;
        const char* port;
        std::string box;
        std::string words; // the box's second line
    };
    const Case cases[] = {
        {"127.0.0.1", "2009", "ErrorCode: 10061",
         "Nobody answers at that address and port: is Vocora running there, and is the port open in its firewall?"},
        {"", "2000", "ErrorCode: 1110", "Type the other computer's host name or address into Host."},
        {"127.0.0.1", "abc", "'abc' is not a valid integer value", ""},
        {"127.0.0.1", "-1", "'-1' is not a valid port number (1 to 65535)", ""},
        {"127.0.0.1", "70000", "'70000' is not a valid port number (1 to 65535)", ""},
    };
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        boxes.texts.clear();
        boxes.details.clear();
        call(c.host, c.port);
        ASSERT_TRUE(WaitFor([&] { return !boxes.texts.empty(); }));
        Pump(100);
        EXPECT_EQ(boxes.texts, std::vector<std::string>{c.box});
        EXPECT_EQ(boxes.details, std::vector<std::string>{c.words});
        EXPECT_EQ(title(), "Vocora");
        EXPECT_EQ(status(), "Disconnected");
        EXPECT_TRUE(connectEnabled());
        EXPECT_EQ(window->Client->Host(), c.host); // stored even when the port is refused
        EXPECT_FALSE(window->Client->Active());
    }
    // Another click tries again.
    boxes.texts.clear();
    call("127.0.0.1", "2009");
    ASSERT_TRUE(WaitFor([&] { return boxes.texts.size() == 1; }));
    EXPECT_EQ(boxes.texts[0], "ErrorCode: 10061");
}

TEST_F(WindowTest, KeepsOnePeerAndRefusesASecondCallerWithoutTouchingTheDisplay)
{
    open();
    const int first = connectedCaller();
    const int second = track(RawConnect(2000));
    ASSERT_TRUE(WaitFor([&] { return RawClosedByPeer(second, 0); }));
    Pump(100);
    EXPECT_EQ(status(), "Connected");
    EXPECT_FALSE(connectEnabled());
    EXPECT_FALSE(RawClosedByPeer(first, 0));

    // The first still gets the captured sound.
    const auto tone = toneSecond();
    ASSERT_TRUE(scripted::Record(tone.data(), DWORD(tone.size() * 2)));
    std::string got;
    ASSERT_TRUE(WaitFor([&] {
        got += RawRead(first, 0);
        return !got.empty();
    }));

    // After the first hangs up, a new caller is taken.
    RawClose(first);
    ASSERT_TRUE(WaitFor([&] { return status() == "Disconnected"; }));
    connectedCaller();
}

// One peer, in either direction: whoever comes second (a caller, or this
// side's own call completing) is closed at once; the peer keeps the line, the
// microphone and the display, and only its bytes are played.
TEST_F(WindowTest, OnePeerInEitherDirection)
{
    enum class Peer { CallerIn, OwnCall };
    enum class Second { Caller, OwnCallCompleting };
    struct Case {
        const char* name;
        Peer peer;
        Second second;
    };
    const Case cases[] = {
        {"a caller, then another caller", Peer::CallerIn, Second::Caller},
        {"own call, then a caller", Peer::OwnCall, Second::Caller},
        {"a caller, then the own call completes", Peer::CallerIn, Second::OwnCallCompleting},
    };
    const auto tone = toneSecond();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        const int peer = c.peer == Peer::CallerIn ? connectedCaller() : callOut();
        ASSERT_GE(peer, 0);
        TCustomWinSocket* const taken = window->Peer();

        int second = -1;
        if (c.second == Second::Caller) {
            second = track(RawConnect(2000));
        } else {
            // Pressed while the caller was coming in: the call completes after.
            const int listener = track(RawListen(2001));
            window->ConnectClick(nullptr);
            window->Host->SetText("127.0.0.1");
            window->Port->SetText("2001");
            window->ConnectClick(nullptr);
            ASSERT_TRUE(WaitFor([&] { return (second = RawAccept(listener)) >= 0; }));
            track(second);
        }
        RawWrite(second, std::string(200, '\x55'));
        ASSERT_TRUE(WaitFor([&] { return RawClosedByPeer(second, 0); })) << "the second is closed at once";
        Pump(100);
        EXPECT_EQ(window->Peer(), taken);
        EXPECT_EQ(status(), "Connected");
        EXPECT_FALSE(connectEnabled());
        EXPECT_FALSE(RawClosedByPeer(peer, 0));

        // The microphone goes to the peer only, and only the peer is played.
        ASSERT_TRUE(scripted::Record(tone.data(), DWORD(tone.size() * 2)));
        std::string got;
        ASSERT_TRUE(WaitFor([&] {
            got += RawRead(peer, 0);
            return !got.empty();
        }));
        RawWrite(peer, std::string(300, '\x22'));
        ASSERT_TRUE(WaitFor([&] { return window->ACMOut->QueuedBytes() == 300; }));
        Pump(50);
        EXPECT_EQ(window->ACMOut->QueuedBytes(), 300u);

        // The second going away changes nothing.
        RawClose(second);
        fds.erase(std::find(fds.begin(), fds.end(), second));
        Pump(100);
        EXPECT_EQ(status(), "Connected");
        EXPECT_TRUE(boxes.texts.empty());
        closeAll();
    }
}

TEST_F(WindowTest, SendsEachCapturedSecondAsRawMpegLayer3)
{
    open();
    const int far = connectedCaller();
    const auto tone = toneSecond();
    std::string wire;
    for (int second = 0; second < 3; ++second) {
        ASSERT_TRUE(scripted::Record(tone.data(), DWORD(tone.size() * 2)));
        Pump(50);
    }
    ASSERT_TRUE(WaitFor([&] {
        wire += RawRead(far, 0);
        return wire.size() >= 2000;
    }));
    // Nothing but frames: the stream opens on a frame header, no greeting.
    ASSERT_GE(wire.size(), 4u);
    EXPECT_EQ(uint8_t(wire[0]), 0xFF);
    EXPECT_EQ(uint8_t(wire[1]), 0xE3);
    EXPECT_NEAR(double(wire.size()), 3000.0, 400.0);
    // The capture ring keeps going.
    EXPECT_EQ(scripted::InputQueue().size(), 2u);
    // And it is the microphone's sound: decoded, it has the tone's level.
    const std::string dir = soundtest::TempDir();
    const std::vector<int16_t> heard = soundtest::DecodeWithMpg123(dir, std::vector<uint8_t>(wire.begin(), wire.end()));
    soundtest::Run("rm -rf " + dir);
    const auto rms = [](const std::vector<int16_t>& v, size_t from, size_t to) {
        double sum = 0;
        for (size_t i = from; i < to; ++i)
            sum += double(v[i]) * v[i];
        return std::sqrt(sum / double(to - from));
    };
    ASSERT_GE(heard.size(), 16000u);
    EXPECT_NEAR(rms(heard, 4000, 16000) / rms(tone, 0, tone.size()), 1.0, 0.3);
}

TEST_F(WindowTest, EncodesWithoutAPeerAndSendsNothing)
{
    static int conversions = 0;
    conversions = 0;
    codec::SetTracer([](const char* function, DWORD) { conversions += std::string(function) == "acmStreamConvert"; });
    open();
    const auto tone = toneSecond();
    for (int second = 0; second < 3; ++second) {
        ASSERT_TRUE(scripted::Record(tone.data(), DWORD(tone.size() * 2)));
        ASSERT_TRUE(WaitFor([&] { return conversions == second + 1; })) << "second " << second << " was not encoded";
    }
    codec::SetTracer(nullptr);
    EXPECT_EQ(conversions, 3) << "every captured second is encoded";
    EXPECT_EQ(scripted::InputQueue().size(), 2u);
    EXPECT_TRUE(boxes.texts.empty());
    // Nothing of it waits to be sent: a caller taken now hears nothing until
    // the next second is captured.
    const int far = connectedCaller();
    EXPECT_EQ(RawRead(far, 300), "");
}

TEST_F(WindowTest, PlaysWhatArrivesOnTheFirstReadOpeningPlaybackForMpegLayer3)
{
    open();
    const int far = connectedCaller();
    RawWrite(far, std::string(500, '\x11'));
    ASSERT_TRUE(WaitFor([&] { return window->ACMOut->Active(); }));
    EXPECT_EQ(window->ACMOut->NumBuffers, 0);
    const auto opened = scripted::LastOutputOpen();
    EXPECT_EQ(+opened.format.wfx.wFormatTag, WAVE_FORMAT_MPEGLAYER3);
    EXPECT_EQ(opened.deviceId, 0u);
    EXPECT_EQ(opened.flags, CALLBACK_WINDOW | WAVE_MAPPED);
    ASSERT_TRUE(WaitFor([&] { return writtenBytes() == std::string(500, '\x11'); }));
}

// A new call starts clean: what the last peer said still plays out after it
// hangs up, but once another peer is taken, nothing of the earlier call is
// left at the device (the device is reset, not reopened).
TEST_F(WindowTest, ANewCallStartsClean)
{
    open();
    const int far = connectedCaller();
    RawWrite(far, std::string(500, '\x11'));
    ASSERT_TRUE(WaitFor([&] { return writtenBytes().size() == 500; }));
    RawClose(far);
    fds.erase(std::find(fds.begin(), fds.end(), far));
    ASSERT_TRUE(WaitFor([&] { return status() == "Disconnected"; }));
    Pump(100);
    EXPECT_EQ(writtenBytes(), std::string(500, '\x11')) << "the end of a call is not cut";

    const int next = connectedCaller();
    EXPECT_EQ(writtenBytes(), "");
    RawWrite(next, std::string(300, '\x22'));
    ASSERT_TRUE(WaitFor([&] { return writtenBytes() == std::string(300, '\x22'); }));
    const auto calls = scripted::Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "waveOutOpen"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "waveOutReset"), 1);
}

// A sender far faster than real time: the window takes no more than the
// playback's bound, the rest waits at the sender, and everything is played,
// in order, as the device drains; a half-close then ends the call.
TEST_F(WindowTest, AFastSenderIsPacedAndNothingIsDropped)
{
    open();
    const int far = connectedCaller();
    const int small = 4096; // the sender's own buffer, so that it is soon full
    setsockopt(far, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string sent(60000, 0);
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = char(i * 7 + i / 251);
    size_t at = 0;
    auto feed = [&] {
        if (at < sent.size()) {
            at += RawSendSome(far, sent.data() + at, sent.size() - at);
            if (at == sent.size())
                shutdown(far, SHUT_WR); // as `nc -N` does at the end of its input
        }
    };
    // Nothing played yet: reading stops at the bound.
    ASSERT_TRUE(WaitFor([&] {
        feed();
        return window->ACMOut->QueuedBytes() > 0;
    }));
    for (int i = 0; i < 20; ++i) {
        feed();
        Pump(10);
    }
    const uint32_t bound = TACMOut::kMaxQueuedSeconds * 1000;
    EXPECT_EQ(window->ACMOut->QueuedBytes(), bound);
    EXPECT_LT(at, sent.size()) << "the sender is held back";
    // What waits in this side's kernel is small too: a few seconds of sound.
    EXPECT_LE(window->Peer()->ReceiveLength(), 8192);
    std::printf("held back: %zu of %zu bytes; waiting in the receive buffer: %d\n", sent.size() - at, sent.size(),
                window->Peer()->ReceiveLength());

    std::string heard;
    uint64_t most = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            feed();
            most = std::max(most, window->ACMOut->QueuedBytes());
            const auto queue = scripted::OutputQueue();
            if (!queue.empty()) {
                heard.append(queue[0]->lpData, queue[0]->dwBufferLength);
                scripted::Play();
            }
            return heard.size() == sent.size() && status() == "Disconnected";
        },
        20000));
    EXPECT_TRUE(heard == sent) << "all of it, in order";
    EXPECT_LE(most, bound + TMainform::kReadChunkBytes);
    EXPECT_TRUE(boxes.texts.empty());
}

// A peer that resets or hangs up is seen at once, also while reading waits
// for the playback to drain; the connection is closed before the one box, so
// a new caller is taken while that box is still open.
TEST_F(WindowTest, ALostPeerFreesTheLineBeforeItsOneBox)
{
    enum class End { Reset, HangUp };
    struct Case {
        const char* name;
        bool thisSideSends;
        size_t bytesBefore; // what the peer sent first (over 4000: reading waits)
        End end;
        std::vector<std::string> boxes;
    };
    const Case cases[] = {
        {"reset while this side sends", true, 300, End::Reset, {"ErrorCode: 10054"}},
        {"reset while this side sends nothing", false, 300, End::Reset, {"ErrorCode: 10054"}},
        {"reset while reading waits", false, 6000, End::Reset, {"ErrorCode: 10054"}},
        {"hang-up while reading waits", false, 6000, End::HangUp, {}},
    };
    const auto tone = toneSecond();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        const int far = connectedCaller();
        if (c.thisSideSends) {
            ASSERT_TRUE(scripted::Record(tone.data(), DWORD(tone.size() * 2)));
            ASSERT_TRUE(WaitFor([&] { return !RawRead(far, 0).empty(); }));
        }
        RawWrite(far, std::string(c.bytesBefore, '\x33'));
        ASSERT_TRUE(WaitFor([&] { return window->ACMOut->QueuedBytes() > 0; }));
        Pump(50);
        boxes.texts.clear();
        bool takenInBox = false;
        int next = -1;
        boxes.onBox = [&](const std::string&) {
            next = track(RawConnect(2000));
            takenInBox = WaitFor([&] { return status() == "Connected" && window->Peer() != nullptr; }, 2000);
        };
        if (c.end == End::Reset)
            RawReset(far);
        else
            RawClose(far);
        fds.erase(std::find(fds.begin(), fds.end(), far));
        if (c.end == End::Reset) {
            ASSERT_TRUE(WaitFor([&] { return !boxes.texts.empty(); }, 3000)) << "seen at once";
            EXPECT_TRUE(takenInBox) << "the next caller is taken while the box is open";
        } else {
            ASSERT_TRUE(WaitFor([&] { return status() == "Disconnected"; }, 3000)) << "seen at once";
            EXPECT_EQ(window->ACMOut->QueuedBytes(), c.bytesBefore) << "what was said before the hang-up plays out";
        }
        Pump(300);
        boxes.onBox = nullptr;
        EXPECT_EQ(boxes.texts, c.boxes);
        closeAll();
    }
}

// A playback device that cannot be opened is reported once per call, not for
// every block that arrives.
TEST_F(WindowTest, APlaybackDeviceThatWillNotOpenIsReportedOncePerCall)
{
    mmfault::Fail("waveOutOpen", MMSYSERR_NODRIVER, 0, -1);
    open();
    for (int call = 1; call <= 2; ++call) {
        SCOPED_TRACE(call);
        const int far = connectedCaller();
        for (int block = 0; block < 5; ++block) {
            RawWrite(far, std::string(1000, '\x44'));
            Pump(60);
        }
        ASSERT_TRUE(WaitFor([&] { return boxes.texts.size() == size_t(call); }));
        Pump(100);
        EXPECT_EQ(boxes.texts.size(), size_t(call));
        EXPECT_EQ(window->Peer()->ReceiveLength(), 0) << "what arrives is still taken from the socket";
        EXPECT_EQ(status(), "Connected");
        RawClose(far);
        fds.erase(std::find(fds.begin(), fds.end(), far));
        ASSERT_TRUE(WaitFor([&] { return status() == "Disconnected"; }));
    }
    EXPECT_EQ(boxes.texts[0].rfind("WaveOutOpen", 0), 0u) << boxes.texts[0];
}

TEST_F(WindowTest, APeerThatIsGoneIsNoPeer)
{
    open();
    const int far = connectedCaller();
    RawClose(far);
    fds.clear();
    ASSERT_TRUE(WaitFor([&] { return window->Peer() == nullptr; }));
    const auto tone = toneSecond();
    ASSERT_TRUE(scripted::Record(tone.data(), DWORD(tone.size() * 2)));
    Pump(50);
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(WindowTest, WithoutAnEncoderTheWindowStillOpensPlaysAndSendsNothing)
{
    mmfault::Fail("acmStreamOpen", ACMERR_NOTPOSSIBLE);
    open();
    ASSERT_TRUE(WaitFor([&] { return boxes.texts.size() == 1; }));
    EXPECT_EQ(boxes.texts[0], "acmStreamOpen: The requested operation cannot be performed.");
    EXPECT_FALSE(window->ACMCIn->Active());
    EXPECT_FALSE(scripted::InputOpen()); // capture never started
    const int far = connectedCaller();
    RawWrite(far, std::string(100, '\x33'));
    ASSERT_TRUE(WaitFor([&] { return window->ACMOut->Active(); }));
}

TEST_F(WindowTest, ClosingStopsCaptureAndEncodingOnly)
{
    open();
    const int far = connectedCaller();
    RawWrite(far, std::string(100, '\x33'));
    ASSERT_TRUE(WaitFor([&] { return window->ACMOut->Active(); }));
    window->Close();
    Pump(20);
    EXPECT_FALSE(window->ACMCIn->Active());
    EXPECT_FALSE(scripted::InputOpen());
    EXPECT_TRUE(window->ACMOut->Active());
    EXPECT_FALSE(RawClosedByPeer(far, 0));
}

TEST_F(WindowTest, EveryCaptionFitsItsControl)
{
    open();
    for (TLabel* label : {window->Label1, window->Label2, window->Label3, window->Status}) {
        const QSize need = label->Widget()->sizeHint();
        EXPECT_LE(need.width(), label->Widget()->width()) << label->Name();
        EXPECT_LE(need.height(), label->Widget()->height() + 2) << label->Name();
        // Nothing runs past the window's right edge (177 = 8 + 169).
        EXPECT_LE(label->Widget()->geometry().right(), 177) << label->Name();
    }
    window->Status->SetCaption("Connected");
    EXPECT_LE(window->Status->Widget()->sizeHint().width(), 129);
    EXPECT_LE(window->Connect->Widget()->sizeHint().width(), 169);
    // Labels end before the fields begin.
    EXPECT_LT(window->Label1->Widget()->geometry().right(), window->Host->Left());
    EXPECT_LT(window->Label2->Widget()->geometry().right(), window->Port->Left());
    EXPECT_LT(window->Label3->Widget()->geometry().right(), window->Status->Left());
}

// SIGTERM, SIGINT and SIGHUP close the window as its close button does, from
// the event loop: the close handler runs and the loop ends. When the close
// is refused, a second signal ends the loop.
TEST_F(WindowTest, SignalsCloseTheWindowAsItsCloseButtonDoes)
{
    struct Case {
        int signal;
        bool refuse;
    };
    const Case cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, false}, {SIGTERM, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.signal) + (c.refuse ? ", close refused" : ""));
        open();
        CloseMainFormOnSignals();
        connectedCaller();
        if (c.refuse)
            window->OnClose = TCloseEvent("Refuse", [](TObject*, TCloseAction&) { throw Exception("Not now"); });
        int sent = 0;
        QTimer driver;
        QObject::connect(&driver, &QTimer::timeout, [&] {
            const bool refused = std::find(boxes.texts.begin(), boxes.texts.end(), "Not now") != boxes.texts.end();
            if (sent == 0 || (c.refuse && sent == 1 && refused)) {
                ++sent;
                std::raise(c.signal);
            }
        });
        driver.start(50);
        QTimer stuck;
        stuck.setSingleShot(true);
        QObject::connect(&stuck, &QTimer::timeout, [] { QCoreApplication::exit(7); });
        stuck.start(5000);
        EXPECT_EQ(QCoreApplication::exec(), 0) << "the message loop ended";
        EXPECT_EQ(sent, c.refuse ? 2 : 1);
        EXPECT_EQ(scripted::InputOpen(), c.refuse) << "the close handler stopped the capture";
        EXPECT_EQ(window->ACMCIn->Active(), c.refuse);
        delete window;
        window = nullptr;
        Mainform = nullptr;
        Pump(20);
    }
}

// ---- A person's habits: keyboard, screen readers, who is on the line ---------

namespace {

void press(QWidget* widget, int key)
{
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &down);
    QApplication::sendEvent(widget, &up);
}

} // namespace

TEST_F(WindowTest, EnterInHostOrPortPlacesTheCallAsConnectDoes)
{
    open();
    const int listener = track(RawListen(2001));
    for (TEdit* field : {window->Host, window->Port}) {
        SCOPED_TRACE(field->Name());
        window->Host->SetText("127.0.0.1");
        window->Port->SetText("2001");
        press(field->Widget(), Qt::Key_Return);
        int far = -1;
        ASSERT_TRUE(WaitFor([&] { return (far = RawAccept(listener)) >= 0; }));
        ASSERT_TRUE(WaitFor([&] { return status() == "Connected"; }));

        // While the call is up Connect is disabled, and Enter does nothing either.
        press(field->Widget(), Qt::Key_Enter);
        Pump(200);
        EXPECT_LT(RawAccept(listener), 0);
        EXPECT_TRUE(boxes.texts.empty());

        RawClose(far);
        ASSERT_TRUE(WaitFor([&] { return status() == "Disconnected"; }));
    }
    // What a click reports, Enter reports the same way.
    window->Port->SetText("abc");
    press(window->Port->Widget(), Qt::Key_Return);
    ASSERT_TRUE(WaitFor([&] { return boxes.texts.size() == 1; }));
    EXPECT_EQ(boxes.texts[0], "'abc' is not a valid integer value");
}

TEST_F(WindowTest, TabMovesHostPortConnectAndTheFieldsAreNamedByTheirLabels)
{
    open();
    window->Show();
    QApplication::setActiveWindow(window->Widget());
    ASSERT_TRUE(WaitFor([&] { return QApplication::focusWidget() == window->Host->Widget(); }));
    std::vector<QWidget*> order{QApplication::focusWidget()};
    for (int i = 0; i < 3; ++i) {
        press(QApplication::focusWidget(), Qt::Key_Tab);
        order.push_back(QApplication::focusWidget());
    }
    const std::vector<QWidget*> expected = {window->Host->Widget(), window->Port->Widget(), window->Connect->Widget(),
                                            window->Host->Widget()};
    EXPECT_EQ(order, expected);

    for (auto [field, name] : {std::pair{window->Host, "Host"}, std::pair{window->Port, "Port"}}) {
        QAccessibleInterface* about = QAccessible::queryAccessibleInterface(field->Widget());
        ASSERT_NE(about, nullptr);
        EXPECT_EQ(about->text(QAccessible::Name).toStdString(), name);
        EXPECT_EQ(about->role(), QAccessible::EditableText);
    }
}

TEST_F(WindowTest, TheTitleNamesAnIncomingCallerAndTheCallThatIsKept)
{
    open();
    const int first = connectedCaller();
    EXPECT_EQ(title(), "Vocora \u2014 127.0.0.1");
    // A refused second caller leaves the title with the call that is up.
    const int second = track(RawConnect(2000));
    ASSERT_TRUE(WaitFor([&] { return RawClosedByPeer(second, 0); }));
    Pump(100);
    EXPECT_EQ(title(), "Vocora \u2014 127.0.0.1");
    RawClose(first);
    ASSERT_TRUE(WaitFor([&] { return status() == "Disconnected"; }));
    EXPECT_EQ(title(), "Vocora");
}

TEST_F(WindowTest, EachErrorCodeAUserMeetsHasAPlainLineUnderTheBoxText)
{
    // The line each code must carry, by what it must say; a code not listed
    // here gets no line at all.
    const std::map<int, std::string> says = {
        {1110, "into Host"},
        {10048, "already in use by another program"},
        {10051, "no route to that host"},
        {10053, "ended the call abruptly"},
        {10054, "ended the call abruptly"},
        {10060, "did not answer in time"},
        {10061, "Nobody answers at that address and port"},
        {10065, "no route to that host"},
        {11001, "host name is unknown"},
        {11002, "try again"},
        {11004, "no address"},
        {10022, ""}, // invalid argument: no line of its own
        {10035, ""},
    };
    open();
    for (const auto& [code, phrase] : says) {
        SCOPED_TRACE(code);
        boxes.texts.clear();
        boxes.details.clear();
        int reported = code;
        window->ServerorClientError(window->Client, window->Client->Socket(), eeConnect, reported);
        EXPECT_EQ(reported, 0);
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_EQ(boxes.texts[0], "ErrorCode: " + std::to_string(code)); // the box's own text stays as it was
        if (phrase.empty())
            EXPECT_EQ(boxes.details[0], "");
        else
            EXPECT_NE(boxes.details[0].find(phrase), std::string::npos) << boxes.details[0];
    }
    // Every line the program has is one of those above.
    for (const TSocketErrorWords& row : SocketErrorWordsTable())
        EXPECT_TRUE(says.count(row.Code) && !says.at(row.Code).empty()) << row.Code;
}

TEST_F(WindowTest, APortInUseAtStartIsNamedInPlainWords)
{
    track(RawListen(2000)); // another program holds the port
    try {
        open();
        FAIL() << "the window opened although port 2000 is taken";
    } catch (const std::exception& e) {
        ShowStartFailure(e);
    }
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], "Windows socket error: Address already in use (10048), on API 'bind'");
    EXPECT_EQ(boxes.details[0], "Port 2000 is already in use by another program (perhaps another copy of Vocora): "
                                "close it, then start Vocora again.");
}

// ---- Look: captions fit at any scale, text readable in light and dark themes -

namespace {

// WCAG relative luminance and contrast ratio.
double luminance(QColor c)
{
    auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(QColor a, QColor b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The contrast of a control's text as drawn: its most common colour is the
// background, the pixel farthest from it the ink. Inset (logical pixels)
// keeps frames and bevels out of the measure.
double drawnTextContrast(QWidget* widget, int inset)
{
    const QImage image = widget->grab().toImage();
    const double scale = image.devicePixelRatio();
    const QRect inner = QRect(QPoint(0, 0), image.size()).adjusted(int(inset * scale), int(inset * scale),
                                                                     -int(inset * scale), -int(inset * scale));
    std::map<QRgb, int> counts;
    for (int y = inner.top(); y <= inner.bottom(); ++y)
        for (int x = inner.left(); x <= inner.right(); ++x)
            ++counts[image.pixel(x, y)];
    const QColor background = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                                  return a.second < b.second;
                              })->first;
    double best = 1.0;
    for (const auto& [rgb, n] : counts)
        best = std::max(best, contrast(QColor(rgb), background));
    return best;
}

// The palette a dark desktop theme hands to an application.
QPalette darkPalette()
{
    QPalette p;
    const QColor window(0x35, 0x35, 0x35), base(0x24, 0x24, 0x24), text(0xee, 0xee, 0xee);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, QColor(0x2a, 0x82, 0xda));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Light, window.lighter(150));
    p.setColor(QPalette::Midlight, window.lighter(125));
    p.setColor(QPalette::Mid, window.darker(120));
    p.setColor(QPalette::Dark, window.darker(150));
    p.setColor(QPalette::Shadow, Qt::black);
    return p;
}

// The scale the run asks for (QT_SCALE_FACTOR), 1 when none.
double askedScale()
{
    const char* factor = std::getenv("QT_SCALE_FACTOR");
    return factor ? std::atof(factor) : 1.0;
}

// Keeps a picture of the window for people to look at (CI keeps the folder).
void keepPicture(QWidget* window, const std::string& name)
{
    const char* dir = std::getenv("VOCORA_SCREENSHOTS");
    if (!dir)
        return;
    QDir().mkpath(dir);
    const QString suffix = QStringLiteral("-%1.png").arg(qRound(askedScale() * 100));
    EXPECT_TRUE(window->grab().save(QString::fromUtf8(dir) + "/" + QString::fromStdString(name) + suffix));
}

} // namespace

TEST_F(WindowTest, EveryControlFitsItsTextAtThisScale)
{
    open();
    ASSERT_DOUBLE_EQ(window->Widget()->devicePixelRatioF(), askedScale());
    window->Host->SetText("192.168.100.200");
    for (TEdit* edit : {window->Host, window->Port}) {
        const QFontMetrics fm = edit->Widget()->fontMetrics();
        // The line of text and the frame around it fit the field's height.
        const int frame = edit->Widget()->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, edit->Widget());
        EXPECT_LE(fm.height() + 2 * frame, edit->Height()) << edit->Name();
        EXPECT_LE(fm.horizontalAdvance(QString::fromStdString(edit->Text())) + 8, edit->Width()) << edit->Name();
    }
    EXPECT_LE(window->Connect->Widget()->sizeHint().height(), window->Connect->Height());
    keepPicture(window->Widget(), "window");
}

TEST_F(WindowTest, TextIsReadableInLightAndDarkThemes)
{
    const QPalette light = QApplication::palette();
    for (const auto& [theme, palette] : {std::pair{std::string("light"), light}, std::pair{std::string("dark"), darkPalette()}}) {
        SCOPED_TRACE(theme);
        QApplication::setPalette(palette);
        open();
        window->Host->SetText("192.0.2.7");
        const std::pair<TControl*, int> texts[] = {{window->Label1, 0}, {window->Label2, 0}, {window->Label3, 0},
                                                   {window->Status, 0}, {window->Host, 4},   {window->Port, 4},
                                                   {window->Connect, 4}};
        for (const auto& [control, inset] : texts) {
            const double ratio = drawnTextContrast(control->Widget(), inset);
            EXPECT_GE(ratio, 4.5) << control->Name();
            std::printf("%s %s: %.1f:1\n", theme.c_str(), control->Name().c_str(), ratio);
        }
        if (theme == "dark")
            keepPicture(window->Widget(), "window-dark");
        delete window;
        window = nullptr;
        Mainform = nullptr;
    }
    QApplication::setPalette(light);
}
