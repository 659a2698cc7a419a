// The pulse backend's one connection to the sound server, shared by every
// stream of the process, and its states:
//
//           open, Prepare               answered
//   None ----------------> Connecting ----------> Ready
//                           |      ^                |
//        refused, no server |      | an open, or    | the server is gone:
//        or cut off         v      | a stream's     | streams are lost
//                          Failed -+ Retry          |
//                           ^                       |
//                           +-----------------------+
//
// An attempt that outlasts an open's wait is hung: later opens fail at once
// until it ends. An open for another address while no stream is open starts
// again from None. While Ready, a Retry remakes the streams that failed.
//
// Nothing here waits for the server on the caller's thread except an open
// while the connection is being made, and that wait is bounded: kFirstOpenMs
// the first time, kLaterOpenMs after that, and none at all while an attempt
// is known not to answer (a hung server). The connection is begun while the
// application object is made (Prepare), so that the handshake runs beside the
// making of the window and the first open (the window's recording, before it
// is shown) finds it made. Streams are created without waiting for the
// server, and closing one only queues its end, so reset and close never wait
// for a server either.
//
// When the server goes away the streams stay open and report their devices
// lost; their steady streams keep the call's pace and ask now and then for
// them back (PulseStream::Remake, which calls Retry). Every stream is made
// again once the server is back. Threads and locks as pulse_loop.h says.
#pragma once

#include "sound/config.h"
#include "mm/mmsystem.h"
#include "sound/pulse_loop.h"

#include <pulse/context.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace sound {

class PulseStream;

class PulseConnection {
public:
    using Clock = PulseLoop::Clock;

    // The process's one connection; never destroyed, as streams may be closed
    // by other objects' destructors at exit.
    static PulseConnection& Get();

    // Makes sure a connection stands (waiting a bounded time for it), then
    // registers stream and creates its server-side stream.
    MMRESULT Attach(PulseStream* stream, const Config& config);
    // Unregisters stream and ends its server-side stream. Does not wait.
    void Detach(PulseStream* stream);
    // Begins the connection to the server the config names, on the loop's
    // thread, so that the first open finds it made (or under way for less
    // time); nothing when another backend is chosen or a connection has been
    // begun already. Does not wait.
    void Prepare();
    // Connects again when no connection stands, and makes again the streams
    // that failed while one does. Loop lock not held; does not wait.
    void Retry();

    PulseLoop& Loop() { return loop_; }

private:
    PulseConnection() : loop_([this](Clock::time_point now) { return NextRead(now); }) {}
    // Loop lock held: the latest moment the loop may next read the server.
    Clock::time_point NextRead(Clock::time_point now);

    enum class State { None, Connecting, Ready, Failed };

    bool StartLoop();
    void ConnectLocked();
    static void OnContextState(pa_context* context, void* self);
    static void OnPrepare(pa_mainloop_api* api, void* self);

    PulseLoop loop_;
    // The rest of these under the loop lock.
    pa_context* context_ = nullptr;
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

} // namespace sound
