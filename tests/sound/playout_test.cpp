// The output's playout control on synthetic sound: which pauses are
// shortened or lengthened and by how much, that sound is never touched, how
// the cushion follows late and timely pieces, and that a restart forgets the
// old stream in the monitor, the tuner and the stretcher alike.
#include "sound/playout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kRate = 8000;
constexpr long kMs = kRate / 1000;

// Tone bursts of soundMs between pauses of pauseMs; pauseDb is the pauses'
// noise level (below -120: digital silence).
std::vector<int16_t> Bursts(int count, long soundMs, long pauseMs, double pauseDb)
{
    std::vector<int16_t> s;
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 32768 * std::pow(10, pauseDb / 20));
    for (int b = 0; b < count; ++b) {
        for (long i = 0; i < soundMs * kMs; ++i)
            s.push_back(int16_t(9000 * std::sin(2 * M_PI * 300 * double(i) / kRate)));
        for (long i = 0; i < pauseMs * kMs; ++i)
            s.push_back(pauseDb < -120 ? 0 : int16_t(std::clamp(noise(random), -32768.0, 32767.0)));
    }
    return s;
}

// The loud samples, in order: what was said.
std::vector<int16_t> Loud(const std::vector<int16_t>& s)
{
    std::vector<int16_t> loud;
    for (int16_t v : s)
        if (std::abs(v) > 500)
            loud.push_back(v);
    return loud;
}

// Lengths of the runs of quiet 20-ms blocks.
std::vector<long> PauseLengthsMs(const std::vector<int16_t>& s)
{
    std::vector<long> runs;
    long run = 0;
    for (size_t at = 0; at + 20 * kMs <= s.size(); at += 20 * kMs) {
        bool quiet = true;
        for (size_t i = at; i < at + 20 * kMs; ++i)
            quiet = quiet && std::abs(s[i]) <= 500;
        if (quiet) {
            run += 20;
        } else if (run > 0) {
            runs.push_back(run);
            run = 0;
        }
    }
    return runs;
}

// A cut or a lengthened pause makes no click: within pauses no jump larger
// than the noise's own.
void ExpectNoClicks(const std::vector<int16_t>& out)
{
    for (size_t i = 1; i < out.size(); ++i) {
        if (std::abs(out[i]) < 150 && std::abs(out[i - 1]) < 150) {
            ASSERT_LT(std::abs(out[i] - out[i - 1]), 400) << "at " << i;
        }
    }
}

TEST(Playout, ShortensPausesOnlyAndOnlyByTheExcess)
{
    const struct Case {
        const char* name;
        long excessMs;   // sound waiting beyond the cushion and its slack
        long pauseMs;
        double pauseDb;
        bool lowDelay;
        bool fixed;
        long droppedMinMs, droppedMaxMs;
        long keptMinMs; // the shortest a pause may become
    } cases[] = {
        {"no excess", 0, 400, -200, false, false, 0, 0, 380},
        {"excess smaller than the pauses", 300, 400, -200, false, false, 280, 320, 60},
        {"excess larger than the pauses", 5000, 400, -200, false, false, 10 * 260, 10 * 320, 60},
        {"noisy pauses", 300, 400, -60, false, false, 280, 320, 60},
        {"pauses too short to cut", 5000, 80, -200, false, false, 0, 0, 60},
        {"low-delay mode, below its speed-up", sound::PauseStretcher::kCompressAboveMs - 10, 400, -200, true, false,
         40, 80, 40},
        {"fixed playout", 5000, 400, -200, false, true, 0, 0, 380},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sound::Playout p(kRate, 1, 130, c.lowDelay);
        p.SetFixed(c.fixed);
        p.Arrived(0, (130 + sound::PlayoutTuner::kSlackMs + c.excessMs) * kMs);
        const std::vector<int16_t> in = Bursts(10, 700, c.pauseMs, c.pauseDb);
        std::vector<int16_t> out;
        // In pieces of a decoder's frames, as the mapper hands them.
        long dropped = 0;
        for (size_t at = 0; at < in.size(); at += 4608)
            dropped += p.Stretch(in.data() + at, long(std::min<size_t>(4608, in.size() - at)), out);
        EXPECT_EQ(long(in.size() - out.size()), dropped);
        EXPECT_GE(dropped, c.droppedMinMs * kMs);
        EXPECT_LE(dropped, c.droppedMaxMs * kMs);
        EXPECT_EQ(Loud(out), Loud(in)) << "sound was altered or left out";
        for (long pause : PauseLengthsMs(out))
            EXPECT_GE(pause, c.keptMinMs);
        ExpectNoClicks(out);
    }
}

