#pragma once
// Playout control of the output mapper: how much silence goes before the
// sound when the device has run dry (the cushion), and taking back the delay
// a late piece of the stream added, by shortening pauses.
//
// A late piece is still played late: the device runs dry, the cushion goes
// first, then the piece. The delay this added stays in what waits for the
// speaker. The mapper reports, each time a piece of the stream reaches it,
// how much sound waits ahead of that piece; the least of these over the last
// kWindowMs (kSwingBlocks of the sender's blocks if that is longer, so that
// the window spans the whole swing that whole codec frames give one-second
// blocks), less the target, is the excess delay; a dry device starts the
// window afresh. The target is what waited least in the stream's first
// window, as long (the cushion, less the swing of pieces that hold whole codec
// frames, plus what a device keeps for itself, e.g. a sound server's own
// buffer), or what waited least later if the stream, in small pieces, kept
// that lower level through two whole windows in a row; but never more than
// the first piece itself waited, reckoned on the sender's clock: a first
// piece that came late is delay, not level. Plus what the cushion has grown
// since; never less than half the cushion. While there is excess, Shorten
// leaves out the quiet middle of pauses (20-ms blocks 25 dB under the
// loudest sound of late and at most -35 dB): every pause keeps its first
// kKeepPauseMs (kKeepPauseLowDelayMs in the low-delay mode) and the 20 ms
// before the next sound, the cut is faded, and nothing louder than a pause
// is ever left out, so nothing said is lost or altered.
//
// The other way, outside the low-delay mode: when the least waiting over the
// window (the device found dry by the stream's first piece aside) is under
// kLeastLevelMs, Shorten plays quiet blocks in the middle of pauses twice,
// the second time backwards, until it is not. What waits swings by more than
// the cushion covers where two swings meet low: the frames' (above), and the
// sender's recording, which ends a block when its sound server hands over
// the fragment that holds the block's last sample, up to a fragment later,
// a lag that wanders over tens of seconds. And it drains for good when the
// device plays faster than the sender records (their clocks differ by some
// hundred ppm). A pause 20 ms longer costs that much delay instead of a gap.
//
// An outage is different: a piece that comes kOutageMs or more late ends a
// time in which the link carried nothing, and what the sender recorded in
// that time comes in one burst behind it. That sound is heard as one gap, as
// a stalled device's is: of what comes in the burst (within kBurstMs of the
// late piece) only the newest block's worth, the size pieces had before, and
// the target are kept, the older sound is dropped (OutageSkipFrames). Sound
// sent after the link is back is never part of it.
//
// In the low-delay mode, excess beyond kCompressAboveMs is also taken back
// from speech: the sound plays kCompressSpeed times as fast, at its own
// pitch, until the excess is below that again (libsonic, chosen over
// SoundTouch by measurement: envelope correlation 0.98-0.99 against 0.86-0.93
// at 1.25 times on this program's speech, both under 0.5 ms of CPU per second).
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
// any steady clock; sound is interleaved signed 16-bit PCM.
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

struct sonicStreamStruct;

namespace sound {

class Playout {
public:
    static constexpr long kWindowMs = 3000;
    static constexpr long kSlackMs = 30; // excess left alone: the swing of block contents
    static constexpr long kLevelPieces = 20; // the fewest pieces in a window that show a lower level
    static constexpr long kSwingBlocks = 10; // the excess window spans this many blocks at least
    static constexpr long kLeastLevelMs = 40; // one-second blocks: pauses grow while less waits
    static constexpr long kGrowMs = 40;
    static constexpr long kLeastGrowMs = 20;
    static constexpr long kMostFloorRiseMs = 60;
    static constexpr long kShrinkMsPerSecond = 4;
    static constexpr long kMaxCushionMs = 400;
    static constexpr long kKeepPauseMs = 60;
    static constexpr long kKeepPauseLowDelayMs = 40;
    static constexpr long kBlockMs = 20;
    static constexpr long kOutageMs = 1000;
    static constexpr long kBurstMs = 300;
    static constexpr long kLongestPieceMs = 1200;
    static constexpr long kCompressAboveMs = 80;
    static constexpr float kCompressSpeed = 1.25f;

