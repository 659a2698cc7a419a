// Recording through the pulse backend asks the server for pieces that fit the
// buffers the component reads: short buffers get short pieces, which keeps
// the wait of each buffer short. The server's own view is checked: the
// latency it has configured for the source recorded from. And sound the
// server already holds when a buffer comes is read for it at once.
#include "sound/config.h"
#include "mm/mmsystem.h"

#include "box_watcher.h"
#include "private_pulse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

const WAVEFORMATEX kPcm{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};

// A latency (us) of a sink or source from pactl: the configured one, or with
// current, what it holds now; -1 when not found.
long LatencyUs(const std::string& kind, const std::string& name, bool current = false)
{
    FILE* out = popen(("pactl list " + kind + " 2>/dev/null").c_str(), "r");
    if (out == nullptr)
        return -1;
    long found = -1;
    bool inDevice = false;
    char line[512];
    while (std::fgets(line, sizeof line, out)) {
        const std::string text(line);
        if (text.find("Name: ") != std::string::npos)
            inDevice = text.find("Name: " + name + "\n") != std::string::npos;
        // "Latency: 927388 usec, configured 12500 usec"
        const size_t now = text.find("Latency: "), configured = text.find("configured ");
        if (inDevice && now != std::string::npos && configured != std::string::npos)
            found = std::atol(text.c_str() + (current ? now + 9 : configured + 11));
    }
    pclose(out);
    return found;
}

class PulseRecord : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pulse.Start());
        setenv("PULSE_SOURCE", "mic.monitor", 1);
        sound::Config config;
        config.backend = "pulse";
        scoped.emplace(config);
    }
    void TearDown() override
    {
        scoped.reset();
        pulse.Stop();
    }

    PrivatePulse pulse;
    std::optional<sound::ScopedConfig> scoped;
};

// Sound recorded before a buffer was added is there at once for it: the
// buffer is not left waiting as if its sound were still to be recorded.
TEST_F(PulseRecord, ABufferAddedLateTakesTheSoundRecordedMeanwhileAtOnce)
{
    // A running sink: a null sink's monitor hands out nothing while nothing plays.
    soundtest::WriteWav(pulse.Dir() + "/quiet.wav", std::vector<int16_t>(12 * 8000));
    ASSERT_TRUE(soundtest::Run("paplay --latency-msec=50 -d mic " + pulse.Dir() + "/quiet.wav &"));
    ASSERT_TRUE(soundtest::Run("i=0; until [ -n \"$(pactl list short sink-inputs)\" ]; do "
                               "i=$((i + 1)); [ $i -le 300 ] || exit 1; sleep 0.05; done"))
        << "paplay did not connect";
    // Until the sink plays at the latency paplay asked for: it starts with the
    // two seconds it had configured while idle, and its monitor hands out
    // nothing new until those have played.
    ASSERT_TRUE(WaitFor(
        [] {
            const long us = LatencyUs("sinks", "mic", true);
            return us >= 0 && us < 100000;
        },
        10000))
        << "the sink did not come down to paplay's latency";
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> back;
    const HWND window = AllocateHWnd([&](TMessage& m) {
        if (m.Msg == MM_WIM_DATA && !back)
            back = Clock::now();
    });
    HWAVEIN in = nullptr;
    ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, &kPcm, window, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    std::this_thread::sleep_for(std::chrono::milliseconds(900)); // the device records with no buffer to fill

    std::vector<char> data(16000); // one second
    WAVEHDR h{};
    h.lpData = data.data();
    h.dwBufferLength = static_cast<DWORD>(data.size());
    ASSERT_EQ(waveInPrepareHeader(in, &h, sizeof h), MMSYSERR_NOERROR);
    const auto added = Clock::now();
    ASSERT_EQ(waveInAddBuffer(in, &h, sizeof h), MMSYSERR_NOERROR);
    ASSERT_TRUE(WaitFor([&] { return back.has_value(); }, 3000)) << "the buffer did not come back";
    EXPECT_EQ(h.dwBytesRecorded, data.size());
    // Sound for about nine tenths of the buffer waits; the rest takes 0.1 s. A
    // buffer that waited for all its sound to be recorded would come back
    // after a whole second.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(*back - added).count(), 600)
        << "the buffer waited as if its sound were still to be recorded";

    waveInReset(in);
    waveInUnprepareHeader(in, &h, sizeof h);
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
    DeallocateHWnd(window);
}

// Buffers of 40 ms, read from the moment the device starts: the first read
// usually comes before the server has made the stream, and what it asks for
// must still reach the server once the stream is there.
TEST_F(PulseRecord, ShortBuffersGetShortPiecesFromTheFirstRead)
{
    HWAVEIN in = nullptr;
    ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, &kPcm, 0, 0, 0), MMSYSERR_NOERROR);
    constexpr DWORD kBytes = 640; // 40 ms
    std::vector<std::vector<char>> data(8, std::vector<char>(kBytes));
    std::vector<WAVEHDR> headers(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        headers[i].lpData = data[i].data();
        headers[i].dwBufferLength = kBytes;
        ASSERT_EQ(waveInPrepareHeader(in, &headers[i], sizeof headers[i]), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInAddBuffer(in, &headers[i], sizeof headers[i]), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);

    // The least piece is 20 ms; a stream made before the first read starts with 50.
    constexpr long kShortUs = 20000;
    long latency = -1;
    WaitFor(
        [&] {
            latency = LatencyUs("sources", "mic.monitor");
            return latency > 0 && latency <= kShortUs;
        },
        5000);
    EXPECT_GT(latency, 0) << "the source recorded from was not found";
    EXPECT_LE(latency, kShortUs);

    waveInReset(in);
    for (auto& h : headers)
        waveInUnprepareHeader(in, &h, sizeof h);
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
}

} // namespace
