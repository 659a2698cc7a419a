/*
 * Stands in for a real codec by registering a driver that accepts any format pair and writes a
 * predictable byte pattern. A tracer set beside it logs calls with their flags, and a counter
 * follows the life of the stream objects. Install empties the log but leaves the counter alone, so
 * streams left open by earlier work still count.
 */
#include "fake_codec.h"

#include "codec/driver.h"

#include <algorithm>

namespace fakecodec {
namespace {

std::vector<Call> calls;
int openStreams = 0;

class FakeStream final : public codec::StreamDriver {
public:
    FakeStream() { ++openStreams; }
    ~FakeStream() override { --openStreams; }
    DWORD DestinationBound(DWORD srcBytes) const override { return OutputSizeFor(srcBytes); }
    DWORD SourceFor(DWORD dstBytes) const override { return dstBytes * 16; }
    MMRESULT Convert(const uint8_t*, DWORD srcLength, uint8_t* dst, DWORD dstLength, DWORD, DWORD& srcUsed,
                     DWORD& dstUsed) override
    {
        // 16000 source bytes give 1000, cut to the room in dst. All the source is reported used,
        // even a remainder under 16 bytes.
        const DWORD n = std::min(srcLength / 16, dstLength);
        for (DWORD i = 0; i < n; ++i)
            dst[i] = uint8_t(0x5A + i);
        srcUsed = srcLength;
        dstUsed = n;
        return MMSYSERR_NOERROR;
    }
};

MMRESULT Open(const WAVEFORMATEX&, const WAVEFORMATEX&, bool query, std::unique_ptr<codec::StreamDriver>& stream)
{
    // A query makes no stream, so the open count stays put.
    if (!query)
        stream = std::make_unique<FakeStream>();
    return MMSYSERR_NOERROR;
}

const codec::Driver driver{"fake", &Open};

void Trace(const char* function, DWORD flags) { calls.push_back({function, flags}); }

} // namespace

void Install()
{
    calls.clear();
    codec::RegisterDriver(driver);
    codec::SetTracer(&Trace);
}

void Uninstall()
{
    codec::SetTracer(nullptr);
    codec::UnregisterDriver(driver);
}

std::vector<Call> Calls() { return calls; }
std::vector<std::string> Functions()
{
    std::vector<std::string> names;
    for (const Call& c : calls)
        names.push_back(c.function);
    return names;
}
void Forget() { calls.clear(); }
int OpenStreams() { return openStreams; }
DWORD OutputSizeFor(DWORD n) { return n / 16 + 100; }

} // namespace fakecodec
