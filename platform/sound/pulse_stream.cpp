/*
 * Carries one recording or playback stream through being made, lost and made again. Create ends
 * any old pa_stream, makes a new one and lets the subclass connect it; OnState then reports when
 * it is ready or has failed. Code under the loop lock tells the device thread of changes through
 * down_ and events_, set under mutex_ and announced on changed_. Remake is the device thread's way
 * back: it asks for a retry, then sleeps on changed_.
 */
#include "sound/pulse_stream.h"

#include "sound/pulse_connection.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/proplist.h>

#include <cstdio>

namespace sound {

uint32_t PulseStream::BytesOfMs(const pa_sample_spec& sample, long ms)
{
    // Rounds down to whole frames: 10 ms at 11025 Hz, 16-bit mono, is 110.25 frames, so 110 frames
    // or 220 bytes.
    return static_cast<uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(ms) * 1000, &sample));
}

PulseStream::PulseStream(bool record, const PcmFormat& format) : record_(record)
{
    sample_.format = format.bits == 16 ? PA_SAMPLE_S16LE : PA_SAMPLE_U8;
    sample_.rate = format.rate;
    sample_.channels = static_cast<uint8_t>(format.channels);
    frameBytes_ = format.FrameBytes();
}

void PulseStream::Create(pa_context* context)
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
    // Cleared once the connect request is accepted, before the server reports the stream ready, so
    // Remake can return true while ReadBy still answers "now".
    down_ = false;
    ++events_;
    changed_.notify_all();
}

void PulseStream::Lose()
{
    Release();
    MarkDown();
}

PulseStream::Clock::time_point PulseStream::ReadBy(Clock::time_point now)
{
    if (stream_ == nullptr)
        return now + kRestMs;
    if (pa_stream_get_state(stream_) != PA_STREAM_READY)
        return now;
    return ReadyReadBy(now);
}

bool PulseStream::Remake(std::chrono::milliseconds wait)
{
    PulseConnection::Get().Retry();
    std::unique_lock lock(mutex_);
    // A hold ends the wait early, so the result comes from down_ alone: false if the stream is
    // still down.
    changed_.wait_for(lock, wait, [this] { return !down_ || held_; });
    return !down_;
}

void PulseStream::Release()
{
    if (stream_ == nullptr)
        return;
    Releasing();
    // Callbacks go before the disconnect, whose own state change would otherwise reach OnState;
    // libpulse may also keep the stream alive past our unref.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
        pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

void PulseStream::MarkDown()
{
    std::lock_guard lock(mutex_);
    down_ = true;
    Forget();
    ++events_;
    changed_.notify_all();
}

void PulseStream::Signal()
{
    std::lock_guard lock(mutex_);
    ++events_;
    changed_.notify_all();
}

void PulseStream::OnState(pa_stream* s, void* self)
{
    auto* me = static_cast<PulseStream*>(self);
    switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
        // Runs before Signal, so a woken thread finds the subclass's ready work done.
        me->Ready();
        me->Signal();
        break;
    case PA_STREAM_FAILED:
        std::fprintf(stderr, "pulse: the %s stream failed: %s\n", me->record_ ? "recording" : "playback",
                     pa_strerror(pa_context_errno(pa_stream_get_context(s))));
        me->MarkDown(); // made again when its device thread asks (Remake)
        break;
    default:
        break;
    }
}

} // namespace sound
