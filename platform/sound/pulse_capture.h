// The pulse backend's recording: when the stream reads the server and what it
// takes. The server is asked for fragments of a twentieth of the device
// thread's reads; the loop's thread reads a buffer's fragments in one go
// shortly before the buffer is due and then the last few as they come
// (ReadyReadBy, Trim), and the device thread wakes once a buffer (Read).
// Threads and locks as pulse_loop.h says.
#pragma once

#include "sound/device.h"
#include "sound/pulse_stream.h"

#include <pulse/operation.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sound {

class PulseCapture final : public PcmCapture, public PulseStream {
public:
    explicit PulseCapture(const PcmFormat& format);
    ~PulseCapture() override;

    MMRESULT Start() override;
    void Stop() override;
    void Hold(bool held) override;
    long Read(void* data, long frames) override;
    // Once back, recording goes on from now: what the new stream recorded
    // before this was covered by the steady stream's silence.
    bool Reopen(std::chrono::milliseconds wait) override;

private:
    static void Done(pa_operation* op);

    // Loop lock held: the server sends sound in pieces of bytes from now on.
    void SetFragment(uint32_t bytes);
    // Loop lock held: a fragment asked for while the stream was being made is
    // handed to the server once the stream stands; it was made with the older one.
    void ApplyFragment();
    // Loop lock held.
    pa_buffer_attr Attributes() const;

    bool Connect() override;
    void Ready() override;
    void Forget() override { recorded_.clear(); }
    Clock::time_point ReadyReadBy(Clock::time_point now) override;

    static void OnRead(pa_stream* s, size_t readable, void* self);
    // mutex_ held: appends what was recorded (a hole as silence).
    void Keep(const void* data, size_t n);
    // mutex_ held: keeps at most kRecordKeepMs and wakes the device thread
    // once the whole read it waits for is here; until then, tells the loop
    // when to read again.
    void Trim();

    char Silence() const { return sample_.format == PA_SAMPLE_U8 ? char(0x80) : char(0); }

    bool started_ = false;        // loop lock
    uint32_t fragment_;           // loop lock
    uint32_t streamFragment_ = 0; // loop lock: the fragment the server-side stream has
    size_t askedFragment_ = 0;    // loop lock: the largest read since Start
    std::vector<char> recorded_;  // mutex_
    size_t waitingFor_ = 0;       // mutex_: bytes a waiting Read needs; 0 when none waits
    Clock::time_point readDue_;   // mutex_: while a Read waits, when the loop must read again
};

} // namespace sound
