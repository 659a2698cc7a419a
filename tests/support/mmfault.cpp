// The tests' seam in front of the audio services: armed failures and the
// tracers of the wave and conversion calls.
#include "mmfault.h"

#include "codec/driver.h"
#include "sound/handles.h"
#include "fault/mmseam.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace mmfault {
namespace {

class TestSeam final : public mmseam::Seam {
public:
    void Arm(const std::string& function, uint32_t code, int skip, int times)
    {
        std::lock_guard guard(lock_);
        armed_.push_back({function, code, skip, times});
    }
    void Disarm()
    {
        std::lock_guard guard(lock_);
        armed_.clear();
    }
    void TraceSound(void (*tracer)(const char*), sound::OpenObserver observer)
    {
        std::lock_guard guard(lock_);
        soundTracer_ = tracer;
        openObserver_ = observer;
    }
    void TraceCodec(void (*tracer)(const char*, DWORD))
    {
        std::lock_guard guard(lock_);
        codecTracer_ = tracer;
    }

    void Open(bool input, uint32_t deviceId, const WAVEFORMATEX* format, DWORD_PTR callback, DWORD flags) override
    {
        sound::OpenObserver observer = nullptr;
        {
            std::lock_guard guard(lock_);
            observer = openObserver_;
        }
        if (observer)
            observer(input, deviceId, format, callback, flags);
    }

    // Traces the call (wave calls to the sound tracer, acmStream* calls to the
    // codec tracer), then answers with the first failure armed for it.
    MMRESULT Enter(const char* function, DWORD flags) override
    {
        const bool conversion = std::strncmp(function, "acm", 3) == 0;
        void (*soundTracer)(const char*) = nullptr;
        void (*codecTracer)(const char*, DWORD) = nullptr;
        {
            std::lock_guard guard(lock_);
            if (conversion)
                codecTracer = codecTracer_;
            else
                soundTracer = soundTracer_;
        }
        if (soundTracer)
            soundTracer(function);
        if (codecTracer)
            codecTracer(function, flags);
        return Check(function);
    }

private:
    struct Armed {
        std::string function;
        uint32_t code;
        int skip;
        int times;
    };

    MMRESULT Check(const char* function)
    {
        std::lock_guard guard(lock_);
        for (auto it = armed_.begin(); it != armed_.end(); ++it) {
            if (it->function != function)
                continue;
            if (it->skip > 0) {
                --it->skip;
                return MMSYSERR_NOERROR;
            }
            const uint32_t code = it->code;
            if (it->times > 0 && --it->times == 0)
                armed_.erase(it);
            return code;
        }
        return MMSYSERR_NOERROR;
    }

    // Guards everything below; never held while a tracer or the observer runs,
    // so they may call back into the services.
    std::mutex lock_;
    std::vector<Armed> armed_;
    void (*soundTracer_)(const char*) = nullptr;
    sound::OpenObserver openObserver_ = nullptr;
    void (*codecTracer_)(const char*, DWORD) = nullptr;
};

// Registered at first use and never freed: a call on a device thread may be
// inside it until the process ends.
TestSeam& Registered()
{
    static TestSeam* const seam = [] {
        auto* s = new TestSeam;
        mmseam::Register(*s);
        return s;
    }();
    return *seam;
}

} // namespace

void Fail(const std::string& Function, uint32_t Code, int Skip, int Times)
{
    Registered().Arm(Function, Code, Skip, Times);
}

void Clear() { Registered().Disarm(); }

} // namespace mmfault

void sound::SetTracer(void (*tracer)(const char*), OpenObserver observer)
{
    mmfault::Registered().TraceSound(tracer, observer);
}

void codec::SetTracer(void (*tracer)(const char*, DWORD)) { mmfault::Registered().TraceCodec(tracer); }
