// The alsa backend: ALSA's "default" PCM for recording and playing, in the
// format opened (8000 Hz mono S16_LE for this program), non-blocking with
// bounded waits so that no call can hang the device thread.
#include "sound/device.h"

#include <alsa/asoundlib.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace sound {
namespace {

// The devices' buffers: 100 ms, in periods of a quarter of that. Longer
// recording periods would wake the sound server's client thread and the
// device thread less often, but a second's buffer then waits for the period
// that holds its last sample: measured through PulseAudio, 100 ms periods cost
// about 40 ms more mouth-to-ear delay for 10% less CPU. Delay matters more.
// Playback stays short too: the sound server holds back most of a longer
// buffer before it starts playing, and that is heard as delay.
constexpr unsigned kLatencyUs = 100000;
constexpr int kWaitMs = 50;
constexpr int kIdleWakeMs = 5;

// ALSA keeps its parsed configuration globally; it is freed when the last PCM
// closes, so a program that ends with no device open leaks nothing.
std::mutex openLock;
int openCount = 0;

void Quiet(const char*, int, const char*, int, const char*, ...) {}

void Retain()
{
    std::lock_guard lock(openLock);
    if (openCount++ == 0)
        snd_lib_error_set_handler(&Quiet);
}

void Release()
{
    std::lock_guard lock(openLock);
    if (--openCount == 0)
        snd_config_update_free_global();
}

MMRESULT ErrorCode(int err)
{
    switch (-err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ECONNREFUSED:
        return MMSYSERR_NODRIVER;
    case EBUSY:
        return MMSYSERR_ALLOCATED;
    case ENOMEM:
        return MMSYSERR_NOMEM;
    case EINVAL:
        return WAVERR_BADFORMAT;
    default:
        return MMSYSERR_ERROR;
    }
}

MMRESULT OpenPcm(snd_pcm_stream_t stream, const PcmFormat& format, snd_pcm_t*& pcm, bool quiet = false)
{
    Retain();
    int err = snd_pcm_open(&pcm, "default", stream, SND_PCM_NONBLOCK);
    if (err < 0) {
        if (!quiet)
            std::fprintf(stderr, "alsa: cannot open the default %s device: %s\n",
                     stream == SND_PCM_STREAM_CAPTURE ? "capture" : "playback", snd_strerror(err));
        Release();
        return ErrorCode(err);
    }
    err = snd_pcm_set_params(pcm, format.bits == 16 ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_U8,
                             SND_PCM_ACCESS_RW_INTERLEAVED, format.channels, format.rate, 1, kLatencyUs);
    if (err < 0) {
        std::fprintf(stderr, "alsa: format refused: %s\n", snd_strerror(err));
        snd_pcm_close(pcm);
        Release();
        return WAVERR_BADFORMAT;
    }
    // Playback starts with the first period, not once the whole buffer is full.
    snd_pcm_uframes_t buffer = 0, period = 0;
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    if (snd_pcm_get_params(pcm, &buffer, &period) == 0 && snd_pcm_sw_params_current(pcm, sw) == 0 &&
        snd_pcm_sw_params_set_start_threshold(pcm, sw, period) == 0)
        snd_pcm_sw_params(pcm, sw);
    return MMSYSERR_NOERROR;
}

void Close(snd_pcm_t* pcm)
{
    snd_pcm_close(pcm);
    Release();
}

// Calls that may wait for a sound server (through ALSA's plugin) run on one
// thread of the backend's, in order, and their caller waits for each at most
// kBoundedWait (less once held): a stopped server would otherwise hold a
// reset, a close, or the device thread (and with it a reset) for as long as
// it stays stopped. A call its caller stopped waiting for cleans up after
// itself: the PCM it was given up on, or the one it opened, is closed once it
// returns.
constexpr auto kBoundedWait = std::chrono::milliseconds(100);

class Worker {
public:
    struct Call {
        std::function<snd_pcm_t*()> run; // returns a PCM it opened, or null
        snd_pcm_t* closeIfLate = nullptr;
        bool done = false;
        bool abandoned = false;
        snd_pcm_t* opened = nullptr;
    };

