// The MPEG Layer-3 output path: the mapper decodes a stream cut anywhere, and
// through the wav backend a once-a-second stream plays without gaps.
#include "sound/device.h"
#include "mm/msacm.h"

#include "box_watcher.h"
#include "sound_files.h"
#include "wave_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace {

// Ten seconds of speech (or of a tone) encoded second by second through the
// compression manager, as the sending side does.
std::vector<std::vector<uint8_t>> EncodeSeconds(const std::vector<int16_t>& pcm)
{
    TWaveFormatRecord in = SpeechPcmFormat(), out = MpegLayer3Format();
    HACMSTREAM s = nullptr;
    std::vector<std::vector<uint8_t>> seconds;
    if (acmStreamOpen(&s, nullptr, &in.wfx, &out.wfx, nullptr, 0, 0, 0) != 0)
        return seconds;
    std::vector<uint8_t> dst(17200);
    ACMSTREAMHEADER h{};
    h.cbStruct = sizeof h;
    h.pbSrc = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(pcm.data()));
    h.cbSrcLength = 16000;
    h.pbDst = dst.data();
    h.cbDstLength = 17200;
    acmStreamPrepareHeader(s, &h, 0);
    for (size_t at = 0; at + 8000 <= pcm.size(); at += 8000) {
        h.pbSrc = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(&pcm[at]));
        acmStreamConvert(s, &h, ACM_STREAMCONVERTF_BLOCKALIGN);
        acmStreamReset(s, 0);
        seconds.emplace_back(dst.begin(), dst.begin() + h.cbDstLengthUsed);
    }
    acmStreamUnprepareHeader(s, &h, 0);
    acmStreamClose(s, 0);
    return seconds;
}

// A playback stream that takes everything at once and never runs dry.
class Recorder : public sound::PcmPlayback {
public:
    explicit Recorder(std::vector<int16_t>& sink) : sink_(sink) {}
    long Write(const void* data, long frames) override
    {
        const auto* s = static_cast<const int16_t*>(data);
        sink_.insert(sink_.end(), s, s + frames);
        return frames;
    }
    long Pending() override { return sink_.empty() ? 0 : 1; }
    void Drop() override {}

private:
    std::vector<int16_t>& sink_;
};

// Feeds stream in pieces of the given sizes through a mapper; the decoded sound.
std::vector<int16_t> DecodeInPieces(const std::vector<uint8_t>& stream, size_t piece)
{
    std::vector<int16_t> decoded;
    size_t done = 0;
    const HWND window = AllocateHWnd([&](TMessage& m) { done += m.Msg == MM_WOM_DONE; });
    {
        sound::Port port(false, 1, window);
        // The recorder takes the whole stream at once: for the mapper ten
        // seconds of sound would wait, and it would shorten the pauses.
        std::unique_ptr<sound::Device> mapper = sound::MakeMpegMapper(
            port, sound::PcmFormat{}, sound::Config{.fixedPlayout = true}, std::make_unique<Recorder>(decoded));
        std::vector<WAVEHDR> headers((stream.size() + piece - 1) / piece);
        for (size_t i = 0; i < headers.size(); ++i) {
            headers[i].lpData = const_cast<char*>(reinterpret_cast<const char*>(stream.data())) + i * piece;
            headers[i].dwBufferLength = static_cast<DWORD>(std::min(piece, stream.size() - i * piece));
            headers[i].dwFlags = WHDR_PREPARED;
            port.Push(&headers[i]);
        }
        EXPECT_TRUE(WaitFor([&] { return done == headers.size(); }, 60000)) << "piece " << piece;
        for (const WAVEHDR& h : headers)
            EXPECT_EQ(h.dwFlags, WHDR_PREPARED | WHDR_DONE);
    }
    DeallocateHWnd(window);
    return decoded;
}

