// The playback component on the scripted output device.
#include "ACMOut.h"
#include "audio_fixture.h"
#include "box_watcher.h"
#include "gui/forms.h"

#include <memory>

namespace {

// A playback component with a handler that keeps the bytes of every played buffer.
struct Player {
    explicit Player(uint8_t numBuffers)
    {
        out->NumBuffers = numBuffers;
        out->OnBufferPlayed = TBufferPlayedEvent("Played", [this](TObject* sender, PWaveHdr header) {
            EXPECT_EQ(sender, out.get());
            played.push_back(BytesOf(header));
        });
    }
    // Plays a copy of Bytes from a buffer that is overwritten right after Play.
    void Play(const std::vector<uint8_t>& Bytes)
    {
        scratch = Bytes;
        out->Play(scratch.data(), int32_t(scratch.size()));
        std::fill(scratch.begin(), scratch.end(), 0xEE);
    }
    std::vector<std::vector<uint8_t>> Written() const
    {
        std::vector<std::vector<uint8_t>> bytes;
        for (WAVEHDR* h : scripted::OutputQueue())
            bytes.push_back(BytesOf(h));
        return bytes;
    }
    std::unique_ptr<TACMOut> out = std::make_unique<TACMOut>(nullptr);
    std::vector<std::vector<uint8_t>> played;
    std::vector<uint8_t> scratch;
};

} // namespace

using Playback = ScriptedAudio;

TEST_F(Playback, HoldsNumBuffersChunksThenWritesThemAllInArrivalOrder)
{
    for (uint8_t n : {0, 1, 4}) {
        SCOPED_TRACE(int(n));
        Player p(n);
        p.out->Open(MpegLayer3Format());
        std::vector<std::vector<uint8_t>> chunks;
        for (uint8_t i = 0; i < n; ++i) {
            chunks.push_back(Chunk(90 + i, i));
            p.Play(chunks.back());
            EXPECT_TRUE(scripted::OutputQueue().empty());
            EXPECT_EQ(p.out->HeldCount(), i + 1);
        }
        chunks.push_back(Chunk(100, 50));
        p.Play(chunks.back()); // the one that starts the device
        EXPECT_EQ(p.Written(), chunks);
        EXPECT_EQ(p.out->HeldCount(), 0);
        chunks.push_back(Chunk(7, 60));
        p.Play(chunks.back()); // streaming: written at once
        EXPECT_EQ(p.Written(), chunks);
        for (WAVEHDR* h : scripted::OutputQueue())
            EXPECT_EQ(h->dwLoops, 1u);

        while (scripted::Play()) {
        }
        ASSERT_TRUE(WaitFor([&] { return p.played.size() == chunks.size(); }));
        EXPECT_EQ(p.played, chunks);
        EXPECT_EQ(p.out->BufferCount(), 0);
        p.out->Close();
    }
}

TEST_F(Playback, DropsChunksWhileClosedOrEmpty)
{
    Player p(0);
    const auto bytes = Chunk(10, 1);
    p.out->Play(bytes.data(), 10); // never opened
    p.out->Open(MpegLayer3Format());
    p.out->Play(bytes.data(), 0);
    p.out->Play(bytes.data(), -5);
    EXPECT_EQ(p.out->BufferCount(), 0);
    p.out->Close();
    p.out->Play(bytes.data(), 10); // after Close
    EXPECT_EQ(p.out->BufferCount(), 0);
    EXPECT_TRUE(scripted::OutputQueue().empty());
}