    // The backend's one worker; never destroyed, as a call may never return.
    static Worker& Get()
    {
        static Worker* worker = new Worker;
        return *worker;
    }

    // Queues a call; Await waits for it.
    std::shared_ptr<Call> Queue(std::function<snd_pcm_t*()> run, snd_pcm_t* closeIfLate = nullptr)
    {
        auto call = std::make_shared<Call>();
        call->run = std::move(run);
        call->closeIfLate = closeIfLate;
        std::lock_guard lock(mutex_);
        if (!thread_.joinable())
            thread_ = std::thread([this] { Run(); });
        queue_.push_back(call);
        changed_.notify_all();
        return call;
    }

    // Waits at most wait, or until *held: true once call has returned; what
    // it opened is then the caller's. Otherwise the caller may give it up.
    bool Await(Call& call, std::chrono::milliseconds wait, const std::atomic<bool>& held)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, wait, [&] { return call.done || held; }) && call.done;
    }
    // The caller stops waiting for call: it cleans up once it returns.
    void Abandon(Call& call)
    {
        snd_pcm_t* opened;
        {
            std::lock_guard lock(mutex_);
            call.abandoned = true;
            if (!call.done)
                return;
            opened = std::exchange(call.opened, nullptr);
        }
        if (opened)
            Close(opened);
    }
    // Wakes every Await, to look at its held flag.
    void Wake()
    {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }

    // Runs op(pcm), waiting at most kBoundedWait: true when it returned.
    // Otherwise pcm is given up: closed once op returns, when closeWhenLate.
    bool RunBounded(snd_pcm_t* pcm, void (*op)(snd_pcm_t*), bool closeWhenLate)
    {
        static const std::atomic<bool> never{false};
        auto call = Queue([pcm, op] { op(pcm); return nullptr; }, closeWhenLate ? pcm : nullptr);
        if (Await(*call, kBoundedWait, never))
            return true;
        Abandon(*call);
        return false;
    }

private:
    void Run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return !queue_.empty(); });
            const std::shared_ptr<Call> call = queue_.front();
            queue_.pop_front();
            lock.unlock();
            snd_pcm_t* opened = call->run();
            lock.lock();
            call->done = true;
            changed_.notify_all();
            if (!call->abandoned) {
                call->opened = opened;
                continue;
            }
            lock.unlock();
            for (snd_pcm_t* pcm : {opened, call->closeIfLate})
                if (pcm)
                    Close(pcm);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Call>> queue_;
    std::thread thread_;
};

void CloseLater(snd_pcm_t* pcm)
{
    if (pcm)
        Worker::Get().RunBounded(pcm, &Close, false);
}

class AlsaStream {
protected:
    AlsaStream(snd_pcm_t* pcm, snd_pcm_stream_t stream, const PcmFormat& format)
        : pcm_(pcm), stream_(stream), format_(format)
    {
    }
    ~AlsaStream()
    {
        CloseLater(pcm_);
        if (opening_)
            Worker::Get().Abandon(*opening_);
    }
    // After an xrun or suspend: true when the stream is usable again.
    bool Recover(long err) { return snd_pcm_recover(pcm_, static_cast<int>(err), 1) == 0; }

    const char* Name() const { return stream_ == SND_PCM_STREAM_CAPTURE ? "capture" : "playback"; }

    void SetHeld(bool held)
    {
        held_ = held;
        Worker::Get().Wake();
    }

    // Runs op on the open device, waiting at most kBoundedWait: a device that
    // does not answer in that time (a stopped server behind the plugin) is
    // given up, closed once op returns, and lost.
    void RunOrLose(void (*op)(snd_pcm_t*))
    {
        if (pcm_ == nullptr || Worker::Get().RunBounded(pcm_, op, true))
            return;
        std::fprintf(stderr, "alsa: the %s device does not answer\n", Name());
        pcm_ = nullptr; // closed by the late call itself
    }

