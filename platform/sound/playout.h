#pragma once
// Playout control of the output mapper: how much silence goes before the
// sound when the device has run dry (the cushion), and taking back the delay
// a late piece of the stream added, by shortening pauses.
//
// A late piece is still played late: the device runs dry, the cushion goes
// first, then the piece. The delay this added stays in what waits for the
// speaker. The mapper reports, each time a piece of the stream reaches it,
// how much sound waits ahead of that piece; the least of these over the last
// kWindowMs, less the cushion, is the excess delay. While there is excess,
// Shorten leaves out the quiet middle of pauses: every pause keeps its first
// kKeepPauseMs (kKeepPauseLowDelayMs in the low-delay mode) and the 20 ms
// before the next sound, the cut is faded, and nothing louder than a pause
// is ever left out, so nothing said is lost or altered.
//
// The cushion adapts to the link: it starts at the configured size, grows by
// up to kGrowMs each time the device runs dry because a piece came late, and
// shrinks by kShrinkMsPerSecond toward the start while pieces come in time,
// never beyond kMaxCushionMs. A late piece costs one gap and, afterwards, a
// slightly larger cushion; the rest of the delay it added is taken back.
//
// Used by the mapper's device thread only; no locking. Times are in ms on
// any steady clock; sound is interleaved signed 16-bit PCM.
#include <cstdint>
#include <deque>
#include <vector>

namespace sound {

class Playout {
public:
    static constexpr long kWindowMs = 3000;
    static constexpr long kSlackMs = 30; // excess left alone: the swing of block contents
    static constexpr long kGrowMs = 40;
    static constexpr long kShrinkMsPerSecond = 4;
    static constexpr long kMaxCushionMs = 400;
    static constexpr long kKeepPauseMs = 100;
    static constexpr long kKeepPauseLowDelayMs = 60;
    static constexpr long kBlockMs = 20;

    Playout(uint32_t rate, uint16_t channels, long startCushionMs, bool lowDelay = false);

    // Forgets the stream so far (a new one follows); the cushion starts afresh.
    void Restart();
    // Turns catch-up and adaptation off: the cushion stays at its start and
    // Shorten passes everything.
    void SetFixed(bool fixed) { fixed_ = fixed; }

    // Frames of silence to play before sound when the device has run dry.
    long CushionFrames() const { return cushionMs_ * long(rate_) / 1000; }
    long CushionMs() const { return cushionMs_; }

    // A piece of the stream reached the mapper at nowMs with waitingFrames of
    // sound (already decoded, in the device, or still undecoded) ahead of it.
    void Arrived(int64_t nowMs, long waitingFrames);
    // The device ran dry and the next sound came lateMs after that.
    void RanDry(long lateMs);

    // Frames of delay beyond the cushion that Shorten may still take back.
    long ExcessFrames() const;
    // Passes frames of sound from in to out (appended), leaving out the quiet
    // middle of pauses while there is excess. Returns the frames left out.
    long Shorten(const int16_t* in, long frames, std::vector<int16_t>& out);
    long DroppedFrames() const { return dropped_; }

private:
    bool Quiet(const int16_t* block);
    void Emit(const int16_t* block, long frames, std::vector<int16_t>& out);

    const uint32_t rate_;
    const uint16_t channels_;
    const long startCushionMs_;
    const long keepBlocks_;
    const long blockFrames_;
    const long fadeFrames_;
    bool fixed_ = false;
    long cushionMs_;
    double shrinkCarry_ = 0;
    int64_t lastArrivalMs_ = -1;
    // (time, waiting frames + frames dropped by then), newest last: a level
    // stays comparable after later drops.
    std::deque<std::pair<int64_t, long long>> levels_;
    long long dropped_ = 0;
    double floorDb_ = -70;
    long quietRun_ = 0;                // quiet blocks just passed or left out
    bool cutting_ = false;             // the last block was left out
    std::vector<int16_t> cutFrom_;     // the start of the first block left out, faded into what follows
};

} // namespace sound
