#pragma once
// Failure injection for the audio services, so tests can make any call fail
// with a chosen code. The first use registers the tests' seam (mmseam.h) for
// the rest of the process; it also carries the call tracers declared in
// handles.h (sound::SetTracer) and driver.h (codec::SetTracer).
//
// Any thread.
#include <cstdint>
#include <string>

namespace mmfault {

// The next call of Function (e.g. "waveOutWrite") after Skip successful ones
// returns Code instead of running, Times times in a row (-1: until Clear).
void Fail(const std::string& Function, uint32_t Code, int Skip = 0, int Times = 1);
// Forgets every armed failure.
void Clear();

} // namespace mmfault