// A 3-s 440-Hz tone as this program's stream (8 kbit/s, mono, 8000 Hz).
void ToneStream(std::vector<uint8_t>& stream)
{
    const std::string dir = soundtest::TempDir();
    const std::string wav = dir + "/tone.wav", mp3 = dir + "/tone.mp3";
    ASSERT_TRUE(soundtest::Run("sox -n -r 8000 -c 1 -b 16 " + wav + " synth 3 sine 440 vol 0.5"));
    ASSERT_TRUE(soundtest::Run("lame --quiet --cbr -b 8 -m m -t " + wav + " " + mp3));
    stream = soundtest::ReadFile(mp3);
    soundtest::Run("rm -rf " + dir);
}

TEST(MpegOutput, PiecesOfAnySizeDecodeLikeWholeFrames)
{
    const std::string dir = soundtest::TempDir();
    const std::vector<int16_t> speech = soundtest::MakeSpeech(dir);
    ASSERT_EQ(speech.size(), 80000u);
    std::vector<uint8_t> stream;
    for (const auto& s : EncodeSeconds(speech))
        stream.insert(stream.end(), s.begin(), s.end());
    ASSERT_GT(stream.size(), 9000u);

    const std::vector<int16_t> whole = DecodeInPieces(stream, 72);
    EXPECT_EQ(whole.size(), stream.size() / 72 * 576 + 130 * 8) << "every frame, after the cushion";
    const soundtest::Match match = soundtest::EnvelopeMatch(speech, whole, 8000); // the cushion comes first
    EXPECT_GT(match.correlation, 0.85);
    for (size_t piece : {1, 7, 1000, 4096})
        EXPECT_TRUE(DecodeInPieces(stream, piece) == whole) << "piece " << piece;

    // Garbage before and inside the stream is skipped; the sound after it plays.
    // Built in one piece of the final size: GCC 12 at -O3 mistakes appending
    // to a 500-byte vector for a write past its end (-Warray-bounds).
    std::vector<uint8_t> dirty(500 + stream.size() + 300, 0x5A);
    auto at = std::copy(stream.begin(), stream.begin() + 5000, dirty.begin() + 500);
    for (int i = 0; i < 300; ++i)
        *at++ = static_cast<uint8_t>(i * 37);
    std::copy(stream.begin() + 5000, stream.end(), at);
    const std::vector<int16_t> survived = DecodeInPieces(dirty, 333);
    EXPECT_GT(survived.size(), whole.size() * 8 / 10);
    soundtest::Run("rm -rf " + dir);
}

// Frequency of a steady tone from its zero crossings, over the middle of s.
double ToneHz(const std::vector<int16_t>& s, uint32_t rate)
{
    const size_t from = s.size() / 4, to = s.size() * 3 / 4;
    size_t crossings = 0;
    for (size_t i = from + 1; i < to; ++i)
        crossings += (s[i - 1] < 0) != (s[i] < 0);
    return to > from ? crossings / 2.0 * rate / double(to - from) : 0;
}

