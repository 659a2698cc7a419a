#include "sound/pulse_playback.h"

#include "sound/pulse_connection.h"

#include <algorithm>
#include <chrono>

namespace sound {
namespace {

// The server's target (kept short: its part of the delay), the amount that
// starts a stream (less than the first piece the output writes, so a stream
// starts at once), the least the server asks for at a time (the server's own
// buffer is about half of what the target leaves after two of these), and
// the most the server keeps.
constexpr long kTargetMs = 300;
constexpr long kPrebufMs = 20;
constexpr long kMinRequestMs = 100;
constexpr long kMaxLengthMs = 3000;
// The longest wait of one Write for room; below the output mapper's stall
// threshold, so a server that stops taking sound is seen as a stall.
constexpr auto kWriteWait = std::chrono::milliseconds(100);
// A new stream is taken to play once the server has played this much of it;
// until then it is given no more than the server asks for.
constexpr long kPlayingMs = 500;
// What waits in the server (Pending) is its own count of the stream written
// and played, carried on by the clock; it is asked again every kTimingMs
// (once the clocks have been compared, drift over that time is far under a
// millisecond), and every kTimingRetryMs until the server has answered while
// playing. The server's requests alone tell it only to within its least
// request, and not at all while it holds more than its target: the output's
// catch-up would then take pauses out of what is really the cushion.
constexpr auto kTimingMs = std::chrono::milliseconds(2000);
constexpr auto kTimingRetryMs = std::chrono::milliseconds(100);
// How long before the server-side sound runs out the loop reads again (so
// that a run dry is known before the next block is written).
constexpr auto kPlaybackEarlyMs = std::chrono::milliseconds(50);

} // namespace

PulsePlayback::~PulsePlayback()
{
    PulseConnection::Get().Detach(this);
}

long PulsePlayback::Write(const void* data, long frames)
{
    const auto deadline = Clock::now() + kWriteWait;
    for (;;) {
        unsigned long seen;
        {
            LoopLock loop(PulseConnection::Get().Loop());
            std::lock_guard lock(mutex_);
            if (held_)
                return 0;
            if (down_)
                return kDeviceLost;
            const size_t writable =
                stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY ? pa_stream_writable_size(stream_) : 0;
            if (writable >= frameBytes_) {
                // Below the target: the whole piece goes in, beyond the
                // target if need be, once the server plays. Until then only
                // what it asked for, so that a new stream the server is slow
                // to play leaves the rest with the output, which drops what
                // a stall made late.
                const long n = playing_ ? frames : std::min<long>(frames, static_cast<long>(writable / frameBytes_));
                if (pa_stream_write(stream_, data, static_cast<size_t>(n) * frameBytes_, nullptr, 0,
                                    PA_SEEK_RELATIVE) < 0)
                    return frames;
                dry_ = false;
                if (!playing_)
                    written_ += static_cast<uint64_t>(n) * frameBytes_;
                return n;
            }
            seen = events_;
        }
        std::unique_lock lock(mutex_);
        ++writers_; // the loop reads the server's requests at once meanwhile
        PulseConnection::Get().Loop().Kick();
        const bool changed = changed_.wait_until(lock, deadline, [&] { return events_ != seen || held_; });
        --writers_;
        if (!changed)
            return 0;
    }
}

long PulsePlayback::Pending()
{
    LoopLock loop(PulseConnection::Get().Loop());
    if (!stream_ || dry_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
        return 0;
    AskTiming();
    pa_usec_t usec = 0;
    if (Held(usec))
        return std::max(1L, static_cast<long>(usec * sample_.rate / 1000000));
    // No timing of this run of playing yet: what the server has not asked
    // for, which moves in steps of its least request.
    const size_t writable = pa_stream_writable_size(stream_);
    const size_t target = BytesOfMs(sample_, kTargetMs);
    return std::max<long>(1, static_cast<long>((target - std::min(target, writable)) / frameBytes_));
}

void PulsePlayback::Drop()
{
    LoopLock loop(PulseConnection::Get().Loop());
    dry_ = true;
    timed_ = false;
    if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
        if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr))
            pa_operation_unref(op);
    }
}

void PulsePlayback::Hold(bool held)
{
    std::lock_guard lock(mutex_);
    held_ = held;
    changed_.notify_all();
}

bool PulsePlayback::Connect()
{
    dry_ = true;
    timed_ = false;
    written_ = 0;
    playing_ = false;
    pa_buffer_attr attr{};
    attr.maxlength = BytesOfMs(sample_, kMaxLengthMs);
    attr.tlength = BytesOfMs(sample_, kTargetMs);
    attr.prebuf = BytesOfMs(sample_, kPrebufMs);
    attr.minreq = BytesOfMs(sample_, kMinRequestMs);
    attr.fragsize = static_cast<uint32_t>(-1);
    pa_stream_set_write_callback(stream_, &PulsePlayback::OnWritable, this);
    pa_stream_set_underflow_callback(stream_, &PulsePlayback::OnUnderflow, this);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING);
    return pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) == 0;
}

PulsePlayback::Clock::time_point PulsePlayback::ReadyReadBy(Clock::time_point now)
{
    {
        std::lock_guard lock(mutex_);
        if (writers_ > 0)
            return now;
    }
    if (dry_)
        return now + kRestMs; // nothing plays: the next Write tells the loop
    pa_usec_t usec = 0;
    if (!playing_ || timingOp_ || !Held(usec) || usec == 0)
        return now;
    return now + std::chrono::microseconds(usec) - kPlaybackEarlyMs;
}

bool PulsePlayback::Held(pa_usec_t& usec) const
{
    int negative = 0;
    if (!timed_ || pa_stream_get_latency(stream_, &usec, &negative) != 0)
        return false;
    if (negative)
        usec = 0;
    return true;
}

void PulsePlayback::OnWritable(pa_stream* s, size_t writable, void* self)
{
    auto* me = static_cast<PulsePlayback*>(self);
    // What the server has played: what it was given less what it still
    // holds (its target less what it asks for).
    const pa_buffer_attr* attr = pa_stream_get_buffer_attr(s);
    const uint64_t held = attr && attr->tlength > writable ? attr->tlength - writable : 0;
    if (me->written_ >= held + BytesOfMs(me->sample_, kPlayingMs))
        me->playing_ = true;
    me->Signal();
}

void PulsePlayback::AskTiming()
{
    const auto now = Clock::now();
    if (timingOp_ || now - timingAt_ < (timed_ ? kTimingMs : kTimingRetryMs))
        return;
    timingOp_ = pa_stream_update_timing_info(stream_, &PulsePlayback::OnTiming, this);
    timingAt_ = now;
}

void PulsePlayback::OnTiming(pa_stream* s, int success, void* self)
{
    auto* me = static_cast<PulsePlayback*>(self);
    if (me->timingOp_) {
        pa_operation_unref(me->timingOp_);
        me->timingOp_ = nullptr;
    }
    const pa_timing_info* info = success ? pa_stream_get_timing_info(s) : nullptr;
    // An answer from before the stream played would hold its position still.
    if (info && info->playing && !me->dry_)
        me->timed_ = true;
}

void PulsePlayback::Releasing()
{
    if (timingOp_) {
        pa_operation_cancel(timingOp_);
        pa_operation_unref(timingOp_);
        timingOp_ = nullptr;
    }
}

void PulsePlayback::OnUnderflow(pa_stream*, void* self)
{
    auto* me = static_cast<PulsePlayback*>(self);
    me->dry_ = true;
    me->timed_ = false;
}

} // namespace sound