    // The device is gone: it is closed, and opened again by Reopen.
    long Lose()
    {
        CloseLater(pcm_);
        pcm_ = nullptr;
        return kDeviceLost;
    }

    // While the device is gone: opens it again (recording: and starts it) on
    // the worker, and waits at most wait, less once held. True once it is
    // open. An open still under way is waited for again by the next call.
    bool Reopen(std::chrono::milliseconds wait)
    {
        if (pcm_)
            return true;
        if (!opening_) {
            opening_ = Worker::Get().Queue([stream = stream_, format = format_]() -> snd_pcm_t* {
                snd_pcm_t* pcm = nullptr;
                if (OpenPcm(stream, format, pcm, true) != MMSYSERR_NOERROR)
                    return nullptr;
                if (stream == SND_PCM_STREAM_CAPTURE && snd_pcm_start(pcm) < 0) {
                    Close(pcm);
                    return nullptr;
                }
                return pcm;
            });
        }
        if (!Worker::Get().Await(*opening_, wait, held_))
            return false;
        pcm_ = opening_->opened;
        opening_.reset();
        return pcm_ != nullptr;
    }

    // Waits at most kWaitMs, less once held, for the stream to be ready: 1
    // when it is, 0 when not, a negative error. snd_pcm_wait is not used: it
    // polls again with its whole timeout after every wake that brings nothing,
    // and the sound server's plugin wakes it so, for seconds and at full CPU.
    // A wake that brings nothing here is followed by a short sleep instead.
    int WaitReady()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        const int count = snd_pcm_poll_descriptors_count(pcm_);
        if (count <= 0)
            return count < 0 ? count : -EIO;
        std::vector<pollfd> fds(static_cast<size_t>(count));
        if (snd_pcm_poll_descriptors(pcm_, fds.data(), static_cast<unsigned>(count)) < 0)
            return -EIO;
        while (!held_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                  std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return 0;
            const int r = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
            if (r < 0 && errno != EINTR)
                return -errno;
            if (r <= 0)
                continue;
            unsigned short revents = 0;
            if (const int err = snd_pcm_poll_descriptors_revents(pcm_, fds.data(), static_cast<unsigned>(count),
                                                                 &revents);
                err < 0)
                return err;
            if (revents & POLLERR)
                return -EIO;
            if (revents & (POLLIN | POLLOUT))
                return 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(kIdleWakeMs));
        }
        return 0;
    }

    snd_pcm_t* pcm_; // null while the device is gone
    const snd_pcm_stream_t stream_;
    const PcmFormat format_;
    std::atomic<bool> held_{false};
    std::shared_ptr<Worker::Call> opening_; // an open under way while the device is gone
};


class AlsaCapture final : public PcmCapture, AlsaStream {
public:
    AlsaCapture(snd_pcm_t* pcm, const PcmFormat& format) : AlsaStream(pcm, SND_PCM_STREAM_CAPTURE, format) {}

    MMRESULT Start() override
    {
        if (pcm_ == nullptr)
            return MMSYSERR_NOERROR; // gone: started once it is back
        // Bounded; the start's own error is seen by the next read.
        RunOrLose([](snd_pcm_t* pcm) {
            snd_pcm_drop(pcm);
            snd_pcm_prepare(pcm);
            snd_pcm_start(pcm);
        });
        return MMSYSERR_NOERROR;
    }

    long Read(void* data, long frames) override
    {
        if (pcm_ == nullptr)
            return kDeviceLost;
        const int ready = WaitReady();
        if (ready == 0)
            return 0;
        const snd_pcm_sframes_t n =
            ready < 0 ? ready : snd_pcm_readi(pcm_, data, static_cast<snd_pcm_uframes_t>(frames));
        if (n >= 0)
            return static_cast<long>(n);
        if (n == -EAGAIN)
            return 0;
        if (Recover(n) && snd_pcm_start(pcm_) >= 0)
            return 0;
        std::fprintf(stderr, "alsa: read error: %s\n", snd_strerror(static_cast<int>(n)));
        return Lose();
    }

