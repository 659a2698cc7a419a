#include "playout.h"

#include <sonic.h>

#include <algorithm>
#include <cmath>

namespace sound {
namespace {

// A pause is a 20-ms block kPauseBelowSpeechDb under the loudest sound heard
// lately, and never louder than kLoudestPauseDb.
constexpr double kPauseBelowSpeechDb = 25;
constexpr double kLoudestPauseDb = -35;
// How fast the loudest level forgets loud sound (2.5 dB a second).
constexpr double kPeakFallDbPerBlock = 0.05;
constexpr long kFadeMs = 5;
constexpr int64_t kLevelSpacingMs = 10;

} // namespace

Playout::Playout(uint32_t rate, uint16_t channels, long startCushionMs, bool lowDelay)
    : rate_(rate), channels_(std::max<uint16_t>(1, channels)), startCushionMs_(std::max(0L, startCushionMs)),
      lowDelay_(lowDelay),
      keepBlocks_((lowDelay ? kKeepPauseLowDelayMs : kKeepPauseMs) / kBlockMs),
      pauseBlockFrames_(std::max(1L, long(rate) * kBlockMs / 1000)), fadeFrames_(std::max(1L, long(rate) * kFadeMs / 1000)),
      cushionMs_(startCushionMs_), floorMs_(startCushionMs_)
{
}

Playout::~Playout()
{
    if (sonic_)
        sonicDestroyStream(sonic_);
}

void Playout::Restart()
{
    if (sonic_)
        sonicDestroyStream(sonic_);
    sonic_ = nullptr;
    cushionMs_ = startCushionMs_;
    floorMs_ = startCushionMs_;
    shrinkCarry_ = 0;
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
    peakDb_ = -100;
    quietRun_ = 0;
    cutting_ = false;
}

void Playout::Arrived(int64_t nowMs, long waitingFrames)
{
    if (fixed_)
        return;
    // In time (sound still waiting): the cushion shrinks toward its floor.
    if (lastArrivalMs_ >= 0 && waitingFrames > 0 && cushionMs_ > floorMs_) {
        shrinkCarry_ += double(nowMs - lastArrivalMs_) * kShrinkMsPerSecond / 1000;
        const long whole = long(shrinkCarry_);
        shrinkCarry_ -= double(whole);
        cushionMs_ = std::max(floorMs_, cushionMs_ - whole);
    }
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

long Playout::ExcessWindowMs() const
{
    // What waits as each piece arrives follows the codec frames the sender's
    // blocks happened to hold: a block of a second holds 13 or 14 frames, so
    // that level climbs by a few ms a block and falls back by most of a frame
    // in a cycle of 9 blocks. A window shorter than the cycle sees the climb
    // as excess, and taking it back leaves the next low point short of sound.
    const long blockMs = long(blockFrames_ * 1000 / rate_);
    return std::max(kWindowMs, kSwingBlocks * blockMs);
}

void Playout::LowerLevel(int64_t nowMs, long waitingFrames)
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

void Playout::ForgetLevelWindows()
{
    cleanFromMs_ = -1;
    prevCleanLeast_ = -1;
}

void Playout::Piece(long frames)
{
    sentFrames_ += std::max(0L, frames);
    // Pieces of a burst say nothing about the sender's blocks.
    if (outageEndMs_ >= 0 && lastArrivalMs_ - outageEndMs_ <= kBurstMs)
        return;
    const double f = double(std::clamp(frames, 0L, kLongestPieceMs * long(rate_) / 1000));
    blockFrames_ = blockFrames_ > 0 ? blockFrames_ + (f - blockFrames_) / 8 : f;
}

void Playout::RanDry(long lateMs, int64_t nowMs)
{
    if (fixed_)
        return;
    // What waited before the device ran dry (and the dry moment itself)
    // says nothing of the stream's delay now, which the late piece moved:
    // the excess is reckoned afresh from here on. The grown cushion is the
    // room kept for the next late piece; the rest of the lateness is delay
    // to take back.
    levels_.clear();
    ForgetLevelWindows();
    // An outage is no jitter: it leaves the cushion as it is.
    if (lateMs >= kOutageMs) {
        outageEndMs_ = nowMs;
        return;
    }
    cushionMs_ = std::min(kMaxCushionMs, cushionMs_ + std::clamp(lateMs, kLeastGrowMs, kGrowMs));
    // Dry although the piece came (nearly) in time: the device's own swing
    // (a sound server handing over and taking sound in pieces of its own)
    // is more than the cushion covers, and stays so for the call. The
    // cushion then no longer shrinks back as far.
    if (lateMs < kLeastGrowMs)
        floorMs_ = std::min({startCushionMs_ + kMostFloorRiseMs, floorMs_ + kLeastGrowMs, cushionMs_});
    shrinkCarry_ = 0;
}

long Playout::OutageSkipFrames(int64_t nowMs, long waitingFrames) const
{
    if (fixed_ || outageEndMs_ < 0 || nowMs - outageEndMs_ > kBurstMs)
        return 0;
    return std::max(0L, waitingFrames - TargetFrames() - BlockFrames());
}

long Playout::TargetFrames() const
{
    if (firstWaited_ < 0)
        return CushionFrames();
    // What waited least in the first seconds is the level a clean stream
    // keeps (pieces hold whole frames of the codec, so what waits swings by
    // up to a frame from piece to piece, below the cushion too); but a first
    // piece that came late made everything after it wait longer, which is
    // delay, not level: never more than the first piece waited. Not below
    // half the cushion, whatever a busy moment in the first seconds showed.
    const long base = std::min(firstWaited_, leastWaiting_);
    return std::max(base + (cushionMs_ - startCushionMs_) * long(rate_) / 1000, CushionFrames() / 2);
}

long Playout::ExcessFrames() const
{
    if (fixed_ || levels_.empty())
        return 0;
    const long long excess = *LeastLevel(true) - TargetFrames() - kSlackMs * long(rate_) / 1000;
    return long(std::max(0LL, excess));
}

long Playout::DeficitFrames() const
{
    if (fixed_ || lowDelay_)
        return 0;
    // The device found dry (the stream's first piece) is no level here.
    const std::optional<long long> least = LeastLevel(false);
    return least ? long(std::max(0LL, kLeastLevelMs * long(rate_) / 1000 - *least)) : 0;
}

std::optional<long long> Playout::LeastLevel(bool withDry) const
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

bool Playout::Quiet(const int16_t* block)
{
    const long n = pauseBlockFrames_ * channels_;
    double sum = 0;
    for (long i = 0; i < n; ++i)
        sum += double(block[i]) * block[i];
    const double rms = std::sqrt(sum / double(n));
    const double db = rms > 0 ? 20 * std::log10(rms / 32768) : -100;
    peakDb_ = std::max(db, peakDb_ - kPeakFallDbPerBlock);
    return db < std::min(kLoudestPauseDb, peakDb_ - kPauseBelowSpeechDb);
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
    const bool compress = lowDelay_ && !fixed_ && ExcessFrames() > kCompressAboveMs * long(rate_) / 1000;
    if (!compress && !sonic_)
        return ShortenPauses(in, frames, out);
    shortened_.clear();
    long left = ShortenPauses(in, frames, shortened_);
    if (!sonic_) {
        sonic_ = sonicCreateStream(int(rate_), channels_);
        if (!sonic_) { // no memory: pauses only
            out.insert(out.end(), shortened_.begin(), shortened_.end());
            return left;
        }
        sonicSetSpeed(sonic_, kCompressSpeed);
    }
    // The last piece plays at its own speed, and what the stream holds comes out.
    if (!compress)
        sonicSetSpeed(sonic_, 1.0f);
    const long n = long(shortened_.size()) / channels_;
    sonicWriteShortToStream(sonic_, shortened_.data(), int(n));
    if (!compress)
        sonicFlushStream(sonic_);
    long got = 0;
    for (int available; (available = sonicSamplesAvailable(sonic_)) > 0;) {
        const size_t at = out.size();
        out.resize(at + size_t(available) * channels_);
        const int read = sonicReadShortFromStream(sonic_, out.data() + at, available);
        out.resize(at + size_t(std::max(0, read)) * channels_);
        if (read <= 0)
            break;
        got += read;
    }
    if (!compress) {
        sonicDestroyStream(sonic_);
        sonic_ = nullptr;
    }
    dropped_ += n - got;
    return left + n - got;
}

void Playout::Lengthen(const int16_t* block, std::vector<int16_t>& out)
{
    // The block once more, backwards: it starts where the block ended, and
    // its end fades into the block's own end, which leads on to what
    // follows, so the longer pause makes no click.
    const long n = pauseBlockFrames_;
    const long fade = std::min(fadeFrames_, n);
    for (long f = 0; f < n; ++f) {
        const int16_t* back = block + (n - 1 - f) * channels_;
        const long into = f - (n - fade); // >= 0: within the fade
        for (long c = 0; c < channels_; ++c) {
            if (into < 0) {
                out.push_back(back[c]);
            } else {
                const double w = double(into + 1) / double(fade + 1);
                out.push_back(int16_t(std::lround(back[c] * (1 - w) + block[(n - fade + into) * channels_ + c] * w)));
            }
        }
    }
    added_ += n;
}

long Playout::ShortenPauses(const int16_t* in, long frames, std::vector<int16_t>& out)
{
    const long blocks = std::max(0L, frames) / pauseBlockFrames_;
    std::vector<char> quiet(static_cast<size_t>(blocks));
    for (long k = 0; k < blocks; ++k)
        quiet[size_t(k)] = Quiet(in + k * pauseBlockFrames_ * channels_);
    long left = 0;
    for (long k = 0; k < blocks; ++k) {
        const int16_t* block = in + k * pauseBlockFrames_ * channels_;
        // Left out, or played longer: a quiet block after the kept start of
        // its pause, followed by another quiet one (the last 20 ms before
        // sound always play as they are).
        const bool middle = !fixed_ && quiet[size_t(k)] && quietRun_ >= keepBlocks_ && k + 1 < blocks &&
                            quiet[size_t(k + 1)];
        const bool leave = middle && ExcessFrames() >= pauseBlockFrames_ / 2;
        quietRun_ = quiet[size_t(k)] ? quietRun_ + 1 : 0;
        if (!leave) {
            Emit(block, pauseBlockFrames_, out);
            if (middle && DeficitFrames() >= pauseBlockFrames_ / 2)
                Lengthen(block, out);
            continue;
        }
        if (!cutting_)
            cutFrom_.assign(block, block + std::min(fadeFrames_, pauseBlockFrames_) * channels_);
        cutting_ = true;
        dropped_ += pauseBlockFrames_;
        left += pauseBlockFrames_;
    }
    const long rest = std::max(0L, frames) - blocks * pauseBlockFrames_;
    if (rest > 0)
        Emit(in + blocks * pauseBlockFrames_ * channels_, rest, out);
    return left;
}

} // namespace sound
