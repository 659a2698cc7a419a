#include "sound/playout_monitor.h"

#include <algorithm>

namespace sound {
namespace {

constexpr int64_t kLevelSpacingMs = 10;

} // namespace

void PlayoutMonitor::Restart()
{
    lastArrivalMs_ = -1;
    firstArrivalMs_ = -1;
    firstWaited_ = -1;
    leastWaiting_ = -1;
    ForgetLevelWindows();
    outageEndMs_ = -1;
    blockFrames_ = 0;
    sentFrames_ = 0;
    levels_.clear();
    dropped_ = 0;
    added_ = 0;
    dryAtMs_ = -1;
}

void PlayoutMonitor::Arrived(int64_t nowMs, long waitingFrames)
{
    lastArrivalMs_ = nowMs;
    if (firstArrivalMs_ < 0) {
        firstArrivalMs_ = nowMs; // it found the device dry: the cushion goes first
    } else if (nowMs - firstArrivalMs_ <= ExcessWindowMs() && waitingFrames > 0) {
        // How long the first piece waited before it played: what waits now,
        // plus the time since it came, less the sound sent since (the least
        // over the window, as a dry in it only adds).
        const long long waited =
            (long long)waitingFrames + Moved() + (nowMs - firstArrivalMs_) * (long long)rate_ / 1000 - sentFrames_;
        const long first = long(std::max(0LL, waited));
        const long least = waitingFrames + long(Moved());
        firstWaited_ = firstWaited_ < 0 ? first : std::min(firstWaited_, first);
        leastWaiting_ = leastWaiting_ < 0 ? least : std::min(leastWaiting_, least);
    } else if (leastWaiting_ >= 0) {
        LowerLevel(nowMs, waitingFrames);
    }
    // Pieces that come close together (a burst, or a flood) share one entry,
    // so the window holds a few hundred at most.
    const long long level = (long long)std::max(0L, waitingFrames) + Moved();
    if (!levels_.empty() && nowMs - levels_.back().first < kLevelSpacingMs)
        levels_.back().second = std::min(levels_.back().second, level);
    else
        levels_.emplace_back(nowMs, level);
    if (waitingFrames <= 0)
        dryAtMs_ = levels_.back().first;
    const int64_t windowFrom = nowMs - ExcessWindowMs();
    while (levels_.size() > 1 && levels_.front().first < windowFrom)
        levels_.pop_front();
}

long PlayoutMonitor::ExcessWindowMs() const
{
    // What waits as each piece arrives follows the codec frames the sender's
    // blocks happened to hold: a block of a second holds 13 or 14 frames, so
    // that level climbs by a few ms a block and falls back by most of a frame
    // in a cycle of 9 blocks. A window shorter than the cycle sees the climb
    // as excess, and taking it back leaves the next low point short of sound.
    const long blockMs = long(blockFrames_ * 1000 / rate_);
    return std::max(kWindowMs, kSwingBlocks * blockMs);
}

void PlayoutMonitor::LowerLevel(int64_t nowMs, long waitingFrames)
{
    // The first seconds may show more waiting than the stream goes on to
    // keep (the decoder's start, a block's phase against the frames). A level
    // that stays lower through two whole windows in a row, with no dry in
    // them, is the level to come back to after a hiccup; a single dip (a
    // piece that came a little late) is not. Only small pieces show a level
    // in a window: one-second blocks put three in it, and what waits as
    // each arrives follows their count of frames (13 or 14) in a swing of
    // about 9 s, so a lower stretch of that swing is no level to keep.
    if (waitingFrames <= 0) {
        ForgetLevelWindows();
        return;
    }
    const long long level = (long long)waitingFrames + Moved();
    if (cleanFromMs_ < 0) {
        cleanFromMs_ = nowMs;
        cleanLeast_ = level;
        cleanPieces_ = 1;
        return;
    }
    cleanLeast_ = std::min(cleanLeast_, level);
    ++cleanPieces_;
    if (nowMs - cleanFromMs_ < kWindowMs)
        return;
    const bool shows = cleanPieces_ >= kLevelPieces;
    if (shows && prevCleanLeast_ >= 0) {
        const long long kept = std::max(cleanLeast_, prevCleanLeast_) - Moved();
        if (kept > 0)
            leastWaiting_ = std::min(leastWaiting_, long(kept));
    }
    prevCleanLeast_ = shows ? cleanLeast_ : -1;
    cleanFromMs_ = -1;
}

void PlayoutMonitor::ForgetLevelWindows()
{
    cleanFromMs_ = -1;
    prevCleanLeast_ = -1;
}

void PlayoutMonitor::Piece(long frames)
{
    sentFrames_ += std::max(0L, frames);
    // Pieces of a burst say nothing about the sender's blocks.
    if (InOutageBurst(lastArrivalMs_))
        return;
    const double f = double(std::clamp(frames, 0L, kLongestPieceMs * long(rate_) / 1000));
    blockFrames_ = blockFrames_ > 0 ? blockFrames_ + (f - blockFrames_) / 8 : f;
}

void PlayoutMonitor::RanDry(long lateMs, int64_t nowMs)
{
    // What waited before the device ran dry (and the dry moment itself)
    // says nothing of the stream's delay now, which the late piece moved:
    // the excess is reckoned afresh from here on.
    levels_.clear();
    ForgetLevelWindows();
    if (lateMs >= kOutageMs)
        outageEndMs_ = nowMs;
}

std::optional<long> PlayoutMonitor::FirstWaitedFrames() const
{
    if (firstWaited_ < 0)
        return std::nullopt;
    return firstWaited_;
}

std::optional<long long> PlayoutMonitor::LeastLevelOf(bool withDry) const
{
    std::optional<long long> least;
    for (const auto& level : levels_) {
        if (withDry || level.first != dryAtMs_)
            least = std::min(least.value_or(level.second), level.second);
    }
    if (least)
        *least -= Moved();
    return least;
}

} // namespace sound