    // A stopped stream is left as it is: dropping what it holds may wait for
    // a sound server, and Start drops it anyway.
    void Stop() override {}
    void Hold(bool held) override { SetHeld(held); }
    bool Reopen(std::chrono::milliseconds wait) override { return AlsaStream::Reopen(wait); }
};

class AlsaPlayback final : public PcmPlayback, AlsaStream {
public:
    AlsaPlayback(snd_pcm_t* pcm, const PcmFormat& format) : AlsaStream(pcm, SND_PCM_STREAM_PLAYBACK, format) {}

    long Write(const void* data, long frames) override
    {
        if (pcm_ == nullptr)
            return kDeviceLost;
        snd_pcm_sframes_t n = snd_pcm_writei(pcm_, data, static_cast<snd_pcm_uframes_t>(frames));
        if (n == -EAGAIN) {
            const int ready = WaitReady();
            n = ready <= 0 ? (ready < 0 ? ready : -EAGAIN)
                           : snd_pcm_writei(pcm_, data, static_cast<snd_pcm_uframes_t>(frames));
        }
        if (n >= 0)
            return static_cast<long>(n);
        if (n == -EAGAIN)
            return 0;
        if (Recover(n))
            return 0;
        std::fprintf(stderr, "alsa: write error: %s\n", snd_strerror(static_cast<int>(n)));
        return Lose();
    }

    long Pending() override
    {
        if (pcm_ == nullptr)
            return 0;
        if (snd_pcm_state(pcm_) != SND_PCM_STATE_RUNNING)
            return snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED ? static_cast<long>(Queued()) : 0;
        // A running stream has not run dry: that shows as an underrun (the
        // stream stops). Its delay can read 0 while the sound server still
        // holds the sound (the pulse plugin), and taking that for dry would
        // put a fresh cushion, and its delay, in front of every block.
        snd_pcm_sframes_t delay = 0;
        return snd_pcm_delay(pcm_, &delay) < 0 || delay < 1 ? 1 : static_cast<long>(delay);
    }

    void Drop() override
    {
        RunOrLose([](snd_pcm_t* pcm) {
            snd_pcm_drop(pcm);
            snd_pcm_prepare(pcm);
        });
    }

    void Hold(bool held) override { SetHeld(held); }
    bool Reopen(std::chrono::milliseconds wait) override { return AlsaStream::Reopen(wait); }

private:
    // Frames written to a prepared stream that has not started yet.
    snd_pcm_sframes_t Queued()
    {
        snd_pcm_sframes_t avail = snd_pcm_avail(pcm_);
        snd_pcm_uframes_t buffer = 0, period = 0;
        snd_pcm_get_params(pcm_, &buffer, &period);
        return avail < 0 ? 0 : static_cast<snd_pcm_sframes_t>(buffer) - avail;
    }
};

MMRESULT OpenCapture(const PcmFormat& format, const Config&, std::unique_ptr<PcmCapture>& capture)
{
    snd_pcm_t* pcm = nullptr;
    if (MMRESULT r = OpenPcm(SND_PCM_STREAM_CAPTURE, format, pcm))
        return r;
    capture = std::make_unique<AlsaCapture>(pcm, format);
    return MMSYSERR_NOERROR;
}

MMRESULT OpenPlayback(const PcmFormat& format, const Config&, std::unique_ptr<PcmPlayback>& playback)
{
    snd_pcm_t* pcm = nullptr;
    if (MMRESULT r = OpenPcm(SND_PCM_STREAM_PLAYBACK, format, pcm))
        return r;
    playback = std::make_unique<AlsaPlayback>(pcm, format);
    return MMSYSERR_NOERROR;
}

} // namespace

const Backend& AlsaBackend()
{
    using Openers = StreamOpeners<&OpenCapture, &OpenPlayback>;
    static const Backend backend{"alsa", "ALSA's default device", &Openers::In, &Openers::Out};
    return backend;
}

} // namespace sound
