// acmStream*: synchronous conversion streams over the registered drivers.
#include "codec/driver.h"
#include "base/handle_table.h"
#include "fault/mmseam.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// The drivers, asked newest first; guarded by registryLock.
std::mutex registryLock;
std::vector<const codec::Driver*> drivers{&codec::LameDriver()};

// Returns a reversed copy, so acmStreamOpen calls drivers without holding registryLock and a
// registration meanwhile cannot invalidate its loop. LAME, first in the vector, is asked last
// unless others are removed and added again.
std::vector<const codec::Driver*> Drivers()
{
    std::lock_guard lock(registryLock);
    return {drivers.rbegin(), drivers.rend()};
}

// Convert accepts these flags and passes them on to the driver; the LAME driver acts only on END.
constexpr DWORD kConvertFlags = ACM_STREAMCONVERTF_BLOCKALIGN | ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_END;
// The lengths a header was prepared with, kept in the driver's reserved words.
constexpr int kPreparedSrc = 0;
constexpr int kPreparedDst = 1;

// Shared ownership lets a call keep its stream alive: Find copies the pointer, so a close on
// another thread removes the entry while the object lasts until that call returns.
HandleTable<std::shared_ptr<codec::StreamDriver>> streams;

// An HACMSTREAM is the table's number cast to a pointer type, not an address, and must not be
// dereferenced. Zero and closed handles give null.
std::shared_ptr<codec::StreamDriver> Find(HACMSTREAM has) { return streams.Find(reinterpret_cast<uintptr_t>(has)); }

bool ValidHeader(const ACMSTREAMHEADER* h) { return h != nullptr && h->cbStruct >= sizeof(ACMSTREAMHEADER); }

} // namespace

MMRESULT acmStreamOpen(HACMSTREAM* phas, HACMDRIVER had, const WAVEFORMATEX* pwfxSrc, const WAVEFORMATEX* pwfxDst,
                       const void* pwfltr, DWORD_PTR, DWORD_PTR, DWORD fdwOpen)
{
    // A nonzero result from the seam becomes the result of the call before any argument is
    // examined; every acmStream function here starts this way.
    if (MMRESULT r = mmseam::Enter("acmStreamOpen", fdwOpen))
        return r;
    // A query only asks whether the pair is served: phas may be null, and no stream enters the
    // table.
    const bool query = (fdwOpen & ACM_STREAMOPENF_QUERY) != 0;
    if (pwfxSrc == nullptr || pwfxDst == nullptr || (phas == nullptr && !query))
        return MMSYSERR_INVALPARAM;
    if ((fdwOpen & ~(ACM_STREAMOPENF_QUERY | ACM_STREAMOPENF_NONREALTIME)) != 0)
        return MMSYSERR_INVALFLAG; // asynchronous streams are not offered
    // The caller cannot choose a driver by handle; the choice is made only by the walk over the
    // registered ones.
    if (had != nullptr)
        return MMSYSERR_INVALHANDLE;
    if (pwfltr != nullptr)
        return ACMERR_NOTPOSSIBLE;
    for (const codec::Driver* driver : Drivers()) {
        std::unique_ptr<codec::StreamDriver> stream;
        const MMRESULT r = driver->open(*pwfxSrc, *pwfxDst, query, stream);
        // Only this code passes the pair to the next driver. Any other error ends the search, so
        // an older driver is not tried after, say, a memory failure in a newer one.
        if (r == ACMERR_NOTPOSSIBLE)
            continue;
        if (r != MMSYSERR_NOERROR || query)
            return r;
        *phas = reinterpret_cast<HACMSTREAM>(streams.Add(std::move(stream)));
        return MMSYSERR_NOERROR;
    }
    return ACMERR_NOTPOSSIBLE;
}

