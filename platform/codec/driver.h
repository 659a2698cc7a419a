#pragma once
// The conversion driver interface behind acmStream*. A driver serves some
// format pairs; acmStreamOpen asks each registered driver in turn.
#include "mm/msacm.h"

#include <memory>

namespace codec {

// One open conversion: a continuous stream, called on one thread at a time.
class StreamDriver {
public:
    virtual ~StreamDriver() = default;
    // Destination bytes that always suffice for srcBytes source bytes.
    virtual DWORD DestinationBound(DWORD srcBytes) const = 0;
    // Source bytes whose output always fits in dstBytes.
    virtual DWORD SourceFor(DWORD dstBytes) const = 0;
    // Converts what fits of src into dst without allocating. Sound that does not
    // make a whole output unit yet stays in the driver for the next call;
    // ACM_STREAMCONVERTF_END drains it.
    virtual MMRESULT Convert(const uint8_t* src, DWORD srcLength, uint8_t* dst, DWORD dstLength, DWORD flags,
                             DWORD& srcUsed, DWORD& dstUsed) = 0;
};

struct Driver {
    const char* name;
    // ACMERR_NOTPOSSIBLE when the pair is not served; with query only checks.
    MMRESULT (*open)(const WAVEFORMATEX& src, const WAVEFORMATEX& dst, bool query,
                     std::unique_ptr<StreamDriver>& stream);
};

// Speech PCM (16-bit) to MPEG Layer-3, with LAME. Registered from the start.
const Driver& LameDriver();

// Adds a driver to those acmStreamOpen asks; the newest is asked first, so a
// test's driver takes the pairs it serves. The driver must outlive its
// registration. Any thread.
void RegisterDriver(const Driver& driver);
void UnregisterDriver(const Driver& driver);

// Tests only, defined by the tests' seam (tests/support/mmfault.cpp), not by
// the product: tracer is called with the name and flags of every acmStream*
// call, before anything else; null stops it.
void SetTracer(void (*tracer)(const char* function, DWORD flags));

} // namespace codec
