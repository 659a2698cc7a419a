// The pulse backend's playback: what waits in the server and how the device
// thread's writes reach it. The stream asks for a short server-side target
// (the sound is played soon after it is written) but, once the server is seen
// playing, takes a whole decoded block at once beyond that target, so the
// device thread writes once a block, and the server's requests wait for the
// loop's next read (ReadyReadBy). What waits in the server (Pending) is the
// server's own count, asked now and then and carried on by the clock.
// Threads and locks as pulse_loop.h says.
#pragma once

#include "sound/device.h"
#include "sound/pulse_stream.h"

#include <pulse/operation.h>

#include <cstddef>
#include <cstdint>

namespace sound {

class PulsePlayback final : public PcmPlayback, public PulseStream {
public:
    explicit PulsePlayback(const PcmFormat& format) : PulseStream(false, format) {}
    ~PulsePlayback() override;

    long Write(const void* data, long frames) override;
    long Pending() override;
    void Drop() override;
    void Hold(bool held) override;
    bool Reopen(std::chrono::milliseconds wait) override { return Remake(wait); }

private:
    bool Connect() override;
    // Until the server is seen playing, while a Write waits for room or the
    // server is asked for its timing, the loop reads at once; otherwise it
    // may rest until shortly before the server's sound runs out.
    Clock::time_point ReadyReadBy(Clock::time_point now) override;
    void Releasing() override;

    // Loop lock held: what the server still holds of the stream, by its last
    // timing answer carried on by the clock (0 once it has played past what
    // it was given); false while it has not answered since it began playing.
    bool Held(pa_usec_t& usec) const;
    // Loop lock held: asks the server where it is in the stream, when the
    // last answer is older than kTimingMs or came before this run of playing
    // began (then at most every kTimingRetryMs). Between answers libpulse
    // carries the server's position on by the clock.
    void AskTiming();

    static void OnWritable(pa_stream* s, size_t writable, void* self);
    static void OnTiming(pa_stream* s, int success, void* self);
    static void OnUnderflow(pa_stream*, void* self);

    int writers_ = 0; // mutex_: Writes waiting for room
    bool dry_ = true; // loop lock: nothing written since the stream began, ran dry or was flushed
    uint64_t written_ = 0; // loop lock: bytes written to this server-side stream until playing_
    bool playing_ = false; // loop lock: the server has played kPlayingMs of it
    bool timed_ = false;   // loop lock: the server told where it is since it last began playing
    pa_operation* timingOp_ = nullptr; // loop lock: a question about timing under way
    Clock::time_point timingAt_{};      // loop lock: when it was last asked
};

} // namespace sound
