#pragma once
// A recording codec driver for the convertor's rule tests, registered through
// the same door as the real one, so every call still goes through the real
// acmStream* rules (header checks, handles, the failure-injection seam).
// While installed it serves every format pair and records every acmStream*
// call with its flags. A conversion writes one output byte per 16 input
// bytes: 0x5A, 0x5B, ...
#include "mm/msacm.h"

#include <string>
#include <vector>

namespace fakecodec {

void Install();
void Uninstall();

struct Call {
    std::string function;
    DWORD flags;
};
std::vector<Call> Calls();
std::vector<std::string> Functions(); // the names of Calls(), in order
void Forget();                        // forgets the calls made so far
int OpenStreams();                    // streams opened and not closed
// What acmStreamSize reports for n source bytes.
DWORD OutputSizeFor(DWORD n);

} // namespace fakecodec
