// A lost device keeps the call's pace: recording hands silence in real time,
// playback takes sound at the device's rate, the backend is asked for the
// device back at once and then every half second, and its sound flows again
// once it is back. The backend here is a stream the test drives.
#include "sound/steady_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr long kRate = 8000;
constexpr int16_t kSound = 0x1234;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What the backend stream saw, and when it comes back.
struct Script {
    std::atomic<bool> lost{false};
    std::atomic<int> backAfterTries{1 << 30}; // Reopen answers true on this try
    std::mutex mutex;
    std::vector<double> tries; // seconds since lost, one per Reopen
    Clock::time_point lostAt;
    std::atomic<long> written{0};
    std::vector<int16_t> played; // what the device took, in order

    void Lose()
    {
        std::lock_guard lock(mutex);
        lostAt = Clock::now();
        lost = true;
    }
    bool Reopen()
    {
        std::lock_guard lock(mutex);
        tries.push_back(SecondsSince(lostAt));
        if (int(tries.size()) < backAfterTries)
            return false;
        lost = false;
        return true;
    }
};

class ScriptCapture final : public sound::PcmCapture {
public:
    explicit ScriptCapture(Script& s) : s_(s) {}
    MMRESULT Start() override { return MMSYSERR_NOERROR; }
    void Stop() override {}
    long Read(void* data, long frames) override
    {
        if (s_.lost)
            return sound::kDeviceLost;
        std::fill_n(static_cast<int16_t*>(data), frames, kSound);
        return frames;
    }
    bool Reopen(std::chrono::milliseconds) override { return s_.Reopen(); }

private:
    Script& s_;
};

class ScriptPlayback final : public sound::PcmPlayback {
public:
    explicit ScriptPlayback(Script& s) : s_(s) {}
    long Write(const void* data, long frames) override
    {
        if (s_.lost)
            return sound::kDeviceLost;
        s_.played.insert(s_.played.end(), static_cast<const int16_t*>(data),
                         static_cast<const int16_t*>(data) + frames);
        s_.written += frames;
        return frames;
    }
    long Pending() override { return 0; }
    void Drop() override {}
    bool Reopen(std::chrono::milliseconds) override { return s_.Reopen(); }

private:
    Script& s_;
};

const sound::PcmFormat kFormat{};

// Recording while lost: silence at the clock's pace, whole reads once due;
// tries at once and every half second; the device's own sound once back.
TEST(SteadyStream, CaptureKeepsThePaceWhileLostAndComesBack)
{
    Script script;
    script.backAfterTries = 4; // at once, 0.5 s, 1.0 s: refused; 1.5 s: back
    auto capture = sound::SteadyCapture(std::make_unique<ScriptCapture>(script), kFormat);
    ASSERT_EQ(capture->Start(), MMSYSERR_NOERROR);
    std::vector<int16_t> buffer(kRate / 4);
    ASSERT_EQ(capture->Read(buffer.data(), long(buffer.size())), long(buffer.size()));
    EXPECT_EQ(buffer[0], kSound);

    script.Lose();
    long silence = 0;
    bool back = false;
    while (!back && SecondsSince(script.lostAt) < 5) {
        std::fill(buffer.begin(), buffer.end(), int16_t(1));
        const long n = capture->Read(buffer.data(), long(buffer.size()));
        ASSERT_GE(n, 0);
        if (n > 0 && buffer[0] == kSound) {
            back = true;
            break;
        }
        for (long i = 0; i < n; ++i)
            ASSERT_EQ(buffer[size_t(i)], 0);
        silence += n;
        // Never ahead of the clock, and never far behind it.
        const double due = SecondsSince(script.lostAt) * kRate;
        EXPECT_LE(silence, due + kRate / 100);
        EXPECT_GE(silence, due - kRate * 0.4);
    }
    ASSERT_TRUE(back) << "the device's sound after it came back";
    std::lock_guard lock(script.mutex);
    ASSERT_EQ(script.tries.size(), 4u);
    EXPECT_LT(script.tries[0], 0.05) << "the first try is at once";
    for (size_t i = 1; i < script.tries.size(); ++i) {
        EXPECT_GT(script.tries[i] - script.tries[i - 1], 0.45) << "try " << i;
        EXPECT_LT(script.tries[i] - script.tries[i - 1], 0.65) << "try " << i;
    }
}

