// The convertor's own rules, on a recording codec driver behind the real
// conversion-stream layer.
#include "ACMConvertor.h"
#include "ACMIn.h"
#include "ACMOut.h"
#include "audio_classes.h"
#include "fake_codec.h"
#include "mmfault.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

using Names = std::vector<std::string>;

// Runs a TACMConvertor against the recording codec. A test starts with the convertor still
// inactive, set for Speech PCM in and Layer-3 out with a 16000-byte input buffer. The switch-on is
// left to the test, because most properties under test can only be set before it.
class Convertor : public testing::Test {
protected:
    void SetUp() override
    {
        // Armed faults live outside the fixture, so one left over from an earlier test would
        // otherwise strike here.
        mmfault::Clear();
        fakecodec::Install();
        conv = std::make_unique<TACMConvertor>(nullptr);
        conv->FormatIn = SpeechPcmFormat();
        conv->FormatOut = MpegLayer3Format();
        conv->SetInputBufferSize(16000);
        // Drops whatever the set-up recorded, so that a test's call list holds only its own calls.
        fakecodec::Forget();
    }
    void TearDown() override
    {
        mmfault::Clear();
        // The order matters: faults are cleared first so that none can hit the closing, then the
        // convertor goes while the fake codec is still installed, and only then can the
        // open-stream count show a leak.
        conv.reset();
        EXPECT_EQ(fakecodec::OpenStreams(), 0);
        fakecodec::Uninstall();
    }
    // Runs the action and gives back the text of an EACMConvertor. When nothing is raised, the
    // fixed text returned matches no expected message, so the comparison fails visibly. An
    // exception of another type passes through and fails the test.
    std::string Raised(const std::function<void()>& action)
    {
        try {
            action();
        } catch (const EACMConvertor& e) {
            return e.Message;
        }
        return "(nothing raised)";
    }
    std::unique_ptr<TACMConvertor> conv;
};

} // namespace

// Uses its own convertor because the fixture's has already had its formats and buffer size set.
TEST_F(Convertor, StartsInactiveWithItsDefaultsAndGoesWithoutACall)
{
    TACMConvertor fresh(nullptr);
    EXPECT_FALSE(fresh.Active());
    EXPECT_EQ(fresh.InputBufferSize(), 2048u);
    EXPECT_FALSE(fresh.UseRealTime());
    EXPECT_EQ(fresh.StreamHandle(), nullptr);
    // Byte-for-byte equality of the two records, so the 22050 Hz rate checked next holds for the
    // output format as well.
    EXPECT_EQ(std::memcmp(&fresh.FormatIn, &fresh.FormatOut, sizeof(TWaveFormatRecord)), 0);
    EXPECT_EQ(fresh.FormatIn.wfx.nSamplesPerSec, 22050u);
    fresh.SetActive(false);
    EXPECT_TRUE(fakecodec::Calls().empty());
}

// Both rounds use the same convertor, so the second also proves that it can be opened again after
// a full switch-off.
TEST_F(Convertor, OpensWithTheRealTimeFlagAndPreparesOneHeaderOverBothBuffers)
{
    for (bool realTime : {true, false}) {
        SCOPED_TRACE(realTime);
        fakecodec::Forget();
        conv->SetUseRealTime(realTime);
        conv->SetActive(true);
        conv->SetActive(true); // already on: no call
        ASSERT_TRUE(conv->Active());
        const auto calls = fakecodec::Calls();
        ASSERT_EQ(fakecodec::Functions(), (Names{"acmStreamOpen", "acmStreamSize", "acmStreamPrepareHeader"}));
        // Real time is the codec manager's default and has no flag of its own; it is the opposite
        // choice that needs ACM_STREAMOPENF_NONREALTIME.
        EXPECT_EQ(calls[0].flags, realTime ? 0u : ACM_STREAMOPENF_NONREALTIME);
        // ACM_STREAMSIZEF_SOURCE asks how much output a given input length can need. Here 16000
        // input bytes go in and the answer becomes the size of the output buffer.
        EXPECT_EQ(calls[1].flags, ACM_STREAMSIZEF_SOURCE);
        EXPECT_EQ(conv->BufferOutSize(), fakecodec::OutputSizeFor(16000));
        const ACMSTREAMHEADER& h = conv->StreamHeader();
        EXPECT_EQ(h.cbStruct, sizeof(ACMSTREAMHEADER));
        EXPECT_EQ(h.pbSrc, conv->BufferIn());
        EXPECT_EQ(h.cbSrcLength, 16000u);
        EXPECT_EQ(h.pbDst, conv->BufferOut());
        EXPECT_EQ(h.cbDstLength, conv->BufferOutSize());

        fakecodec::Forget();
        conv->SetActive(false);
        conv->SetActive(false); // already off: no call
        // A header has to be unprepared while its stream is still open, so the close comes last.
        EXPECT_EQ(fakecodec::Functions(), (Names{"acmStreamUnprepareHeader", "acmStreamClose"}));
        EXPECT_EQ(conv->BufferIn(), nullptr);
        EXPECT_EQ(conv->BufferOut(), nullptr);
        EXPECT_EQ(conv->StreamHandle(), nullptr);
    }
}

