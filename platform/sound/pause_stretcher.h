#pragma once
// Moves what waits for the speaker toward the tuner's target by making the
// decoded sound shorter or longer, in its pauses: while there is excess it
// leaves out the quiet middle of pauses (20-ms blocks 25 dB under the
// loudest sound of late and at most -35 dB): every pause keeps its first
// kKeepPauseMs (kKeepPauseLowDelayMs in the low-delay mode) and the 20 ms
// before the next sound, the cut is faded, and nothing louder than a pause
// is ever left out, so nothing said is lost or altered. While there is a
// deficit it plays quiet blocks in the middle of pauses twice, the second
// time backwards, until there is none.
//
// In the low-delay mode, excess beyond kCompressAboveMs is also taken back
// from speech: the sound plays kCompressSpeed times as fast, at its own
// pitch, until the excess is below that again (libsonic, chosen by
// measurement over another pitch-keeping speed-up: envelope correlation
// 0.98-0.99 against 0.86-0.93 at 1.25 times on this program's speech, both
// under 0.5 ms of CPU per second).
//
// What it leaves out or adds is reported to the monitor at once, so the
// excess and the deficit it asks the tuner for before each block already
// count it. Used by the mapper's device thread only; no locking. Sound is
// interleaved signed 16-bit PCM. The tuner and the monitor must outlive it.
#include <cstdint>
#include <vector>

struct sonicStreamStruct;

namespace sound {

class PlayoutMonitor;
class PlayoutTuner;

class PauseStretcher {
public:
    static constexpr long kKeepPauseMs = 60;
    static constexpr long kKeepPauseLowDelayMs = 40;
    static constexpr long kBlockMs = 20;
    static constexpr long kCompressAboveMs = 80;
    static constexpr float kCompressSpeed = 1.25f;

    PauseStretcher(const PlayoutTuner& tuner, PlayoutMonitor& monitor, uint32_t rate, uint16_t channels,
                   bool lowDelay);
    ~PauseStretcher();
    PauseStretcher(const PauseStretcher&) = delete;
    PauseStretcher& operator=(const PauseStretcher&) = delete;

    // Forgets the sound so far (a new stream follows).
    void Restart();
    // Passes frames of sound from in to out (appended), leaving out the quiet
    // middle of pauses while there is excess (and, in the low-delay mode,
    // playing faster while there is much), or playing it longer while there
    // is a deficit; everything as it is while the tuner is fixed. Returns the
    // frames taken back.
    long Stretch(const int16_t* in, long frames, std::vector<int16_t>& out);

private:
    long StretchPauses(const int16_t* in, long frames, std::vector<int16_t>& out);
    void Lengthen(const int16_t* block, std::vector<int16_t>& out);
    bool Quiet(const int16_t* block);
    void Emit(const int16_t* block, long frames, std::vector<int16_t>& out);

    const PlayoutTuner& tuner_;
    PlayoutMonitor& monitor_;
    const uint32_t rate_;
    const uint16_t channels_;
    const bool lowDelay_;
    const long keepBlocks_;
    const long pauseBlockFrames_;
    const long fadeFrames_;
    double peakDb_ = -100;               // the loudest block lately, falling slowly
    long quietRun_ = 0;                  // quiet blocks just passed or left out
    bool cutting_ = false;               // the last block was left out
    std::vector<int16_t> cutFrom_;       // the start of the first block left out, faded into what follows
    sonicStreamStruct* sonic_ = nullptr; // while speech plays faster
    std::vector<int16_t> shortened_;
};

} // namespace sound
