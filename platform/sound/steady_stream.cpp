#include "sound/steady_stream.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace sound {
namespace {

using Clock = std::chrono::steady_clock;

// Right after a loss the backend is asked once and waited for this long: a
// sound server that has just restarted is there at once, and the sound in
// hand then goes to the new device.
constexpr auto kFirstReopenWait = std::chrono::milliseconds(100);
// Then it is asked this often, each try waited for at most kReopenWait.
constexpr auto kReopenEvery = std::chrono::milliseconds(500);
constexpr auto kReopenWait = std::chrono::milliseconds(100);
// While lost, playback goes into a buffer of this much that plays into
// nothing on the clock: a whole decoded block goes in at once, as with a real
// device. What it holds when the device is back is played there first.
constexpr long kLostBufferMs = 1500;

// The device's clock while it is lost, and when to ask for it back. Touched
// by the device thread, and by Start, Stop and Drop while that thread is
// kept out (the device protocol); Hold's flag by any thread.
class LostClock {
public:
    explicit LostClock(uint32_t rate) : rate_(rate) {}

    bool Lost() const { return lost_; }
    // The device went away now; its clock starts again from now.
    void Lose()
    {
        lost_ = true;
        Restart();
        nextTry_ = Clock::now() + kReopenEvery;
    }
    void Found() { lost_ = false; }
    // The clock counts from now (a start, or a drop, while lost).
    void Restart()
    {
        start_ = Clock::now();
        counted_ = 0;
    }
    // Frames due on the clock and not yet counted.
    long long Due() const
    {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
        return us * rate_ / 1000000 - counted_;
    }
    void Count(long long frames) { counted_ += frames; }
    // When the clock will have frames more due than now (rounded up, so
    // that they are due by then).
    Clock::time_point When(long long frames) const
    {
        return start_ + std::chrono::microseconds(((counted_ + frames) * 1000000 + rate_ - 1) / rate_);
    }
    // True when a try to reopen is due; the next is then kReopenEvery later.
    bool TryDue()
    {
        const auto now = Clock::now();
        if (now < nextTry_)
            return false;
        nextTry_ = now + kReopenEvery;
        return true;
    }
    Clock::time_point NextTry() const { return nextTry_; }

    // Waits until t, less once held; true when held.
    bool SleepUntil(Clock::time_point t)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, t, [this] { return held_; });
    }
    void Hold(bool held)
    {
        std::lock_guard lock(mutex_);
        held_ = held;
        changed_.notify_all();
    }

private:
    const uint32_t rate_;
    bool lost_ = false;
    Clock::time_point start_ = Clock::now();
    long long counted_ = 0;
    Clock::time_point nextTry_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
};

// Asks stream for its device back after a loss: true when it is back at once.
template <typename Stream>
bool ReopenAtOnce(Stream& stream, LostClock& clock, const char* what)
{
    if (stream.Reopen(kFirstReopenWait))
        return true;
    std::fprintf(stderr, "sound: the %s device is gone; the call goes on at its pace until it is back\n", what);
    clock.Lose();
    return false;
}

// While lost: asks stream for its device back when a try is due.
template <typename Stream>
bool ReopenWhenDue(Stream& stream, LostClock& clock, const char* what)
{
    if (!clock.TryDue() || !stream.Reopen(kReopenWait))
        return false;
    std::fprintf(stderr, "sound: the %s device is back\n", what);
    clock.Found();
    return true;
}

class SteadyCaptureStream final : public PcmCapture {
public:
    SteadyCaptureStream(std::unique_ptr<PcmCapture> stream, const PcmFormat& format)
        : stream_(std::move(stream)), format_(format), clock_(format.rate)
    {
    }

    MMRESULT Start() override
    {
        clock_.Restart();
        return stream_->Start();
    }
    void Stop() override { stream_->Stop(); }
    void Hold(bool held) override
    {
        clock_.Hold(held);
        stream_->Hold(held);
    }