MMRESULT acmStreamSize(HACMSTREAM has, DWORD cbInput, DWORD* pdwOutputBytes, DWORD fdwSize)
{
    if (MMRESULT r = mmseam::Enter("acmStreamSize", fdwSize))
        return r;
    auto stream = Find(has);
    if (!stream)
        return MMSYSERR_INVALHANDLE;
    if (pdwOutputBytes == nullptr)
        return MMSYSERR_INVALPARAM;
    if (fdwSize != ACM_STREAMSIZEF_SOURCE && fdwSize != ACM_STREAMSIZEF_DESTINATION)
        return MMSYSERR_INVALFLAG;
    // SOURCE takes source bytes and gives the destination size; DESTINATION goes the other way.
    // With the LAME driver and mono sound, 16000 source bytes are 8000 samples, which need 10000 +
    // 7200 = 17200 bytes, and 17200 destination bytes lead back to 16000.
    const DWORD n = fdwSize == ACM_STREAMSIZEF_SOURCE ? stream->DestinationBound(cbInput) : stream->SourceFor(cbInput);
    // Zero means that no useful size exists: the LAME driver gives it for a destination of 7200
    // bytes or less, all of which its reserve takes up.
    if (n == 0)
        return ACMERR_NOTPOSSIBLE;
    *pdwOutputBytes = n;
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamPrepareHeader(HACMSTREAM has, ACMSTREAMHEADER* pash, DWORD fdwPrepare)
{
    if (MMRESULT r = mmseam::Enter("acmStreamPrepareHeader", fdwPrepare))
        return r;
    if (!Find(has))
        return MMSYSERR_INVALHANDLE;
    if (!ValidHeader(pash) || pash->pbSrc == nullptr || pash->pbDst == nullptr)
        return MMSYSERR_INVALPARAM;
    if (fdwPrepare != 0)
        return MMSYSERR_INVALFLAG;
    // Records the lengths as upper limits for acmStreamConvert, so cbSrcLength and cbDstLength
    // must hold the full buffer sizes at this point. A later call may lower them for a short block
    // and raise them again up to these values.
    pash->dwReservedDriver[kPreparedSrc] = pash->cbSrcLength;
    pash->dwReservedDriver[kPreparedDst] = pash->cbDstLength;
    pash->fdwStatus |= ACMSTREAMHEADER_STATUSF_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamConvert(HACMSTREAM has, ACMSTREAMHEADER* pash, DWORD fdwConvert)
{
    if (MMRESULT r = mmseam::Enter("acmStreamConvert", fdwConvert))
        return r;
    auto stream = Find(has);
    if (!stream)
        return MMSYSERR_INVALHANDLE;
    if (!ValidHeader(pash))
        return MMSYSERR_INVALPARAM;
    if ((fdwConvert & ~kConvertFlags) != 0)
        return MMSYSERR_INVALFLAG;
    // Must come before the length check, because the reserved words mean something only once the
    // header has been prepared.
    if ((pash->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED) == 0)
        return ACMERR_UNPREPARED;
    // The buffers may shrink after prepare, never grow.
    if (pash->cbSrcLength > pash->dwReservedDriver[kPreparedSrc] ||
        pash->cbDstLength > pash->dwReservedDriver[kPreparedDst])
        return MMSYSERR_INVALPARAM;
    // DONE is off while the driver runs and is set again afterwards even when the conversion
    // fails, so it marks the end of the call, not its success; the return value tells that.
    pash->fdwStatus &= ~ACMSTREAMHEADER_STATUSF_DONE;
    DWORD srcUsed = 0, dstUsed = 0;
    const MMRESULT r =
        stream->Convert(pash->pbSrc, pash->cbSrcLength, pash->pbDst, pash->cbDstLength, fdwConvert, srcUsed, dstUsed);
    // Both counts are stored on failure too. The source may be used only in part: with the LAME
    // driver, mono sound and a 10000-byte destination, at most (10000 - 7200) * 4 / 5 * 2 = 4480
    // source bytes are taken, and the caller has to offer the rest again.
    pash->cbSrcLengthUsed = srcUsed;
    pash->cbDstLengthUsed = dstUsed;
    pash->fdwStatus |= ACMSTREAMHEADER_STATUSF_DONE;
    return r;
}

MMRESULT acmStreamReset(HACMSTREAM has, DWORD fdwReset)
{
    if (MMRESULT r = mmseam::Enter("acmStreamReset", fdwReset))
        return r;
    if (!Find(has))
        return MMSYSERR_INVALHANDLE;
    if (fdwReset != 0)
        return MMSYSERR_INVALFLAG;
    // A synchronous stream has nothing in flight; sound held in the encoder stays for the next call.
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamUnprepareHeader(HACMSTREAM has, ACMSTREAMHEADER* pash, DWORD fdwUnprepare)
{
    if (MMRESULT r = mmseam::Enter("acmStreamUnprepareHeader", fdwUnprepare))
        return r;
    if (!Find(has))
        return MMSYSERR_INVALHANDLE;
    if (!ValidHeader(pash))
        return MMSYSERR_INVALPARAM;
    if (fdwUnprepare != 0)
        return MMSYSERR_INVALFLAG;
    if ((pash->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED) == 0)
        return ACMERR_UNPREPARED;
    // The recorded lengths stay in the reserved words, but without PREPARED acmStreamConvert
    // refuses the header before it reads them.
    pash->fdwStatus &= ~(ACMSTREAMHEADER_STATUSF_PREPARED | ACMSTREAMHEADER_STATUSF_DONE);
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamClose(HACMSTREAM has, DWORD fdwClose)
{
    if (MMRESULT r = mmseam::Enter("acmStreamClose", fdwClose))
        return r;
    if (fdwClose != 0)
        return MMSYSERR_INVALFLAG;
    // Take removes the entry under the table's lock, and the returned pointer is dropped after
    // that lock is released, so the stream's destructor does not run under it. A second close of
    // the same handle finds nothing and gives MMSYSERR_INVALHANDLE.
    return streams.Take(reinterpret_cast<uintptr_t>(has)) ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
}

namespace codec {

// Stores the address, not a copy. Streams already open keep the driver object they were opened
// with.
void RegisterDriver(const Driver& driver)
{
    std::lock_guard lock(registryLock);
    drivers.push_back(&driver);
}

void UnregisterDriver(const Driver& driver)
{
    std::lock_guard lock(registryLock);
    // Removes every entry for this driver, even if it was registered twice, and does nothing if
    // there is none. Drivers are matched by address, not by name.
    drivers.erase(std::remove(drivers.begin(), drivers.end(), &driver), drivers.end());
}

} // namespace codec
