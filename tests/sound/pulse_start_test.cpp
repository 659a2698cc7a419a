// The connection to the sound server begins while the application object is
// made, before the window exists, so that it overlaps the making of the window.
// Making the application object must never wait for the server: a server
// that accepts and never answers leaves start-up as quick as none at all, and
// the first open still gives its error within its bound.
//
// Its own main: the application object is made inside the test, once per
// process, after the test has chosen the server.
#include "forms.h"
#include "mmsystem.h"

#include "sound_files.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A unix socket that counts the connections it accepts and never says a word.
class SilentServer {
public:
    explicit SilentServer(const std::string& path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        unlink(path.c_str());
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 8) == 0;
        thread_ = std::thread([this] {
            while (!quit_) {
                const int c = accept(fd_, nullptr, nullptr);
                if (c >= 0) {
                    held_.push_back(c); // held open, never read
                    ++accepted_;
                }
            }
        });
    }
    ~SilentServer()
    {
        quit_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        for (int c : held_)
            close(c);
        close(fd_);
        unlink(path_.c_str());
    }
    bool Ok() const { return ok_; }
    int Accepted() const { return accepted_; }

private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> quit_{false};
    std::atomic<int> accepted_{0};
    std::vector<int> held_;
    std::thread thread_;
};

const WAVEFORMATEX kPcm{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};

TEST(PulseStart, HungServerNamedByTheEnvironment)
{
    const std::string root = soundtest::TempDir();
    SilentServer silent(root + "/native");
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
