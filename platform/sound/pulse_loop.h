// libpulse's main loop on a thread of its own, locked the way libpulse's own
// threaded loop is (the lock is held while the loop works and let go while it
// waits), with one difference: between the moments some stream needs what the
// server sends, the loop rests and leaves the server's messages unread.
//
// Why: the server hands recorded sound over in small fragments, so that a
// buffer is complete soon after its last sample was spoken, and asks for
// playback at every least request. Read as they come, they wake this thread
// several dozen times a second, and those wakes (with the messages sent back
// to the server) cost more CPU than the codec's work on the same sound.
// Read in one go once a buffer is nearly due, the fragments still end the
// buffer as soon, and the loop wakes about seven times a second of its own.
//
// The owner says when the loop must read again (its due function, asked on
// the loop's thread with the lock held before every wait); the loop waits for
// the server as usual when that moment has come, and once it has found
// messages it reads on until none waits before it rests again. Any other
// thread that takes the lock wakes a resting loop when it lets go (what it
// did may have given the loop work: a write to send, a question to ask), and
// so does Kick.
#pragma once

#include <pulse/mainloop.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

struct pollfd;

namespace sound {

class PulseLoop {
public:
    using Clock = std::chrono::steady_clock;
    // due(now): the latest moment the loop may next read the server (now or
    // earlier: it reads at once).
    explicit PulseLoop(std::function<Clock::time_point(Clock::time_point)> due) : due_(std::move(due)) {}
    // Ends the thread (the backend's loop lives as long as the process).
    ~PulseLoop();
    PulseLoop(const PulseLoop&) = delete;
    PulseLoop& operator=(const PulseLoop&) = delete;

    // Starts the thread; false when the loop cannot be made.
    bool Start();
    bool Started() const { return loop_ != nullptr; }
    pa_mainloop_api* Api() const { return pa_mainloop_get_api(loop_); }

    // The loop's lock (recursive).
    void Lock() { mutex_.lock(); }
    void Unlock();
    // Ends a rest early, so that the loop asks Due again (any thread).
    void Kick();

private:
    static int Poll(pollfd* fds, unsigned long count, int timeoutMs, void* self);
    void Run();

    std::function<Clock::time_point(Clock::time_point)> due_;
    pa_mainloop* loop_ = nullptr;
    std::recursive_mutex mutex_;
    int kick_ = -1;                   // an eventfd that ends a rest
    std::atomic<bool> resting_{false};
    bool reading_ = false;            // the loop's thread: its last wait found messages
    std::thread thread_;
    std::atomic<std::thread::id> loopThread_{}; // set by the thread itself
};

} // namespace sound
