// The pulse backend's loop, and the contract the whole backend keeps with it.
//
// libpulse's main loop runs on a thread of its own, locked the way libpulse's
// own threaded loop is (the lock is held while the loop works and let go
// while it waits), with one difference: between the moments some stream
// needs what the server sends, the loop rests and leaves the server's
// messages unread.
//
// What it leaves unread, and why. The server hands recorded sound over in
// small fragments, so that a buffer is complete soon after its last sample
// was spoken, and asks for playback at every least request. Read as they
// come, they wake this thread several dozen times a second, and those wakes
// (with the messages sent back to the server) cost more CPU than the codec's
// work on the same sound. Read in one go once a buffer is nearly due, the
// fragments still end the buffer as soon, and the loop wakes about seven
// times a second of its own. So recorded fragments and the server's requests
// for playback wait in the socket while the loop rests; timers still run on
// time (the loop's own, from libpulse or the backend).
//
// When the loop wakes. The owner says when the loop must read again (its due
// function, asked on the loop's thread with the lock held before every wait);
// the loop waits for the server as usual when that moment has come, and once
// it has found messages it reads on until none waits before it rests again.
// Any other thread that takes the lock wakes a resting loop when it lets go
// (what it did may have given the loop work: a write to send, a question to
// ask), and so does Kick. The backend's due (PulseConnection::NextRead) is the
// earliest of these:
//   - at once while no connection stands (it is being made, or is lost: its
//     own messages and timers), and while a stream is being made;
//   - recording (PulseCapture::ReadyReadBy): nothing while no Read waits;
//     while one does, at once when what was read covers it, otherwise a
//     little before the sound still missing will have been recorded;
//   - playback (PulsePlayback::ReadyReadBy): at once while a Write waits for
//     room, until the server is seen playing, and while its timing is asked
//     or unknown; otherwise nothing while it is dry, and else a little before
//     the server's sound runs out;
//   - kRestMs from now at the latest.
// One recording buffer of a second, its fragments a twentieth of it:
//
//   device thread          loop thread                           server
//   Read ---Kick------->   reads what the server holds       <-- fragment
//     (waits on the        rests; fragments wait unread      <-- fragment ...
//      stream's mutex)     wakes kRecordEarlyMs (pulse_capture.cpp) before
//                          the buffer is due, reads the fragments in one go,
//                          then each as it comes
//   <---notify---------    the buffer is complete
//
// Threads.
//   the loop's thread   every libpulse callback (the connection's and the
//                       streams' states, recorded sound, the server's
//                       requests, underflows, timing answers) and the
//                       backend's start-up connection; lock held.
//   the GUI thread      opens (PulseConnection::Attach: it may wait a bounded
//                       time for the connection, without the lock), closes
//                       (Detach: never waits for the server), the start-up's
//                       Prepare; through the device, Start, Stop, Drop, Hold.
//   a device thread     one per stream: Read (recording), Write and Pending
//                       (playback), Reopen while its device is lost (it asks
//                       PulseConnection::Retry). It takes the loop lock for
//                       short steps and waits on its stream's own mutex.
//
// Locks.
//   the loop lock       every libpulse object (the context, the streams,
//                       operations, time events) and what the connection and
//                       the streams keep beside them (fields marked "loop lock").
//   PulseConnection's   the connection's state, failure and hang, so that an
//   mutex               open can wait for them without the loop lock.
//   a PulseStream's     what its device thread waits for (fields marked
//   mutex               "mutex_").
// Order: the loop lock, then one of the mutexes (never two of them); nothing
// waits on a condition while it holds the loop lock.
#pragma once

#include <pulse/mainloop.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

struct pollfd;

namespace sound {

// The backend's longest rest, while nothing waits for the server.
inline constexpr auto kRestMs = std::chrono::milliseconds(1000);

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

} // namespace sound