// Streams made by a standard encoder at other rates and channel counts play
// at the device's rate (8000 Hz mono) at the right pitch and speed; an ID3v2
// tag, however large, is skipped.
TEST(MpegOutput, OtherRatesAndChannelCountsPlayAtTheRightPitchAndSpeed)
{
    struct Case {
        uint32_t rate;
        int channels;
        int tagBytes; // an ID3v2 tag padded to this size in front (0: none)
    };
    const Case cases[] = {{8000, 1, 0},  {16000, 1, 0}, {22050, 1, 0},     {44100, 1, 0},
                          {8000, 2, 0},  {44100, 2, 0}, {8000, 1, 100000}, {44100, 2, 100000}};
    const std::string dir = soundtest::TempDir();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels, tag " +
                     std::to_string(c.tagBytes));
        const std::string wav = dir + "/tone.wav", mp3 = dir + "/tone.mp3";
        ASSERT_TRUE(soundtest::Run("sox -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) +
                                   " -b 16 " + wav + " synth 4 sine 440 vol 0.5"));
        ASSERT_TRUE(soundtest::Run("lame --quiet -b 32 " + wav + " " + mp3));
        std::vector<uint8_t> stream = soundtest::ReadFile(mp3);
        ASSERT_GT(stream.size(), 1000u);
        if (c.tagBytes > 0) {
            // ID3v2.4 header; the size is a 28-bit number in 7-bit bytes.
            const uint32_t n = uint32_t(c.tagBytes) - 10;
            std::vector<uint8_t> tag = {'I', 'D', '3', 4, 0, 0, uint8_t(n >> 21 & 0x7F), uint8_t(n >> 14 & 0x7F),
                                        uint8_t(n >> 7 & 0x7F), uint8_t(n & 0x7F)};
            tag.resize(size_t(c.tagBytes), 0);
            stream.insert(stream.begin(), tag.begin(), tag.end());
        }
        const std::vector<int16_t> decoded = DecodeInPieces(stream, 1000);
        // 4 s of sound at 8000 Hz, plus the cushion and the codec's delay.
        EXPECT_NEAR(double(decoded.size()) / 8000, 4.2, 0.25);
        EXPECT_NEAR(ToneHz(decoded, 8000), 440, 8);
    }
    soundtest::Run("rm -rf " + dir);
}

// A device that takes nothing for a while, then plays on: a stall longer than
// the mapper's limit is made up by dropping as much of the sound already
// here, so it is heard as one gap, not as delay for the rest of the call; a
// short one drops nothing.
TEST(MpegOutput, AStalledDeviceCostsAGapNotLastingDelay)
{
    class Stalling : public Recorder {
    public:
        Stalling(std::vector<int16_t>& sink, std::chrono::milliseconds stall) : Recorder(sink), stall_(stall) {}
        long Write(const void* data, long frames) override
        {
            const auto now = std::chrono::steady_clock::now();
            if (!started_) {
                started_ = true;
                until_ = now + stall_;
            }
            if (now < until_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10)); // as a full device waits
                return 0;
            }
            return Recorder::Write(data, frames);
        }

    private:
        const std::chrono::milliseconds stall_;
        bool started_ = false;
        std::chrono::steady_clock::time_point until_;
    };
    std::vector<uint8_t> stream;
    ASSERT_NO_FATAL_FAILURE(ToneStream(stream));

    const struct {
        int stallMs;
        double droppedMin, droppedMax; // seconds of sound dropped
    } cases[] = {{0, 0, 0}, {150, 0, 0}, {800, 0.6, 0.85}};
    size_t whole = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stallMs);
        std::vector<int16_t> decoded;
        size_t done = 0;
        const HWND window = AllocateHWnd([&](TMessage& m) { done += m.Msg == MM_WOM_DONE; });
        {
            sound::Port port(false, 1, window);
            auto mapper = sound::MakeMpegMapper(port, sound::PcmFormat{}, sound::Config{},
                                                std::make_unique<Stalling>(decoded, std::chrono::milliseconds(c.stallMs)));
            WAVEHDR h{};
            h.lpData = reinterpret_cast<char*>(stream.data());
            h.dwBufferLength = DWORD(stream.size());
            h.dwFlags = WHDR_PREPARED;
            port.Push(&h);
            ASSERT_TRUE(WaitFor([&] { return done == 1; }));
        }
        DeallocateHWnd(window);
        if (c.stallMs == 0)
            whole = decoded.size();
        const double dropped = (double(whole) - double(decoded.size())) / 8000;
        EXPECT_GE(dropped, c.droppedMin);
        EXPECT_LE(dropped, c.droppedMax);
    }
}