// The values tried differ from the current ones (100 against 16000, true against false), so a
// setter that raised but still stored its argument would be caught.
TEST_F(Convertor, RefusesPropertyChangesWhileActiveOnly)
{
    conv->SetActive(true);
    EXPECT_EQ(Raised([&] { conv->SetInputBufferSize(100); }), "You cannot change the buffer size while active.");
    EXPECT_EQ(Raised([&] { conv->SetUseRealTime(true); }), "You cannot change the real time flag while active.");
    EXPECT_EQ(conv->InputBufferSize(), 16000u);
    EXPECT_FALSE(conv->UseRealTime());
    EXPECT_TRUE(conv->Active());
    conv->SetActive(false);
    // Zero is accepted: the setter checks the active state, not the range.
    conv->SetInputBufferSize(0);
    conv->SetUseRealTime(true);
    EXPECT_EQ(conv->InputBufferSize(), 0u);
    EXPECT_TRUE(conv->UseRealTime());
}

// An input of 16000 bytes is one second of 8 kHz 16-bit mono, and at 8 kbit/s that makes 1000
// bytes of output, the count expected from Convert. Three rounds show that one prepared header
// serves repeated conversions.
TEST_F(Convertor, ConvertsTheWholeInputIntoAZeroedOutputThenResets)
{
    conv->SetActive(true);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // With the buffer full of 0xFF, a byte that Convert failed to clear would show up in the
        // loop below.
        std::memset(conv->BufferOut(), 0xFF, conv->BufferOutSize()); // stale bytes
        fakecodec::Forget();
        const uint32_t n = conv->Convert();
        EXPECT_EQ(n, 1000u);
        const auto calls = fakecodec::Calls();
        ASSERT_EQ(fakecodec::Functions(), (Names{"acmStreamConvert", "acmStreamReset"}));
        EXPECT_EQ(calls[0].flags, ACM_STREAMCONVERTF_BLOCKALIGN);
        EXPECT_EQ(calls[1].flags, 0u);
        EXPECT_EQ(conv->BufferOut()[0], 0x5A);
        // Starts at n, just past the converted bytes, and checks the rest of the buffer up to its
        // full size.
        for (uint32_t i = n; i < conv->BufferOutSize(); ++i)
            ASSERT_EQ(conv->BufferOut()[i], 0) << i;
    }
}

TEST_F(Convertor, ConvertWhileInactiveRaisesAndCallsNothing)
{
    EXPECT_EQ(Raised([&] { conv->Convert(); }), "You cannot convert while the convertor is not active.");
    conv->SetActive(true);
    conv->SetActive(false);
    // Forgets the opening and closing just made, so an empty list means that Convert itself called
    // nothing.
    fakecodec::Forget();
    EXPECT_EQ(Raised([&] { conv->Convert(); }), "You cannot convert while the convertor is not active.");
    EXPECT_TRUE(fakecodec::Calls().empty());
}

