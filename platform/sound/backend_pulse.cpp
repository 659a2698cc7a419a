// The pulse backend: the desktop's sound server over its native protocol
// (PulseAudio, or PipeWire's server for that protocol), in the format opened
// (8000 Hz mono S16_LE for this program).
//
// One connection serves every stream of the process. It lives on a thread of
// its own (PulseLoop, pulse_loop.h); nothing here waits for the server on the
// caller's thread except an open while the connection is being made, and
// that wait is bounded: kFirstOpenMs the first time, kLaterOpenMs after that,
// and none at all while an attempt is known not to answer (a hung server).
// The connection is begun while the application object is made, so that
// the handshake runs beside the making of the window and the first open (the
// window's recording, before it is shown) finds it made.
// Streams are created without waiting for the server, and closing one only
// queues its end, so reset and close never wait for a server either.
//
// When the server goes away the streams stay open: recording hands silence
// in real time, playback drops what it is given. The backend connects again
// every kRetryMs and recreates every stream once the server is back.
//
// Wake-ups: recording arrives in fragments of a twentieth of a buffer, but the
// device thread is woken once the whole buffer is there, about once a second,
// and the loop's thread reads the fragments in one go shortly before that
// (NextRead). Playback asks for a short server-side target (the sound is
// played soon after it is written) but, once the server is seen playing,
// takes a whole decoded block at once beyond that target, so the device
// thread writes once a block, and the server's requests wait for the loop's
// next read.
#include "device.h"
#include "forms.h"
#include "pulse_loop.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace sound {
namespace {

using Clock = std::chrono::steady_clock;

// The longest wait of an open for the connection: once, while the program
// starts, and for every later attempt.
constexpr int kFirstOpenMs = 2000;
constexpr int kLaterOpenMs = 200;
// How often a lost connection or stream is tried again.
constexpr int kRetryMs = 500;
// Recording: the server is asked to send sound in fragments of a twentieth of
// the device thread's reads (the largest since the stream started: a read cut
// short does not count), at least kLeastFragmentMs; so a shorter buffer gets
// shorter fragments. The source then runs with that latency: it hands its
// sound over once a fragment, each piece at the end of the time it covers. A
// buffer is complete only with the fragment that holds its last sample, and
// the edges of fragments and buffers do not meet, so a buffer waits for up to
// a fragment, half of one on average, and that wait stays for the whole call.
// Measured through PulseAudio: a fragment of a whole buffer (one wake a
// second) added 0.4 to 0.8 s of mouth-to-ear delay (putting the recording in
// step with the fragments did not hold, as the server hands a fragment over in
// pieces of its own), a tenth up to 0.1 s. A twentieth adds at most 50 ms;
// the loop's thread reads the fragments of a buffer in one go shortly before
// it is due, and then the last few as they come (NextRead), and the device
// thread wakes once a buffer (see Read).
constexpr long kFragmentsPerRead = 20;
constexpr long kLeastFragmentMs = 20;
constexpr long kFirstFragmentMs = 50;
// Recording: the longest wait of one Read. A little over a buffer's second,
// as the sound arrives a little after its time.
constexpr auto kReadWait = std::chrono::milliseconds(1200);
// Recording: at most this much sound waits for the device thread.
constexpr long kRecordKeepMs = 4000;
// Playback: the server's target (kept short: its part of the delay), the
// amount that starts a stream (less than the first piece the output writes,
// so a stream starts at once), the least the server asks for at a time (the
// server's own buffer is about half of what the target leaves after two of
// these), and the most the server keeps.
constexpr long kTargetMs = 300;
constexpr long kPrebufMs = 20;
constexpr long kMinRequestMs = 100;
constexpr long kMaxLengthMs = 3000;
// Playback: the longest wait of one Write for room; below the output
// mapper's stall threshold, so a server that stops taking sound is seen as
// a stall.
constexpr auto kWriteWait = std::chrono::milliseconds(100);
// Playback: a new stream is taken to play once the server has played this much
// of it; until then it is given no more than the server asks for.
constexpr long kPlayingMs = 500;
// Playback: what waits in the server (Pending) is its own count of the stream
// written and played, carried on by the clock; it is asked again every
// kTimingMs (once the clocks have been compared, drift over that time is far
// under a millisecond), and every kTimingRetryMs until the server has answered
// while playing. The server's requests alone tell it only to within its least
// request, and not at all while it holds more than its target: the output's
// catch-up would then take pauses out of what is really the cushion.
constexpr auto kTimingMs = std::chrono::milliseconds(2000);
constexpr auto kTimingRetryMs = std::chrono::milliseconds(100);
// The loop's rests (pulse_loop.h): the longest, while nothing waits for the
// server; how long before a recording buffer is due the loop reads again
// (the jitter of the fragments' lag: from then on it reads each piece as it
// comes, and every piece read so costs a wake); and how long before the
// playback's server-side sound runs out (so that a run dry is known before
// the next block is written).
constexpr auto kRestMs = std::chrono::milliseconds(1000);
constexpr auto kRecordEarlyMs = std::chrono::milliseconds(30);
constexpr auto kPlaybackEarlyMs = std::chrono::milliseconds(50);

// Holds the loop's lock for a scope.
class LoopLock {
public:
    explicit LoopLock(PulseLoop& loop) : loop_(&loop) { loop_->Lock(); }
    ~LoopLock() { Unlock(); }
    void Unlock()
    {
        if (loop_)
            loop_->Unlock();
        loop_ = nullptr;
    }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    PulseLoop* loop_;
};

uint32_t BytesOfMs(const pa_sample_spec& sample, long ms)
{
    return static_cast<uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(ms) * 1000, &sample));
}

