#include "sound/pause_stretcher.h"

#include "sound/playout_monitor.h"
#include "sound/playout_tuner.h"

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

} // namespace

PauseStretcher::PauseStretcher(const PlayoutTuner& tuner, PlayoutMonitor& monitor, uint32_t rate, uint16_t channels,
                               bool lowDelay)
    : tuner_(tuner), monitor_(monitor), rate_(rate), channels_(std::max<uint16_t>(1, channels)), lowDelay_(lowDelay),
      keepBlocks_((lowDelay ? kKeepPauseLowDelayMs : kKeepPauseMs) / kBlockMs),
      pauseBlockFrames_(std::max(1L, long(rate) * kBlockMs / 1000)),
      fadeFrames_(std::max(1L, long(rate) * kFadeMs / 1000))
{
}

PauseStretcher::~PauseStretcher()
{
    if (sonic_)
        sonicDestroyStream(sonic_);
}

void PauseStretcher::Restart()
{
    if (sonic_)
        sonicDestroyStream(sonic_);
    sonic_ = nullptr;
    peakDb_ = -100;
    quietRun_ = 0;
    cutting_ = false;
}

bool PauseStretcher::Quiet(const int16_t* block)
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

void PauseStretcher::Emit(const int16_t* block, long frames, std::vector<int16_t>& out)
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

long PauseStretcher::Stretch(const int16_t* in, long frames, std::vector<int16_t>& out)
{
    const bool compress =
        lowDelay_ && !tuner_.Fixed() && tuner_.ExcessFrames() > kCompressAboveMs * long(rate_) / 1000;
    if (!compress && !sonic_)
        return StretchPauses(in, frames, out);
    shortened_.clear();
    long left = StretchPauses(in, frames, shortened_);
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
    monitor_.Dropped(n - got);
    return left + n - got;
}

void PauseStretcher::Lengthen(const int16_t* block, std::vector<int16_t>& out)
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
    monitor_.Added(n);
}

long PauseStretcher::StretchPauses(const int16_t* in, long frames, std::vector<int16_t>& out)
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
        const bool middle = !tuner_.Fixed() && quiet[size_t(k)] && quietRun_ >= keepBlocks_ && k + 1 < blocks &&
                            quiet[size_t(k + 1)];
        const bool leave = middle && tuner_.ExcessFrames() >= pauseBlockFrames_ / 2;
        quietRun_ = quiet[size_t(k)] ? quietRun_ + 1 : 0;
        if (!leave) {
            Emit(block, pauseBlockFrames_, out);
            if (middle && tuner_.DeficitFrames() >= pauseBlockFrames_ / 2)
                Lengthen(block, out);
            continue;
        }
        if (!cutting_)
            cutFrom_.assign(block, block + std::min(fadeFrames_, pauseBlockFrames_) * channels_);
        cutting_ = true;
        monitor_.Dropped(pauseBlockFrames_);
        left += pauseBlockFrames_;
    }
    const long rest = std::max(0L, frames) - blocks * pauseBlockFrames_;
    if (rest > 0)
        Emit(in + blocks * pauseBlockFrames_ * channels_, rest, out);
    return left;
}

} // namespace sound