// A device that takes a whole piece beyond its target and then refuses until
// it has played it (the pulse backend once its stream plays) is full, not
// stalled: the mapper drops nothing however long the refusals last.
TEST(MpegOutput, AFullDeviceThatPlaysOnDropsNothing)
{
    class Full : public Recorder {
    public:
        using Recorder::Recorder;
        long Write(const void* data, long frames) override
        {
            const auto now = std::chrono::steady_clock::now();
            if (now < busyUntil_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return 0;
            }
            busyUntil_ = now + std::chrono::microseconds(frames * 125);
            return Recorder::Write(data, frames);
        }
        long Pending() override
        {
            if (busyUntil_ == std::chrono::steady_clock::time_point{})
                return 0; // nothing given yet: the cushion goes first, as with the recorder
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(busyUntil_ -
                                                                                    std::chrono::steady_clock::now());
            return std::max<long>(1, static_cast<long>(left.count() / 125));
        }

    private:
        std::chrono::steady_clock::time_point busyUntil_{};
    };
    std::vector<uint8_t> stream;
    ASSERT_NO_FATAL_FAILURE(ToneStream(stream));

    size_t sizes[2] = {};
    for (int full = 0; full < 2; ++full) {
        std::vector<int16_t> decoded;
        size_t done = 0;
        const HWND window = AllocateHWnd([&](TMessage& m) { done += m.Msg == MM_WOM_DONE; });
        {
            sound::Port port(false, 1, window);
            auto mapper = sound::MakeMpegMapper(port, sound::PcmFormat{}, sound::Config{},
                                                full ? std::make_unique<Full>(decoded)
                                                     : std::make_unique<Recorder>(decoded));
            WAVEHDR h{};
            h.lpData = reinterpret_cast<char*>(stream.data());
            h.dwBufferLength = DWORD(stream.size());
            h.dwFlags = WHDR_PREPARED;
            port.Push(&h);
            ASSERT_TRUE(WaitFor([&] { return done == 1; }, 10000));
        }
        DeallocateHWnd(window);
        sizes[full] = decoded.size();
    }
    EXPECT_EQ(sizes[1], sizes[0]);
}

// After a reset the decoder starts afresh: a tag that declared 256 MB and
// never ended does not swallow the next stream.
TEST(MpegOutput, AResetForgetsAnUnfinishedTag)
{
    const std::string dir = soundtest::TempDir();
    const std::string wav = dir + "/tone.wav", mp3 = dir + "/tone.mp3";
    ASSERT_TRUE(soundtest::Run("sox -n -r 8000 -c 1 -b 16 " + wav + " synth 2 sine 440 vol 0.5"));
    ASSERT_TRUE(soundtest::Run("lame --quiet --cbr -b 8 -m m -t " + wav + " " + mp3));
    std::vector<uint8_t> stream = soundtest::ReadFile(mp3);
    std::vector<uint8_t> tag = {'I', 'D', '3', 4, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F};

    std::vector<int16_t> decoded;
    size_t done = 0;
    const HWND window = AllocateHWnd([&](TMessage& m) { done += m.Msg == MM_WOM_DONE; });
    {
        sound::Port port(false, 1, window);
        auto mapper =
            sound::MakeMpegMapper(port, sound::PcmFormat{}, sound::Config{}, std::make_unique<Recorder>(decoded));
        WAVEHDR h[2]{};
        h[0].lpData = reinterpret_cast<char*>(tag.data());
        h[0].dwBufferLength = DWORD(tag.size());
        h[1].lpData = reinterpret_cast<char*>(stream.data());
        h[1].dwBufferLength = DWORD(stream.size());
        h[0].dwFlags = h[1].dwFlags = WHDR_PREPARED;
        port.Push(&h[0]);
        ASSERT_TRUE(WaitFor([&] { return done == 1; }));
        mapper->Reset();
        port.Push(&h[1]);
        ASSERT_TRUE(WaitFor([&] { return done == 2; }));
    }
    DeallocateHWnd(window);
    EXPECT_GT(decoded.size(), 14000u);
    EXPECT_NEAR(ToneHz(decoded, 8000), 440, 8);
    soundtest::Run("rm -rf " + dir);
}

