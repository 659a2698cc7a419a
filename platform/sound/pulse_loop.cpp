#include "sound/pulse_loop.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace sound {

bool PulseLoop::Start()
{
    if (loop_)
        return true;
    kick_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (kick_ < 0)
        return false;
    loop_ = pa_mainloop_new();
    if (loop_ == nullptr) {
        close(kick_);
        kick_ = -1;
        return false;
    }
    pa_mainloop_set_poll_func(loop_, &PulseLoop::Poll, this);
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "pulse-loop");
        loopThread_ = std::this_thread::get_id();
        Run();
    });
    return true;
}

PulseLoop::~PulseLoop()
{
    if (!loop_)
        return;
    Lock();
    pa_mainloop_quit(loop_, 0);
    Unlock();
    Kick();
    thread_.join();
    pa_mainloop_free(loop_);
    close(kick_);
}

void PulseLoop::Run()
{
    std::lock_guard lock(mutex_);
    while (pa_mainloop_iterate(loop_, 1, nullptr) >= 0) {
    }
}

void PulseLoop::Unlock()
{
    mutex_.unlock();
    if (resting_.load() && std::this_thread::get_id() != loopThread_.load())
        Kick();
}

void PulseLoop::Kick()
{
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(kick_, &one, sizeof one);
}

// Called by pa_mainloop on the loop's thread, lock held, for every wait.
int PulseLoop::Poll(pollfd* fds, unsigned long count, int timeoutMs, void* self)
{
    auto* me = static_cast<PulseLoop*>(self);
    if (me->reading_) {
        // Once reading, the loop reads on until nothing waits, before it
        // rests again: a socket hands over one message per pass, and the
        // owner's due, reckoned from what it has read so far, would put off
        // the rest of what is there already. The due is not asked meanwhile:
        // each pass would ask every stream's state of libpulse, and each
        // such call costs a system call of its own.
        const int ready = poll(fds, count, 0);
        me->reading_ = ready > 0;
        if (ready != 0)
            return ready;
    }
    const auto now = Clock::now();
    const auto due = me->due_(now);
    if (due > now) {
        // Rest until due (or the loop's next timer, or a kick); the server's
        // messages wait. Nothing is reported read: the loop runs what timers
        // are due and asks again.
        long long rest = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
        if (timeoutMs >= 0)
            rest = std::min<long long>(rest, timeoutMs);
        me->resting_ = true;
        me->mutex_.unlock();
        pollfd kick{me->kick_, POLLIN, 0};
        poll(&kick, 1, static_cast<int>(rest));
        uint64_t drained;
        [[maybe_unused]] ssize_t n = read(me->kick_, &drained, sizeof drained);
        me->mutex_.lock();
        me->resting_ = false;
        return 0;
    }
    me->mutex_.unlock();
    const int r = poll(fds, count, timeoutMs);
    const int saved = errno;
    me->mutex_.lock();
    me->reading_ = r > 0;
    errno = saved;
    return r;
}

} // namespace sound