// Names in the desktop's mixer.
pa_proplist* ApplicationProperties()
{
    pa_proplist* p = pa_proplist_new();
    pa_proplist_sets(p, PA_PROP_APPLICATION_NAME, "Vocora");
    pa_proplist_sets(p, PA_PROP_APPLICATION_ID, "org.vocora.Vocora");
    pa_proplist_sets(p, PA_PROP_APPLICATION_ICON_NAME, "org.vocora.Vocora");
    return p;
}

class PulseStream;

// The one connection to the server and the streams that use it.
class Server {
public:
    static Server& Get()
    {
        // Never destroyed: streams may be closed by other objects' destructors at exit.
        static Server* server = new Server;
        return *server;
    }

    // Makes sure a connection stands (waiting a bounded time for it), then
    // registers stream and creates its server-side stream.
    MMRESULT Attach(PulseStream* stream, const Config& config);
    // Unregisters stream and ends its server-side stream. Does not wait.
    void Detach(PulseStream* stream);
    // Begins the connection to the server the environment names, on
    // the loop's thread, so that the first open finds it made (or under way
    // for less time); nothing when another backend is chosen or a connection
    // has been begun already. Does not wait.
    void Prepare();
    // A stream failed on its own (its device went away): made again soon.
    void StreamFailed() { ArmRetry(); }

    PulseLoop& Loop() { return loop_; }

private:
    Server() : loop_([this](Clock::time_point now) { return NextRead(now); }) {}
    // Loop lock held: the latest moment the loop may next read the server.
    Clock::time_point NextRead(Clock::time_point now);

    enum class State { None, Connecting, Ready, Failed };

    bool StartLoop();
    void ConnectLocked();
    void ArmRetry();
    static void OnContextState(pa_context* context, void* self);
    static void OnRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv, void* self);
    static void OnPrepare(pa_mainloop_api* api, void* self);

    PulseLoop loop_;
    // The rest of these under the loop lock.
    pa_context* context_ = nullptr;
    pa_time_event* retry_ = nullptr;
    std::string address_;
    std::vector<PulseStream*> streams_;
    bool lost_ = false; // a connection that stood has gone, and not come back yet
    bool everReady_ = false; // a connection to this address has stood
    bool waited_ = false; // an open has waited for a connection before

    // The connection's state, also under mutex_ so that an open can wait for it.
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::None;
    int failure_ = 0;   // libpulse's error of the last failed attempt
    bool hung_ = false; // the attempt under way outlasted an open's wait
};

