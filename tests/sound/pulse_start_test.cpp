// The connection to the sound server begins while the application object is
// made, before the window exists, so that it overlaps the making of the window.
// Making the application object must never wait for the server: a server
// that accepts and never answers leaves start-up as quick as none at all, and
// the first open still gives its error within its bound.
//
// Its own main: the application object is made inside the test, once per
// process, after the test has chosen the server.
#include "gui/forms.h"
#include "mm/mmsystem.h"

#include "silent_server.h"
#include "sound_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

const WAVEFORMATEX kPcm{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};

TEST(PulseStart, HungServerNamedByTheEnvironment)
{
    const std::string root = soundtest::TempDir();
    soundtest::SilentServer silent(root + "/native");
    ASSERT_TRUE(silent.Ok());
    setenv("PULSE_SERVER", ("unix:" + root + "/native").c_str(), 1);
    unsetenv("VOCORA_AUDIO"); // the default backend, as users run it

    auto t = Clock::now();
    {
        TApplication app;
        const long long madeMs = MsSince(t);
        std::printf("application object made in %lld ms\n", madeMs);
        EXPECT_LE(madeMs, 1000) << "making the application object waited for the server";

        // The connection began without any open.
        for (int i = 0; i < 200 && silent.Accepted() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(silent.Accepted(), 1);

        // The first open waits for that connection, within the start-up bound
        // counted from the open itself; the next fails at once.
        HWAVEIN in = nullptr;
        t = Clock::now();
        EXPECT_EQ(waveInOpen(&in, WAVE_MAPPER, &kPcm, 0, 0, 0), MMSYSERR_NODRIVER);
        const long long firstMs = MsSince(t);
        EXPECT_LE(firstMs, 2000 + 1000);
        t = Clock::now();
        EXPECT_EQ(waveInOpen(&in, WAVE_MAPPER, &kPcm, 0, 0, 0), MMSYSERR_NODRIVER);
        EXPECT_LE(MsSince(t), 50);
        EXPECT_EQ(silent.Accepted(), 1) << "the opens made connections of their own";
        std::printf("first open failed after %lld ms\n", firstMs);
    }
    unsetenv("PULSE_SERVER");
    soundtest::Run("rm -rf " + root);
}

} // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