TEST_F(Playback, OpensTheDeviceByFormatTagAndIgnoresOpenWhileOpen)
{
    const struct {
        uint16_t tag;
        UINT device;
        DWORD flags;
    } cases[] = {{WAVE_FORMAT_PCM, WAVE_MAPPER, CALLBACK_WINDOW}, {WAVE_FORMAT_MPEGLAYER3, 0, CALLBACK_WINDOW | WAVE_MAPPED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        TACMOut out(nullptr);
        out.Open(WithTag(c.tag));
        ASSERT_TRUE(out.Active());
        const scripted::OpenCall call = scripted::LastOutputOpen();
        EXPECT_EQ(call.deviceId, c.device);
        EXPECT_EQ(call.flags, c.flags);
        EXPECT_EQ(call.format.wfx.wFormatTag, c.tag);
        out.NumBuffers = 9;
        out.Open(WithTag(c.tag == WAVE_FORMAT_PCM ? WAVE_FORMAT_MPEGLAYER3 : WAVE_FORMAT_PCM));
        EXPECT_EQ(out.WaveFormat().wfx.wFormatTag, c.tag);
        EXPECT_EQ(out.HoldCount(), 4);
    }
}

TEST_F(Playback, CloseStopsAtOnceFreesEverythingAndIgnoresLateNotificationsAfterTheNextOpen)
{
    Player p(1);
    p.out->Open(MpegLayer3Format());
    p.Play(Chunk(100, 1));
    p.Play(Chunk(100, 2));
    p.Play(Chunk(100, 3));
    scripted::HoldNotifications();
    ASSERT_TRUE(scripted::Play()); // its notification waits
    p.out->Close();
    EXPECT_FALSE(p.out->Active());
    EXPECT_EQ(p.out->BufferCount(), 0);
    EXPECT_EQ(p.out->HeldCount(), 0);
    EXPECT_EQ(p.out->DeviceHandle(), nullptr);
    EXPECT_FALSE(scripted::OutputOpen());

    p.out->Open(MpegLayer3Format()); // holds one again
    EXPECT_EQ(p.out->HoldCount(), 1);
    const auto fresh = Chunk(100, 9);
    p.Play(fresh);
    p.Play(fresh);
    scripted::ReleaseNotifications(); // late: for freed (or reused) headers
    Pump(50);
    EXPECT_TRUE(p.played.empty());
    EXPECT_EQ(p.out->BufferCount(), 2);
    EXPECT_EQ(scripted::OutputQueue().size(), 2u);
    while (scripted::Play()) {
    }
    ASSERT_TRUE(WaitFor([&] { return p.played.size() == 2; }));
    EXPECT_EQ(p.out->BufferCount(), 0);
}

TEST_F(Playback, ClosingWhileHoldingFreesBuffersNeverPrepared)
{
    Player p(4);
    p.out->Open(MpegLayer3Format());
    for (uint8_t i = 0; i < 4; ++i)
        p.Play(Chunk(50, i));
    p.out->Close();
    EXPECT_EQ(p.out->BufferCount(), 0);
    for (const std::string& call : scripted::Calls())
        EXPECT_NE(call, "waveOutPrepareHeader");
}

// A write that fails part-way through the held buffers: each buffer leaves the
// held list as it goes to the device, so none is written twice and the rest,
// the new chunk included, follow with the next Play.
TEST_F(Playback, AFailedWriteOfHeldBuffersWritesNoneTwice)
{
    const struct {
        const char* function;
        const char* message;
    } cases[] = {
        {"waveOutWrite", "WaveOut-Write The specified handle is invalid."},
        {"waveOutPrepareHeader", "WaveOut-PrepareHeader The specified handle is invalid."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        Player p(2);
        p.out->Open(MpegLayer3Format());
        const auto a = Chunk(10, 1), b = Chunk(10, 2), nw = Chunk(10, 3), d = Chunk(10, 4);
        p.Play(a);
        p.Play(b);
        mmfault::Fail(c.function, MMSYSERR_INVALHANDLE, 1); // the second buffer fails
        try {
            p.Play(nw);
            ADD_FAILURE() << "Play did not raise";
        } catch (const EACMOut& e) {
            EXPECT_EQ(e.Message, c.message);
        }
        EXPECT_EQ(p.Written(), (std::vector<std::vector<uint8_t>>{a}));
        EXPECT_EQ(p.out->HeldCount(), 1);
        p.Play(d);
        EXPECT_EQ(p.Written(), (std::vector<std::vector<uint8_t>>{a, nw, d}));
        EXPECT_EQ(p.out->BufferCount(), 4); // the failed one is freed at Close
        while (scripted::Play()) {
        }
        ASSERT_TRUE(WaitFor([&] { return p.played.size() == 3; }));
        EXPECT_EQ(p.out->BufferCount(), 1);
        p.out->Close();
        EXPECT_EQ(p.out->BufferCount(), 0);
    }
}

// Room counts down to four seconds of unheard sound (held and queued), but
// Play takes whatever it is given: pacing is the owner's, nothing is dropped.
TEST_F(Playback, RoomCountsUnheardSoundAndPlayDropsNothing)
{
    for (uint8_t hold : {0, 2}) {
        SCOPED_TRACE(int(hold));
        Player p(hold);
        EXPECT_EQ(p.out->Room(), 0u); // closed
        p.out->Open(MpegLayer3Format()); // 1000 bytes per second
        EXPECT_EQ(p.out->Room(), 4000u);
        p.Play(Chunk(1500, 1));
        EXPECT_EQ(p.out->Room(), 2500u);
        for (uint8_t i = 0; i < 5; ++i)
            p.Play(Chunk(1000, uint8_t(10 + i)));
        EXPECT_EQ(p.out->Room(), 0u);
        EXPECT_EQ(p.out->BufferCount(), 6); // every chunk kept
        ASSERT_EQ(p.Written().size(), 6u);
        EXPECT_EQ(p.out->QueuedBytes(), 6500u);

        // As the device hands buffers back, room comes back.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(scripted::Play());
        ASSERT_TRUE(WaitFor([&] { return p.played.size() == 3; }));
        EXPECT_EQ(p.out->QueuedBytes(), 3000u);
        EXPECT_EQ(p.out->Room(), 1000u);
        p.out->Close();
        EXPECT_EQ(p.out->Room(), 0u);
        EXPECT_EQ(p.out->QueuedBytes(), 0u);
    }
}

// Reset drops everything not yet heard and keeps the device open; the done
// notifications of the dropped buffers, arriving late, change nothing.
TEST_F(Playback, ResetDropsWhatWaitsAndKeepsTheDeviceOpen)
{
    Player p(0);
    p.out->Reset(); // closed: nothing
    p.out->Open(MpegLayer3Format());
    const HWAVEOUT device = p.out->DeviceHandle();
    scripted::HoldNotifications();
    p.Play(Chunk(1000, 1));
    p.Play(Chunk(1000, 2));
    ASSERT_TRUE(scripted::Play()); // one done before the reset, its message held back
    p.out->Reset();
    EXPECT_TRUE(p.out->Active());
    EXPECT_EQ(p.out->DeviceHandle(), device);
    EXPECT_EQ(p.out->BufferCount(), 0);
    EXPECT_EQ(p.out->QueuedBytes(), 0u);
    EXPECT_EQ(p.out->Room(), 4000u);
    EXPECT_TRUE(scripted::OutputQueue().empty());

    // A new stream after the reset plays, and only it is reported.
    p.Play(Chunk(700, 3));
    scripted::ReleaseNotifications();
    Pump(20);
    EXPECT_TRUE(p.played.empty());
    ASSERT_TRUE(scripted::Play());
    ASSERT_TRUE(WaitFor([&] { return p.played.size() == 1; }));
    EXPECT_EQ(p.played[0], Chunk(700, 3));
    const auto calls = scripted::Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "waveOutOpen"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "waveOutReset"), 1);
    p.out->Close();
}

