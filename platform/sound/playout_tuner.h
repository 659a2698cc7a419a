#pragma once
// What should wait for the speaker, from what the monitor saw: the cushion
// (silence played before the sound when the device has run dry), the target
// that what waits is brought back to, and how far from it what waits is now.
//
// A late piece is still played late: the device runs dry, the cushion goes
// first, then the piece. The delay this added stays in what waits for the
// speaker. The least waiting over the monitor's window, less the target, is
// the excess delay (kSlackMs of it, the swing of block contents, is left
// alone). The target is what waited least in the stream's first window, as
// long (the cushion, less the swing of pieces that hold whole codec frames,
// plus what a device keeps for itself, e.g. a sound server's own buffer), or
// what waited least later if the stream, in small pieces, kept that lower
// level through two whole windows in a row; but never more than the first
// piece itself waited, reckoned on the sender's clock: a first piece that
// came late is delay, not level. Plus what the cushion has grown since;
// never less than half the cushion.
//
// The other way, outside the low-delay mode: when the least waiting over the
// window (the device found dry by the stream's first piece aside) is under
// kLeastLevelMs, what is missing is a deficit, which pauses made longer make
// up. What waits swings by more than the cushion covers where two swings
// meet low: the frames' (above), and the sender's recording, which ends a
// block when its sound server hands over the fragment that holds the block's
// last sample, up to a fragment later, a lag that wanders over tens of
// seconds. And it drains for good when the device plays faster than the
// sender records (their clocks differ by some hundred ppm). A pause 20 ms
// longer costs that much delay instead of a gap.
//
// An outage (see the monitor) is heard as one gap, as a stalled device's is:
// of what comes in its burst only the newest block's worth, the size pieces
// had before, and the target are kept, the older sound is dropped
// (OutageSkipFrames). Sound sent after the link is back is never part of it.
//
// The cushion adapts to the link: it starts at the configured size, grows by
// the lateness, at least kLeastGrowMs and at most kGrowMs, each time the
// device runs dry (an outage leaves it as it is), and shrinks by
// kShrinkMsPerSecond toward its floor while pieces come in time, never
// beyond kMaxCushionMs. The floor is the start, raised by kLeastGrowMs (by
// kMostFloorRiseMs in all) each time the device ran dry although the piece
// came in time: that swing is the device's own and stays for the call. A
// late piece costs one gap and, afterwards, a slightly larger cushion; the
// rest of the delay it added is taken back.
//
// Used by the mapper's device thread only; no locking. Times are in ms on
// any steady clock. The monitor must outlive the tuner.
#include "sound/playout_monitor.h"

#include <cstdint>

namespace sound {

class PlayoutTuner {
public:
    static constexpr long kSlackMs = 30; // excess left alone: the swing of block contents
    static constexpr long kLeastLevelMs = 40; // one-second blocks: pauses grow while less waits
    static constexpr long kGrowMs = 40;
    static constexpr long kLeastGrowMs = 20;
    static constexpr long kMostFloorRiseMs = 60;
    static constexpr long kShrinkMsPerSecond = 4;
    static constexpr long kMaxCushionMs = 400;

    PlayoutTuner(const PlayoutMonitor& monitor, uint32_t rate, long startCushionMs, bool lowDelay);

    // The cushion starts afresh.
    void Restart();
    // Turns catch-up and adaptation off: the cushion stays at its start, and
    // there is neither excess nor deficit.
    void SetFixed(bool fixed) { fixed_ = fixed; }
    bool Fixed() const { return fixed_; }

    // A piece arrived at nowMs with waitingFrames ahead of it: while pieces
    // come in time, the cushion shrinks toward its floor.
    void Arrived(int64_t nowMs, long waitingFrames);
    // The device ran dry and the next sound came lateMs after that: the
    // cushion grows, unless it was an outage.
    void RanDry(long lateMs);

    // Frames of silence to play before sound when the device has run dry.
    long CushionFrames() const { return cushionMs_ * long(rate_) / 1000; }
    long CushionMs() const { return cushionMs_; }
    // Frames that should wait ahead of a piece as it arrives.
    long TargetFrames() const;
    // Frames of delay beyond the target that may still be taken back.
    long ExcessFrames() const;
    // Frames still to add to pauses, so that what waits as pieces arrive
    // stays at kLeastLevelMs or more (not in the low-delay mode).
    long DeficitFrames() const;
    // Within the monitor's burst after an outage: the frames of the oldest
    // sound to drop so that of waitingFrames (everything here, the newest
    // piece included) only the target and one block remain; 0 otherwise.
    long OutageSkipFrames(int64_t nowMs, long waitingFrames) const;

private:
    const PlayoutMonitor& monitor_;
    const uint32_t rate_;
    const long startCushionMs_;
    const bool lowDelay_;
    bool fixed_ = false;
    long cushionMs_;
    long floorMs_; // what the cushion shrinks back to: the start, raised by dries the device caused
    double shrinkCarry_ = 0;
    int64_t lastArrivalMs_ = -1; // the previous piece's: the cushion shrinks by the time since
};

} // namespace sound