// A server-side stream that is made again whenever the connection comes back.
// Its pa_stream is touched under the loop lock only; what the device thread
// waits for is under mutex_. Lock order: loop lock, then mutex_.
class PulseStream {
public:
    PulseStream(bool record, const PcmFormat& format) : record_(record)
    {
        sample_.format = format.bits == 16 ? PA_SAMPLE_S16LE : PA_SAMPLE_U8;
        sample_.rate = format.rate;
        sample_.channels = static_cast<uint8_t>(format.channels);
        frameBytes_ = format.FrameBytes();
    }
    virtual ~PulseStream() = default;

    bool Valid() const { return pa_sample_spec_valid(&sample_) != 0; }

    // Loop lock held: a new pa_stream on context (the old one, if any, ended).
    void Create(pa_context* context)
    {
        Release();
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "phone");
        pa_proplist_sets(props, PA_PROP_MEDIA_NAME, record_ ? "Call microphone" : "Call sound");
        stream_ = pa_stream_new_with_proplist(context, record_ ? "Call microphone" : "Call sound", &sample_, nullptr,
                                              props);
        pa_proplist_free(props);
        if (stream_ == nullptr) {
            MarkDown();
            return;
        }
        pa_stream_set_state_callback(stream_, &PulseStream::OnState, this);
        if (!Connect()) {
            std::fprintf(stderr, "pulse: cannot create the %s stream: %s\n", record_ ? "recording" : "playback",
                         pa_strerror(pa_context_errno(context)));
            Release();
            MarkDown();
            return;
        }
        std::lock_guard lock(mutex_);
        down_ = false;
        ++events_;
        changed_.notify_all();
    }

    // Loop lock held: the connection is gone; the stream goes quiet until Create.
    void Lose()
    {
        Release();
        MarkDown();
    }

    // Loop lock held: a server-side stream stands or is being made.
    bool Healthy() const { return stream_ != nullptr && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); }

    // Loop lock held: the latest moment the loop may next read the server
    // for this stream; at once while the stream is being made.
    Clock::time_point ReadBy(Clock::time_point now)
    {
        if (stream_ == nullptr)
            return now + kRestMs;
        if (pa_stream_get_state(stream_) != PA_STREAM_READY)
            return now;
        return ReadyReadBy(now);
    }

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

    // Loop lock held.
    void Release()
    {
        if (stream_ == nullptr)
            return;
        Releasing();
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
            pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    void MarkDown()
    {
        std::lock_guard lock(mutex_);
        if (!down_) {
            down_ = true;
            downAt_ = Clock::now();
            silenceGiven_ = 0;
        }
        Forget();
        ++events_;
        changed_.notify_all();
    }

    void Signal()
    {
        std::lock_guard lock(mutex_);
        ++events_;
        changed_.notify_all();
    }

    static void OnState(pa_stream* s, void* self)
    {
        auto* me = static_cast<PulseStream*>(self);
        switch (pa_stream_get_state(s)) {
        case PA_STREAM_READY:
            me->Ready();
            me->Signal();
            break;
        case PA_STREAM_FAILED:
            std::fprintf(stderr, "pulse: the %s stream failed: %s\n", me->record_ ? "recording" : "playback",
                         pa_strerror(pa_context_errno(pa_stream_get_context(s))));
            me->MarkDown();
            Server::Get().StreamFailed();
            break;
        default:
            break;
        }
    }

    const bool record_;
    pa_sample_spec sample_{};
    uint32_t frameBytes_ = 2;
    pa_stream* stream_ = nullptr; // loop lock

    std::mutex mutex_;
    std::condition_variable changed_;
    bool down_ = true;        // no server-side stream: recording is silence, playback dropped
    Clock::time_point downAt_ = Clock::now();
    long long silenceGiven_ = 0; // frames of silence handed out since downAt_
    bool held_ = false;
    unsigned long events_ = 0; // counts every change a waiting thread may care about
};

