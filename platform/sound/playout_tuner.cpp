#include "sound/playout_tuner.h"

#include <algorithm>

namespace sound {

PlayoutTuner::PlayoutTuner(const PlayoutMonitor& monitor, uint32_t rate, long startCushionMs, bool lowDelay)
    : monitor_(monitor), rate_(rate), startCushionMs_(std::max(0L, startCushionMs)), lowDelay_(lowDelay),
      cushionMs_(startCushionMs_), floorMs_(startCushionMs_)
{
}

void PlayoutTuner::Restart()
{
    cushionMs_ = startCushionMs_;
    floorMs_ = startCushionMs_;
    shrinkCarry_ = 0;
    lastArrivalMs_ = -1;
}

void PlayoutTuner::Arrived(int64_t nowMs, long waitingFrames)
{
    // In time (sound still waiting): the cushion shrinks toward its floor.
    if (lastArrivalMs_ >= 0 && waitingFrames > 0 && cushionMs_ > floorMs_) {
        shrinkCarry_ += double(nowMs - lastArrivalMs_) * kShrinkMsPerSecond / 1000;
        const long whole = long(shrinkCarry_);
        shrinkCarry_ -= double(whole);
        cushionMs_ = std::max(floorMs_, cushionMs_ - whole);
    }
    lastArrivalMs_ = nowMs;
}

void PlayoutTuner::RanDry(long lateMs)
{
    // The grown cushion is the room kept for the next late piece; the rest
    // of the lateness is delay to take back. An outage is no jitter: it
    // leaves the cushion as it is.
    if (lateMs >= PlayoutMonitor::kOutageMs)
        return;
    cushionMs_ = std::min(kMaxCushionMs, cushionMs_ + std::clamp(lateMs, kLeastGrowMs, kGrowMs));
    // Dry although the piece came (nearly) in time: the device's own swing
    // (a sound server handing over and taking sound in pieces of its own)
    // is more than the cushion covers, and stays so for the call. The
    // cushion then no longer shrinks back as far.
    if (lateMs < kLeastGrowMs)
        floorMs_ = std::min({startCushionMs_ + kMostFloorRiseMs, floorMs_ + kLeastGrowMs, cushionMs_});
    shrinkCarry_ = 0;
}

long PlayoutTuner::TargetFrames() const
{
    const std::optional<long> firstWaited = monitor_.FirstWaitedFrames();
    if (!firstWaited)
        return CushionFrames();
    // What waited least in the first seconds is the level a clean stream
    // keeps (pieces hold whole frames of the codec, so what waits swings by
    // up to a frame from piece to piece, below the cushion too); but a first
    // piece that came late made everything after it wait longer, which is
    // delay, not level: never more than the first piece waited. Not below
    // half the cushion, whatever a busy moment in the first seconds showed.
    const long base = std::min(*firstWaited, monitor_.KeptLevelFrames());
    return std::max(base + (cushionMs_ - startCushionMs_) * long(rate_) / 1000, CushionFrames() / 2);
}

long PlayoutTuner::ExcessFrames() const
{
    if (fixed_)
        return 0;
    const std::optional<long long> least = monitor_.LeastLevel();
    if (!least)
        return 0;
    const long long excess = *least - TargetFrames() - kSlackMs * long(rate_) / 1000;
    return long(std::max(0LL, excess));
}

long PlayoutTuner::DeficitFrames() const
{
    if (fixed_ || lowDelay_)
        return 0;
    // The device found dry (the stream's first piece) is no level here.
    const std::optional<long long> least = monitor_.LeastLevelExceptDry();
    return least ? long(std::max(0LL, kLeastLevelMs * long(rate_) / 1000 - *least)) : 0;
}

long PlayoutTuner::OutageSkipFrames(int64_t nowMs, long waitingFrames) const
{
    if (fixed_ || !monitor_.InOutageBurst(nowMs))
        return 0;
    return std::max(0L, waitingFrames - TargetFrames() - monitor_.BlockFrames());
}

} // namespace sound
