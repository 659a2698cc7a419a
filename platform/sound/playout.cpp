#include "playout.h"

#include <algorithm>
#include <cmath>

namespace sound {
namespace {

// A pause is sound this far above the quietest 20 ms heard lately, and never
// louder than kLoudestPauseDb (nor required to be quieter than kQuietestPauseDb:
// a decoder's digital silence must not set the bar at -100 dB).
constexpr double kPauseAboveFloorDb = 12;
constexpr double kQuietestPauseDb = -55;
constexpr double kLoudestPauseDb = -45;
// How fast the quietest level forgets a quiet moment (1 dB a second).
constexpr double kFloorRiseDbPerBlock = 0.02;
constexpr long kFadeMs = 5;

} // namespace

Playout::Playout(uint32_t rate, uint16_t channels, long startCushionMs, bool lowDelay)
    : rate_(rate), channels_(std::max<uint16_t>(1, channels)), startCushionMs_(std::max(0L, startCushionMs)),
      keepBlocks_((lowDelay ? kKeepPauseLowDelayMs : kKeepPauseMs) / kBlockMs),
      blockFrames_(std::max(1L, long(rate) * kBlockMs / 1000)), fadeFrames_(std::max(1L, long(rate) * kFadeMs / 1000)),
      cushionMs_(startCushionMs_)
{
}

void Playout::Restart()
{
    cushionMs_ = startCushionMs_;
    shrinkCarry_ = 0;
    lastArrivalMs_ = -1;
    levels_.clear();
    dropped_ = 0;
    floorDb_ = -70;
    quietRun_ = 0;
    cutting_ = false;
}

void Playout::Arrived(int64_t nowMs, long waitingFrames)
{
    if (fixed_)
        return;
    // In time (sound still waiting): the cushion shrinks toward its start.
    if (lastArrivalMs_ >= 0 && waitingFrames > 0 && cushionMs_ > startCushionMs_) {
        shrinkCarry_ += double(nowMs - lastArrivalMs_) * kShrinkMsPerSecond / 1000;
        const long whole = long(shrinkCarry_);
        shrinkCarry_ -= double(whole);
        cushionMs_ = std::max(startCushionMs_, cushionMs_ - whole);
    }
    lastArrivalMs_ = nowMs;
    levels_.emplace_back(nowMs, (long long)std::max(0L, waitingFrames) + dropped_);
    while (levels_.size() > 1 && levels_.front().first < nowMs - kWindowMs)
        levels_.pop_front();
}

void Playout::RanDry(long lateMs)
{
    if (fixed_)
        return;
    cushionMs_ = std::min(kMaxCushionMs, cushionMs_ + std::clamp(lateMs, 0L, kGrowMs));
    shrinkCarry_ = 0;
}

long Playout::ExcessFrames() const
{
    if (fixed_ || levels_.empty())
        return 0;
    long long least = levels_.front().second;
    for (const auto& level : levels_)
        least = std::min(least, level.second);
    const long long excess = least - dropped_ - CushionFrames() - kSlackMs * long(rate_) / 1000;
    return long(std::max(0LL, excess));
}

bool Playout::Quiet(const int16_t* block)
{
    const long n = blockFrames_ * channels_;
    double sum = 0;
    for (long i = 0; i < n; ++i)
        sum += double(block[i]) * block[i];
    const double rms = std::sqrt(sum / double(n));
    const double db = rms > 0 ? 20 * std::log10(rms / 32768) : -100;
    floorDb_ = db < floorDb_ ? db : floorDb_ + kFloorRiseDbPerBlock;
    return db < std::clamp(floorDb_ + kPauseAboveFloorDb, kQuietestPauseDb, kLoudestPauseDb);
}

void Playout::Emit(const int16_t* block, long frames, std::vector<int16_t>& out)
{
    long from = 0;
    if (cutting_) {
        // The first block left out fades into this one, so the cut makes no click.
        cutting_ = false;
        const long n = std::min(fadeFrames_, frames);
        for (long f = 0; f < n; ++f) {
            const double w = double(f + 1) / double(n + 1);
            for (long c = 0; c < channels_; ++c) {
                const long i = f * channels_ + c;
                out.push_back(int16_t(std::lround(cutFrom_[size_t(i)] * (1 - w) + block[i] * w)));
            }
        }
        from = n;
    }
    out.insert(out.end(), block + from * channels_, block + frames * channels_);
}

long Playout::Shorten(const int16_t* in, long frames, std::vector<int16_t>& out)
{
    const long blocks = std::max(0L, frames) / blockFrames_;
    std::vector<char> quiet(static_cast<size_t>(blocks));
    for (long k = 0; k < blocks; ++k)
        quiet[size_t(k)] = Quiet(in + k * blockFrames_ * channels_);
    long left = 0;
    for (long k = 0; k < blocks; ++k) {
        const int16_t* block = in + k * blockFrames_ * channels_;
        // Left out: a quiet block after the kept start of its pause, followed
        // by another quiet one (the last 20 ms before sound always play).
        const bool leave = !fixed_ && quiet[size_t(k)] && quietRun_ >= keepBlocks_ && k + 1 < blocks &&
                           quiet[size_t(k + 1)] && ExcessFrames() >= blockFrames_ / 2;
        quietRun_ = quiet[size_t(k)] ? quietRun_ + 1 : 0;
        if (!leave) {
            Emit(block, blockFrames_, out);
            continue;
        }
        if (!cutting_)
            cutFrom_.assign(block, block + std::min(fadeFrames_, blockFrames_) * channels_);
        cutting_ = true;
        dropped_ += blockFrames_;
        left += blockFrames_;
    }
    const long rest = std::max(0L, frames) - blocks * blockFrames_;
    if (rest > 0)
        Emit(in + blocks * blockFrames_ * channels_, rest, out);
    return left;
}

} // namespace sound
