// The MPEG Layer-3 output mapper: written buffers go, in order and cut
// anywhere, into an mpg123 decoder in feed mode; the decoded sound goes to a
// PCM playback stream. A buffer is done once its decoded sound is handed over.
//
// Start cushion: before the first decoded sound, and again whenever the device
// has run dry, a cushion of silence is played first. The sender's blocks come
// once a second and hold whole frames, 13 or 14 (936 or 1008 ms of sound): the
// encoder keeps back the part of a frame not yet complete, up to 72 ms, and
// how much it keeps moves from block to block. The cushion covers that swing;
// the rest of it absorbs scheduling and network jitter. Every millisecond of
// cushion is a millisecond of delay. Measured in calls between two processes:
// 130 ms gives no gap and a mouth-to-ear delay of 1.28 to 1.34 s (the encoder's
// share at the first block sent sets where in that range a call lies). The
// cushion then adapts to the link, and the delay a late block added is taken
// back from the pauses that follow (playout.h); the mapper tells the playout
// control how much sound waits whenever a buffer reaches it.
//
// Damaged frames: the decoder takes a frame's length from its header, so a
// frame cut short is read on into the frames after it, and resyncing over such
// a stretch lands on more cut frames and on header-like bytes inside them;
// decoded, 30 kB of such frames came to 8 to 11 s of sound, played before
// everything sent after them. Frames are
// therefore read one at a time and checked before they are decoded: a frame
// in which the header of the next one begins, or one that does not belong to
// the stream (a stream changes its kind only when two such frames follow on
// each other), decodes to nothing. A caller's bytes thus never yield more
// sound than the whole frames in them hold.
//
// Stalls: a device that accepts nothing while sound waits, for longer than
// kStallMs past the moment it should have played all it was given, has
// stopped playing (seen with the pulse plugin on a null sink: a new stream is
// not played for about 1.9 s). The sound due in the time it did not play is
// dropped from what is already here, so the stall is heard as a gap once instead of as
// extra delay for the rest of the call. A device that is merely full (it was
// given a whole second beyond its target and plays it) is no stall: nothing
// of what waits is dropped.
#include "sound/playout.h"
#include "sound/stream_device.h"

#include <mpg123.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace sound {
namespace {

constexpr long kCushionMs = 130;
constexpr long kStallMs = 250; // well over one wait of a Write that then takes nothing (ALSA: 50 ms)

// Header fields (of the 32-bit frame header) that stay the same from frame to
// frame of one stream: sync, version, layer, protection, sample rate, and
// whether it is mono or dual or stereo (some encoders switch between stereo
// and joint stereo); and with the bit rate and the whole channel mode, those
// that a constant-rate stream keeps.
constexpr unsigned long kStreamKindMask = 0xFFFF0C80;
constexpr unsigned long kSameRateMask = 0xFFFFFCC0;
constexpr size_t kDecodeBytes = 16384; // a whole block of this program's stream: 14 frames of 1152 bytes

// Whether a header of the stream that head starts, with its bit rate, begins
// inside the frame body (the last two bytes aside: too short a match).
bool HoldsNextHeader(unsigned long head, const unsigned char* body, size_t bytes)
{
    const unsigned long want = head & kSameRateMask;
    const unsigned char w[4] = {static_cast<unsigned char>(want >> 24), static_cast<unsigned char>(want >> 16),
                                static_cast<unsigned char>(want >> 8), static_cast<unsigned char>(want)};
    const unsigned char m[4] = {0xFF, 0xFF, 0xFC, 0xC0};
    for (size_t i = 0; i + 3 <= bytes; ++i) {
        const size_t n = std::min<size_t>(4, bytes - i);
        bool same = true;
        for (size_t k = 0; k < n && same; ++k)
            same = (body[i + k] & m[k]) == w[k];
        if (same)
            return true;
    }
    return false;
}

class MpegMapper final : public StreamDevice {
public:
    MpegMapper(Port& port, PcmFormat format, const Config& config, std::unique_ptr<PcmPlayback> playback,
               mpg123_handle* decoder)
        : StreamDevice(port, format), playback_(std::move(playback)), decoder_(decoder),
          playout_(format.rate, format.channels, config.cushionMs.value_or(kCushionMs), config.lowDelay)
    {
        playout_.SetFixed(config.fixedPlayout);
        Launch();
    }
    ~MpegMapper() override
    {
        playback_->Hold(true);
        Join();
        mpg123_delete(decoder_);
    }