class PulseCapture final : public PcmCapture, public PulseStream {
public:
    explicit PulseCapture(const PcmFormat& format) : PulseStream(true, format) {}
    ~PulseCapture() override { Server::Get().Detach(this); }

    MMRESULT Start() override
    {
        LoopLock loop(Server::Get().Loop());
        started_ = true;
        askedFragment_ = 0;
        {
            std::lock_guard lock(mutex_);
            recorded_.clear();
            downAt_ = Clock::now();
            silenceGiven_ = 0;
        }
        if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
            Done(pa_stream_flush(stream_, nullptr, nullptr));
            Done(pa_stream_cork(stream_, 0, nullptr, nullptr));
        }
        return MMSYSERR_NOERROR;
    }

    void Stop() override
    {
        LoopLock loop(Server::Get().Loop());
        started_ = false;
        if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
            Done(pa_stream_cork(stream_, 1, nullptr, nullptr));
            Done(pa_stream_flush(stream_, nullptr, nullptr));
        }
        std::lock_guard lock(mutex_);
        recorded_.clear();
    }

    void Hold(bool held) override
    {
        std::lock_guard lock(mutex_);
        held_ = held;
        changed_.notify_all();
    }

    long Read(void* data, long frames) override
    {
        const size_t want = static_cast<size_t>(frames) * frameBytes_;
        {
            LoopLock loop(Server::Get().Loop());
            if (want > askedFragment_) {
                askedFragment_ = want;
                const size_t least = BytesOfMs(sample_, kLeastFragmentMs);
                const size_t part = want / kFragmentsPerRead / frameBytes_ * frameBytes_;
                SetFragment(static_cast<uint32_t>(std::max(least, part)));
            }
        }
        const auto deadline = Clock::now() + kReadWait;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (down_) {
                // Silence in real time while there is no server.
                const long long due =
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - downAt_).count() *
                        sample_.rate / 1000000 -
                    silenceGiven_;
                const auto now = Clock::now();
                if (due >= frames || (due > 0 && (held_ || now >= deadline))) {
                    const long n = static_cast<long>(std::min<long long>(due, frames));
                    std::memset(data, sample_.format == PA_SAMPLE_U8 ? 0x80 : 0, static_cast<size_t>(n) * frameBytes_);
                    silenceGiven_ += n;
                    return n;
                }
                if (held_ || now >= deadline)
                    return 0;
                const auto full =
                    downAt_ + std::chrono::microseconds((silenceGiven_ + frames) * 1000000 / sample_.rate);
                changed_.wait_until(lock, std::min(deadline, full));
                continue;
            }
            if (recorded_.size() >= want || ((held_ || Clock::now() >= deadline) && !recorded_.empty())) {
                const size_t n = std::min(want, recorded_.size() - recorded_.size() % frameBytes_);
                std::memcpy(data, recorded_.data(), n);
                recorded_.erase(recorded_.begin(), recorded_.begin() + static_cast<long>(n));
                return static_cast<long>(n / frameBytes_);
            }
            if (held_ || Clock::now() >= deadline)
                return 0;
            // The loop first reads what the server holds already (sound
            // recorded before this read began: at the start of a call, it
            // is more than the lag of a fragment), then rests until a little
            // before the rest is due (Trim); told so, as it may be resting
            // on an older due.
            waitingFor_ = want;
            readDue_ = Clock::now();
            Server::Get().Loop().Kick();
            changed_.wait_until(lock, deadline);
            waitingFor_ = 0;
        }
    }

