#include "sound/pulse_connection.h"

#include "sound/device.h"
#include "sound/pulse_stream.h"

#include <pulse/error.h>
#include <pulse/proplist.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace sound {
namespace {

// The longest wait of an open for the connection: once, while the program
// starts, and for every later attempt.
constexpr int kFirstOpenMs = 2000;
constexpr int kLaterOpenMs = 200;

// Names in the desktop's mixer.
pa_proplist* ApplicationProperties()
{
    pa_proplist* p = pa_proplist_new();
    pa_proplist_sets(p, PA_PROP_APPLICATION_NAME, "Vocora");
    pa_proplist_sets(p, PA_PROP_APPLICATION_ID, "org.vocora.Vocora");
    pa_proplist_sets(p, PA_PROP_APPLICATION_ICON_NAME, "org.vocora.Vocora");
    return p;
}

} // namespace

PulseConnection& PulseConnection::Get()
{
    static PulseConnection* connection = new PulseConnection;
    return *connection;
}

bool PulseConnection::StartLoop()
{
    return loop_.Start();
}

MMRESULT PulseConnection::Attach(PulseStream* stream, const Config& config)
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
    // stream starts lost and is made when the connection is back.
    LoopLock again(loop_);
    streams_.push_back(stream);
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY)
        stream->Create(context_);
    return MMSYSERR_NOERROR;
}

PulseConnection::Clock::time_point PulseConnection::NextRead(Clock::time_point now)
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

void PulseConnection::Prepare()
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
    pa_mainloop_api_once(loop_.Api(), &PulseConnection::OnPrepare, this);
}

// On the loop's thread: an open that came first has connected already.
void PulseConnection::OnPrepare(pa_mainloop_api*, void* self)
{
    auto* me = static_cast<PulseConnection*>(self);
    {
        std::lock_guard lock(me->mutex_);
        if (me->state_ != State::None)
            return;
    }
    me->ConnectLocked();
}

void PulseConnection::Detach(PulseStream* stream)
{
    if (!loop_.Started())
        return;
    LoopLock loop(loop_);
    streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
    stream->Lose();
}

// Loop lock held.
void PulseConnection::ConnectLocked()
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
    pa_context_set_state_callback(context_, &PulseConnection::OnContextState, this);
    if (pa_context_connect(context_, address_.empty() ? nullptr : address_.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
        std::lock_guard lock(mutex_);
        state_ = State::Failed;
        failure_ = pa_context_errno(context_);
        changed_.notify_all();
    }
}

void PulseConnection::Retry()
{
    LoopLock loop(loop_);
    if (streams_.empty())
        return;
    State state;
    {
        std::lock_guard lock(mutex_);
        state = state_;
    }
    if (state == State::None || state == State::Failed) {
        ConnectLocked();
        return;
    }
    if (state == State::Ready) {
        for (PulseStream* s : streams_)
            if (!s->Healthy())
                s->Create(context_);
    }
}

void PulseConnection::OnContextState(pa_context* context, void* self)
{
    auto* me = static_cast<PulseConnection*>(self);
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
            std::fprintf(stderr, "pulse: lost the sound server (%s)\n",
                         pa_strerror(pa_context_errno(context)));
            me->lost_ = true;
        }
        for (PulseStream* s : me->streams_)
            s->Lose();
        break;
    }
    default:
        break;
    }
}

} // namespace sound
