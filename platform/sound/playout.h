#pragma once
// Playout control of the output mapper: how much silence goes before the
// sound when the device has run dry (the cushion), and taking back the delay
// a late piece of the stream added, by shortening pauses (or making them
// longer when too little waits). Three classes do it, each in its own file:
//
//   mapper: Arrived, Piece, RanDry, Skipped --> PlayoutMonitor  what waits, over windows
//                                                    | read by
//   mapper: CushionFrames, OutageSkipFrames <-- PlayoutTuner    the cushion, the target,
//                                                    | read by  the excess, the deficit
//   mapper: Stretch (the decoded sound) ------> PauseStretcher  pauses shorter or longer; it
//                                                               tells the monitor what it moved
//
// Playout owns the three and routes the mapper's calls to them; while the
// playout is fixed, arrivals and dries reach neither the monitor nor the
// tuner.
//
// Used by the mapper's device thread only; no locking. Times are in ms on
// any steady clock; sound is interleaved signed 16-bit PCM.
#include "sound/pause_stretcher.h"
#include "sound/playout_monitor.h"
#include "sound/playout_tuner.h"

#include <cstdint>
#include <vector>

namespace sound {

class Playout {
public:
    Playout(uint32_t rate, uint16_t channels, long startCushionMs, bool lowDelay = false);
    Playout(const Playout&) = delete;
    Playout& operator=(const Playout&) = delete;

    // Forgets the stream so far (a new one follows); the cushion starts afresh.
    void Restart();
    // Turns catch-up and adaptation off: the cushion stays at its start and
    // Stretch passes everything.
    void SetFixed(bool fixed) { tuner_.SetFixed(fixed); }

    // Frames of silence to play before sound when the device has run dry.
    long CushionFrames() const { return tuner_.CushionFrames(); }

    // A piece of the stream reached the mapper at nowMs with waitingFrames of
    // sound ahead of it (PlayoutMonitor::Arrived).
    void Arrived(int64_t nowMs, long waitingFrames);
    // Each piece that reaches the mapper, after its Arrived (PlayoutMonitor::Piece).
    void Piece(long frames) { monitor_.Piece(frames); }
    // The device ran dry and the next sound came lateMs after that, at nowMs.
    void RanDry(long lateMs, int64_t nowMs = 0);
    // Within a burst after an outage, the oldest frames to drop (PlayoutTuner::OutageSkipFrames).
    long OutageSkipFrames(int64_t nowMs, long waitingFrames) const
    {
        return tuner_.OutageSkipFrames(nowMs, waitingFrames);
    }
    // Frames the mapper dropped from what waits (after an outage or a stall).
    void Skipped(long frames) { monitor_.Dropped(frames); }
    // Passes decoded sound from in to out (appended), its pauses shorter or
    // longer toward the target (PauseStretcher::Stretch). Returns the frames
    // taken back.
    long Stretch(const int16_t* in, long frames, std::vector<int16_t>& out)
    {
        return stretcher_.Stretch(in, frames, out);
    }

    const PlayoutMonitor& Monitor() const { return monitor_; }
    const PlayoutTuner& Tuner() const { return tuner_; }

private:
    PlayoutMonitor monitor_;
    PlayoutTuner tuner_;       // reads monitor_
    PauseStretcher stretcher_; // reads tuner_, tells monitor_ what it moved
};

} // namespace sound