private:
    static void Done(pa_operation* op)
    {
        if (op)
            pa_operation_unref(op);
    }

    // Loop lock held: the server sends sound in pieces of bytes from now on.
    void SetFragment(uint32_t bytes)
    {
        fragment_ = bytes;
        ApplyFragment();
    }

    // Loop lock held: a fragment asked for while the stream was being made is
    // handed to the server once the stream stands; it was made with the older one.
    void ApplyFragment()
    {
        if (fragment_ == streamFragment_ || !stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
            return;
        streamFragment_ = fragment_;
        const pa_buffer_attr attr = Attributes();
        Done(pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr));
    }

    // Loop lock held.
    pa_buffer_attr Attributes() const
    {
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.fragsize = fragment_;
        attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
        return attr;
    }

    bool Connect() override
    {
        pa_buffer_attr attr = Attributes();
        streamFragment_ = fragment_;
        pa_stream_set_read_callback(stream_, &PulseCapture::OnRead, this);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
        return pa_stream_connect_record(stream_, nullptr, &attr, flags) == 0;
    }

    void Ready() override
    {
        ApplyFragment();
        if (started_)
            Done(pa_stream_cork(stream_, 0, nullptr, nullptr));
    }

    void Forget() override { recorded_.clear(); }

    Clock::time_point ReadyReadBy(Clock::time_point now) override
    {
        std::lock_guard lock(mutex_);
        if (!started_ || waitingFor_ == 0)
            return now + kRestMs; // the next Read tells the loop
        return recorded_.size() >= waitingFor_ ? now : readDue_;
    }

    // Takes what libpulse says is readable and no more: one more peek, to
    // find nothing, would cost a system call per piece (libpulse checks the
    // process id on every call).
    static void OnRead(pa_stream* s, size_t readable, void* self)
    {
        auto* me = static_cast<PulseCapture*>(self);
        const void* data = nullptr;
        size_t n = 0;
        std::lock_guard lock(me->mutex_);
        while (readable > 0 && pa_stream_peek(s, &data, &n) == 0 && n > 0) {
            if (me->started_)
                me->Keep(data, n);
            pa_stream_drop(s);
            readable -= std::min(readable, n);
        }
        me->Trim();
    }

    // mutex_ held: appends what was recorded (a hole as silence).
    void Keep(const void* data, size_t n)
    {
        if (data)
            recorded_.insert(recorded_.end(), static_cast<const char*>(data), static_cast<const char*>(data) + n);
        else
            recorded_.insert(recorded_.end(), n, Silence());
    }

    // mutex_ held: keeps at most kRecordKeepMs and wakes the device thread
    // once the whole read it waits for is here; until then, tells the loop
    // when to read again.
    void Trim()
    {
        const size_t keep = BytesOfMs(sample_, kRecordKeepMs);
        if (recorded_.size() > keep) {
            const size_t drop = (recorded_.size() - keep) / frameBytes_ * frameBytes_;
            recorded_.erase(recorded_.begin(), recorded_.begin() + static_cast<long>(drop));
        }
        if (waitingFor_ == 0)
            return;
        if (recorded_.size() >= waitingFor_) {
            changed_.notify_all();
            return;
        }
        // The loop may rest until a little before the sound still missing
        // will have been recorded. The sound in hand is about as old as the
        // rest will be late (both are the server's fragment lag), so that
        // moment is reckoned from now.
        const pa_usec_t missing = pa_bytes_to_usec(waitingFor_ - recorded_.size(), &sample_);
        readDue_ = Clock::now() + std::chrono::microseconds(missing) - kRecordEarlyMs;
    }

    char Silence() const { return sample_.format == PA_SAMPLE_U8 ? char(0x80) : char(0); }

    bool started_ = false;        // loop lock
    uint32_t fragment_ = BytesOfMs(sample_, kFirstFragmentMs); // loop lock
    uint32_t streamFragment_ = 0; // loop lock: the fragment the server-side stream has
    size_t askedFragment_ = 0;    // loop lock: the largest read since Start
    std::vector<char> recorded_;  // mutex_
    size_t waitingFor_ = 0;       // mutex_: bytes a waiting Read needs; 0 when none waits
    Clock::time_point readDue_;   // mutex_: while a Read waits, when the loop must read again
};

