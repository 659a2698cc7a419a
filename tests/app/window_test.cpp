// The main window in-process, on the offscreen platform, in a private network
// namespace (it listens on port 2000), with the scripted sound device and the
// real encoder. The far side is plain TCP on loopback.
#include "StartFailure.h"
#include "Unit1.h"
#include "box_watcher.h"
#include "formfile.h"
#include "mmfault.h"
#include "raw_tcp.h"
#include "scripted.h"
#include "sockerrwords.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QApplication>
#include <QKeyEvent>
#include <QStyle>
#include <QWidget>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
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
        scripted::Install();
        RegisterMainformClasses();
    }
    void TearDown() override
    {
        delete window;
        Mainform = nullptr;
        for (int fd : fds)
            RawClose(fd);
        Pump(20);
        mmfault::Clear();
        scripted::Uninstall();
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

    // The formats come from the stored blocks; ACMCOut holds them swapped.
    // (Packed fields are compared by value: +field.)
    EXPECT_EQ(+window->ACMCIn->FormatIn.wfx.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(+window->ACMCIn->FormatOut.wfx.wFormatTag, WAVE_FORMAT_MPEGLAYER3);
    EXPECT_EQ(+window->ACMCOut->FormatIn.nBlockSize, 72);
    EXPECT_EQ(+window->ACMCOut->FormatOut.wfx.nAvgBytesPerSec, 16000u);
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
    TMainform again(nullptr);
    RegisterMainformClasses();
    TReader(again).ReadRootComponent(written);
    EXPECT_EQ(WriteComponentText(again), written);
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

TEST_F(WindowTest, AnIncomingCallWhileCallingOutIsTakenAndBecomesThePeer)
{
    open();
    const int far = callOut();
    ASSERT_GE(far, 0);
    const int incoming = connectedCaller();
    ASSERT_TRUE(WaitFor([&] { return window->Peer() != window->Client->Socket(); }));
    EXPECT_TRUE(window->Client->Socket()->Connected());

    // Captured sound goes to the incoming connection only.
    const auto tone = toneSecond();
    ASSERT_TRUE(scripted::Record(tone.data(), DWORD(tone.size() * 2)));
    std::string got;
    ASSERT_TRUE(WaitFor([&] {
        got += RawRead(incoming, 0);
        return !got.empty();
    }));
    Pump(100);
    EXPECT_EQ(RawRead(far, 0), "");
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
}

TEST_F(WindowTest, EncodesWithoutAPeerAndSendsNothing)
{
    open();
    const auto tone = toneSecond();
    for (int second = 0; second < 3; ++second) {
        ASSERT_TRUE(scripted::Record(tone.data(), DWORD(tone.size() * 2)));
        Pump(30);
    }
    EXPECT_EQ(scripted::InputQueue().size(), 2u);
    EXPECT_TRUE(boxes.texts.empty());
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
    size_t written = 0;
    ASSERT_TRUE(WaitFor([&] {
        written = 0;
        for (WAVEHDR* h : scripted::OutputQueue())
            written += h->dwBufferLength;
        return written == 500;
    }));

    // After the peer leaves and another calls, the same playback serves it.
    RawClose(far);
    fds.erase(std::find(fds.begin(), fds.end(), far));
    ASSERT_TRUE(WaitFor([&] { return status() == "Disconnected"; }));
    const int next = connectedCaller();
    RawWrite(next, std::string(300, '\x22'));
    ASSERT_TRUE(WaitFor([&] {
        written = 0;
        for (WAVEHDR* h : scripted::OutputQueue())
            written += h->dwBufferLength;
        return written == 800;
    }));
    const auto calls = scripted::Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "waveOutOpen"), 1);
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
