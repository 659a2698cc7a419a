// The capture component on the scripted input device.
#include "ACMIn.h"
#include "audio_fixture.h"
#include "box_watcher.h"
#include "gui/forms.h"

#include <memory>

namespace {

// One call of the handler. An empty vector cannot tell a null pointer from a valid pointer with
// size 0, so that is kept separately.
struct Delivery {
    std::vector<uint8_t> bytes;
    bool nullData = false;
};

// A capture component with a handler that keeps a copy of every delivery.
struct Recorder {
    // The handler holds a pointer to this Recorder, so the object must stay where it was built.
    // The properties are set here, before Open, because the component ignores them while
    // recording.
    explicit Recorder(uint32_t bufferSize = 16000, uint8_t numBuffers = 2)
    {
        in->SetBufferSize(bufferSize);
        in->SetNumBuffers(numBuffers);
        in->OnBufferFull = TBufferFullEvent("Record", [this](TObject* sender, void* data, int32_t size) {
            EXPECT_EQ(sender, in.get());
            const auto* p = static_cast<const uint8_t*>(data);
            // The bytes are copied at once, since the component queues its buffer again after the
            // handler returns. With a null pointer and size 0 the range is simply empty.
            seen.push_back({std::vector<uint8_t>(p, p + size), data == nullptr});
        });
    }
    std::unique_ptr<TACMIn> in = std::make_unique<TACMIn>(nullptr);
    std::vector<Delivery> seen;
};

} // namespace

using Capture = ScriptedAudio;

// Five recordings pass through two buffers, so buffers must be reused for the later ones to
// arrive. The lengths cover a full buffer, a short one of 100 bytes and an empty one, which is
// delivered as a null pointer with size 0.
TEST_F(Capture, DeliversCopiesOfFilledBuffersInOrderAndQueuesThemAgain)
{
    Recorder r;
    r.in->Open(SpeechPcmFormat());
    ASSERT_TRUE(r.in->Active());
    // Keeps the header addresses so that the end of the test can tell reused buffers from newly
    // made ones.
    const std::vector<WAVEHDR*> ring = scripted::InputQueue();
    ASSERT_EQ(ring.size(), 2u);

    const std::vector<std::vector<uint8_t>> seconds = {Chunk(16000, 1), Chunk(16000, 2), Chunk(16000, 3),
                                                       Chunk(100, 4), {}};
    for (size_t i = 0; i < seconds.size(); ++i) {
        ASSERT_TRUE(scripted::Record(seconds[i].data(), DWORD(seconds[i].size())));
        // Waits for each delivery before recording the next, so the two buffers are not used up by
        // recordings still undelivered.
        ASSERT_TRUE(WaitFor([&] { return r.seen.size() == i + 1; }));
    }
    for (size_t i = 0; i < seconds.size(); ++i) {
        EXPECT_EQ(r.seen[i].bytes, seconds[i]) << "delivery " << i;
        EXPECT_EQ(r.seen[i].nullData, seconds[i].empty());
    }
    // The same two buffers go round, cleared and queued again.
    std::vector<WAVEHDR*> queued = scripted::InputQueue();
    ASSERT_EQ(queued.size(), 2u);
    // Either order passes, because the queue rotates: an odd number of deliveries over two buffers
    // swaps them.
    EXPECT_TRUE((queued[0] == ring[0] && queued[1] == ring[1]) || (queued[0] == ring[1] && queued[1] == ring[0]));
    EXPECT_EQ(r.in->BufferCount(), 2);
    // The length is the full 16000 again even after the short and the empty recording.
    for (WAVEHDR* h : queued)
        EXPECT_EQ(h->dwBufferLength, 16000u);
    r.in->Close();
}