// A 440-Hz tone as the sender sends it: one block of its stream a second.
std::vector<std::vector<uint8_t>> SentTone(int seconds)
{
    std::vector<int16_t> tone(size_t(seconds) * 8000);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = int16_t(8000 * std::sin(2 * M_PI * 440 * double(i) / 8000));
    return EncodeSeconds(tone);
}

std::vector<uint8_t> Joined(const std::vector<std::vector<uint8_t>>& blocks)
{
    std::vector<uint8_t> stream;
    for (const auto& b : blocks)
        stream.insert(stream.end(), b.begin(), b.end());
    return stream;
}

// What a hostile caller sends: the 72-byte frames of stream one after
// another, each cut short at a length from 1 to 71 bytes, bytes in all.
std::vector<uint8_t> CutFrames(const std::vector<uint8_t>& stream, size_t bytes)
{
    std::vector<uint8_t> cut;
    uint32_t seed = 1;
    for (size_t k = 0; cut.size() < bytes; ++k) {
        seed = seed * 1103515245 + 12345;
        const size_t at = k % (stream.size() / 72) * 72, n = 1 + (seed >> 16) % 71;
        cut.insert(cut.end(), stream.begin() + long(at), stream.begin() + long(at + n));
    }
    return cut;
}

// Frames cut short decode to little or nothing (other decoders make 0.14 to
// 0.58 s of sound of these 30 kB), and the stream after them plays; no frame
// of a clean stream is taken for a damaged one.
TEST(MpegOutput, FramesCutShortDecodeToLittleOrNothing)
{
    const std::vector<uint8_t> tone = Joined(SentTone(4));
    ASSERT_EQ(tone.size() % 72, 0u);
    const long cushion = 130 * 8;
    const std::vector<int16_t> clean = DecodeInPieces(tone, 1000);
    EXPECT_EQ(long(clean.size()), long(tone.size() / 72 * 576) + cushion) << "every frame, after the cushion";

    std::vector<uint8_t> damaged = tone;
    const std::vector<uint8_t> cut = CutFrames(tone, 30000);
    damaged.insert(damaged.end(), cut.begin(), cut.end());
    damaged.insert(damaged.end(), tone.begin(), tone.end());
    const std::vector<int16_t> decoded = DecodeInPieces(damaged, 1000);
    // Sound beyond the tone on either side (less a few frames at the cut's end).
    const double extra = double(long(decoded.size()) - cushion - 2 * (long(clean.size()) - cushion)) / 8000;
    std::printf("the cut frames came to %.2f s of sound\n", extra);
    EXPECT_LT(extra, 0.6);
    EXPECT_GT(extra, -0.3);
    EXPECT_NEAR(ToneHz(std::vector<int16_t>(decoded.end() - long(clean.size()) / 2, decoded.end()), 8000), 440, 8);
}

// A device that plays in real time and holds at most 200 ms ahead: it knows
// when the last frame it took will have played.
class PacedDevice : public sound::PcmPlayback {
public:
    using Clock = std::chrono::steady_clock;
    long Write(const void*, long frames) override
    {
        const auto now = Clock::now();
        if (playsOutAt < now)
            playsOutAt = now; // ran dry: what comes now plays now
        if (playsOutAt - now > std::chrono::milliseconds(200)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // as a full device waits
            return 0;
        }
        playsOutAt += std::chrono::microseconds(frames * 125);
        return frames;
    }
    long Pending() override
    {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(playsOutAt - Clock::now());
        return left.count() > 0 ? long(left.count() / 125) : 0;
    }
    void Drop() override {}

    Clock::time_point playsOutAt{};
};

