// Devices over blocking PCM streams: one thread per open handle moves the
// queued buffers through the stream, as a driver would. The streams come
// behind their steady streams, so a lost device keeps the pace here too.
#include "sound/stream_device.h"

#include "sound/steady_stream.h"

#include <algorithm>

namespace sound {
namespace {

// How many whole frames of h fit after offset.
long FramesLeft(const WAVEHDR* h, DWORD offset, uint32_t frameBytes)
{
    return static_cast<long>((h->dwBufferLength - offset) / frameBytes);
}

// Recording is read at most this much at a time: a whole buffer of this
// program. A stream that delivers as the sound comes (ALSA) returns sooner
// with what it has; one that waits for the whole chunk (wav) wakes its thread
// once a buffer, and a reset cuts its wait short through Hold.
constexpr long kChunkMs = 1000;

class CaptureDevice final : public StreamDevice {
public:
    CaptureDevice(Port& port, PcmFormat format, std::unique_ptr<PcmCapture> capture)
        : StreamDevice(port, format), capture_(std::move(capture))
    {
        Launch();
    }
    ~CaptureDevice() override
    {
        capture_->Hold(true);
        Join();
    }

    MMRESULT Start() override
    {
        std::unique_lock lock(port_.mutex);
        if (started_)
            return MMSYSERR_NOERROR;
        if (MMRESULT r = capture_->Start())
            return r;
        started_ = true;
        halted_ = false;
        lock.unlock();
        port_.changed.notify_all();
        return MMSYSERR_NOERROR;
    }

    void Reset() override
    {
        DWORD partial;
        capture_->Hold(true);
        {
            std::unique_lock lock(port_.mutex);
            Halt(lock);
            capture_->Hold(false); // the thread stays out until Start
            if (started_)
                capture_->Stop();
            started_ = false;
            partial = offset_;
            offset_ = 0;
        }
        port_.FinishAll(partial);
    }

private:
    bool Ready() const override { return started_; }

    void Step(WAVEHDR* h, std::unique_lock<std::mutex>& lock) override
    {
        const uint32_t fb = format_.FrameBytes();
        const long want = std::min(FramesLeft(h, offset_, fb), static_cast<long>(format_.rate * kChunkMs / 1000));
        if (want <= 0) {
            port_.FinishFrontLocked(offset_);
            offset_ = 0;
            return;
        }
        char* at = h->lpData + offset_;
        busy_ = true;
        lock.unlock();
        const long got = capture_->Read(at, want);
        lock.lock();
        busy_ = false;
        port_.changed.notify_all();
        offset_ += static_cast<DWORD>(got) * fb;
        if (halted_)
            return; // Reset hands the buffer back with offset_ as its count
        if (FramesLeft(h, offset_, fb) == 0) {
            port_.FinishFrontLocked(offset_);
            offset_ = 0;
        }
    }

    std::unique_ptr<PcmCapture> capture_;
    bool started_ = false;
};

class PlaybackDevice final : public StreamDevice {
public:
    PlaybackDevice(Port& port, PcmFormat format, std::unique_ptr<PcmPlayback> playback)
        : StreamDevice(port, format), playback_(std::move(playback))
    {
        Launch();
    }
    ~PlaybackDevice() override
    {
        playback_->Hold(true);
        Join();
    }

    void Reset() override
    {
        playback_->Hold(true);
        {
            std::unique_lock lock(port_.mutex);
            Halt(lock);
            playback_->Hold(false); // the thread stays out until halted_ is cleared
            playback_->Drop();
            offset_ = 0;
        }
        port_.FinishAll(0);
        {
            std::lock_guard lock(port_.mutex);
            halted_ = false;
        }
    }

private:
    bool Ready() const override { return true; }

    void Step(WAVEHDR* h, std::unique_lock<std::mutex>& lock) override
    {
        const uint32_t fb = format_.FrameBytes();
        const long want = FramesLeft(h, offset_, fb);
        if (want <= 0) {
            port_.FinishFrontLocked(0);
            offset_ = 0;
            return;
        }
        const char* at = h->lpData + offset_;
        busy_ = true;
        lock.unlock();
        const long took = playback_->Write(at, want);
        lock.lock();
        busy_ = false;
        port_.changed.notify_all();
        if (halted_)
            return;
        offset_ += static_cast<DWORD>(took) * fb;
        if (FramesLeft(h, offset_, fb) == 0) {
            port_.FinishFrontLocked(0);
            offset_ = 0;
        }
    }

    std::unique_ptr<PcmPlayback> playback_;
};

} // namespace

std::unique_ptr<Device> MakeCaptureDevice(Port& port, PcmFormat format, std::unique_ptr<PcmCapture> capture)
{
    return std::make_unique<CaptureDevice>(port, format, std::move(capture));
}

std::unique_ptr<Device> MakePlaybackDevice(Port& port, PcmFormat format, std::unique_ptr<PcmPlayback> playback)
{
    return std::make_unique<PlaybackDevice>(port, format, std::move(playback));
}

MMRESULT OpenStreamInput(Port& port, const WAVEFORMATEX& format, const Config& config, CaptureOpener open,
                         std::unique_ptr<Device>& device)
{
    PcmFormat pcm;
    if (!PcmFormatOf(format, pcm))
        return WAVERR_BADFORMAT;
    std::unique_ptr<PcmCapture> capture;
    if (MMRESULT r = open(pcm, config, capture))
        return r;
    device = MakeCaptureDevice(port, pcm, SteadyCapture(std::move(capture), pcm));
    return MMSYSERR_NOERROR;
}

MMRESULT OpenStreamOutput(Port& port, const WAVEFORMATEX& format, DWORD flags, const Config& config,
                          PlaybackOpener open, std::unique_ptr<Device>& device)
{
    PcmFormat pcm;
    const bool mapped = format.wFormatTag == WAVE_FORMAT_MPEGLAYER3 && (flags & WAVE_MAPPED) != 0;
    if (mapped) {
        if (format.nChannels < 1 || format.nChannels > 2 || format.nSamplesPerSec < 8000 ||
            format.nSamplesPerSec > 48000)
            return WAVERR_BADFORMAT;
        pcm.rate = format.nSamplesPerSec;
        pcm.channels = format.nChannels;
        pcm.bits = 16;
    } else if (!PcmFormatOf(format, pcm)) {
        return WAVERR_BADFORMAT;
    }
    std::unique_ptr<PcmPlayback> playback;
    if (MMRESULT r = open(pcm, config, playback))
        return r;
    playback = SteadyPlayback(std::move(playback), pcm);
    device = mapped ? MakeMpegMapper(port, pcm, config, std::move(playback))
                    : MakePlaybackDevice(port, pcm, std::move(playback));
    return device ? MMSYSERR_NOERROR : MMSYSERR_NOMEM;
}

} // namespace sound