class PulsePlayback final : public PcmPlayback, public PulseStream {
public:
    explicit PulsePlayback(const PcmFormat& format) : PulseStream(false, format) {}
    ~PulsePlayback() override { Server::Get().Detach(this); }

    long Write(const void* data, long frames) override
    {
        const auto deadline = Clock::now() + kWriteWait;
        for (;;) {
            unsigned long seen;
            {
                LoopLock loop(Server::Get().Loop());
                std::lock_guard lock(mutex_);
                if (held_)
                    return 0;
                if (down_)
                    return frames; // no server: the sound is dropped
                const size_t writable =
                    stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY ? pa_stream_writable_size(stream_) : 0;
                if (writable >= frameBytes_) {
                    // Below the target: the whole piece goes in, beyond the
                    // target if need be, once the server plays. Until then only
                    // what it asked for, so that a new stream the server is slow
                    // to play leaves the rest with the output, which drops what
                    // a stall made late.
                    const long n =
                        playing_ ? frames : std::min<long>(frames, static_cast<long>(writable / frameBytes_));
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
            Server::Get().Loop().Kick();
            const bool changed = changed_.wait_until(lock, deadline, [&] { return events_ != seen || held_; });
            --writers_;
            if (!changed)
                return 0;
        }
    }

    long Pending() override
    {
        LoopLock loop(Server::Get().Loop());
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

    void Drop() override
    {
        LoopLock loop(Server::Get().Loop());
        dry_ = true;
        timed_ = false;
        if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
            if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr))
                pa_operation_unref(op);
        }
    }

    void Hold(bool held) override
    {
        std::lock_guard lock(mutex_);
        held_ = held;
        changed_.notify_all();
    }

private:
    bool Connect() override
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

    // Until the server is seen playing, while a Write waits for room or the
    // server is asked for its timing, the loop reads at once; otherwise it
    // may rest until shortly before the server's sound runs out.
    Clock::time_point ReadyReadBy(Clock::time_point now) override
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

    // Loop lock held: what the server still holds of the stream, by its last
    // timing answer carried on by the clock (0 once it has played past what
    // it was given); false while it has not answered since it began playing.
    bool Held(pa_usec_t& usec) const
    {
        int negative = 0;
        if (!timed_ || pa_stream_get_latency(stream_, &usec, &negative) != 0)
            return false;
        if (negative)
            usec = 0;
        return true;
    }

    static void OnWritable(pa_stream* s, size_t writable, void* self)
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
    // Loop lock held: asks the server where it is in the stream, when the
    // last answer is older than kTimingMs or came before this run of playing
    // began (then at most every kTimingRetryMs). Between answers libpulse
    // carries the server's position on by the clock.
    void AskTiming()
    {
        const auto now = Clock::now();
        if (timingOp_ || now - timingAt_ < (timed_ ? kTimingMs : kTimingRetryMs))
            return;
        timingOp_ = pa_stream_update_timing_info(stream_, &PulsePlayback::OnTiming, this);
        timingAt_ = now;
    }

    static void OnTiming(pa_stream* s, int success, void* self)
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

    void Releasing() override
    {
        if (timingOp_) {
            pa_operation_cancel(timingOp_);
            pa_operation_unref(timingOp_);
            timingOp_ = nullptr;
        }
    }

    static void OnUnderflow(pa_stream*, void* self)
    {
        auto* me = static_cast<PulsePlayback*>(self);
        me->dry_ = true;
        me->timed_ = false;
    }

    int writers_ = 0; // mutex_: Writes waiting for room
    bool dry_ = true; // loop lock: nothing written since the stream began, ran dry or was flushed
    uint64_t written_ = 0; // loop lock: bytes written to this server-side stream until playing_
    bool playing_ = false; // loop lock: the server has played kPlayingMs of it
    bool timed_ = false;   // loop lock: the server told where it is since it last began playing
    pa_operation* timingOp_ = nullptr; // loop lock: a question about timing under way
    Clock::time_point timingAt_{};      // loop lock: when it was last asked
};