// Paced as a caller sends it, a tone, then 30 kB of frames cut short at once,
// then the tone again: the sound after the damaged stretch plays about as
// soon as a clean stream's would (the last block's second, the cushion and a
// little more), not seconds late.
TEST(MpegOutput, FramesCutShortAddNoLastingDelay)
{
    const std::vector<std::vector<uint8_t>> tone = SentTone(5);
    std::vector<std::vector<uint8_t>> blocks(tone.begin(), tone.begin() + 2);
    const std::vector<uint8_t> cut = CutFrames(Joined(tone), 30000);
    const size_t cutFrom = blocks.size();
    for (size_t at = 0; at < cut.size(); at += 1000)
        blocks.emplace_back(cut.begin() + long(at), cut.begin() + long(std::min(cut.size(), at + 1000)));
    const size_t cutTo = blocks.size();
    blocks.insert(blocks.end(), tone.begin() + 2, tone.end());

    auto owned = std::make_unique<PacedDevice>();
    PacedDevice* device = owned.get();
    size_t done = 0;
    const HWND window = AllocateHWnd([&](TMessage& m) { done += m.Msg == MM_WOM_DONE; });
    std::vector<WAVEHDR> headers(blocks.size());
    std::chrono::steady_clock::time_point lastSent, playedOut;
    {
        sound::Port port(false, 1, window);
        auto mapper = sound::MakeMpegMapper(port, sound::PcmFormat{}, sound::Config{}, std::move(owned));
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < blocks.size(); ++i) {
            // A block a second; the cut frames all come in the third.
            const size_t second = i < cutFrom ? i : i < cutTo ? cutFrom : cutFrom + 1 + (i - cutTo);
            WaitFor([&] { return std::chrono::steady_clock::now() >= start + std::chrono::seconds(second); }, 2000);
            headers[i].lpData = reinterpret_cast<char*>(blocks[i].data());
            headers[i].dwBufferLength = DWORD(blocks[i].size());
            headers[i].dwFlags = WHDR_PREPARED;
            port.Push(&headers[i]);
            lastSent = std::chrono::steady_clock::now();
        }
        ASSERT_TRUE(WaitFor([&] { return done == headers.size(); }, 15000));
        playedOut = device->playsOutAt; // the last buffer is done once all its sound is taken
    }
    DeallocateHWnd(window);
    const double late = std::chrono::duration<double>(playedOut - lastSent).count();
    std::printf("the last block played out %.2f s after it was sent\n", late);
    EXPECT_LT(late, 1.6); // a clean stream: about 1.1 s
}

// 20-ms windows (from first sound on) whose level stays below -50 dB of full scale.
std::vector<size_t> Gaps(const std::vector<int16_t>& s, size_t from, size_t to)
{
    std::vector<size_t> gaps;
    for (size_t w = from; w + 160 <= to && w + 160 <= s.size(); w += 160) {
        double sum = 0;
        for (size_t i = w; i < w + 160; ++i)
            sum += double(s[i]) * s[i];
        if (std::sqrt(sum / 160) < 100)
            gaps.push_back(w);
    }
    return gaps;
}

