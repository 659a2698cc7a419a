#pragma once
// The test seam in front of the audio services. Every waveIn*, waveOut* and
// acmStream* function calls Enter with its own name before doing anything
// else; waveInOpen and waveOutOpen first report their arguments to Open.
// Tests register a Seam (failure injection, call tracing); the product never
// does, and then each call costs one acquire load and one branch.
#include "mm/mmreg.h"

#include <atomic>

namespace mmseam {

// What a test puts in front of the calls. Called on any thread (device
// threads too), concurrently: an implementation does its own locking.
class Seam {
public:
    // The arguments of a waveInOpen (input) or waveOutOpen, as the caller
    // passed them, before the open checks anything.
    virtual void Open(bool input, uint32_t deviceId, const WAVEFORMATEX* format, DWORD_PTR callback, DWORD flags) = 0;
    // The code the call returns instead of running, or MMSYSERR_NOERROR to go
    // on. flags: an acmStream* call's flags; 0 for the wave calls.
    virtual MMRESULT Enter(const char* function, DWORD flags) = 0;

protected:
    ~Seam() = default;
};

namespace detail {
extern std::atomic<Seam*> registered;
} // namespace detail

// Tests only: puts seam in front of every call from now on. A call may still
// be using the seam it saw before, so a seam stays alive for the rest of the
// process once registered. Any thread.
inline void Register(Seam& seam) { detail::registered.store(&seam, std::memory_order_release); }

inline void Open(bool input, uint32_t deviceId, const WAVEFORMATEX* format, DWORD_PTR callback, DWORD flags)
{
    if (Seam* seam = detail::registered.load(std::memory_order_acquire))
        seam->Open(input, deviceId, format, callback, flags);
}

inline MMRESULT Enter(const char* function, DWORD flags = 0)
{
    Seam* seam = detail::registered.load(std::memory_order_acquire);
    return seam == nullptr ? MMSYSERR_NOERROR : seam->Enter(function, flags);
}

} // namespace mmseam
