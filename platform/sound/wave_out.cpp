// waveOut*: the playing side of the audio services.
#include "sound/handles.h"

using sound::Side;

namespace {
// Has internal linkage, so the recording file can keep its own Id for HWAVEIN without a clash at
// link time.
uintptr_t Id(HWAVEOUT h) { return reinterpret_cast<uintptr_t>(h); }
} // namespace

MMRESULT waveOutOpen(HWAVEOUT* phwo, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR dwCallback, DWORD_PTR,
                     DWORD fdwOpen)
{
    sound::ObserveOpen(Side::Out, uDeviceID, pwfx, dwCallback, fdwOpen);
    // MMSYSERR_NOERROR is 0, so the branch is taken only when Enter reports an error. That code
    // goes straight to the caller and sound::Open is not reached.
    if (MMRESULT r = sound::Enter("waveOutOpen"))
        return r;
    uintptr_t id = 0;
    // Open writes to the local integer, not through the caller's HWAVEOUT pointer, so the handle
    // type stays out of the shared code. The cast below turns the integer into a handle once Open
    // has succeeded.
    const MMRESULT r = sound::Open(Side::Out, phwo ? &id : nullptr, uDeviceID, pwfx, dwCallback, fdwOpen);
    if (r == MMSYSERR_NOERROR)
        *phwo = reinterpret_cast<HWAVEOUT>(id);
    return r;
}

MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh)
{
    if (MMRESULT r = sound::Enter("waveOutPrepareHeader"))
        return r;
    return sound::Prepare(Side::Out, Id(hwo), pwh, cbwh);
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh)
{
    if (MMRESULT r = sound::Enter("waveOutUnprepareHeader"))
        return r;
    return sound::Unprepare(Side::Out, Id(hwo), pwh, cbwh);
}

MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh)
{
    if (MMRESULT r = sound::Enter("waveOutWrite"))
        return r;
    // There is no separate start on this side: writing a block is just Queue with Side::Out.
    return sound::Queue(Side::Out, Id(hwo), pwh, cbwh);
}

MMRESULT waveOutReset(HWAVEOUT hwo)
{
    if (MMRESULT r = sound::Enter("waveOutReset"))
        return r;
    return sound::Reset(Side::Out, Id(hwo));
}

MMRESULT waveOutClose(HWAVEOUT hwo)
{
    if (MMRESULT r = sound::Enter("waveOutClose"))
        return r;
    return sound::Close(Side::Out, Id(hwo));
}