bool Server::StartLoop()
{
    return loop_.Start();
}

MMRESULT Server::Attach(PulseStream* stream, const Config& config)
{
    if (!StartLoop())
        return MMSYSERR_NOMEM;
    LoopLock loop(loop_);
    if (config.pulseServer != address_ && streams_.empty()) {
        // Another server for a process with no stream open (tests): start
        // afresh, its first open waiting as at start-up.
        address_ = config.pulseServer;
        everReady_ = false;
        waited_ = false;
        std::lock_guard lock(mutex_);
        state_ = State::None;
        hung_ = false;
    }
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::Connecting && hung_)
            return MMSYSERR_NODRIVER; // it did not answer before: do not wait again
    }
    State state;
    {
        std::lock_guard lock(mutex_);
        state = state_;
    }
    if (state == State::None || state == State::Failed)
        ConnectLocked();
    const bool first = !waited_;
    loop.Unlock();

    {
        std::unique_lock lock(mutex_);
        if (state_ == State::Connecting) {
            waited_ = true; // written without the loop lock: only opens (one thread) touch it
            const auto bound = std::chrono::milliseconds(first ? kFirstOpenMs : kLaterOpenMs);
            if (!changed_.wait_for(lock, bound, [this] { return state_ != State::Connecting; })) {
                hung_ = true;
                std::fprintf(stderr, "pulse: the sound server does not answer\n");
                return MMSYSERR_NODRIVER;
            }
        }
        if (state_ == State::Failed && !everReady_) {
            // No server, or nobody listening at its address: another backend may serve.
            if (failure_ == PA_ERR_CONNECTIONREFUSED || failure_ == PA_ERR_INVALIDSERVER)
                return MMSYSERR_BADDEVICEID;
            std::fprintf(stderr, "pulse: cannot connect to the sound server: %s\n", pa_strerror(failure_));
            return MMSYSERR_NODRIVER;
        }
    }

    // Connected; or the server this program has used is away for now: the
    // stream starts quiet and is made when the connection is back.
    LoopLock again(loop_);
    streams_.push_back(stream);
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY)
        stream->Create(context_);
    else
        ArmRetry();
    return MMSYSERR_NOERROR;
}

Clock::time_point Server::NextRead(Clock::time_point now)
{
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::Ready)
            return now; // connecting, or lost: the connection's own messages and timers
    }
    auto due = now + kRestMs;
    for (PulseStream* s : streams_)
        due = std::min(due, s->ReadBy(now));
    return due;
}

void Server::Prepare()
{
    const Config config = CurrentConfig();
    if (!config.backend.empty() && config.backend != PulseBackend().name)
        return;
    if (!StartLoop())
        return;
    LoopLock loop(loop_);
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::None || !streams_.empty())
            return;
    }
    address_ = config.pulseServer;
    // Made on the loop's thread: making the context reads the client's
    // settings, which is work the starting program need not wait for.
    pa_mainloop_api_once(loop_.Api(), &Server::OnPrepare, this);
}

// On the loop's thread: an open that came first has connected already.
void Server::OnPrepare(pa_mainloop_api*, void* self)
{
    auto* me = static_cast<Server*>(self);
    {
        std::lock_guard lock(me->mutex_);
        if (me->state_ != State::None)
            return;
    }
    me->ConnectLocked();
}

void Server::Detach(PulseStream* stream)
{
    if (!loop_.Started())
        return;
    LoopLock loop(loop_);
    streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
    stream->Lose();
}

