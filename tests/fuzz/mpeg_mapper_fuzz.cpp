// The MPEG Layer-3 output mapper on any bytes, cut into pieces of any size:
// every piece comes back done and the decoder survives whatever arrives. The
// first byte chooses the piece size.
#include "sound/device.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Takes everything at once, as a device with room to spare.
class Sink final : public sound::PcmPlayback {
public:
    long Write(const void*, long frames) override
    {
        taken_ = true;
        return frames;
    }
    long Pending() override { return taken_ ? 1 : 0; }
    void Drop() override {}

private:
    bool taken_ = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t piece = 1 + data[0] * 16u;
    ++data, --size;
    sound::Port port(false, 1, 0); // no window: done headers are only flagged
    std::unique_ptr<sound::Device> mapper =
        sound::MakeMpegMapper(port, sound::PcmFormat{}, sound::Config{}, std::make_unique<Sink>());
    if (!mapper)
        __builtin_trap();
    std::vector<WAVEHDR> headers((size + piece - 1) / piece);
    for (size_t i = 0; i < headers.size(); ++i) {
        headers[i].lpData = const_cast<char*>(reinterpret_cast<const char*>(data)) + i * piece;
        headers[i].dwBufferLength = static_cast<DWORD>(std::min(piece, size - i * piece));
        headers[i].dwFlags = WHDR_PREPARED;
        port.Push(&headers[i]);
    }
    for (;;) {
        {
            std::lock_guard lock(port.mutex);
            if (port.EmptyLocked())
                break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (const WAVEHDR& h : headers)
        if (h.dwFlags != (WHDR_PREPARED | WHDR_DONE))
            __builtin_trap();
    mapper->Reset();
    return 0;
}