// A device that never comes back (the backend cannot reopen): silence for
// good, and a hold cuts a lost read's wait short.
TEST(SteadyStream, CaptureHeldWhileLostReturnsAtOnce)
{
    struct Gone final : sound::PcmCapture {
        MMRESULT Start() override { return MMSYSERR_NOERROR; }
        void Stop() override {}
        long Read(void*, long) override { return sound::kDeviceLost; }
    };
    auto capture = sound::SteadyCapture(std::make_unique<Gone>(), kFormat);
    ASSERT_EQ(capture->Start(), MMSYSERR_NOERROR);
    std::vector<int16_t> second(kRate);
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        capture->Hold(true);
    });
    const auto t = Clock::now();
    long n = 0;
    while (n == 0 && SecondsSince(t) < 2)
        n = capture->Read(second.data(), kRate);
    holder.join();
    EXPECT_LT(SecondsSince(t), 0.6) << "a held read waits no longer";
    EXPECT_GE(n, 0);
    EXPECT_LT(n, kRate);
}

// Playback while lost: a device buffer's worth at once, the rest at the
// clock's pace; a drop empties it. Once back, the device gets what the lost
// device had not played yet and then the new sound: the sound goes on where
// the clock had it, without a gap or a repeat.
TEST(SteadyStream, PlaybackConsumesAtTheDevicesRateWhileLost)
{
    Script script;
    auto playback = sound::SteadyPlayback(std::make_unique<ScriptPlayback>(script), kFormat);
    std::vector<int16_t> block(kRate);
    ASSERT_EQ(playback->Write(block.data(), kRate), kRate);
    EXPECT_EQ(script.written, kRate);

    script.Lose();
    const auto t = Clock::now();
    long taken = 0;
    while (taken < 3 * kRate && SecondsSince(t) < 5) {
        const long n = playback->Write(block.data(), std::min<long>(kRate, 3 * kRate - taken));
        ASSERT_GE(n, 0);
        taken += n;
        const long pending = playback->Pending();
        EXPECT_LE(pending, kRate * 3 / 2) << "at most the device's buffer waits";
        EXPECT_LE(taken - pending, SecondsSince(t) * kRate + kRate / 100) << "played no faster than the clock";
    }
    EXPECT_EQ(taken, 3 * kRate);
    EXPECT_GT(SecondsSince(t), 1.3) << "3 s of sound taken no faster than the clock allows";
    EXPECT_GT(playback->Pending(), 0);
    playback->Drop();
    EXPECT_EQ(playback->Pending(), 0);

    // Numbered frames from here on; the device comes back at the next try.
    script.backAfterTries = 0;
    script.played.clear();
    std::vector<int16_t> numbered(4 * kRate);
    for (size_t i = 0; i < numbered.size(); ++i)
        numbered[i] = int16_t(i % 30000);
    long given = 0;
    const auto u = Clock::now();
    while (given < long(numbered.size()) && SecondsSince(u) < 5) {
        given += playback->Write(numbered.data() + given, std::min<long>(kRate / 4, long(numbered.size()) - given));
        if (!script.played.empty() && given > 2 * kRate)
            break;
    }
    ASSERT_FALSE(script.played.empty()) << "the device is written again once back";
    const std::vector<int16_t>& got = script.played;
    for (size_t i = 1; i < got.size(); ++i)
        ASSERT_EQ(got[i], int16_t((got[i - 1] + 1) % 30000)) << "frame " << i << " follows its predecessor";
    EXPECT_EQ(got.back(), numbered[size_t(given - 1)]) << "everything given since is at the device";
    EXPECT_EQ(playback->Pending(), 0) << "the device's own count, nothing kept any more";
}

} // namespace