TEST(Playout, ExcessIsTheLeastWaitingOverTheWindowLessWhatWasTakenBack)
{
    sound::Playout p(kRate, 1, 130);
    const long slack = sound::PlayoutTuner::kSlackMs;
    EXPECT_EQ(p.Tuner().ExcessFrames(), 0) << "nothing known yet";
    EXPECT_EQ(p.Tuner().TargetFrames(), 130 * kMs) << "the cushion until the stream has run a while";
    // The stream's first seconds set the target: here a device that keeps
    // 100 ms for itself beside the cushion (one-second pieces).
    p.Arrived(0, 0);
    p.Piece(1000 * kMs);
    p.Arrived(1000, 230 * kMs);
    p.Piece(1000 * kMs);
    p.Arrived(2000, 230 * kMs);
    p.Piece(1000 * kMs);
    p.Arrived(3000, 230 * kMs);
    p.Piece(1000 * kMs);
    EXPECT_EQ(p.Tuner().TargetFrames(), 230 * kMs);
    // Later pieces do not move it; what waits beyond it is excess (the
    // least over a window of kSwingBlocks one-second pieces).
    const long t = 230;
    const int64_t window = sound::PlayoutMonitor::kSwingBlocks * 1000;
    p.Arrived(20000, (t + slack + 500) * kMs);
    p.Arrived(21000, (t + slack + 200) * kMs);
    p.Arrived(22000, (t + slack + 600) * kMs);
    EXPECT_EQ(p.Tuner().TargetFrames(), 230 * kMs);
    EXPECT_EQ(p.Tuner().ExcessFrames(), 200 * kMs);
    // Pauses taken back since count against it at once.
    std::vector<int16_t> out;
    p.Stretch(Bursts(1, 100, 1000, -200).data(), 1100 * kMs, out);
    EXPECT_EQ(p.Tuner().ExcessFrames(), 0);
    // Levels older than the window are forgotten.
    p.Arrived(22000 + window + 1100, (t + slack + 900) * kMs);
    EXPECT_GT(p.Tuner().ExcessFrames(), 500 * kMs);
    // Less waiting than the target is no excess.
    p.Arrived(22000 + window + 1200, 10 * kMs);
    EXPECT_EQ(p.Tuner().ExcessFrames(), 0);

    // Pieces of whole frames: what waits swings below the cushion, and the
    // least of it is the level to come back to.
    sound::Playout f(kRate, 1, 130);
    f.Arrived(0, 0);
    f.Piece(936 * kMs);
    f.Arrived(1000, 66 * kMs);
    f.Piece(1008 * kMs);
    f.Arrived(2000, 74 * kMs);
    EXPECT_EQ(f.Tuner().TargetFrames(), 66 * kMs);

    // A starved moment in the first seconds does not set the target below half the cushion.
    sound::Playout q(kRate, 1, 130);
    q.Arrived(0, 0);
    q.Piece(1000 * kMs);
    q.Arrived(1000, 40 * kMs);
    EXPECT_EQ(q.Tuner().TargetFrames(), 65 * kMs);

    // A first piece that came 300 ms late (a lost packet at the start) is
    // delay to take back, not a device's own buffer: every piece after it
    // finds 300 ms more waiting than the cushion.
    sound::Playout r(kRate, 1, 130);
    r.Arrived(0, 0);
    r.Piece(1000 * kMs);
    for (int64_t at = 700; at < 1000 + window; at += 1000) {
        r.Arrived(at, 430 * kMs);
        r.Piece(1000 * kMs);
    }
    EXPECT_EQ(r.Tuner().TargetFrames(), 130 * kMs);
    EXPECT_EQ(r.Tuner().ExcessFrames(), (300 - slack) * kMs);

    // A stream of small pieces that keeps a lower level than its first
    // seconds showed, through two whole windows, comes back to that level
    // after a hiccup; a single dip, a dry between the windows, or one-second
    // blocks (whose waiting swings with their frame count) do not lower it.
    const struct Later {
        const char* name;
        long pieceMs;
        long dipAtMs; // one piece then finds only 100 ms waiting (0: none)
        bool dry;     // the device ran dry between the windows
        long targetMs;
    } laters[] = {
        {"kept lower", 100, 0, false, 180},
        {"a single dip", 100, 6000, false, 230}, // among the later pieces
        {"a dry between", 100, 0, true, 230},
        {"one-second blocks", 1000, 0, false, 230},
    };
    for (const Later& c : laters) {
        SCOPED_TRACE(c.name);
        // The first window: kWindowMs, or kSwingBlocks of one-second blocks.
        const int64_t first =
            c.pieceMs < 1000 ? sound::PlayoutMonitor::kWindowMs : sound::PlayoutMonitor::kSwingBlocks * 1000;
        sound::Playout l(kRate, 1, 130);
        l.Arrived(0, 0);
        l.Piece(c.pieceMs * kMs);
        for (int64_t at = c.pieceMs; at <= first; at += c.pieceMs) {
            l.Arrived(at, 230 * kMs);
            l.Piece(c.pieceMs * kMs);
        }
        for (int64_t at = first + 1000; at <= first + 9000; at += c.pieceMs) {
            if (c.dry && at == first + 5000) {
                l.Arrived(at, 0);
                l.RanDry(0, at);
                continue;
            }
            l.Arrived(at, (at == c.dipAtMs ? 100 : c.dipAtMs ? 230 : 180) * kMs);
            l.Piece(c.pieceMs * kMs);
        }
        EXPECT_EQ(l.Tuner().TargetFrames(), (c.targetMs + l.Tuner().CushionMs() - 130) * kMs);
    }
}