    long Read(void* data, long frames) override
    {
        if (!clock_.Lost()) {
            const long n = stream_->Read(data, frames);
            if (n != kDeviceLost)
                return n;
            if (ReopenAtOnce(*stream_, clock_, "recording"))
                return 0;
        }
        if (ReopenWhenDue(*stream_, clock_, "recording"))
            return 0;
        // Silence in real time: the whole read once it is due, waking for
        // the next try to reopen on the way; what is due when held.
        const bool held = clock_.SleepUntil(std::min(clock_.When(frames), clock_.NextTry()));
        const long n = static_cast<long>(std::clamp<long long>(clock_.Due(), 0, frames));
        if (n < frames && !held && Clock::now() < clock_.NextTry())
            return 0;
        std::memset(data, format_.bits == 8 ? 0x80 : 0, static_cast<size_t>(n) * format_.FrameBytes());
        clock_.Count(n);
        return n;
    }

private:
    std::unique_ptr<PcmCapture> stream_;
    const PcmFormat format_;
    LostClock clock_;
};

class SteadyPlaybackStream final : public PcmPlayback {
public:
    SteadyPlaybackStream(std::unique_ptr<PcmPlayback> stream, const PcmFormat& format)
        : stream_(std::move(stream)), clock_(format.rate), frameBytes_(format.FrameBytes()),
          buffer_(static_cast<long>(format.rate) * kLostBufferMs / 1000)
    {
    }

    void Hold(bool held) override
    {
        clock_.Hold(held);
        stream_->Hold(held);
    }
    void Drop() override
    {
        clock_.Restart();
        kept_.clear();
        stream_->Drop();
    }
    long Pending() override
    {
        if (clock_.Lost()) {
            Play();
            return Kept();
        }
        return stream_->Pending() + Kept();
    }

    long Write(const void* data, long frames) override
    {
        if (!clock_.Lost()) {
            // What the lost device had not played yet goes first to the
            // device that is back, so the sound goes on where it was.
            const long n = Kept() > 0 ? stream_->Write(kept_.data(), Kept()) : stream_->Write(data, frames);
            if (n != kDeviceLost && Kept() == 0)
                return n;
            if (n != kDeviceLost) {
                kept_.erase(kept_.begin(), kept_.begin() + n * frameBytes_);
                return 0; // the caller's sound comes after
            }
            if (ReopenAtOnce(*stream_, clock_, "playback"))
                return 0; // written again, to the device that is back
        }
        if (ReopenWhenDue(*stream_, clock_, "playback"))
            return 0;
        Play();
        if (Kept() >= buffer_) {
            // Full: wait for room, or for the next try to reopen.
            const auto room = clock_.When(Kept() - buffer_ + std::min(frames, buffer_ / 2));
            if (clock_.SleepUntil(std::min(room, clock_.NextTry())))
                return 0;
            Play();
        }
        const long n = std::max(0L, std::min(frames, buffer_ - Kept()));
        const char* bytes = static_cast<const char*>(data);
        kept_.insert(kept_.end(), bytes, bytes + n * frameBytes_);
        return n;
    }

private:
    long Kept() const { return static_cast<long>(kept_.size() / frameBytes_); }

    // What the lost device has played since the last look.
    void Play()
    {
        const long played = static_cast<long>(std::min<long long>(clock_.Due(), Kept()));
        kept_.erase(kept_.begin(), kept_.begin() + played * frameBytes_);
        clock_.Count(clock_.Due()); // time with nothing kept plays nothing
    }

    std::unique_ptr<PcmPlayback> stream_;
    LostClock clock_;
    const long frameBytes_;
    const long buffer_;      // frames the lost device takes ahead of its clock
    std::vector<char> kept_; // what it took and has not played yet
};

} // namespace

std::unique_ptr<PcmCapture> SteadyCapture(std::unique_ptr<PcmCapture> stream, const PcmFormat& format)
{
    return std::make_unique<SteadyCaptureStream>(std::move(stream), format);
}

std::unique_ptr<PcmPlayback> SteadyPlayback(std::unique_ptr<PcmPlayback> stream, const PcmFormat& format)
{
    return std::make_unique<SteadyPlaybackStream>(std::move(stream), format);
}

} // namespace sound
