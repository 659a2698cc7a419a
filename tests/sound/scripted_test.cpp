// The scripted device keeps the header rules of the real devices and hands
// buffers back only when told, in queue order, through the owner's window.
#include "scripted.h"

#include "box_watcher.h"
#include "mmfault.h"
#include "wave_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// One window message, copied field by field, so a test can examine it after the handler has
// returned.
struct Msg {
    UINT msg;
    WPARAM wparam;
    LPARAM lparam;
};

// Runs each test against a freshly installed scripted device and a window that appends every
// message to got. Buffer flags change inside the wave calls, but the notifications come through
// the window later, so tests wait for the expected count before they index into Done.
class ScriptedTest : public testing::Test {
protected:
    void SetUp() override
    {
        scripted::Install();
        // The handler keeps a pointer to this fixture, so the window must not outlive it.
        window = AllocateHWnd([this](TMessage& m) { got.push_back({m.Msg, m.WParam, m.LParam}); });
    }
    void TearDown() override
    {
        // The window goes first, as its handler writes to got. Faults are cleared last: one left
        // armed by a test that stopped early would otherwise fail a call in the next test.
        DeallocateHWnd(window);
        scripted::Uninstall();
        mmfault::Clear();
    }
    // The buffer notifications seen so far, MM_WxM_OPEN/CLOSE left out.
    std::vector<Msg> Done(UINT kind)
    {
        // Copies keep the order of arrival, so index 0 is the first message of this kind whatever
        // other messages came between.
        std::vector<Msg> r;
        for (const Msg& m : got)
            if (m.msg == kind)
                r.push_back(m);
        return r;
    }
    // The header only points into data: the vector must outlive the header's use and must not be
    // resized meanwhile. All other fields start at zero, so the header counts as unprepared.
    WAVEHDR Header(std::vector<char>& data)
    {
        WAVEHDR h{};
        h.lpData = data.data();
        h.dwBufferLength = static_cast<DWORD>(data.size());
        return h;
    }

    HWND window = 0;
    std::vector<Msg> got;
    TWaveFormatRecord pcm = SpeechPcmFormat();
    TWaveFormatRecord mp3 = MpegLayer3Format();
};

