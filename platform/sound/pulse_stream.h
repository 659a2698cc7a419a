// The part every stream of the pulse backend shares: a server-side stream
// that is made again whenever the connection comes back, and is reported lost
// to its device thread while there is none (the steady stream in front keeps
// the call's pace meanwhile and asks for it back). Recording is PulseCapture
// (pulse_capture.h), playback PulsePlayback (pulse_playback.h); threads and
// locks as pulse_loop.h says.
#pragma once

#include "sound/device.h"
#include "sound/pulse_loop.h"

#include <pulse/stream.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace sound {

// Its pa_stream is touched under the loop lock only; what the device thread
// waits for is under mutex_. Lock order: loop lock, then mutex_.
class PulseStream {
public:
    using Clock = PulseLoop::Clock;

    PulseStream(bool record, const PcmFormat& format);
    virtual ~PulseStream() = default;

    bool Valid() const { return pa_sample_spec_valid(&sample_) != 0; }

    // Loop lock held: a new pa_stream on context (the old one, if any, ended).
    void Create(pa_context* context);
    // Loop lock held: the connection is gone; the stream goes quiet until Create.
    void Lose();
    // Loop lock held: a server-side stream stands or is being made.
    bool Healthy() const { return stream_ != nullptr && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); }
    // Loop lock held: the latest moment the loop may next read the server
    // for this stream; at once while the stream is being made.
    Clock::time_point ReadBy(Clock::time_point now);
    // Loop lock not held: asks for the connection (and this stream) to be
    // made again, and waits at most wait, less once held, for the stream;
    // true once it stands again.
    bool Remake(std::chrono::milliseconds wait);

protected:
    // Loop lock held: connects stream_ with its direction's attributes and callbacks.
    virtual bool Connect() = 0;
    // Loop lock held, the stream ready: as ReadBy.
    virtual Clock::time_point ReadyReadBy(Clock::time_point now) = 0;
    // Loop lock held: the stream has become ready.
    virtual void Ready() {}
    // mutex_ held: the stream went down; what it holds is stale.
    virtual void Forget() {}
    // Loop lock held: stream_ is about to be ended; nothing of it may call back.
    virtual void Releasing() {}

    // Bytes of ms of sound in sample.
    static uint32_t BytesOfMs(const pa_sample_spec& sample, long ms);

    // Loop lock held.
    void Release();
    // No server-side stream (any more): the device thread is woken, to find
    // its device lost.
    void MarkDown();
    // Wakes whatever the device thread waits for.
    void Signal();

    static void OnState(pa_stream* s, void* self);

    const bool record_;
    pa_sample_spec sample_{};
    uint32_t frameBytes_ = 2;
    pa_stream* stream_ = nullptr; // loop lock

    std::mutex mutex_;
    std::condition_variable changed_;
    bool down_ = true;        // no server-side stream: the device is lost
    bool held_ = false;
    unsigned long events_ = 0; // counts every change a waiting thread may care about
};

} // namespace sound