// Loop lock held.
void Server::ConnectLocked()
{
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    pa_proplist* props = ApplicationProperties();
    context_ = pa_context_new_with_proplist(loop_.Api(), "Vocora", props);
    pa_proplist_free(props);
    {
        std::lock_guard lock(mutex_);
        state_ = State::Connecting;
        hung_ = false;
    }
    if (context_ == nullptr) {
        std::lock_guard lock(mutex_);
        state_ = State::Failed;
        failure_ = PA_ERR_INTERNAL;
        return;
    }
    pa_context_set_state_callback(context_, &Server::OnContextState, this);
    if (pa_context_connect(context_, address_.empty() ? nullptr : address_.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
        std::lock_guard lock(mutex_);
        state_ = State::Failed;
        failure_ = pa_context_errno(context_);
        changed_.notify_all();
    }
}

// Loop lock held (or on the loop's thread).
void Server::ArmRetry()
{
    pa_mainloop_api* api = loop_.Api();
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), static_cast<pa_usec_t>(kRetryMs) * 1000);
    if (retry_)
        api->time_restart(retry_, &when);
    else
        retry_ = api->time_new(api, &when, &Server::OnRetry, this);
}

void Server::OnRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* self)
{
    auto* me = static_cast<Server*>(self);
    api->time_restart(event, nullptr); // disarmed until needed again
    if (me->streams_.empty())
        return;
    State state;
    {
        std::lock_guard lock(me->mutex_);
        state = me->state_;
    }
    if (state == State::None || state == State::Failed) {
        me->ConnectLocked();
        return;
    }
    if (state == State::Ready) {
        for (PulseStream* s : me->streams_)
            if (!s->Healthy())
                s->Create(me->context_);
    }
}

void Server::OnContextState(pa_context* context, void* self)
{
    auto* me = static_cast<Server*>(self);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
        {
            std::lock_guard lock(me->mutex_);
            me->state_ = State::Ready;
            me->hung_ = false;
            me->changed_.notify_all();
        }
        if (me->lost_)
            std::fprintf(stderr, "pulse: the sound server is back\n");
        me->everReady_ = true;
        me->lost_ = false;
        for (PulseStream* s : me->streams_)
            s->Create(context);
        break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: {
        bool wasReady;
        {
            std::lock_guard lock(me->mutex_);
            wasReady = me->state_ == State::Ready;
            me->state_ = State::Failed;
            me->failure_ = pa_context_errno(context);
            me->hung_ = false;
            me->changed_.notify_all();
        }
        if (wasReady && !me->lost_ && !me->streams_.empty()) {
            std::fprintf(stderr, "pulse: lost the sound server (%s); the call goes on in silence until it is back\n",
                         pa_strerror(pa_context_errno(context)));
            me->lost_ = true;
        }
        for (PulseStream* s : me->streams_)
            s->Lose();
        if (!me->streams_.empty())
            me->ArmRetry();
        break;
    }
    default:
        break;
    }
}

MMRESULT OpenCapture(const PcmFormat& format, const Config& config, std::unique_ptr<PcmCapture>& capture)
{
    auto stream = std::make_unique<PulseCapture>(format);
    if (!stream->Valid())
        return WAVERR_BADFORMAT;
    if (MMRESULT r = Server::Get().Attach(stream.get(), config))
        return r;
    capture = std::move(stream);
    return MMSYSERR_NOERROR;
}

MMRESULT OpenPlayback(const PcmFormat& format, const Config& config, std::unique_ptr<PcmPlayback>& playback)
{
    auto stream = std::make_unique<PulsePlayback>(format);
    if (!stream->Valid())
        return WAVERR_BADFORMAT;
    if (MMRESULT r = Server::Get().Attach(stream.get(), config))
        return r;
    playback = std::move(stream);
    return MMSYSERR_NOERROR;
}

// The connection is begun while the program starts, beside the making of
// the window, rather than by the first open with the window still unshown.
[[maybe_unused]] const bool prepared = (AddApplicationStartWork([] { Server::Get().Prepare(); }), true);

} // namespace

const Backend& PulseBackend()
{
    using Openers = StreamOpeners<&OpenCapture, &OpenPlayback>;
    static const Backend backend{"pulse", "the desktop's sound server", &Openers::In, &Openers::Out, "alsa"};
    return backend;
}

} // namespace sound