    Playout(uint32_t rate, uint16_t channels, long startCushionMs, bool lowDelay = false);
    ~Playout();
    Playout(const Playout&) = delete;
    Playout& operator=(const Playout&) = delete;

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
    // Each piece that reaches the mapper, after its Arrived, with the frames
    // it holds (an estimate for undecoded sound): the size of the sender's
    // blocks, and the sender's clock. Pieces not yet sized at their arrival
    // (before the stream's bit rate is known) come in one call before the
    // next Arrived.
    void Piece(long frames);
    // The device ran dry and the next sound came lateMs after that, at nowMs.
    void RanDry(long lateMs, int64_t nowMs = 0);
    // Within kBurstMs after an outage: the frames of the oldest sound to drop
    // so that of waitingFrames (everything here, the newest piece included)
    // only the target and one block remain; 0 otherwise.
    long OutageSkipFrames(int64_t nowMs, long waitingFrames) const;
    // Frames the mapper dropped from what waits (after an outage or a stall).
    void Skipped(long frames) { dropped_ += frames; }
    long BlockFrames() const { return long(blockFrames_ + 0.5); }

    // Frames that should wait ahead of a piece as it arrives.
    long TargetFrames() const;
    // Frames of delay beyond the target that Shorten may still take back.
    long ExcessFrames() const;
    // Frames that Shorten still adds to pauses, so that what waits as pieces
    // arrive stays at kLeastLevelMs or more (not in the low-delay mode).
    long DeficitFrames() const;
    // Passes frames of sound from in to out (appended), leaving out the quiet
    // middle of pauses while there is excess (and, in the low-delay mode,
    // playing faster while there is much), or playing it longer while there
    // is a deficit. Returns the frames taken back.
    long Shorten(const int16_t* in, long frames, std::vector<int16_t>& out);
    long DroppedFrames() const { return dropped_; }
    long AddedFrames() const { return added_; }

private:
    long ShortenPauses(const int16_t* in, long frames, std::vector<int16_t>& out);
    long ExcessWindowMs() const; // kWindowMs, or kSwingBlocks of the sender's blocks if longer
    void LowerLevel(int64_t nowMs, long waitingFrames);
    void ForgetLevelWindows(); // a dry, or a restart: the windows start afresh
    // The least waiting over the window, as it would be now (none if the
    // window is empty), with or without the level of the device found dry.
    std::optional<long long> LeastLevel(bool withDry) const;
    long long Moved() const { return dropped_ - added_; } // taken out of what waits, net
    void Lengthen(const int16_t* block, std::vector<int16_t>& out);
    bool Quiet(const int16_t* block);
    void Emit(const int16_t* block, long frames, std::vector<int16_t>& out);

    const uint32_t rate_;
    const uint16_t channels_;
    const long startCushionMs_;
    const bool lowDelay_;
    const long keepBlocks_;
    const long pauseBlockFrames_;
    const long fadeFrames_;
    bool fixed_ = false;
    long cushionMs_;
    long floorMs_; // what the cushion shrinks back to: the start, raised by dries the device caused
    double shrinkCarry_ = 0;
    int64_t lastArrivalMs_ = -1;
    int64_t firstArrivalMs_ = -1;
    long firstWaited_ = -1;  // how long the first piece waited before it played, as seen in the first window
    long leastWaiting_ = -1; // the least waiting in the first window, the first piece's aside, or lower later
    int64_t cleanFromMs_ = -1;       // the start of the window of pieces now under way (no dry since)
    long long cleanLeast_ = 0;       // its least level (as in levels_)
    long cleanPieces_ = 0;           // the pieces in it so far
    long long prevCleanLeast_ = -1;  // the previous whole window's, if no dry came between
    long long sentFrames_ = 0; // sound in the pieces before the newest: the sender's clock
    int64_t outageEndMs_ = -1;
    double blockFrames_ = 0; // running mean of the pieces' sizes
    // (time, waiting frames + frames taken out, net, by then), newest last:
    // a level stays comparable after later drops and lengthened pauses.
    std::deque<std::pair<int64_t, long long>> levels_;
    long long dropped_ = 0;
    long long added_ = 0; // frames Lengthen added to pauses
    int64_t dryAtMs_ = -1; // the time of the last level of a piece that found the device dry
    double peakDb_ = -100; // the loudest block lately, falling slowly
    long quietRun_ = 0;                // quiet blocks just passed or left out
    bool cutting_ = false;             // the last block was left out
    std::vector<int16_t> cutFrom_;     // the start of the first block left out, faded into what follows
    sonicStreamStruct* sonic_ = nullptr; // while speech plays faster
    std::vector<int16_t> shortened_;
};

} // namespace sound
