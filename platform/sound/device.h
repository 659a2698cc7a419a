#pragma once
// The device interface behind waveIn*/waveOut*.
//
// Each open handle has a Port (its queue of headers, shared by the API and the
// device) and a Device (what fills or plays the queued buffers). A Backend
// opens Devices; it is chosen by name from one table at open time (the
// config's backend, default "pulse") and receives the config. Backends that move real PCM implement PcmCapture / PcmPlayback and
// let OpenStreamInput / OpenStreamOutput wrap them in a device thread (and, for
// MPEG Layer-3 through WAVE_MAPPED, in the decoding mapper).
//
//   GUI thread                 Port (lock)               device thread
//   waveOutWrite  ---Push--->  [h1 h2 h3]  <---Front---  Write PCM of h1
//                                          <---Finish--  h1 done, MM_WOM_DONE posted
//   waveOutReset  ---Device::Reset: device stops, then Port::FinishAll---
#include "sound/config.h"
#include "mm/mmsystem.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace sound {

// The queue of one open handle. The API pushes on the GUI thread; the device
// finishes headers from any thread, oldest first. All members are guarded by mutex.
class Port {
public:
    using Poster = bool (*)(HWND, UINT, WPARAM, LPARAM);

    Port(bool input, uintptr_t handle, HWND window) : input_(input), handle_(handle), window_(window) {}

    bool Input() const { return input_; }
    uintptr_t Handle() const { return handle_; }

    // Sets WHDR_INQUEUE, clears WHDR_DONE, appends h and wakes waiters.
    void Push(WAVEHDR* h);
    // Oldest queued header or null. Call with mutex held.
    WAVEHDR* FrontLocked() const { return queue_.empty() ? nullptr : queue_.front(); }
    bool EmptyLocked() const { return queue_.empty(); }
    std::vector<WAVEHDR*> SnapshotLocked() const { return {queue_.begin(), queue_.end()}; }
    // Hands the oldest queued header back: flags, dwBytesRecorded (input), one
    // MM_WIM_DATA / MM_WOM_DONE. Call with mutex held.
    void FinishFrontLocked(DWORD bytesRecorded);
    // Hands every queued header back in order; the oldest gets firstRecorded.
    void FinishAll(DWORD firstRecorded);
    // Posts an open/close notification the way buffer notifications go.
    void Notify(UINT msg);
    // Where notifications go (PostMessage unless a backend holds them back).
    void SetPoster(Poster p) { poster_ = p; }

    std::mutex mutex;
    std::condition_variable changed; // signalled on Push and by devices

private:
    const bool input_;
    const uintptr_t handle_;
    const HWND window_; // 0: no notifications
    Poster poster_ = &PostMessage;
    std::deque<WAVEHDR*> queue_;
};

// One open device. Created by a Backend for a Port, destroyed by waveXClose
// (after the queue is empty) or when an open fails part-way. Called on the GUI
// thread only.
class Device {
public:
    virtual ~Device() = default; // stops every thread; touches no header afterwards
    // Input: begin filling queued buffers.
    virtual MMRESULT Start() { return MMSYSERR_NOERROR; }
    // Stops at once (sound still buffered is dropped), then hands every queued
    // header back through Port::FinishAll, the partly filled one with its count.
    // Input stays stopped until Start; output takes new writes.
    virtual void Reset() = 0;
};

// A device provider: opens Devices for a Port. The format has passed the
// generic checks (device id, callback flags, tag rules); the backend refuses
// what it cannot do with WAVERR_BADFORMAT. On failure device stays empty.
struct Backend {
    const char* name; // what the config's backend names
    const char* description;
    using Opener = MMRESULT (*)(Port& port, const WAVEFORMATEX& format, DWORD flags, const Config& config,
                                std::unique_ptr<Device>& device);
    Opener openInput;
    Opener openOutput;
    // Tried instead when this one answers MMSYSERR_BADDEVICEID (no such
    // device at all) and the config names no backend; null for none.
    const char* fallback = nullptr;
};

// Interleaved linear PCM, little-endian, signed 16-bit or unsigned 8-bit.
struct PcmFormat {
    uint32_t rate = 8000;
    uint16_t channels = 1;
    uint16_t bits = 16;
    uint32_t FrameBytes() const { return channels * (bits / 8u); }
};
// The PCM that format describes, or false when it is not playable PCM.
bool PcmFormatOf(const WAVEFORMATEX& format, PcmFormat& pcm);

// What a stream's Read or Write returns when its device has gone away
// (unplugged, its sound server gone or not answering). The steady stream in
// front of it (steady_stream.h) then keeps the device's clock and asks Reopen
// for the device back now and then.
inline constexpr long kDeviceLost = -1;

