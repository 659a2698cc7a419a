#include "sound/pulse_capture.h"

#include "sound/pulse_connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace sound {
namespace {

// The server is asked to send sound in fragments of a twentieth of the device
// thread's reads (the largest since the stream started: a read cut short does
// not count), at least kLeastFragmentMs; so a shorter buffer gets shorter
// fragments. The source then runs with that latency: it hands its sound over
// once a fragment, each piece at the end of the time it covers. A buffer is
// complete only with the fragment that holds its last sample, and the edges
// of fragments and buffers do not meet, so a buffer waits for up to a
// fragment, half of one on average, and that wait stays for the whole call.
// Measured through PulseAudio: a fragment of a whole buffer (one wake a
// second) added 0.4 to 0.8 s of mouth-to-ear delay (putting the recording in
// step with the fragments did not hold, as the server hands a fragment over in
// pieces of its own), a tenth up to 0.1 s. A twentieth adds at most 50 ms;
// the loop's thread reads the fragments of a buffer in one go shortly before
// it is due, and then the last few as they come (ReadyReadBy, Trim), and the
// device thread wakes once a buffer (see Read).
constexpr long kFragmentsPerRead = 20;
constexpr long kLeastFragmentMs = 20;
constexpr long kFirstFragmentMs = 50;
// The longest wait of one Read. A little over a buffer's second, as the sound
// arrives a little after its time.
constexpr auto kReadWait = std::chrono::milliseconds(1200);
// At most this much sound waits for the device thread.
constexpr long kRecordKeepMs = 4000;
// How long before a recording buffer is due the loop reads again (the jitter
// of the fragments' lag: from then on it reads each piece as it comes, and
// every piece read so costs a wake).
constexpr auto kRecordEarlyMs = std::chrono::milliseconds(30);

} // namespace

PulseCapture::PulseCapture(const PcmFormat& format)
    : PulseStream(true, format), fragment_(BytesOfMs(sample_, kFirstFragmentMs))
{
}

PulseCapture::~PulseCapture()
{
    PulseConnection::Get().Detach(this);
}

MMRESULT PulseCapture::Start()
{
    LoopLock loop(PulseConnection::Get().Loop());
    started_ = true;
    askedFragment_ = 0;
    {
        std::lock_guard lock(mutex_);
        recorded_.clear();
    }
    if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
        Done(pa_stream_flush(stream_, nullptr, nullptr));
        Done(pa_stream_cork(stream_, 0, nullptr, nullptr));
    }
    return MMSYSERR_NOERROR;
}

void PulseCapture::Stop()
{
    LoopLock loop(PulseConnection::Get().Loop());
    started_ = false;
    if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
        Done(pa_stream_cork(stream_, 1, nullptr, nullptr));
        Done(pa_stream_flush(stream_, nullptr, nullptr));
    }
    std::lock_guard lock(mutex_);
    recorded_.clear();
}

void PulseCapture::Hold(bool held)
{
    std::lock_guard lock(mutex_);
    held_ = held;
    changed_.notify_all();
}

bool PulseCapture::Reopen(std::chrono::milliseconds wait)
{
    if (!Remake(wait))
        return false;
    std::lock_guard lock(mutex_);
    recorded_.clear();
    return true;
}

long PulseCapture::Read(void* data, long frames)
{
    const size_t want = static_cast<size_t>(frames) * frameBytes_;
    {
        LoopLock loop(PulseConnection::Get().Loop());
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
        if (down_)
            return kDeviceLost;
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
        PulseConnection::Get().Loop().Kick();
        changed_.wait_until(lock, deadline);
        waitingFor_ = 0;
    }
}

void PulseCapture::Done(pa_operation* op)
{
    if (op)
        pa_operation_unref(op);
}

void PulseCapture::SetFragment(uint32_t bytes)
{
    fragment_ = bytes;
    ApplyFragment();
}

void PulseCapture::ApplyFragment()
{
    if (fragment_ == streamFragment_ || !stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
        return;
    streamFragment_ = fragment_;
    const pa_buffer_attr attr = Attributes();
    Done(pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr));
}

pa_buffer_attr PulseCapture::Attributes() const
{
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = fragment_;
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    return attr;
}

bool PulseCapture::Connect()
{
    pa_buffer_attr attr = Attributes();
    streamFragment_ = fragment_;
    pa_stream_set_read_callback(stream_, &PulseCapture::OnRead, this);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    return pa_stream_connect_record(stream_, nullptr, &attr, flags) == 0;
}

void PulseCapture::Ready()
{
    ApplyFragment();
    if (started_)
        Done(pa_stream_cork(stream_, 0, nullptr, nullptr));
}

PulseCapture::Clock::time_point PulseCapture::ReadyReadBy(Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    if (!started_ || waitingFor_ == 0)
        return now + kRestMs; // the next Read tells the loop
    return recorded_.size() >= waitingFor_ ? now : readDue_;
}

// Takes what libpulse says is readable and no more: one more peek, to find
// nothing, would cost a system call per piece (libpulse checks the process id
// on every call).
void PulseCapture::OnRead(pa_stream* s, size_t readable, void* self)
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

void PulseCapture::Keep(const void* data, size_t n)
{
    if (data)
        recorded_.insert(recorded_.end(), static_cast<const char*>(data), static_cast<const char*>(data) + n);
    else
        recorded_.insert(recorded_.end(), n, Silence());
}

void PulseCapture::Trim()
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
    // The loop may rest until a little before the sound still missing will
    // have been recorded. The sound in hand is about as old as the rest will be
    // late (both are the server's fragment lag), so that moment is reckoned
    // from now.
    const pa_usec_t missing = pa_bytes_to_usec(waitingFor_ - recorded_.size(), &sample_);
    readDue_ = Clock::now() + std::chrono::microseconds(missing) - kRecordEarlyMs;
}

} // namespace sound