    void Reset() override
    {
        playback_->Hold(true);
        {
            std::unique_lock lock(port_.mutex);
            Halt(lock);
            playback_->Hold(false); // the thread stays out until halted_ is cleared
            playback_->Drop();
            // A new stream after a reset: nothing of the old one is kept.
            mpg123_close(decoder_);
            mpg123_open_feed(decoder_);
            ForgetFrames();
            fed_ = false;
            out_.clear();
            outAt_ = 0;
            silenceLeft_ = 0;
            skipLeft_ = 0;
            stalled_ = false;
            sounded_ = false;
            playsOutAt_ = {};
            behindBytes_ = 0;
            unsizedBytes_ = 0;
            playout_.Restart();
        }
        port_.FinishAll(0);
        {
            std::lock_guard lock(port_.mutex);
            halted_ = false;
        }
    }

private:
    bool Ready() const override { return true; }

    // One step: feed the front buffer, or hand some decoded sound over, or decode
    // the next piece; the buffer is done when the decoder wants more.
    void Step(WAVEHDR* h, std::unique_lock<std::mutex>& lock) override
    {
        // What waits behind the front buffer, for the playout control.
        if (!fed_) {
            behindBytes_ = 0;
            for (const WAVEHDR* q : port_.SnapshotLocked())
                behindBytes_ += q == h ? 0 : q->dwBufferLength;
        }
        busy_ = true;
        lock.unlock();
        const bool done = Work(h);
        lock.lock();
        busy_ = false;
        port_.changed.notify_all();
        if (done && !halted_) {
            fed_ = false;
            port_.FinishFrontLocked(0);
            if (port_.EmptyLocked())
                skipLeft_ = 0; // drop only sound already here, never the next to come
        }
    }

