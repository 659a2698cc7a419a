// What every sound backend promises the components, run over each backend in
// the table at run time, the scripted device registered as the tests register
// it: buffers come back in queue order through the owner's window with the
// device's handle, a reset returns at once (a device thread waiting on a long
// buffer is cut short) and hands every queued header back with its partial
// count, and the header rules hold.
//
// The backends that reach a sound server run on their own, with a private
// server, when VOCORA_CONTRACT_SERVER=1; every other backend runs without it.
#include "sound/config.h"
#include "sound/device.h"
#include "mm/mmsystem.h"
#include "scripted.h"

#include "box_watcher.h"
#include "private_pulse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

bool ServerRun()
{
    const char* v = std::getenv("VOCORA_CONTRACT_SERVER");
    return v != nullptr && std::string(v) == "1";
}

// pulse, and alsa through ALSA's default device, play and record through a
// sound server. A backend not named here runs in the run without one.
bool ReachesSoundServer(const std::string& name) { return name == "pulse" || name == "alsa"; }

// The names of this run's backends, in table order, with the scripted device
// registered the way the tests that use it register it.
std::vector<std::string> Backends()
{
    sound::RegisterBackend(scripted::Backend());
    std::vector<std::string> names;
    for (const sound::Backend* backend : sound::Backends())
        if (ReachesSoundServer(backend->name) == ServerRun())
            names.push_back(backend->name);
    return names;
}

// Gives this process a private sound server when the run's backends reach one.
class PrivateServer : public testing::Environment {
public:
    void SetUp() override
    {
        if (ServerRun()) {
            running_ = pulse_.Start();
            ASSERT_TRUE(running_) << "no private sound server";
        }
    }
    void TearDown() override
    {
        if (running_)
            pulse_.Stop();
    }

private:
    PrivatePulse pulse_;
    bool running_ = false;
};
const auto* const pulseEnvironment = testing::AddGlobalTestEnvironment(new PrivateServer);

// How long a reset may take.
constexpr long kResetBoundMs = 200;

const WAVEFORMATEX kPcm{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
constexpr DWORD kSecond = 16000;

struct Notice {
    UINT msg;
    WPARAM handle;
    WAVEHDR* header;
};

class BackendContract : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        sound::Config config;
        config.backend = GetParam();
        sound::SetConfig(config);
        window = AllocateHWnd([this](TMessage& m) {
            notices.push_back({m.Msg, m.WParam, reinterpret_cast<WAVEHDR*>(m.LParam)});
        });
        for (auto& d : data)
            d.assign(kSecond, 0);
        for (size_t i = 0; i < 3; ++i) {
            headers[i].lpData = data[i].data();
            headers[i].dwBufferLength = kSecond;
        }
    }
    void TearDown() override
    {
        DeallocateHWnd(window);
        sound::SetConfig(std::nullopt);
    }
    std::vector<Notice> Buffers(UINT msg) const
    {
        std::vector<Notice> r;
        for (const Notice& n : notices)
            if (n.msg == msg)
                r.push_back(n);
        return r;
    }
    // All three headers back after a reset, in queue order, done and no longer
    // queued, each named with the device's handle.
    void ExpectAllBackInOrder(UINT msg, uintptr_t handle)
    {
        ASSERT_TRUE(WaitFor([&] { return Buffers(msg).size() == 3; }, 2000));
        const std::vector<Notice> back = Buffers(msg);
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(back[i].header, &headers[i]);
            EXPECT_EQ(back[i].handle, handle);
            EXPECT_EQ(headers[i].dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
        }
    }
    static long long MsSince(std::chrono::steady_clock::time_point t)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
    }

    HWND window = 0;
    std::vector<Notice> notices;
    std::vector<char> data[3];
    WAVEHDR headers[3] = {};
};

TEST_P(BackendContract, InputResetIsPromptAndHandsEveryBufferBackInOrder)
{
    HWAVEIN in = nullptr;
    ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, &kPcm, window, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    for (WAVEHDR& h : headers) {
        ASSERT_EQ(waveInAddBuffer(in, &h, sizeof h), WAVERR_UNPREPARED);
        ASSERT_EQ(waveInPrepareHeader(in, &h, sizeof h), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInAddBuffer(in, &h, sizeof h), MMSYSERR_NOERROR);
    }
    EXPECT_EQ(waveInAddBuffer(in, &headers[0], sizeof headers[0]), WAVERR_STILLPLAYING);
    ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    Pump(300); // the device is now waiting inside the first second
    EXPECT_EQ(waveInClose(in), WAVERR_STILLPLAYING);

    const auto reset = std::chrono::steady_clock::now();
    EXPECT_EQ(waveInReset(in), MMSYSERR_NOERROR);
    EXPECT_LT(MsSince(reset), kResetBoundMs) << "reset waited for the device";
    ExpectAllBackInOrder(MM_WIM_DATA, reinterpret_cast<uintptr_t>(in));
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(headers[i].dwBytesRecorded % 2, 0u);
        EXPECT_LT(headers[i].dwBytesRecorded, kSecond);
        if (i > 0) {
            EXPECT_EQ(headers[i].dwBytesRecorded, 0u) << "only the buffer under way holds sound";
        }
    }
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(in), MMSYSERR_INVALHANDLE) << "a closed handle stays invalid";
    Pump(50);
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.front().msg, MM_WIM_OPEN);
    EXPECT_EQ(notices.back().msg, MM_WIM_CLOSE);
    for (const Notice& n : notices)
        EXPECT_EQ(n.handle, reinterpret_cast<WPARAM>(in)) << n.msg;
}

TEST_P(BackendContract, OutputResetIsPromptAndHandsEveryBufferBackInOrder)
{
    HWAVEOUT out = nullptr;
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &kPcm, window, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    for (WAVEHDR& h : headers) {
        ASSERT_EQ(waveOutWrite(out, &h, sizeof h), WAVERR_UNPREPARED);
        ASSERT_EQ(waveOutPrepareHeader(out, &h, sizeof h), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(out, &h, sizeof h), MMSYSERR_NOERROR);
    }
    EXPECT_EQ(waveOutUnprepareHeader(out, &headers[2], sizeof headers[2]), WAVERR_STILLPLAYING);
    Pump(300); // three seconds queued: the device is full and waiting for room
    EXPECT_EQ(waveOutClose(out), WAVERR_STILLPLAYING);

    const auto reset = std::chrono::steady_clock::now();
    EXPECT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
    EXPECT_LT(MsSince(reset), kResetBoundMs) << "reset waited for the device";
    ExpectAllBackInOrder(MM_WOM_DONE, reinterpret_cast<uintptr_t>(out));
    // The device takes new writes after a reset.
    ASSERT_EQ(waveOutWrite(out, &headers[0], sizeof headers[0]), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutWrite(out, &headers[0], sizeof headers[0]), MMSYSERR_INVALHANDLE);
}

INSTANTIATE_TEST_SUITE_P(EveryBackend, BackendContract, testing::ValuesIn(Backends()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace
