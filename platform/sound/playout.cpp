/*
 * Routes the mapper's reports to the monitor and tuner, dropping arrivals and dries while the
 * playout is fixed.
 */
#include "sound/playout.h"

namespace sound {

Playout::Playout(uint32_t rate, uint16_t channels, long startCushionMs, bool lowDelay)
    : monitor_(rate), tuner_(monitor_, rate, startCushionMs, lowDelay),
      stretcher_(tuner_, monitor_, rate, channels, lowDelay)
{
}

void Playout::Restart()
{
    monitor_.Restart();
    tuner_.Restart();
    stretcher_.Restart();
}

void Playout::Arrived(int64_t nowMs, long waitingFrames)
{
    if (tuner_.Fixed())
        return;
    tuner_.Arrived(nowMs, waitingFrames);
    monitor_.Arrived(nowMs, waitingFrames);
}

void Playout::RanDry(long lateMs, int64_t nowMs)
{
    if (tuner_.Fixed())
        return;
    // A dry of 100 ms grows the cushion by 40; one of 1500 marks an outage and leaves it.
    monitor_.RanDry(lateMs, nowMs);
    tuner_.RanDry(lateMs);
}

} // namespace sound