// A recording stream, used by one device thread.
class PcmCapture {
public:
    virtual ~PcmCapture() = default;
    virtual MMRESULT Start() = 0;
    // Waits a bounded time for the frames (about a second at most, cut short
    // by Hold); returns frames read into data (0 when none yet), or
    // kDeviceLost.
    virtual long Read(void* data, long frames) = 0;
    // Stops recording and discards what was recorded and not read.
    virtual void Stop() = 0;
    // While held, a Read under way and every later one return without
    // waiting, so that a reset or close need not wait for a long read. A
    // stream whose waits are short anyway may ignore it.
    virtual void Hold(bool held) { (void)held; }
    // After kDeviceLost: tries to get the device back (recording again if it
    // was started), waiting at most wait, less once held; true once it is
    // back, and then the next Read begins with sound recorded from about now
    // (what came before was covered by silence). A stream whose device cannot
    // come back keeps this one.
    virtual bool Reopen(std::chrono::milliseconds wait)
    {
        (void)wait;
        return false;
    }
};

// A playing stream, used by one device thread.
class PcmPlayback {
public:
    virtual ~PcmPlayback() = default;
    // Waits a bounded time for room (at most a second, cut short by Hold);
    // returns frames taken (0 when the device is full), or kDeviceLost.
    virtual long Write(const void* data, long frames) = 0;
    // Frames taken and not yet played; 0 once the device has run dry.
    virtual long Pending() = 0;
    // Discards every frame not yet played.
    virtual void Drop() = 0;
    // As PcmCapture::Hold, for Write.
    virtual void Hold(bool held) { (void)held; }
    // As PcmCapture::Reopen.
    virtual bool Reopen(std::chrono::milliseconds wait)
    {
        (void)wait;
        return false;
    }
};

// Wrap PCM streams in device threads, each behind its steady stream
// (steady_stream.h). OpenStreamOutput also serves MPEG
// Layer-3 through WAVE_MAPPED by putting the decoding mapper in front of a PCM
// playback stream of the same rate and channels (16-bit).
using CaptureOpener = MMRESULT (*)(const PcmFormat&, const Config&, std::unique_ptr<PcmCapture>&);
using PlaybackOpener = MMRESULT (*)(const PcmFormat&, const Config&, std::unique_ptr<PcmPlayback>&);
MMRESULT OpenStreamInput(Port& port, const WAVEFORMATEX& format, const Config& config, CaptureOpener open,
                         std::unique_ptr<Device>& device);
MMRESULT OpenStreamOutput(Port& port, const WAVEFORMATEX& format, DWORD flags, const Config& config,
                          PlaybackOpener open, std::unique_ptr<Device>& device);

// The open functions of a backend that only provides PCM streams, for its
// Backend descriptor: StreamOpeners<&OpenCapture, &OpenPlayback>::In / ::Out.
template <CaptureOpener Capture, PlaybackOpener Playback>
struct StreamOpeners {
    static MMRESULT In(Port& port, const WAVEFORMATEX& format, DWORD, const Config& config,
                       std::unique_ptr<Device>& device)
    {
        return OpenStreamInput(port, format, config, Capture, device);
    }
    static MMRESULT Out(Port& port, const WAVEFORMATEX& format, DWORD flags, const Config& config,
                        std::unique_ptr<Device>& device)
    {
        return OpenStreamOutput(port, format, flags, config, Playback, device);
    }
};

// Devices over PCM streams (stream_device.cpp) and the MPEG Layer-3 decoding
// mapper (mpeg_mapper.cpp). Their streams never answer kDeviceLost: they are
// steady streams, or streams whose device cannot be lost.
std::unique_ptr<Device> MakeCaptureDevice(Port& port, PcmFormat format, std::unique_ptr<PcmCapture> capture);
std::unique_ptr<Device> MakePlaybackDevice(Port& port, PcmFormat format, std::unique_ptr<PcmPlayback> playback);
std::unique_ptr<Device> MakeMpegMapper(Port& port, PcmFormat format, const Config& config,
                                       std::unique_ptr<PcmPlayback> playback);

// The product's backends, one per file.
const Backend& PulseBackend();
const Backend& AlsaBackend();
const Backend& WavBackend();

// Every backend, the default first, then those registered: the one table
// opens choose from, as it is now. Any thread.
std::vector<const Backend*> Backends();
// Tests only: adds a backend of their own (a name no other has) after the
// product's, until UnregisterBackend; adding one twice keeps one entry. The
// backend must outlive its registration. Any thread.
void RegisterBackend(const Backend& backend);
void UnregisterBackend(const Backend& backend);
// The backend the config names (the default when it names none), or null
// for a name no backend has.
const Backend* FindBackend(const Config& config);

} // namespace sound
