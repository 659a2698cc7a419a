// A sound server that takes the connection and never answers: a unix socket
// nobody serves, and a real server stopped with SIGSTOP. The pulse backend
// must give its open's error within its bound, fail later opens at once, and
// reset and close at once, so that the window's event loop keeps running; no
// device thread may spin while it waits. The alsa backend, whose plugin
// reaches the same server, must reset and close at once too.
#include "sound/config.h"
#include "mm/mmsystem.h"

#include "box_watcher.h"
#include "private_pulse.h"
#include "silent_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QTimer>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

const WAVEFORMATEX kPcm{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};

long long MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

double CpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The longest time the event loop went without running a 10-ms timer, while
// it lives: what a user would see as a frozen window.
class LoopWatch {
public:
    LoopWatch()
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
        timer_.start(10);
    }
    long long LongestMs() const { return std::chrono::duration_cast<std::chrono::milliseconds>(longest_).count(); }

private:
    QTimer timer_;
    Clock::time_point last_ = Clock::now();
    Clock::duration longest_{};
};

// Runs f on the event loop's turn, as a window's handler would, and pumps a little after.
template <typename F>
void OnLoop(F f)
{
    bool done = false;
    QTimer::singleShot(0, [&] {
        f();
        done = true;
    });
    ASSERT_TRUE(WaitFor([&] { return done; }, 10000));
    Pump(30);
}

// The first open may wait for the connection this long (at start-up); every
// later one must come back within a fifth of a second.
constexpr long long kFirstOpenMs = 2000;
constexpr long long kLaterMs = 200;
constexpr long long kSlackMs = 150; // a loaded machine's scheduling
// The first open also sets up the connection attempt, which under a race
// detector or on a loaded machine takes longer; a bound, not a speed figure.
constexpr long long kFirstOpenSlackMs = 1000;

TEST(HungServer, SocketThatNeverAnswers)
{
    const std::string root = soundtest::TempDir();
    soundtest::SilentServer silent(root + "/native");
    ASSERT_TRUE(silent.Ok());
    sound::Config config; // the default backend, as users run it
    config.pulseServer = "unix:" + root + "/native";
    sound::ScopedConfig scoped(config);

    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    MMRESULT first = 0;
    long long firstMs = 0;
    OnLoop([&] {
        const auto t = Clock::now();
        first = waveInOpen(&in, WAVE_MAPPER, &kPcm, 0, 0, 0);
        firstMs = MsSince(t);
    });
    EXPECT_EQ(first, MMSYSERR_NODRIVER) << "not reached through another backend either";
    EXPECT_EQ(in, nullptr);
    EXPECT_LE(firstMs, kFirstOpenMs + kFirstOpenSlackMs);
    std::printf("first open failed after %lld ms\n", firstMs);

    // Every later open knows the server does not answer: at once, as the
    // window's playback does on every block received.
    LoopWatch watch;
    for (int i = 0; i < 5; ++i) {
        OnLoop([&] {
            EXPECT_EQ(waveOutOpen(&out, WAVE_MAPPER, &kPcm, 0, 0, 0), MMSYSERR_NODRIVER);
            EXPECT_EQ(waveInOpen(&in, WAVE_MAPPER, &kPcm, 0, 0, 0), MMSYSERR_NODRIVER);
        });
    }
    Pump(100);
    std::printf("event loop held at most %lld ms after the first open\n", watch.LongestMs());
    EXPECT_LE(watch.LongestMs(), kLaterMs + kSlackMs);
    soundtest::Run("rm -rf " + root);
}

class StoppedServer : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pulse.Start());
        pid = std::atoi(reinterpret_cast<const char*>(soundtest::ReadFile(pulse.Dir() + "/pid").data()));
        ASSERT_GT(pid, 0);
        setenv("PULSE_SOURCE", "mic.monitor", 1);
        setenv("PULSE_SINK", "spk", 1);
        window = AllocateHWnd([this](TMessage& m) {
            if (m.Msg == MM_WIM_DATA || m.Msg == MM_WOM_DONE)
                ++back;
        });
    }
    void TearDown() override
    {
        kill(pid, SIGCONT);
        DeallocateHWnd(window);
        pulse.Stop();
    }
    PrivatePulse pulse;
    pid_t pid = 0;
    HWND window = 0;
    int back = 0;
};