// A failed switch-on leaves nothing open or allocated, so the next one starts afresh.
TEST_F(Convertor, AFailedOpeningLeavesNoStreamAndNoBuffers)
{
    // One case for each call of the switch-on, in the order they are made. The later the failure,
    // the more there is to undo: when acmStreamSize fails, the stream is already open and must be
    // closed again.
    const struct {
        const char* function;
        const char* message;
    } cases[] = {
        {"acmStreamOpen", "acmStreamOpen: A suitable driver is not available to provide valid format selections."},
        {"acmStreamSize", "acmStreamSize: A suitable driver is not available to provide valid format selections."},
        {"acmStreamPrepareHeader",
         "acmStreamPrepareHeader: A suitable driver is not available to provide valid format selections."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        mmfault::Fail(c.function, MMSYSERR_NODRIVER);
        EXPECT_EQ(Raised([&] { conv->SetActive(true); }), c.message);
        EXPECT_FALSE(conv->Active());
        EXPECT_EQ(conv->BufferIn(), nullptr);
        EXPECT_EQ(conv->BufferOut(), nullptr);
        EXPECT_EQ(conv->StreamHandle(), nullptr);
        EXPECT_EQ(fakecodec::OpenStreams(), 0);
        fakecodec::Forget();
        // Works without clearing the fault, since an armed fault strikes once and is then spent.
        conv->SetActive(true);
        EXPECT_EQ(fakecodec::Functions().front(), "acmStreamOpen");
        conv->SetActive(false);
    }
}

// The calls column shows how far Convert gets: a failed conversion skips the reset, while a failed
// reset comes after a conversion that has already run, and still raises.
TEST_F(Convertor, AFailedConversionLeavesItActive)
{
    const struct {
        const char* function;
        const char* message;
        Names calls;
    } cases[] = {
        {"acmStreamConvert", "acmStreamConvert: The conversion stream is already in use.", {"acmStreamConvert"}},
        {"acmStreamReset", "acmStreamReset The conversion stream is already in use.",
         {"acmStreamConvert", "acmStreamReset"}},
    };
    conv->SetActive(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        std::memset(conv->BufferOut(), 0xFF, conv->BufferOutSize());
        fakecodec::Forget();
        mmfault::Fail(c.function, ACMERR_BUSY);
        EXPECT_EQ(Raised([&] { conv->Convert(); }), c.message);
        EXPECT_EQ(fakecodec::Functions(), c.calls);
        EXPECT_TRUE(conv->Active());
        EXPECT_EQ(conv->BufferOut()[conv->BufferOutSize() - 1], 0); // zeroed before converting
        // The same stream converts again at once, with no switching off and on in between.
        EXPECT_EQ(conv->Convert(), 1000u);
    }
}

// A failed switch-off leaves it active; switching off again resumes at the
// step that failed, so a header already unprepared is not unprepared twice.
TEST_F(Convertor, AFailedClosingLeavesItActiveAndCanBeRepeated)
{
    // The retry column lists the calls expected from the second switch-off. After a failed
    // unprepare both steps remain; after a failed close only the close does.
    const struct {
        const char* function;
        const char* message;
        Names retry;
    } cases[] = {
        {"acmStreamUnprepareHeader", "acmStreamUnPrepareHeader: The specified handle is invalid.",
         {"acmStreamUnprepareHeader", "acmStreamClose"}},
        {"acmStreamClose", "acmStreamClose: The specified handle is invalid.", {"acmStreamClose"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        conv->SetActive(true);
        mmfault::Fail(c.function, MMSYSERR_INVALHANDLE);
        EXPECT_EQ(Raised([&] { conv->SetActive(false); }), c.message);
        EXPECT_TRUE(conv->Active());
        // The buffers must outlive a failed switch-off, because the open stream's header still
        // points at them.
        EXPECT_NE(conv->BufferIn(), nullptr);
        EXPECT_EQ(fakecodec::OpenStreams(), 1);
        fakecodec::Forget();
        conv->SetActive(false);
        EXPECT_EQ(fakecodec::Functions(), c.retry);
        EXPECT_FALSE(conv->Active());
        EXPECT_EQ(fakecodec::OpenStreams(), 0);
    }
}

TEST_F(Convertor, DestroyingAnActiveConvertorClosesItAndNeverThrows)
{
    for (const char* failing : {"", "acmStreamUnprepareHeader", "acmStreamClose"}) {
        SCOPED_TRACE(failing);
        auto c = std::make_unique<TACMConvertor>(nullptr);
        c->SetActive(true);
        fakecodec::Forget();
        if (*failing)
            mmfault::Fail(failing, MMSYSERR_INVALHANDLE);
        // The destructor has to swallow the error, as an exception leaving it would end the
        // program.
        EXPECT_NO_THROW(c.reset());
        // Even when the unprepare step fails, the close must still be reached, or the stream would
        // leak.
        EXPECT_EQ(fakecodec::Functions().back(), "acmStreamClose");
        EXPECT_EQ(fakecodec::OpenStreams(), 0);
        // Keeps a fault that was not used up from reaching the next round.
        mmfault::Clear();
    }
}

// Goes from name to factory to object and back to the name, so a class registered under the wrong
// name is caught. The factory hands over a plain pointer, made here without an owner, so the test
// must delete it.
TEST(AudioClasses, AreKnownToTheStoredFormReader)
{
    RegisterAudioClasses();
    for (const char* name : {"TACMConvertor", "TACMIn", "TACMOut"}) {
        const TComponentFactory* factory = FindComponentClass(name);
        ASSERT_NE(factory, nullptr) << name;
        std::unique_ptr<TComponent> made((*factory)(nullptr));
        EXPECT_EQ(ComponentClassName(*made), name);
    }
}