// A reset the device refuses is reported and drops nothing: what is queued
// stays the device's. Close cannot throw (the destructor runs it), so there
// the failure goes to stderr, and the component closes all the same.
TEST_F(Playback, AFailedResetIsReportedAndDropsNothing)
{
    Player p(0);
    p.out->Open(MpegLayer3Format());
    p.Play(Chunk(1000, 1));
    mmfault::Fail("waveOutReset", MMSYSERR_INVALHANDLE);
    try {
        p.out->Reset();
        ADD_FAILURE() << "Reset did not raise";
    } catch (const EACMOut& e) {
        EXPECT_EQ(e.Message, "WaveOut-Reset The specified handle is invalid.");
    }
    EXPECT_EQ(p.out->BufferCount(), 1);
    EXPECT_EQ(scripted::OutputQueue().size(), 1u);
    EXPECT_EQ(p.out->QueuedBytes(), 1000u);
    p.out->Reset(); // the device takes it now
    EXPECT_EQ(p.out->BufferCount(), 0);

    mmfault::Fail("waveOutReset", MMSYSERR_INVALHANDLE);
    testing::internal::CaptureStderr();
    p.out->Close();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("WaveOut-Reset The specified handle is invalid."), std::string::npos) << said;
    EXPECT_FALSE(p.out->Active());
}

TEST_F(Playback, AFailedUnprepareIsReportedAndTheBufferIsFreedAtClose)
{
    BoxWatcher boxes;
    Player p(0);
    p.out->Open(MpegLayer3Format());
    p.Play(Chunk(10, 1));
    mmfault::Fail("waveOutUnprepareHeader", MMSYSERR_INVALHANDLE);
    ASSERT_TRUE(scripted::Play());
    ASSERT_TRUE(WaitFor([&] { return boxes.texts.size() == 1; }));
    EXPECT_EQ(boxes.texts[0], "WaveOut-UnprepareHeader The specified handle is invalid.");
    EXPECT_EQ(p.played.size(), 1u);
    EXPECT_EQ(p.out->BufferCount(), 1);
    p.out->Close();
    EXPECT_EQ(p.out->BufferCount(), 0);
}

TEST_F(Playback, TheHandlerMayCloseOrDestroyTheComponent)
{
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy);
        auto out = std::make_unique<TACMOut>(nullptr);
        out->NumBuffers = 0;
        int calls = 0;
        out->OnBufferPlayed = TBufferPlayedEvent("Played", [&](TObject*, PWaveHdr) {
            ++calls;
            if (destroy)
                out.reset();
            else
                out->Close();
        });
        out->Open(MpegLayer3Format());
        const auto bytes = Chunk(10, 1);
        out->Play(bytes.data(), 10);
        out->Play(bytes.data(), 10);
        ASSERT_TRUE(scripted::Play());
        ASSERT_TRUE(scripted::Play());
        ASSERT_TRUE(WaitFor([&] { return calls == 1; }));
        Pump(20);
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(scripted::OutputOpen());
        if (out) {
            EXPECT_EQ(out->BufferCount(), 0);
        }
    }
}
