#pragma once
// What waits for the speaker, as the playout sees it: the mapper reports,
// each time a piece of the stream reaches it, how much sound waits ahead of
// that piece, and the size of each piece. The monitor keeps the least of
// these levels over the last kWindowMs (kSwingBlocks of the sender's blocks
// if that is longer, so that the window spans the whole swing that whole
// codec frames give one-second blocks); a dry device starts the window
// afresh. From the stream's first window it keeps how long the first piece
// waited, reckoned on the sender's clock (the sound sent since), and what
// waited least; later, what waited least if the stream, in small pieces,
// kept that lower level through two whole windows in a row.
//
// Levels are kept with the frames taken out of what waits since (left out
// of pauses, played faster, or dropped by the mapper) added back, less those
// added to pauses, so that a level stays comparable after later drops.
//
// An outage: a piece that comes kOutageMs or more late ends a time in which
// the link carried nothing, and what the sender recorded in that time comes
// in one burst (within kBurstMs of the late piece) behind it. The monitor
// notes when the outage ended; the burst's pieces say nothing of the size of
// the sender's blocks.
//
// Used by the mapper's device thread only; no locking. Times are in ms on
// any steady clock.
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace sound {

class PlayoutMonitor {
public:
    static constexpr long kWindowMs = 3000;
    static constexpr long kLevelPieces = 20; // the fewest pieces in a window that show a lower level
    static constexpr long kSwingBlocks = 10; // the window spans this many blocks at least
    static constexpr long kOutageMs = 1000;
    static constexpr long kBurstMs = 300;
    static constexpr long kLongestPieceMs = 1200;

    explicit PlayoutMonitor(uint32_t rate) : rate_(rate) {}

    // Forgets the stream so far (a new one follows).
    void Restart();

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
    void RanDry(long lateMs, int64_t nowMs);
    // Frames taken out of what waits (left out, played faster, or dropped by
    // the mapper), and frames added to it (pauses played longer).
    void Dropped(long frames) { dropped_ += frames; }
    void Added(long frames) { added_ += frames; }

    // The least waiting over the window, as it would be now (none if the
    // window is empty), with or without the level of the device found dry.
    std::optional<long long> LeastLevel() const { return LeastLevelOf(true); }
    std::optional<long long> LeastLevelExceptDry() const { return LeastLevelOf(false); }
    // How long the first piece waited before it played, as seen in the first
    // window (none before a second piece came in it).
    std::optional<long> FirstWaitedFrames() const;
    // The least waiting in the first window (the first piece's aside), or a
    // lower level kept later; known once FirstWaitedFrames is.
    long KeptLevelFrames() const { return leastWaiting_; }
    // Whether nowMs is within kBurstMs after the end of an outage.
    bool InOutageBurst(int64_t nowMs) const { return outageEndMs_ >= 0 && nowMs - outageEndMs_ <= kBurstMs; }
    long BlockFrames() const { return long(blockFrames_ + 0.5); }
    long DroppedFrames() const { return dropped_; }
    long AddedFrames() const { return added_; }

private:
    long ExcessWindowMs() const; // kWindowMs, or kSwingBlocks of the sender's blocks if longer
    void LowerLevel(int64_t nowMs, long waitingFrames);
    void ForgetLevelWindows(); // a dry, or a restart: the windows start afresh
    std::optional<long long> LeastLevelOf(bool withDry) const;
    long long Moved() const { return dropped_ - added_; } // taken out of what waits, net

    const uint32_t rate_;
    int64_t lastArrivalMs_ = -1;
    int64_t firstArrivalMs_ = -1;
    long firstWaited_ = -1;  // how long the first piece waited before it played, as seen in the first window
    long leastWaiting_ = -1; // the least waiting in the first window, the first piece's aside, or lower later
    int64_t cleanFromMs_ = -1;      // the start of the window of pieces now under way (no dry since)
    long long cleanLeast_ = 0;      // its least level (as in levels_)
    long cleanPieces_ = 0;          // the pieces in it so far
    long long prevCleanLeast_ = -1; // the previous whole window's, if no dry came between
    long long sentFrames_ = 0;      // sound in the pieces before the newest: the sender's clock
    int64_t outageEndMs_ = -1;
    double blockFrames_ = 0; // running mean of the pieces' sizes
    // (time, waiting frames + frames taken out, net, by then), newest last:
    // a level stays comparable after later drops and lengthened pauses.
    std::deque<std::pair<int64_t, long long>> levels_;
    long long dropped_ = 0;
    long long added_ = 0;  // frames added to pauses
    int64_t dryAtMs_ = -1; // the time of the last level of a piece that found the device dry
};

} // namespace sound