// PCM opens the wave mapper and lets it pick a device. Layer-3 names device 0 and adds
// WAVE_MAPPED, which has the mapper convert for that device. Both ask for window messages, hence
// the check for a window handle.
TEST_F(Capture, OpensTheDeviceByFormatTag)
{
    const struct {
        uint16_t tag;
        UINT device;
        DWORD flags;
    } cases[] = {{WAVE_FORMAT_PCM, WAVE_MAPPER, CALLBACK_WINDOW}, {WAVE_FORMAT_MPEGLAYER3, 0, CALLBACK_WINDOW | WAVE_MAPPED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        TACMIn in(nullptr);
        in.SetNumBuffers(0);
        in.Open(WithTag(c.tag));
        ASSERT_TRUE(in.Active());
        const scripted::OpenCall call = scripted::LastInputOpen();
        EXPECT_EQ(call.deviceId, c.device);
        EXPECT_EQ(call.flags, c.flags);
        EXPECT_EQ(call.format.wfx.wFormatTag, c.tag);
        EXPECT_NE(call.window, HWND(0));
        EXPECT_TRUE(scripted::InputQueue().empty()); // NumBuffers 0: started without a buffer
    }
}

// Unlike the convertor, which raises, this component silently keeps its values while active. The
// second Open asks for Layer-3, so a format that is still PCM proves the call did nothing.
TEST_F(Capture, IgnoresPropertiesAndOpenWhileRecordingAndTakesThemAfterClose)
{
    Recorder r(1000, 3);
    r.in->Open(SpeechPcmFormat());
    r.in->SetBufferSize(500);
    r.in->SetNumBuffers(5);
    r.in->Open(MpegLayer3Format());
    EXPECT_EQ(r.in->BufferSize(), 1000u);
    EXPECT_EQ(r.in->NumBuffers(), 3);
    EXPECT_EQ(r.in->WaveFormat().wfx.wFormatTag, WAVE_FORMAT_PCM);
    // Three buffers, not five or six: neither the new count nor the second Open added to the
    // queue.
    EXPECT_EQ(scripted::InputQueue().size(), 3u);

    r.in->Close();
    r.in->Close(); // closed: nothing
    r.in->SetBufferSize(500);
    // Stored as given; it is replaced by 5 before the next Open, so 200 buffers are never made.
    r.in->SetNumBuffers(200); // no range test
    EXPECT_EQ(r.in->NumBuffers(), 200);
    r.in->SetNumBuffers(5);
    r.in->Open(SpeechPcmFormat());
    ASSERT_EQ(scripted::InputQueue().size(), 5u);
    for (WAVEHDR* h : scripted::InputQueue())
        EXPECT_EQ(h->dwBufferLength, 500u);
    r.in->Close();
}

TEST_F(Capture, CloseDiscardsQueuedAndPendingBuffersWithoutAnEvent)
{
    Recorder r;
    r.in->Open(SpeechPcmFormat());
    // Held notifications keep the filled buffer in the state between being done at the device and
    // being delivered, which is the moment Close has to cope with.
    scripted::HoldNotifications();
    const auto full = Chunk(16000, 9);
    ASSERT_TRUE(scripted::Record(full.data(), DWORD(full.size()))); // its notification waits
    r.in->Close();
    EXPECT_FALSE(r.in->Active());
    EXPECT_EQ(r.in->BufferCount(), 0);
    EXPECT_EQ(r.in->DeviceHandle(), nullptr);
    EXPECT_FALSE(scripted::InputOpen());
    scripted::ReleaseNotifications(); // the full one and the reset's, all late
    // An event that must not come cannot be waited for, so messages are pumped for a fixed while
    // to give a wrong one its chance.
    Pump(50);
    EXPECT_TRUE(r.seen.empty());
}

// A notification carries a buffer's address, and a new buffer may get the address of a freed one,
// so the address alone cannot tell old from new. The stale and fresh recordings have different
// contents to show which one was delivered.
TEST_F(Capture, LateNotificationsFromBeforeACloseAreIgnoredAfterTheNextOpen)
{
    Recorder r;
    r.in->Open(SpeechPcmFormat());
    scripted::HoldNotifications();
    const auto stale = Chunk(16000, 5);
    ASSERT_TRUE(scripted::Record(stale.data(), DWORD(stale.size())));
    r.in->Close();
    r.in->Open(SpeechPcmFormat()); // new buffers, perhaps at the freed addresses
    scripted::ReleaseNotifications();
    Pump(50);
    EXPECT_TRUE(r.seen.empty());
    // A stale notification taken for a current one would deliver or requeue a buffer the device
    // still holds.
    EXPECT_EQ(scripted::InputQueue().size(), 2u); // nothing queued twice

    const auto fresh = Chunk(16000, 6);
    ASSERT_TRUE(scripted::Record(fresh.data(), DWORD(fresh.size())));
    ASSERT_TRUE(WaitFor([&] { return r.seen.size() == 1; }));
    EXPECT_EQ(r.seen[0].bytes, fresh);
    // Pumps once more so that a second delivery of the same recording would be noticed.
    Pump(20);
    EXPECT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(scripted::InputQueue().size(), 2u);
    r.in->Close();
}

// A failed Open leaves the component plainly closed: the device released and
// no buffer kept, so the next Open starts clean.
TEST_F(Capture, AFailedOpenReleasesTheDeviceAndEveryBufferItMade)
{
    // The skip column is the number of calls let through before the failing one. With three
    // buffers, a skip of 2 on waveInPrepareHeader fails at the third buffer, when two are already
    // made. A skip of 1 on waveInAddBuffer fails after one buffer was handed to the device, and
    // waveInStart fails with the whole ring queued.
    const struct {
        const char* function;
        int skip;
        const char* message;
    } cases[] = {
        {"waveInOpen", 0, "WaveIn-Open The specified resource is already in use."},
        {"waveInPrepareHeader", 0, "WaveIn-PrepareHeader The specified resource is already in use."},
        {"waveInPrepareHeader", 2, "WaveIn-PrepareHeader The specified resource is already in use."},
        {"waveInAddBuffer", 1, "WaveIn-AddBuffer The specified resource is already in use."},
        {"waveInStart", 0, "WaveIn-Start The specified resource is already in use."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " after " + std::to_string(c.skip));
        Recorder r(16000, 3);
        mmfault::Fail(c.function, MMSYSERR_ALLOCATED, c.skip);
        try {
            r.in->Open(SpeechPcmFormat());
            // ADD_FAILURE lets the test carry on, so the state checks below still run and report.
            ADD_FAILURE() << "Open did not raise";
        } catch (const EACMIn& e) {
            EXPECT_EQ(e.Message, c.message);
        }
        EXPECT_FALSE(r.in->Active());
        EXPECT_EQ(r.in->BufferCount(), 0);
        EXPECT_EQ(r.in->DeviceHandle(), nullptr);
        EXPECT_FALSE(scripted::InputOpen());

        r.in->Open(SpeechPcmFormat());
        EXPECT_TRUE(scripted::InputOpen());
        // Exactly three: buffers left over from the failed attempt would raise the count.
        EXPECT_EQ(r.in->BufferCount(), 3);
        r.in->Close();
        EXPECT_FALSE(scripted::InputOpen());
    }
}

// The cases follow the steps that put a delivered buffer back: unprepare, prepare, add. The error
// arises while a window message is handled, where no caller can catch it, so it shows up as a
// message box.
TEST_F(Capture, AFailedRequeueIsReportedAndRecordingGoesOnWithTheOtherBuffers)
{
    const struct {
        const char* function;
        const char* message;
    } cases[] = {
        {"waveInUnprepareHeader", "WaveIn-UnprepareHeader At least one parameter is invalid."},
        {"waveInPrepareHeader", "WaveIn-PrepareHeader At least one parameter is invalid."},
        {"waveInAddBuffer", "WaveInAddBuffer At least one parameter is invalid."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        BoxWatcher boxes;
        Recorder r;
        r.in->Open(SpeechPcmFormat());
        // Armed after Open, because Open prepares and adds buffers too and would use up the fault
        // itself.
        mmfault::Fail(c.function, MMSYSERR_INVALPARAM);
        const auto second = Chunk(16000, 7);
        ASSERT_TRUE(scripted::Record(second.data(), DWORD(second.size())));
        ASSERT_TRUE(WaitFor([&] { return boxes.texts.size() == 1; }));
        EXPECT_EQ(boxes.texts[0], c.message);
        // The recording was delivered even so: the handler runs before the buffer is put back.
        EXPECT_EQ(r.seen.size(), 1u);
        EXPECT_TRUE(r.in->Active());
        // One of the two buffers has dropped out of the ring, and the next recording arrives
        // through the other.
        EXPECT_EQ(scripted::InputQueue().size(), 1u);
        ASSERT_TRUE(scripted::Record(second.data(), DWORD(second.size())));
        ASSERT_TRUE(WaitFor([&] { return r.seen.size() == 2; }));
        r.in->Close();
        // Close also frees the buffer that could not be queued again.
        EXPECT_EQ(r.in->BufferCount(), 0);
    }
}

// A handler that raises is reported; the buffer still goes back to the device,
// so a few failures do not silently stop the recording.
TEST_F(Capture, AHandlerThatRaisesIsReportedAndItsBufferIsQueuedAgain)
{
    BoxWatcher boxes;
    TACMIn in(nullptr);
    in.SetBufferSize(16000);
    in.SetNumBuffers(2);
    int calls = 0;
    in.OnBufferFull = TBufferFullEvent("Fail", [&](TObject*, void*, int32_t) {
        ++calls;
        throw Exception("handler failed");
    });
    in.Open(SpeechPcmFormat());
    const auto second = Chunk(16000, 1);
    // Four rounds over two buffers: if a raising handler cost its buffer, the queue would be empty
    // after the second round and the third Record would fail.
    for (int i = 1; i <= 4; ++i) {
        ASSERT_TRUE(scripted::Record(second.data(), DWORD(second.size())));
        // Both counts are awaited, as the handler is called before its error is reported.
        ASSERT_TRUE(WaitFor([&] { return calls == i && int(boxes.texts.size()) == i; }));
    }
    EXPECT_EQ(boxes.texts[0], "handler failed");
    EXPECT_EQ(scripted::InputQueue().size(), 2u);
    in.Close();
}

// What the handler does to the component takes effect at once: BufferDone
// stops touching the buffer (and the component) when the handler has closed,
// reopened or destroyed it.
TEST_F(Capture, TheHandlerMayCloseReopenReassignOrDestroyTheComponent)
{
    // The four things a handler may do to its own component while the component is still in the
    // middle of the delivery.
    enum Action { CloseIt, Reopen, Reassign, Destroy };
    for (Action action : {CloseIt, Reopen, Reassign, Destroy}) {
        SCOPED_TRACE(action);
        auto in = std::make_unique<TACMIn>(nullptr);
        in->SetBufferSize(16000);
        in->SetNumBuffers(2);
        int first = 0, second = 0;
        // Reassigning or destroying replaces or frees the event that is being run, so the handler
        // counts first and uses none of its captures after that step.
        in->OnBufferFull = TBufferFullEvent("First", [&](TObject*, void*, int32_t) {
            ++first;
            switch (action) {
            case CloseIt: in->Close(); break;
            case Reopen: in->Close(); in->Open(SpeechPcmFormat()); break;
            case Reassign:
                in->OnBufferFull = TBufferFullEvent("Second", [&](TObject*, void*, int32_t) { ++second; });
                break;
            case Destroy: in.reset(); break;
            }
        });
        in->Open(SpeechPcmFormat());
        const auto bytes = Chunk(16000, 3);
        ASSERT_TRUE(scripted::Record(bytes.data(), DWORD(bytes.size())));
        ASSERT_TRUE(WaitFor([&] { return first == 1; }));
        // Gives further messages time to arrive, so that harm done after the handler's return
        // shows before the state is checked.
        Pump(20);
        switch (action) {
        case CloseIt:
        case Destroy:
            EXPECT_FALSE(scripted::InputOpen());
            break;
        case Reopen:
            EXPECT_EQ(scripted::InputQueue().size(), 2u); // the new ring only
            EXPECT_EQ(in->BufferCount(), 2);
            break;
        case Reassign:
            // A second recording must reach only the new handler: second becomes 1 while first
            // stays at 1.
            ASSERT_TRUE(scripted::Record(bytes.data(), DWORD(bytes.size())));
            ASSERT_TRUE(WaitFor([&] { return second == 1; }));
            EXPECT_EQ(first, 1);
            break;
        }
        // Closes a device still open after Reopen or Reassign; after Destroy the pointer is
        // already empty and this does nothing.
        in.reset();
        EXPECT_FALSE(scripted::InputOpen());
    }
}

// The destructor must do the work of Close while a filled buffer still has its notification
// pending.
TEST_F(Capture, DestroyingWhileRecordingClosesTheDeviceFirst)
{
    Recorder r;
    r.in->Open(SpeechPcmFormat());
    scripted::HoldNotifications();
    const auto bytes = Chunk(16000, 2);
    ASSERT_TRUE(scripted::Record(bytes.data(), DWORD(bytes.size())));
    // The list belongs to the Recorder, not to the component, so it can still be read once the
    // component is gone.
    std::vector<Delivery>& seen = r.seen;
    r.in.reset();
    EXPECT_FALSE(scripted::InputOpen());
    scripted::ReleaseNotifications(); // for a window that is gone
    Pump(20);
    EXPECT_TRUE(seen.empty());
}