    bool Work(WAVEHDR* h)
    {
        const long fb = static_cast<long>(format_.FrameBytes());
        const long outLeft = static_cast<long>(out_.size() / format_.channels) - outAt_;
        if (!fed_) {
            fed_ = true;
            const int64_t now = NowMs();
            const double perByte = FramesPerByte();
            const long waiting = playback_->Pending() + silenceLeft_ + outLeft + Undecoded(perByte);
            const long piece = static_cast<long>(h->dwBufferLength * perByte);
            if (perByte > 0 && unsizedBytes_ > 0) {
                // The pieces that came before a frame was decoded are sized now.
                playout_.Piece(static_cast<long>(double(unsizedBytes_) * perByte));
                unsizedBytes_ = 0;
            }
            playout_.Arrived(now, waiting);
            if (perByte > 0)
                playout_.Piece(piece);
            else
                unsizedBytes_ += h->dwBufferLength;
            skipLeft_ = std::max(skipLeft_, playout_.OutageSkipFrames(now, waiting + piece));
            if (h->dwBufferLength > 0) {
                const int r =
                    mpg123_feed(decoder_, reinterpret_cast<const unsigned char*>(h->lpData), h->dwBufferLength);
                if (r != MPG123_OK) {
                    // The decoder kept none of it (out of memory): the buffer is
                    // done unheard, and the sound it held is a gap.
                    if (!feedFailed_)
                        std::fprintf(stderr, "mpeg mapper: %lu bytes of the stream dropped unheard: %s\n",
                                     static_cast<unsigned long>(h->dwBufferLength), mpg123_plain_strerror(r));
                    feedFailed_ = true;
                    return true;
                }
            }
        }
        if (skipLeft_ > 0 && (silenceLeft_ > 0 || outLeft > 0)) {
            const long n = std::min(skipLeft_, silenceLeft_ > 0 ? silenceLeft_ : outLeft);
            if (silenceLeft_ > 0)
                silenceLeft_ -= n;
            else
                outAt_ += n;
            skipLeft_ -= n;
            playout_.Skipped(n);
            return false;
        }
        if (silenceLeft_ > 0) {
            const long n = std::min<long>(silenceLeft_, sizeof silence_ / fb);
            const long took = Hand(silence_, n);
            silenceLeft_ -= took;
            return false;
        }
        if (outLeft > 0) {
            const long took = Hand(out_.data() + outAt_ * format_.channels, outLeft);
            outAt_ += took;
            return false;
        }
        const int r = Decode();
        const size_t got = pcm_.size() * sizeof(int16_t);
        if (got >= static_cast<size_t>(fb)) {
            const long frames = static_cast<long>(got) / fb;
            out_.clear();
            outAt_ = 0;
            playout_.Stretch(pcm_.data(), frames, out_);
            if (playback_->Pending() == 0) {
                // First sound, or the device ran dry: the cushion goes first.
                // After an outage, what came in its burst is dropped but the newest block.
                if (sounded_) {
                    const int64_t now = NowMs();
                    playout_.RanDry(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::steady_clock::now() - playsOutAt_)
                                                          .count()),
                                    now);
                    const long waiting = static_cast<long>(out_.size() / format_.channels) + Undecoded(FramesPerByte());
                    skipLeft_ = std::max(skipLeft_, playout_.OutageSkipFrames(now, waiting));
                }
                silenceLeft_ = playout_.CushionFrames();
            }
            return false;
        }
        if (r == MPG123_NEW_FORMAT || r == MPG123_OK)
            return false;
        if (r != MPG123_NEED_MORE) {
            // Undecodable input: start afresh with the next buffer.
            mpg123_close(decoder_);
            mpg123_open_feed(decoder_);
            ForgetFrames();
        }
        return true;
    }

    // Decodes whole frames into pcm_, at least one and as many as kDecodeBytes
    // surely holds. Returns MPG123_OK while more may follow, MPG123_NEED_MORE
    // when the decoder wants more of the stream, or an error.
    int Decode()
    {
        pcm_.clear();
        const size_t most = mpg123_outblock(decoder_); // a frame's sound at most
        while (pcm_.empty() || pcm_.size() * sizeof(int16_t) + most <= kDecodeBytes) {
            const int r = mpg123_framebyframe_next(decoder_);
            if (r != MPG123_OK && r != MPG123_NEW_FORMAT)
                return r;
            unsigned long head = 0;
            unsigned char* body = nullptr;
            size_t bodyBytes = 0;
            if (mpg123_framedata(decoder_, &head, &body, &bodyBytes) != MPG123_OK || !Whole(head, body, bodyBytes))
                continue; // decodes to nothing
            off_t num = 0;
            unsigned char* audio = nullptr;
            size_t bytes = 0;
            const int d = mpg123_framebyframe_decode(decoder_, &num, &audio, &bytes);
            if (d != MPG123_OK)
                return d;
            if (audio != nullptr && bytes >= sizeof(int16_t)) {
                const size_t at = pcm_.size();
                pcm_.resize(at + bytes / sizeof(int16_t));
                std::memcpy(pcm_.data() + at, audio, bytes / sizeof(int16_t) * sizeof(int16_t));
            }
        }
        return MPG123_OK;
    }

    // Whether the frame just read is a whole frame of the stream. Cut short:
    // the next frame's header begins inside it. Of another kind than the
    // stream (header-like bytes found by a resync): dropped, unless it is the
    // second such frame in a row of one kind, right after the first (the
    // stream has changed, and goes on in the new kind).
    bool Whole(unsigned long head, const unsigned char* body, size_t bodyBytes)
    {
        const off_t at = mpg123_framepos(decoder_);
        const bool followsOn = at == nextFrameAt_;
        nextFrameAt_ = at + 4 + static_cast<off_t>(bodyBytes);
        if (body == nullptr || HoldsNextHeader(head, body, bodyBytes))
            return false;
        const unsigned long kind = head & kStreamKindMask;
        if (streamKind_ != 0 && kind != streamKind_) {
            otherRun_ = followsOn && kind == otherKind_ ? otherRun_ + 1 : 1;
            otherKind_ = kind;
            if (otherRun_ < 2)
                return false;
        }
        streamKind_ = kind;
        otherRun_ = 0;
        return true;
    }

    // A new stream in the decoder: nothing known of its frames.
    void ForgetFrames()
    {
        streamKind_ = 0;
        otherKind_ = 0;
        otherRun_ = 0;
        nextFrameAt_ = -1;
    }

    // Frames of sound per byte of the stream (0 until a frame has been decoded).
    double FramesPerByte()
    {
        mpg123_frameinfo info{};
        if (mpg123_info(decoder_, &info) != MPG123_OK || info.bitrate <= 0)
            return 0;
        return double(format_.rate) / (info.bitrate * 125.0);
    }

    // Sound not yet decoded: in the decoder, and queued behind the buffer fed last.
    long Undecoded(double perByte)
    {
        long inDecoder = 0;
        double unused = 0;
        if (mpg123_getstate(decoder_, MPG123_BUFFERFILL, &inDecoder, &unused) != MPG123_OK)
            inDecoder = 0;
        return static_cast<long>((double(behindBytes_) + double(std::max(0L, inDecoder))) * perByte);
    }

    static int64_t NowMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // Writes to the device and keeps count of when it will have played all it
    // took. A run of refusals that lasts more than kStallMs past that moment
    // marks the frames the device did not play meanwhile to be dropped once
    // it ends.
    long Hand(const void* data, long frames)
    {
        const long took = playback_->Write(data, frames);
        const auto now = std::chrono::steady_clock::now();
        if (took == 0) {
            if (!stalled_) {
                stallFrom_ = now;
                stallPending_ = playback_->Pending();
            }
            stalled_ = true;
            return took;
        }
        if (stalled_) {
            stalled_ = false;
            // A stall: the refusals went on well past the moment the device
            // should have played all it was given. Dropped: the whole run
            // less what the device did play meanwhile.
            const auto overdue = now - std::max(stallFrom_, playsOutAt_);
            if (overdue > std::chrono::milliseconds(kStallMs)) {
                const long played = std::max(0L, stallPending_ - std::max(0L, playback_->Pending() - took));
                const long run = static_cast<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - stallFrom_).count() * format_.rate / 1000);
                skipLeft_ = std::max(0L, run - played);
            }
        }
        if (took > 0) {
            sounded_ = true;
            playsOutAt_ = std::max(playsOutAt_, now) +
                          std::chrono::microseconds(static_cast<long long>(took) * 1000000 / format_.rate);
        }
        return took;
    }

    std::unique_ptr<PcmPlayback> playback_;
    mpg123_handle* decoder_;
    Playout playout_;
    bool fed_ = false;
    long silenceLeft_ = 0;
    long skipLeft_ = 0; // frames to drop after a stall or an outage; thread only, or Reset while halted
    bool stalled_ = false;
    std::chrono::steady_clock::time_point stallFrom_;
    long stallPending_ = 0; // what the device held when the refusals began
    bool sounded_ = false;                           // sound handed over since the start or a reset
    std::chrono::steady_clock::time_point playsOutAt_; // when the device will have played all it took
    uint64_t behindBytes_ = 0;                       // queued behind the buffer fed last, when it was fed
    uint64_t unsizedBytes_ = 0;                      // pieces fed before the stream's bit rate was known
    bool feedFailed_ = false;                        // a feed failure has been reported
    unsigned long streamKind_ = 0;                   // the stream's header, kStreamKindMask (0: no frame yet)
    unsigned long otherKind_ = 0;                    // the last frame of another kind
    int otherRun_ = 0;                               // frames of otherKind_ in a row, each right after the last
    off_t nextFrameAt_ = -1;                         // where a frame right after the last one read would start
    std::vector<int16_t> pcm_;                       // whole frames just decoded
    std::vector<int16_t> out_;                       // the decoded sound with its pauses shortened or lengthened
    long outAt_ = 0;                                 // frames of out_ handed over
    const char silence_[1024] = {};
};

} // namespace

std::unique_ptr<Device> MakeMpegMapper(Port& port, PcmFormat format, const Config& config,
                                       std::unique_ptr<PcmPlayback> playback)
{
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
    mpg123_handle* decoder = mpg123_new(nullptr, nullptr);
    if (decoder == nullptr)
        return nullptr;
    // Added to the default flags, which keep resampling on: a stream at another
    // rate is decoded to the device's rate. ID3v2 tags are skipped, not kept.
    mpg123_param(decoder, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_SKIP_ID3V2, 0);
    mpg123_format_none(decoder);
    if (mpg123_format(decoder, format.rate, format.channels == 1 ? MPG123_MONO : MPG123_STEREO,
                      MPG123_ENC_SIGNED_16) != MPG123_OK ||
        mpg123_open_feed(decoder) != MPG123_OK) {
        mpg123_delete(decoder);
        return nullptr;
    }
    // The config's cushion is the start cushion of the low-delay mode, or for measurements.
    return std::make_unique<MpegMapper>(port, format, config, std::move(playback), decoder);
}

} // namespace sound
