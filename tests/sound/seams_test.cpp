// The room the product leaves for tests: the seam in front of every audio
// call, entered from several threads while a test changes it, and backends
// that tests add to the table and take out again.
#include "sound/device.h"
#include "codec/driver.h"
#include "mmfault.h"
#include "mm/mmsystem.h"
#include "mm/msacm.h"
#include "scripted.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> traced{0};

// Threads that call through the seam until the object goes, counting answers
// other than the call's own (no such handle) or the code the test arms.
class Callers {
public:
    explicit Callers(int n)
    {
        for (int i = 0; i < n; ++i)
            threads_.emplace_back([this] {
                while (!stop_) {
                    DWORD bytes = 0;
                    const MMRESULT size = acmStreamSize(nullptr, 100, &bytes, ACM_STREAMSIZEF_SOURCE);
                    const MMRESULT reset = waveOutReset(nullptr);
                    for (MMRESULT r : {size, reset})
                        if (r != MMSYSERR_INVALHANDLE && r != MMSYSERR_NOMEM)
                            ++unexpected;
                }
            });
    }
    ~Callers()
    {
        stop_ = true;
        for (std::thread& t : threads_)
            t.join();
    }
    std::atomic<int> unexpected{0};

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Runs first, before anything in this process has registered the seam: the
// registration itself happens while other threads are inside the calls.
TEST(Seam, CallsFromSeveralThreadsWhileTheTestArmsAndTraces)
{
    Callers callers(3);
    for (int round = 0; round < 50; ++round) {
        mmfault::Fail("acmStreamSize", MMSYSERR_NOMEM, 0, 3);
        mmfault::Fail("waveOutReset", MMSYSERR_NOMEM, 1);
        const int seen = traced;
        codec::SetTracer([](const char*, DWORD) { ++traced; });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (traced == seen && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        codec::SetTracer(nullptr);
        mmfault::Clear();
        ASSERT_GT(traced, seen) << "round " << round << ": no call reached the tracer";
    }
    EXPECT_EQ(callers.unexpected, 0);
}

// Answers every open with a code the generic checks never give for PCM, so a
// test sees that the open reached it.
MMRESULT Refuse(sound::Port&, const WAVEFORMATEX&, DWORD, const sound::Config&, std::unique_ptr<sound::Device>&)
{
    return MMSYSERR_ALLOCATED;
}
const sound::Backend kExtra{"extra", "a backend this test registers", &Refuse, &Refuse};

const WAVEFORMATEX kPcm{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};

MMRESULT OpenOutputOn(const char* backend)
{
    sound::Config config;
    config.backend = backend;
    sound::ScopedConfig scoped(config);
    HWAVEOUT out = nullptr;
    const MMRESULT r = waveOutOpen(&out, WAVE_MAPPER, &kPcm, 0, 0, 0);
    if (r == MMSYSERR_NOERROR) {
        EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    }
    return r;
}

bool InTable(const char* name)
{
    const std::vector<const sound::Backend*> backends = sound::Backends();
    return std::any_of(backends.begin(), backends.end(),
                       [&](const sound::Backend* b) { return std::string(b->name) == name; });
}

TEST(BackendTable, RegisteredBackendsFollowTheProductsUntilTakenOut)
{
    const std::vector<const sound::Backend*> product = sound::Backends();
    ASSERT_FALSE(product.empty());
    EXPECT_EQ(product.front(), &sound::PulseBackend()) << "the default comes first";
    EXPECT_FALSE(InTable("scripted")) << "the product's table holds a test device";
    EXPECT_EQ(OpenOutputOn("extra"), MMSYSERR_NODRIVER);

    sound::RegisterBackend(kExtra);
    sound::RegisterBackend(kExtra);
    std::vector<const sound::Backend*> with = product;
    with.push_back(&kExtra);
    EXPECT_EQ(sound::Backends(), with) << "added once, after the product's";
    EXPECT_EQ(OpenOutputOn("extra"), MMSYSERR_ALLOCATED);

    sound::UnregisterBackend(kExtra);
    EXPECT_EQ(sound::Backends(), product);
    EXPECT_EQ(OpenOutputOn("extra"), MMSYSERR_NODRIVER);
}

TEST(BackendTable, ScriptedDeviceIsThereWhileInstalled)
{
    scripted::Install();
    EXPECT_TRUE(InTable("scripted"));
    EXPECT_EQ(OpenOutputOn("scripted"), MMSYSERR_NOERROR);
    scripted::Uninstall();
    EXPECT_FALSE(InTable("scripted"));
    EXPECT_EQ(OpenOutputOn("scripted"), MMSYSERR_NODRIVER);
}

} // namespace