// Devices open and busy when the server stops: reset and close come back at
// once and hand every buffer back; nothing spins; with the pulse backend, new
// opens do not wait either (ALSA's plugin makes a connection of its own for an
// open, and waits for the server on it).
class StoppedServerWith : public StoppedServer, public testing::WithParamInterface<const char*> {};

TEST_P(StoppedServerWith, WhileDevicesAreOpen)
{
    sound::Config config;
    config.backend = GetParam();
    const bool pulseBackend = config.backend == "pulse";
    sound::ScopedConfig scoped(config);
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, &kPcm, window, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &kPcm, window, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    std::vector<char> data[4];
    WAVEHDR h[4] = {};
    for (int i = 0; i < 4; ++i) {
        data[i].assign(16000, 0);
        h[i].lpData = data[i].data();
        h[i].dwBufferLength = 16000;
    }
    for (int i = 0; i < 2; ++i) {
        waveInPrepareHeader(in, &h[i], sizeof h[i]);
        waveInAddBuffer(in, &h[i], sizeof h[i]);
        waveOutPrepareHeader(out, &h[i + 2], sizeof h[i + 2]);
        waveOutWrite(out, &h[i + 2], sizeof h[i + 2]);
    }
    ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    Pump(500);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    Pump(1500); // whatever was under way has run into the stopped server

    LoopWatch watch;
    const double cpu = CpuSeconds();
    Pump(1000);
    const double spent = CpuSeconds() - cpu;
    std::printf("CPU while waiting for the stopped server: %.3f s in 1 s\n", spent);
    EXPECT_LT(spent, 0.1) << "a device thread spins";

    OnLoop([&] {
        auto t = Clock::now();
        waveInReset(in);
        EXPECT_LE(MsSince(t), kLaterMs) << "input reset";
        t = Clock::now();
        waveOutReset(out);
        EXPECT_LE(MsSince(t), kLaterMs) << "output reset";
    });
    EXPECT_TRUE(WaitFor([&] { return back == 4; }, 2000)) << back << " of 4 buffers back";
    OnLoop([&] {
        for (int i = 0; i < 2; ++i) {
            waveInUnprepareHeader(in, &h[i], sizeof h[i]);
            waveOutUnprepareHeader(out, &h[i + 2], sizeof h[i + 2]);
        }
        auto t = Clock::now();
        EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
        EXPECT_LE(MsSince(t), kLaterMs) << "close";
        if (!pulseBackend)
            return;
        // The connection still stands: a new device is made without waiting.
        t = Clock::now();
        HWAVEOUT again = nullptr;
        if (waveOutOpen(&again, WAVE_MAPPER, &kPcm, 0, 0, 0) == MMSYSERR_NOERROR)
            waveOutClose(again);
        EXPECT_LE(MsSince(t), kLaterMs) << "open while stopped";
    });
    std::printf("event loop held at most %lld ms\n", watch.LongestMs());
    EXPECT_LE(watch.LongestMs(), kLaterMs + kSlackMs);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoppedServerWith, testing::Values("pulse", "alsa"));

// A connection made to a server that is stopped: the open's error within the
// bound, the next open's at once.
TEST_F(StoppedServer, BeforeTheConnection)
{
    sound::Config config;
    config.backend = "pulse";
    // The server's socket by a second name: an address the backend has no
    // connection to yet.
    const std::string link = pulse.Dir() + "/stopped";
    ASSERT_EQ(symlink((pulse.Dir() + "/native").c_str(), link.c_str()), 0);
    config.pulseServer = "unix:" + link;
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    sound::ScopedConfig scoped(config);
    HWAVEIN in = nullptr;
    auto t = Clock::now();
    EXPECT_EQ(waveInOpen(&in, WAVE_MAPPER, &kPcm, 0, 0, 0), MMSYSERR_NODRIVER);
    const long long firstMs = MsSince(t);
    // The first open at this address, whatever this process met before: it
    // waits the whole first bound for the stopped server, and no longer.
    EXPECT_GE(firstMs, kFirstOpenMs);
    EXPECT_LE(firstMs, kFirstOpenMs + kFirstOpenSlackMs);
    t = Clock::now();
    EXPECT_EQ(waveInOpen(&in, WAVE_MAPPER, &kPcm, 0, 0, 0), MMSYSERR_NODRIVER);
    EXPECT_LE(MsSince(t), 50) << "an open against a server known not to answer waits";
    std::printf("first open failed after %lld ms, the next at once\n", firstMs);
}

} // namespace