TEST(MpegOutput, BlocksOnceASecondPlayWithoutGapsThroughTheWavBackend)
{
    const std::string dir = soundtest::TempDir();
    const std::string out = dir + "/out.wav";
    const sound::ScopedConfig config({.backend = "wav", .wavOut = out});
    std::vector<int16_t> tone(6 * 8000);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = int16_t(8000 * std::sin(2 * M_PI * 440 * double(i) / 8000));
    const std::vector<std::vector<uint8_t>> blocks = EncodeSeconds(tone);

    size_t done = 0;
    const HWND window = AllocateHWnd([&](TMessage& m) { done += m.Msg == MM_WOM_DONE; });
    TWaveFormatRecord mp3 = MpegLayer3Format();
    HWAVEOUT h = nullptr;
    ASSERT_EQ(waveOutOpen(&h, 0, &mp3.wfx, window, 0, CALLBACK_WINDOW | WAVE_MAPPED), MMSYSERR_NOERROR);
    std::vector<WAVEHDR> headers(blocks.size());
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < blocks.size(); ++i) {
        WaitFor([&] { return std::chrono::steady_clock::now() >= start + std::chrono::seconds(i); }, 2000);
        headers[i].lpData = const_cast<char*>(reinterpret_cast<const char*>(blocks[i].data()));
        headers[i].dwBufferLength = DWORD(blocks[i].size());
        ASSERT_EQ(waveOutPrepareHeader(h, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(h, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    ASSERT_TRUE(WaitFor([&] { return done == blocks.size(); }, 5000));
    Pump(400);
    waveOutReset(h);
    for (WAVEHDR& x : headers)
        EXPECT_EQ(waveOutUnprepareHeader(h, &x, sizeof x), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    DeallocateHWnd(window);

    soundtest::Wav wav;
    ASSERT_TRUE(soundtest::ReadWav(out, wav));
    EXPECT_EQ(wav.rate, 8000u);
    EXPECT_EQ(wav.dataSize, wav.samples.size() * 2);
    size_t first = 0;
    while (first < wav.samples.size() && std::abs(wav.samples[first]) < 1000)
        ++first;
    ASSERT_LT(first, wav.samples.size());
    size_t last = wav.samples.size();
    while (last > first && std::abs(wav.samples[last - 1]) < 1000)
        --last;
    EXPECT_GT(last - first, 5 * 8000u);
    EXPECT_EQ(Gaps(wav.samples, first, last), std::vector<size_t>{}) << "first sound at " << first / 8 << " ms";
    std::printf("sound from %zu ms to %zu ms after the open\n", first / 8, last / 8);
    soundtest::Run("rm -rf " + dir);
}

TEST(WavBackend, MicrophoneFileIsPacedAndFollowedBySilence)
{
    const std::string dir = soundtest::TempDir();
    std::vector<int16_t> input(4000);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = int16_t(i * 7 + 1);
    soundtest::WriteWav(dir + "/in.wav", input);
    const sound::ScopedConfig config({.backend = "wav", .wavIn = dir + "/in.wav"});

    std::vector<WAVEHDR*> got;
    const HWND window = AllocateHWnd([&](TMessage& m) {
        if (m.Msg == MM_WIM_DATA)
            got.push_back(reinterpret_cast<WAVEHDR*>(m.LParam));
    });
    TWaveFormatRecord pcm = SpeechPcmFormat();
    HWAVEIN in = nullptr;
    ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, &pcm.wfx, window, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    // The third buffer is a second long, so that the reset below comes while it is partly filled.
    std::vector<int16_t> a(3000), b(3000), c(8000);
    WAVEHDR h[3] = {};
    int16_t* data[3] = {a.data(), b.data(), c.data()};
    for (int i = 0; i < 3; ++i) {
        h[i].lpData = reinterpret_cast<char*>(data[i]);
        h[i].dwBufferLength = static_cast<DWORD>((i == 2 ? c.size() : a.size()) * 2);
        waveInPrepareHeader(in, &h[i], sizeof h[i]);
        waveInAddBuffer(in, &h[i], sizeof h[i]);
    }
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    ASSERT_TRUE(WaitFor([&] { return got.size() == 2; }));
    // Two buffers of 375 ms each cannot be recorded in less than 750 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(740));
    EXPECT_EQ(got[0], &h[0]);
    EXPECT_EQ(h[1].dwBytesRecorded, 6000u);
    std::vector<int16_t> expect(input.begin(), input.begin() + 3000);
    EXPECT_EQ(a, expect);
    expect.assign(input.begin() + 3000, input.end());
    expect.resize(3000, 0); // the file ends: silence follows
    EXPECT_EQ(b, expect);
    // The third buffer is handed back by the reset, partly filled.
    Pump(400);
    waveInReset(in);
    ASSERT_TRUE(WaitFor([&] { return got.size() == 3; }));
    EXPECT_GT(h[2].dwBytesRecorded, 0u);
    EXPECT_LT(h[2].dwBytesRecorded, 16000u);
    EXPECT_EQ(h[2].dwBytesRecorded % 2, 0u);
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
    DeallocateHWnd(window);
    soundtest::Run("rm -rf " + dir);
}

} // namespace