TEST_F(ScriptedTest, OutputHeaderRules)
{
    HWAVEOUT out = nullptr;
    // An MP3 format on device 0 is accepted here because of WAVE_MAPPED; the same pair without
    // that flag is refused in the last test.
    ASSERT_EQ(waveOutOpen(&out, 0, &mp3.wfx, window, 0, CALLBACK_WINDOW | WAVE_MAPPED), MMSYSERR_NOERROR);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(scripted::OutputOpen());
    const scripted::OpenCall call = scripted::LastOutputOpen();
    EXPECT_EQ(call.deviceId, 0u);
    EXPECT_EQ(call.flags, CALLBACK_WINDOW | WAVE_MAPPED);
    EXPECT_EQ(call.window, window);
    // The header and its 12 extra bytes, as the record holds them.
    EXPECT_EQ(std::memcmp(&call.format.wfx, &mp3.wfx, sizeof mp3.wfx), 0);
    const auto* ext = reinterpret_cast<const uint8_t*>(&mp3) + sizeof mp3.wfx;
    EXPECT_EQ(call.format.extra, std::vector<uint8_t>(ext, ext + 12));

    std::vector<char> a(100), b(50);
    WAVEHDR ha = Header(a), hb = Header(b);
    // The refused write leaves no mark on the header: after the prepare that follows, its flags
    // are exactly WHDR_PREPARED.
    EXPECT_EQ(waveOutWrite(out, &ha, sizeof ha), WAVERR_UNPREPARED);
    EXPECT_EQ(waveOutPrepareHeader(out, &ha, sizeof ha), MMSYSERR_NOERROR);
    EXPECT_EQ(ha.dwFlags, WHDR_PREPARED);
    EXPECT_EQ(waveOutPrepareHeader(out, &hb, sizeof hb), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutWrite(out, &ha, sizeof ha), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutWrite(out, &hb, sizeof hb), MMSYSERR_NOERROR);
    EXPECT_EQ(ha.dwFlags, WHDR_PREPARED | WHDR_INQUEUE);
    // While a header is queued it can be neither written again nor unprepared; both attempts leave
    // the queue as it was.
    EXPECT_EQ(waveOutWrite(out, &ha, sizeof ha), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutUnprepareHeader(out, &ha, sizeof ha), WAVERR_STILLPLAYING);
    EXPECT_EQ(scripted::OutputQueue(), (std::vector<WAVEHDR*>{&ha, &hb}));

    // Play finishes just the front buffer. WHDR_DONE replaces WHDR_INQUEUE before the call
    // returns, ahead of the message.
    EXPECT_TRUE(scripted::Play());
    EXPECT_EQ(ha.dwFlags, WHDR_PREPARED | WHDR_DONE);
    EXPECT_EQ(scripted::OutputQueue(), (std::vector<WAVEHDR*>{&hb}));
    ASSERT_TRUE(WaitFor([&] { return Done(MM_WOM_DONE).size() == 1; }));
    // The message names the device in wParam and the header's address in lParam, which is how a
    // handler tells the buffers apart.
    EXPECT_EQ(Done(MM_WOM_DONE)[0].wparam, reinterpret_cast<WPARAM>(out));
    EXPECT_EQ(Done(MM_WOM_DONE)[0].lparam, reinterpret_cast<LPARAM>(&ha));
    // Unpreparing takes away WHDR_PREPARED alone; WHDR_DONE stays.
    EXPECT_EQ(waveOutUnprepareHeader(out, &ha, sizeof ha), MMSYSERR_NOERROR);
    EXPECT_EQ(ha.dwFlags, WHDR_DONE);
    EXPECT_EQ(waveOutUnprepareHeader(out, &ha, sizeof ha), MMSYSERR_NOERROR); // again: harmless

    // Close refuses while a buffer is queued; reset hands it back first.
    EXPECT_EQ(waveOutClose(out), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
    EXPECT_TRUE(scripted::OutputQueue().empty());
    EXPECT_FALSE(scripted::Play());
    EXPECT_EQ(hb.dwFlags, WHDR_PREPARED | WHDR_DONE);
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    EXPECT_FALSE(scripted::OutputOpen());
    EXPECT_EQ(waveOutUnprepareHeader(out, &hb, sizeof hb), MMSYSERR_INVALHANDLE); // after close: harmless
    // The notification caused by the reset still arrives although the device has been closed
    // since.
    ASSERT_TRUE(WaitFor([&] { return Done(MM_WOM_DONE).size() == 2; }));
    EXPECT_EQ(Done(MM_WOM_DONE)[1].lparam, reinterpret_cast<LPARAM>(&hb));
}

TEST_F(ScriptedTest, InputFillsInQueueOrderAndResetHandsBackTheRest)
{
    HWAVEIN in = nullptr;
    ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, &pcm.wfx, window, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    EXPECT_TRUE(scripted::InputOpen());
    EXPECT_EQ(scripted::LastInputOpen().deviceId, WAVE_MAPPER);
    std::vector<char> d1(8), d2(8), d3(8);
    WAVEHDR h[3] = {Header(d1), Header(d2), Header(d3)};
    EXPECT_EQ(waveInAddBuffer(in, &h[0], sizeof(WAVEHDR)), WAVERR_UNPREPARED);
    for (WAVEHDR& x : h) {
        ASSERT_EQ(waveInPrepareHeader(in, &x, sizeof x), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInAddBuffer(in, &x, sizeof x), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);

    // Eleven letters and the closing zero make exactly 12 bytes, so recording 12 stays inside the
    // array.
    const char bytes[12] = "abcdefghijk";
    EXPECT_TRUE(scripted::Record(bytes, 12)); // more than fits: 8 kept
    // Each call hands back one buffer, even a part-filled one. The four bytes that did not fit
    // before are dropped, not carried over: the count here is 3, not 7.
    EXPECT_TRUE(scripted::Record(bytes, 3));
    EXPECT_EQ(h[0].dwBytesRecorded, 8u);
    EXPECT_EQ(std::string(d1.data(), 8), "abcdefgh");
    EXPECT_EQ(h[1].dwBytesRecorded, 3u);
    EXPECT_EQ(h[1].dwFlags, WHDR_PREPARED | WHDR_DONE);
    EXPECT_EQ(scripted::InputQueue(), (std::vector<WAVEHDR*>{&h[2]}));

    // Requeued buffers start empty again.
    ASSERT_EQ(waveInAddBuffer(in, &h[0], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(h[0].dwBytesRecorded, 0u);
    // Two buffers are still queued, h[2] and the requeued h[0]; the reset returns both, so the
    // next Record finds nothing to fill.
    EXPECT_EQ(waveInReset(in), MMSYSERR_NOERROR);
    EXPECT_FALSE(scripted::Record(bytes, 1));
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
    // Four notifications: two from Record and two from the reset, with h[0] reported twice.
    ASSERT_TRUE(WaitFor([&] { return Done(MM_WIM_DATA).size() == 4; }));
    const std::vector<Msg> done = Done(MM_WIM_DATA);
    const WAVEHDR* order[] = {&h[0], &h[1], &h[2], &h[0]};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(done[i].lparam, reinterpret_cast<LPARAM>(order[i])) << i;
}

TEST_F(ScriptedTest, HeldNotificationsArriveLateAndInOrder)
{
    HWAVEOUT out = nullptr;
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &pcm.wfx, window, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    std::vector<char> a(4), b(4);
    WAVEHDR ha = Header(a), hb = Header(b);
    for (WAVEHDR* x : {&ha, &hb}) {
        waveOutPrepareHeader(out, x, sizeof(WAVEHDR));
        waveOutWrite(out, x, sizeof(WAVEHDR));
    }
    // The hold must come before Play, or the notifications would already be on their way. It
    // delays the messages only: both buffers still finish.
    scripted::HoldNotifications();
    EXPECT_TRUE(scripted::Play());
    EXPECT_TRUE(scripted::Play());
    // Messages are processed for a while here, so the empty result shows a real hold and not
    // merely an idle window.
    Pump(50);
    EXPECT_TRUE(Done(MM_WOM_DONE).empty());
    scripted::ReleaseNotifications();
    ASSERT_TRUE(WaitFor([&] { return Done(MM_WOM_DONE).size() == 2; }));
    EXPECT_EQ(Done(MM_WOM_DONE)[0].lparam, reinterpret_cast<LPARAM>(&ha));
    EXPECT_EQ(Done(MM_WOM_DONE)[1].lparam, reinterpret_cast<LPARAM>(&hb));
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    // The log lists the wave calls in order; Play and the hold leave no entry.
    EXPECT_EQ(scripted::Calls(),
              (std::vector<std::string>{"waveOutOpen", "waveOutPrepareHeader", "waveOutWrite", "waveOutPrepareHeader",
                                        "waveOutWrite", "waveOutClose"}));
}

TEST_F(ScriptedTest, InjectedFailuresAndRefusedOpens)
{
    // A recognisable non-null value, so that a failed open which wrote even a null handle would be
    // noticed.
    HWAVEIN in = reinterpret_cast<HWAVEIN>(uintptr_t{7});
    mmfault::Fail("waveInOpen", MMSYSERR_ALLOCATED);
    EXPECT_EQ(waveInOpen(&in, WAVE_MAPPER, &pcm.wfx, window, 0, CALLBACK_WINDOW), MMSYSERR_ALLOCATED);
    EXPECT_EQ(in, reinterpret_cast<HWAVEIN>(uintptr_t{7})) << "handle written on success only";
    EXPECT_FALSE(scripted::InputOpen());
    // The refused open is still recorded with its arguments, though no device is open.
    EXPECT_EQ(scripted::LastInputOpen().window, window);

    HWAVEOUT out = nullptr;
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &pcm.wfx, window, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    std::vector<char> a(4);
    WAVEHDR ha = Header(a);
    ASSERT_EQ(waveOutPrepareHeader(out, &ha, sizeof ha), MMSYSERR_NOERROR);
    // The fault serves one call. The failed write neither queues the header nor unprepares it, so
    // the same write succeeds next time.
    mmfault::Fail("waveOutWrite", MMSYSERR_NOMEM);
    EXPECT_EQ(waveOutWrite(out, &ha, sizeof ha), MMSYSERR_NOMEM);
    EXPECT_TRUE(scripted::OutputQueue().empty());
    EXPECT_EQ(waveOutWrite(out, &ha, sizeof ha), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);

    const HWAVEOUT stale = out;
    EXPECT_EQ(waveOutWrite(stale, &ha, sizeof ha), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveOutReset(stale), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveOutClose(stale), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveInStart(nullptr), MMSYSERR_INVALHANDLE);

    struct Case {
        UINT device;
        uint16_t tag;
        DWORD flags;
        MMRESULT want;
    } cases[] = {
        {0, WAVE_FORMAT_MPEGLAYER3, CALLBACK_WINDOW, WAVERR_BADFORMAT}, // compressed needs the mapper
        {0, 0x0002, CALLBACK_WINDOW | WAVE_MAPPED, WAVERR_BADFORMAT},   // no decoder for the tag
        {5, WAVE_FORMAT_PCM, CALLBACK_WINDOW, MMSYSERR_BADDEVICEID},
        {WAVE_MAPPER, WAVE_FORMAT_PCM, 0x00030000, MMSYSERR_INVALFLAG}, // callback function: not offered
    };
    for (const Case& c : cases) {
        // The MP3 case needs the longer record with its extra bytes; the others start from the PCM
        // record and have only the tag replaced.
        TWaveFormatRecord f = c.tag == WAVE_FORMAT_MPEGLAYER3 ? mp3 : pcm;
        f.wfx.wFormatTag = c.tag;
        HWAVEOUT h = nullptr;
        EXPECT_EQ(waveOutOpen(&h, c.device, &f.wfx, window, 0, c.flags), c.want) << c.tag << " " << c.flags;
        EXPECT_EQ(h, nullptr);
    }
    EXPECT_FALSE(scripted::OutputOpen());
}

} // namespace