TEST(Playout, OneSecondBlocksOfWholeFramesShowNoExcess)
{
    // A clean stream of one-second blocks that each hold the codec frames
    // the sender had completed (576 samples a frame: 13 or 14 of them), every
    // block in time, the device playing on without a break since the first.
    // What waits at each arrival climbs for 8 blocks and falls back by most of
    // a frame; none of it is delay to take back.
    sound::Playout p(kRate, 1, 130);
    const auto encoded = [](long blocks) { return 8000L * blocks / 576 * 576; }; // by the end of a block
    long most = 0;
    for (long k = 0; k <= 60; ++k) {
        const long waiting = k == 0 ? 0 : 130 * kMs + encoded(k) - 8000 * k;
        ASSERT_TRUE(k == 0 || waiting >= 65 * kMs);
        p.Arrived(1000 * k, waiting);
        p.Piece(encoded(k + 1) - encoded(k));
        most = std::max(most, p.Tuner().ExcessFrames());
    }
    EXPECT_EQ(most, 0);
}

TEST(Playout, PausesGrowWhileTooLittleWaitsThroughAWholeWindow)
{
    // One-second blocks, what waits at each arrival drifting down (the
    // sender's recording lagging more and more). Once the window has shown
    // less than kLeastLevelMs, quiet blocks in the middle of pauses play
    // longer, by what is missing and not much more, the sound untouched;
    // never in the low-delay mode.
    const struct Case {
        const char* name;
        bool lowDelay;
        long lowestMs; // what waits drifts down to this
        long addedMs;
    } cases[] = {
        {"enough waits", false, 60, 0},
        {"too little waits", false, 20, 20}, // 20 ms short: one block once more
        {"low-delay mode", true, 20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sound::Playout p(kRate, 1, 130, c.lowDelay);
        p.Arrived(0, 0);
        p.Piece(1000 * kMs);
        EXPECT_EQ(p.Tuner().DeficitFrames(), 0) << "the device found dry at the start is no level";
        for (int64_t k = 1; k <= 12; ++k) {
            p.Arrived(1000 * k, std::max(c.lowestMs, 100 - 10 * long(k)) * kMs);
            p.Piece(1000 * kMs);
        }
        // Pauses of a low hum, so that a seam would show as a jump.
        std::vector<int16_t> in = Bursts(3, 300, 400, -200);
        for (size_t i = 0; i < in.size(); ++i) {
            if (in[i] == 0)
                in[i] = int16_t(std::lround(120 * std::sin(2 * M_PI * 37 * double(i) / kRate)));
        }
        std::vector<int16_t> out;
        for (size_t at = 0; at < in.size(); at += 4608)
            p.Stretch(in.data() + at, long(std::min<size_t>(4608, in.size() - at)), out);
        EXPECT_EQ(long(out.size() - in.size()), c.addedMs * kMs);
        EXPECT_EQ(p.Monitor().AddedFrames(), c.addedMs * kMs);
        EXPECT_EQ(p.Tuner().DeficitFrames(), 0);
        EXPECT_EQ(Loud(out), Loud(in)) << "sound was altered or left out";
        for (size_t i = 1; i < out.size(); ++i) {
            if (std::abs(out[i]) <= 120 && std::abs(out[i - 1]) <= 120) {
                ASSERT_LT(std::abs(out[i] - out[i - 1]), 30) << "a click at " << i;
            }
        }
    }
}

TEST(Playout, CushionGrowsWhenLateAndShrinksSlowlyWhenInTime)
{
    const long grow = sound::PlayoutTuner::kGrowMs, shrink = sound::PlayoutTuner::kShrinkMsPerSecond;
    const long max = sound::PlayoutTuner::kMaxCushionMs;
    struct Step {
        long lateMs;  // >= 0: the device ran dry this late; < 0: a piece in time
        long afterMs; // since the previous step
        long cushionMs;
    };
    const struct Case {
        const char* name;
        long startMs;
        std::vector<Step> steps;
    } cases[] = {
        {"a late piece grows it by the lateness", 130, {{35, 0, 165}, {-1, 60000, 130}}},
        {"a dry with the piece in time by a step, and for good", 130, {{5, 0, 150}, {-1, 60000, 150}}},
        {"for good within a bound", 130, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {-1, 60000, 190}}},
        {"a very late one by at most one step", 130, {{900, 0, 130 + grow}}},
        {"an outage leaves it", 130, {{900, 0, 130 + grow}, {sound::PlayoutMonitor::kOutageMs, 0, 130 + grow}}},
        {"in time it shrinks slowly", 130, {{900, 0, 130 + grow}, {-1, 5000, 130 + grow - 5 * shrink}}},
        {"never below the start", 130, {{900, 0, 130 + grow}, {-1, 60000, 130}}},
        {"never beyond the bound", 130, {{900, 0, 0}, {900, 0, 0}, {900, 0, 0}, {900, 0, 0}, {900, 0, 0},
                                          {900, 0, 0}, {900, 0, 0}, {900, 0, 0}, {900, 0, max}}},
        {"small blocks start from their own cushion", 40, {{20, 0, 60}, {-1, 1000, 60 - shrink}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sound::Playout p(kRate, 1, c.startMs);
        EXPECT_EQ(p.Tuner().CushionMs(), c.startMs);
        int64_t now = 0;
        for (const Step& s : c.steps) {
            now += s.afterMs;
            if (s.lateMs >= 0) {
                p.RanDry(s.lateMs);
                p.Arrived(now, 0);
            } else {
                p.Arrived(now, 500 * kMs);
            }
            if (s.cushionMs > 0) {
                EXPECT_EQ(p.Tuner().CushionMs(), s.cushionMs);
            }
        }
        EXPECT_EQ(p.CushionFrames(), p.Tuner().CushionMs() * kMs);
        p.Restart();
        EXPECT_EQ(p.Tuner().CushionMs(), c.startMs);
    }
}

// After an outage only the target (here 150 ms, what waited in the first
// seconds) and the newest block of the burst stay;
// a late piece that is jitter, not an outage, drops nothing.
TEST(Playout, AnOutagesBurstKeepsTheNewestBlock)
{
    const struct Case {
        const char* name;
        long blockMs;     // the sender's pieces before
        long lateMs;      // how late the piece after the hiccup came
        long afterMs;     // when the burst's piece is looked at, after that
        long waitingMs;   // what waits then, the piece included
        bool fixed;
        long skipMs;
    } cases[] = {
        {"outage, one-second blocks", 1000, 2000, 0, 4000, false, 4000 - 1000 - 150},
        {"outage, small blocks", 100, 2500, 100, 3000, false, 3000 - 100 - 150},
        {"a later piece is no longer the burst", 1000, 2000, sound::PlayoutMonitor::kBurstMs + 1, 4000, false, 0},
        {"jitter is no outage", 1000, 400, 0, 1500, false, 0},
        {"nothing beyond a block and the cushion", 1000, 2000, 0, 1100, false, 0},
        {"fixed playout", 1000, 2000, 0, 4000, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sound::Playout p(kRate, 1, 130);
        p.SetFixed(c.fixed);
        int64_t now = 0;
        for (int i = 0; i < 20; ++i, now += c.blockMs) {
            p.Arrived(now, 150 * kMs);
            p.Piece(c.blockMs * kMs);
        }
        EXPECT_EQ(p.Monitor().BlockFrames(), c.blockMs * kMs);
        now += c.lateMs;
        p.Arrived(now, 0);
        p.RanDry(c.lateMs, now);
        EXPECT_EQ(p.OutageSkipFrames(now + c.afterMs, c.waitingMs * kMs), c.skipMs * kMs);
    }
}

TEST(Playout, AfterTheDeviceRanDryTheExcessCountsAtOnce)
{
    // What a late piece or the link's return left beyond the target (TCP's
    // resends come late) is excess from then on, not a window later: the
    // moment the device ran dry is no level to keep. A late piece that is
    // jitter keeps its grown cushion as room.
    const struct Late {
        const char* name;
        long lateMs;
        long grownMs; // the cushion's growth left at the next piece
    } lates[] = {
        {"outage", 3000, 0},
        {"jitter", 300, sound::PlayoutTuner::kGrowMs - 2},
    };
    for (const Late& c : lates) {
        SCOPED_TRACE(c.name);
        sound::Playout p(kRate, 1, 130);
        int64_t now = 0;
        for (; now < 20000; now += 1000) {
            p.Arrived(now, 150 * kMs);
            p.Piece(1000 * kMs);
        }
        now += c.lateMs;
        p.Arrived(now, 0);
        p.RanDry(c.lateMs, now);
        p.Arrived(now + 600, (150 + 400) * kMs);
        EXPECT_EQ(p.Tuner().CushionMs(), 130 + c.grownMs);
        EXPECT_EQ(p.Tuner().ExcessFrames(), (400 - sound::PlayoutTuner::kSlackMs - c.grownMs) * kMs);
    }
}

// Frequency of a steady tone from its zero crossings.
double ToneHz(const std::vector<int16_t>& s)
{
    size_t crossings = 0;
    for (size_t i = 1; i < s.size(); ++i)
        crossings += (s[i - 1] < 0) != (s[i] < 0);
    return s.empty() ? 0 : crossings / 2.0 * kRate / double(s.size());
}

// Speech without pauses: only the low-delay mode takes excess back from it,
// by playing faster at the same pitch, and only as much as there is.
TEST(Playout, TheLowDelayModeAlsoPlaysSpeechFasterForAMoment)
{
    const struct Case {
        const char* name;
        bool lowDelay;
        long excessMs;
        long droppedMinMs, droppedMaxMs;
    } cases[] = {
        {"default mode", false, 1000, 0, 0},
        {"low-delay mode, little excess", true, sound::PauseStretcher::kCompressAboveMs - 20, 0, 0},
        {"low-delay mode", true, 1000, 1000 - sound::PauseStretcher::kCompressAboveMs - 80, 1000 + 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sound::Playout p(kRate, 1, 130, c.lowDelay);
        p.Arrived(0, (130 + sound::PlayoutTuner::kSlackMs + c.excessMs) * kMs);
        const std::vector<int16_t> in = Bursts(1, 8000, 0, -200);
        std::vector<int16_t> out;
        long dropped = 0;
        for (size_t at = 0; at < in.size(); at += 576)
            dropped += p.Stretch(in.data() + at, long(std::min<size_t>(576, in.size() - at)), out);
        EXPECT_EQ(long(in.size()) - long(out.size()), dropped);
        EXPECT_GE(dropped, c.droppedMinMs * kMs);
        EXPECT_LE(dropped, c.droppedMaxMs * kMs);
        EXPECT_NEAR(ToneHz(out), 300, 3);
        if (c.droppedMaxMs == 0) {
            EXPECT_EQ(out, in);
        }
    }
}

} // namespace

// After a restart the playout is as new: monitor, tuner and stretcher forget
// the old stream (its levels and windows, the first piece's wait, the
// cushion's growth and floor, an outage under way, the loudness of late, a
// pause or a speed-up under way, the frames moved).
TEST(Playout, ARestartForgetsTheOldStream)
{
    // Sound that starts in a pause of faint noise, which is a pause only
    // after louder sound, in pieces of 100 ms.
    std::vector<int16_t> speech = Bursts(3, 300, 500, -45);
    std::rotate(speech.begin(), speech.begin() + 300 * kMs, speech.end());
    const long piece = 100 * kMs;
    // The new stream: its first window, a late piece, then too little
    // waiting (kept through two windows: a lower target), an outage, and
    // too much waiting.
    const auto play = [&](sound::Playout& p) {
        std::vector<int16_t> out;
        std::vector<long> seen;
        for (int64_t now = 0; now < 30000; now += 100) {
            if (now == 12000 || now == 20000) {
                const long late = now == 12000 ? 300 : sound::PlayoutMonitor::kOutageMs + 500;
                p.Arrived(now, 0);
                p.RanDry(late, now);
            } else {
                p.Arrived(now, (now < 3000 ? 300 : now < 12000 ? 200 : now < 20000 ? 30 : 400) * kMs);
            }
            p.Piece(piece);
            seen.push_back(p.OutageSkipFrames(now, 3000 * kMs));
            const size_t at = size_t(now / 100 * piece) % (speech.size() - size_t(piece));
            seen.push_back(p.Stretch(speech.data() + at, piece, out));
            seen.push_back(p.Tuner().CushionMs());
            seen.push_back(p.Tuner().TargetFrames());
            seen.push_back(p.Tuner().ExcessFrames());
            seen.push_back(p.Tuner().DeficitFrames());
            seen.push_back(p.Monitor().BlockFrames());
            seen.push_back(p.Monitor().DroppedFrames());
            seen.push_back(p.Monitor().AddedFrames());
        }
        return std::make_pair(seen, out);
    };
    for (const bool lowDelay : {false, true}) {
        SCOPED_TRACE(lowDelay ? "low-delay mode" : "default mode");
        sound::Playout fresh(kRate, 1, 130, lowDelay);
        const auto expected = play(fresh);

        // The old stream leaves something behind in monitor, tuner and stretcher.
        sound::Playout used(kRate, 1, 130, lowDelay);
        std::vector<int16_t> loud = Bursts(3, 200, 700, -200);
        for (int16_t& v : loud)
            v = int16_t(v * 3);
        std::vector<int16_t> out;
        const auto arrive = [&](int64_t from, int64_t to, long waitingMs) {
            for (int64_t at = from; at < to; at += 100) {
                used.Arrived(at, waitingMs * kMs);
                used.Piece(2 * piece);
            }
        };
        arrive(0, 3000, 100);    // the first window, lower than the new stream's
        arrive(3000, 5800, 500); // a later window under way
        used.Arrived(6000, 0);   // dry with the piece in time: the floor rises
        used.RanDry(5, 6000);
        arrive(6100, 7000, 20); // too little waits: pauses grow
        used.Stretch(loud.data(), long(loud.size()), out);
        used.Arrived(7000, 0); // an outage
        used.RanDry(sound::PlayoutMonitor::kOutageMs + 500, 7000);
        arrive(7100, 7500, 2000); // much excess: pauses cut, speech faster
        used.Skipped(50 * kMs);
        used.Stretch(loud.data(), long(loud.size()) - 300 * kMs, out); // ends within a pause
        arrive(7500, 8000, 5); // a window under way
        if (!lowDelay) {
            ASSERT_GT(used.Monitor().AddedFrames(), 0) << "the old stream should have lengthened pauses";
        }
        ASSERT_GT(used.Monitor().DroppedFrames(), 50 * kMs) << "the old stream should have cut pauses";
        used.Restart();

        const auto got = play(used);
        EXPECT_EQ(got.first, expected.first);
        EXPECT_TRUE(got.second == expected.second) << "the sound played differs";
    }
}
