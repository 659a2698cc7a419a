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
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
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
// A device that is gone (unplugged, or its sound server went away) is opened
// again this often; until then recording is silence and playback is dropped.
constexpr auto kReopenEvery = std::chrono::milliseconds(500);
// Right after the loss the first try is waited for this long: a server that
// has just restarted is there at once.
constexpr auto kFirstReopenWait = std::chrono::milliseconds(100);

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

// Calls that may wait for a sound server (through ALSA's plugin) run on a
// thread of their own, and their caller waits for them at most kBoundedWait:
// a stopped server would otherwise hold a reset, a close, or the device thread
// (and with it a reset) for as long as it stays stopped.
constexpr auto kBoundedWait = std::chrono::milliseconds(100);

// One such call; the caller and the thread share it.
struct Job {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool abandoned = false;     // the caller stopped waiting: the thread cleans up
    snd_pcm_t* pcm = nullptr;   // what an open brought
};

void Close(snd_pcm_t* pcm)
{
    snd_pcm_close(pcm);
    Release();
}

// Runs op(pcm) and waits a bounded time: true when it returned. Otherwise the
// PCM is given up: closed once op returns.
bool RunBounded(snd_pcm_t* pcm, void (*op)(snd_pcm_t*), bool closeWhenLate)
{
    auto job = std::make_shared<Job>();
    std::thread worker([pcm, op, job, closeWhenLate] {
        op(pcm);
        std::unique_lock lock(job->mutex);
        job->done = true;
        job->changed.notify_all();
        if (job->abandoned && closeWhenLate) {
            lock.unlock();
            Close(pcm);
        }
    });
    std::unique_lock lock(job->mutex);
    if (job->changed.wait_for(lock, kBoundedWait, [&] { return job->done; })) {
        lock.unlock();
        worker.join();
        return true;
    }
    job->abandoned = true;
    worker.detach();
    return false;
}

void CloseLater(snd_pcm_t* pcm)
{
    if (pcm)
        RunBounded(pcm, &Close, false);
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
        if (opening_) {
            std::lock_guard lock(opening_->mutex);
            opening_->abandoned = true;
            if (opening_->pcm)
                Close(opening_->pcm);
        }
    }
    // After an xrun or suspend: true when the stream is usable again.
    bool Recover(long err) { return snd_pcm_recover(pcm_, static_cast<int>(err), 1) == 0; }

    const char* Name() const { return stream_ == SND_PCM_STREAM_CAPTURE ? "capture" : "playback"; }

    // Runs op on the open device, waiting at most kBoundedWait: a device that
    // does not answer in that time (a stopped server behind the plugin) is
    // given up, closed once op returns, and opened again by Reopen.
    void RunOrLose(void (*op)(snd_pcm_t*))
    {
        if (pcm_ == nullptr || RunBounded(pcm_, op, true))
            return;
        std::fprintf(stderr, "alsa: the %s device does not answer\n", Name());
        pcm_ = nullptr; // closed by the late call itself
        Lose();
    }

    // The device is gone: it is closed, and opened again by Reopen.
    void Lose()
    {
        std::fprintf(stderr, "alsa: the %s device is gone; trying to open it again\n", Name());
        CloseLater(pcm_);
        pcm_ = nullptr;
        lostAt_ = std::chrono::steady_clock::now();
        lostFrames_ = 0;
        triedAt_ = lostAt_ - kReopenEvery; // the first try at once: the server may be back already
    }

    // While the device is gone: opens it again, one try at most every
    // kReopenEvery, on a thread of its own; waits for a try at most wait.
    // True once it is open (and, for recording, started).
    bool Reopen(std::chrono::milliseconds wait = std::chrono::milliseconds(0))
    {
        if (!opening_) {
            const auto now = std::chrono::steady_clock::now();
            if (now - triedAt_ < kReopenEvery)
                return false;
            triedAt_ = now;
            opening_ = std::make_shared<Job>();
            std::thread([job = opening_, stream = stream_, format = format_] {
                snd_pcm_t* pcm = nullptr;
                if (OpenPcm(stream, format, pcm, true) == MMSYSERR_NOERROR && stream == SND_PCM_STREAM_CAPTURE &&
                    snd_pcm_start(pcm) < 0) {
                    Close(pcm);
                    pcm = nullptr;
                }
                std::lock_guard lock(job->mutex);
                job->done = true;
                job->changed.notify_all();
                if (job->abandoned) {
                    if (pcm)
                        Close(pcm);
                } else {
                    job->pcm = pcm;
                }
            }).detach();
        }
        std::unique_lock lock(opening_->mutex);
        if (!opening_->changed.wait_for(lock, wait, [this] { return opening_->done; }))
            return false;
        snd_pcm_t* pcm = opening_->pcm;
        lock.unlock();
        opening_.reset();
        if (pcm == nullptr)
            return false;
        std::fprintf(stderr, "alsa: the %s device is back\n", Name());
        pcm_ = pcm;
        return true;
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
    std::chrono::steady_clock::time_point lostAt_, triedAt_;
    long long lostFrames_ = 0; // silence handed out since lostAt_
    std::shared_ptr<Job> opening_; // an open under way while the device is gone
};


class AlsaCapture final : public PcmCapture, AlsaStream {
public:
    AlsaCapture(snd_pcm_t* pcm, const PcmFormat& format) : AlsaStream(pcm, SND_PCM_STREAM_CAPTURE, format) {}

    MMRESULT Start() override
    {
        if (pcm_ == nullptr)
            return MMSYSERR_NOERROR; // gone: silence until it is back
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
        if (pcm_ == nullptr && !Reopen())
            return Silence(data, frames);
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
        Lose();
        Reopen(kFirstReopenWait);
        return 0;
    }

    // A stopped stream is left as it is: dropping what it holds may wait for
    // a sound server, and Start drops it anyway.
    void Stop() override {}
    void Hold(bool held) override { held_ = held; }

private:
    // Silence in real time while the device is gone, a short wait at a time.
    long Silence(void* data, long frames)
    {
        const auto due = [&](long long n) { return lostAt_ + std::chrono::microseconds(n * 1000000 / format_.rate); };
        const auto until = std::min(due(lostFrames_ + frames), std::chrono::steady_clock::now() +
                                                                   std::chrono::milliseconds(kWaitMs));
        while (!held_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(kIdleWakeMs * 2));
        const long long have = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - lostAt_).count() * format_.rate / 1000000 -
                               lostFrames_;
        const long n = static_cast<long>(std::clamp<long long>(have, 0, frames));
        std::memset(data, format_.bits == 8 ? 0x80 : 0, static_cast<size_t>(n) * format_.FrameBytes());
        lostFrames_ += n;
        return n;
    }
};

class AlsaPlayback final : public PcmPlayback, AlsaStream {
public:
    AlsaPlayback(snd_pcm_t* pcm, const PcmFormat& format) : AlsaStream(pcm, SND_PCM_STREAM_PLAYBACK, format) {}

    long Write(const void* data, long frames) override
    {
        if (pcm_ == nullptr && !Reopen())
            return frames; // gone: the sound is dropped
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
        Lose();
        return Reopen(kFirstReopenWait) ? 0 : frames; // written again to the new device, or dropped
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

    void Hold(bool held) override { held_ = held; }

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
