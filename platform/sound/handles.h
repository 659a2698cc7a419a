#pragma once
// The generic part of waveIn*/waveOut*: the table of open handles, the header
// rules and the choice of backend. Called on the GUI thread.
#include "sound/device.h"
#include "fault/mmseam.h"

namespace sound {

enum class Side { In, Out };

MMRESULT Open(Side side, uintptr_t* handle, UINT deviceId, const WAVEFORMATEX* format, DWORD_PTR callback,
              DWORD flags);
MMRESULT Prepare(Side side, uintptr_t handle, WAVEHDR* h, UINT size);
MMRESULT Unprepare(Side side, uintptr_t handle, WAVEHDR* h, UINT size);
MMRESULT Queue(Side side, uintptr_t handle, WAVEHDR* h, UINT size);
MMRESULT Start(uintptr_t handle);
MMRESULT Reset(Side side, uintptr_t handle);
MMRESULT Close(Side side, uintptr_t handle);

// Tests only, defined by the tests' seam (tests/support/mmfault.cpp), not by
// the product: tracer is called with the name of every waveIn*/waveOut* call
// and observer with the arguments of every open, before anything else; null
// stops them.
using OpenObserver = void (*)(bool input, UINT deviceId, const WAVEFORMATEX* format, DWORD_PTR callback, DWORD flags);
void SetTracer(void (*tracer)(const char* function), OpenObserver observer);
// The test seam, first in every call: an open's arguments, then the call's
// name; a code other than 0 is returned instead of running. Without a
// registered seam each is one load and one branch.
inline void ObserveOpen(Side side, UINT deviceId, const WAVEFORMATEX* format, DWORD_PTR callback, DWORD flags)
{
    mmseam::Open(side == Side::In, deviceId, format, callback, flags);
}
inline MMRESULT Enter(const char* function) { return mmseam::Enter(function); }

} // namespace sound
