// The scripted backend: devices that move nothing until the test says so.
#include "scripted.h"

#include "sound/handles.h"

#include <algorithm>
#include <cstring>

namespace scripted {
namespace {

struct Held {
    HWND window;
    UINT msg;
    WPARAM wparam;
    LPARAM lparam;
};

// Guards everything below; taken inside a Port's mutex (by Post), never around one.
std::mutex lock;
std::vector<std::string> calls;
OpenCall lastInput, lastOutput;
std::vector<sound::Port*> inputs, outputs; // open devices, oldest first
bool holding = false;
std::vector<Held> held;

void Trace(const char* function)
{
    std::lock_guard guard(lock);
    calls.emplace_back(function);
}

// Installed as each port's poster. A kept notification answers true, as a posted one would, and
// the lock is released before PostMessage runs.
bool Post(HWND window, UINT msg, WPARAM wparam, LPARAM lparam)
{
    {
        std::lock_guard guard(lock);
        if (holding) {
            held.push_back({window, msg, wparam, lparam});
            return true;
        }
    }
    return PostMessage(window, msg, wparam, lparam);
}

// Lists its port for as long as the device lives, so the lists hold borrowed pointers that go away
// with their devices. The newest open device is at the back.
class ScriptedDevice : public sound::Device {
public:
    explicit ScriptedDevice(sound::Port& port) : port_(port)
    {
        std::lock_guard guard(lock);
        (port.Input() ? inputs : outputs).push_back(&port);
    }
    ~ScriptedDevice() override
    {
        std::lock_guard guard(lock);
        auto& list = port_.Input() ? inputs : outputs;
        list.erase(std::remove(list.begin(), list.end(), &port_), list.end());
    }
    void Reset() override { port_.FinishAll(0); }

private:
    sound::Port& port_;
};

// Every open is recorded as asked, also one that fails afterwards.
void ObserveOpen(bool input, UINT deviceId, const WAVEFORMATEX* format, DWORD_PTR callback, DWORD flags)
{
    OpenCall call;
    call.deviceId = deviceId;
    call.flags = flags;
    // The callback is a window handle only under CALLBACK_WINDOW; for other kinds of callback the
    // window stays 0.
    call.window = (flags & CALLBACK_WINDOW) ? static_cast<HWND>(callback) : 0;
    if (format != nullptr) {
        // What a device reads: the header, and for formats other than PCM the
        // cbSize extra bytes after it.
        call.format.wfx = *format;
        if (format->wFormatTag != WAVE_FORMAT_PCM) {
            const auto* extra = reinterpret_cast<const uint8_t*>(format + 1);
            // The cap bounds the copy: a cbSize of 12 keeps 12 bytes, one of 200 keeps 111.
            call.format.extra.assign(extra, extra + std::min<size_t>(format->cbSize, kMaxExtraBytes));
        }
    }
    std::lock_guard guard(lock);
    (input ? lastInput : lastOutput) = call;
}

} // namespace

// Clears what an earlier test left before the tracer is set, so Calls starts empty. The device
// lists are not touched, since devices enter and leave them by themselves.
void Install()
{
    {
        std::lock_guard guard(lock);
        calls.clear();
        lastInput = OpenCall{};
        lastOutput = OpenCall{};
        holding = false;
        held.clear();
    }
    sound::SetTracer(&Trace, &ObserveOpen);
    sound::RegisterBackend(Backend());
    sound::Config config;
    config.backend = Backend().name;
    sound::SetConfig(config);
}

// The config lets go of the backend before it leaves the table, so the config never names an entry
// already removed. Releasing last also ends a hold the test left on.
void Uninstall()
{
    sound::SetConfig(std::nullopt);
    sound::UnregisterBackend(Backend());
    sound::SetTracer(nullptr, nullptr);
    ReleaseNotifications();
}

bool InputOpen()
{
    std::lock_guard guard(lock);
    return !inputs.empty();
}

bool OutputOpen()
{
    std::lock_guard guard(lock);
    return !outputs.empty();
}

OpenCall LastInputOpen()
{
    std::lock_guard guard(lock);
    return lastInput;
}

OpenCall LastOutputOpen()
{
    std::lock_guard guard(lock);
    return lastOutput;
}

namespace {
// Holds the lock for the lookup only. Callers take the port's mutex afterwards, which keeps to the
// order of port mutex first, lock inside it.
sound::Port* Newest(const std::vector<sound::Port*>& list)
{
    std::lock_guard guard(lock);
    return list.empty() ? nullptr : list.back();
}

std::vector<WAVEHDR*> QueueOf(sound::Port* port)
{
    if (port == nullptr)
        return {};
    std::lock_guard guard(port->mutex);
    return port->SnapshotLocked();
}
} // namespace

std::vector<WAVEHDR*> InputQueue() { return QueueOf(Newest(inputs)); }
std::vector<WAVEHDR*> OutputQueue() { return QueueOf(Newest(outputs)); }

bool Record(const void* Bytes, DWORD Count)
{
    sound::Port* port = Newest(inputs);
    if (port == nullptr)
        return false;
    std::lock_guard guard(port->mutex);
    WAVEHDR* h = port->FrontLocked();
    if (h == nullptr)
        return false;
    // A Count of 300 for a buffer of 160 bytes copies 160 and drops the rest. A Count of 0 copies
    // nothing but still hands the buffer back, empty.
    const DWORD n = std::min(Count, h->dwBufferLength);
    if (n > 0)
        std::memcpy(h->lpData, Bytes, n);
    port->FinishFrontLocked(n);
    return true;
}

bool Play()
{
    sound::Port* port = Newest(outputs);
    if (port == nullptr)
        return false;
    std::lock_guard guard(port->mutex);
    if (port->FrontLocked() == nullptr)
        return false;
    // The zero is the count of recorded bytes, and an output buffer has none.
    port->FinishFrontLocked(0);
    return true;
}

void HoldNotifications()
{
    std::lock_guard guard(lock);
    holding = true;
}

// Takes the kept notifications out under the lock and posts them after releasing it, oldest first.
void ReleaseNotifications()
{
    std::vector<Held> kept;
    {
        std::lock_guard guard(lock);
        holding = false;
        kept.swap(held);
    }
    for (const Held& h : kept)
        PostMessage(h.window, h.msg, h.wparam, h.lparam);
}

std::vector<std::string> Calls()
{
    std::lock_guard guard(lock);
    return calls;
}

} // namespace scripted

namespace scripted {
namespace {

// Accepts whatever format and flags it is given. It serves both directions, as the port itself
// knows whether it is an input.
MMRESULT Open(sound::Port& port, const WAVEFORMATEX&, DWORD, const sound::Config&,
              std::unique_ptr<sound::Device>& device)
{
    port.SetPoster(&Post);
    device = std::make_unique<ScriptedDevice>(port);
    return MMSYSERR_NOERROR;
}

} // namespace

const sound::Backend& Backend()
{
    // One object for the whole process, so Install and Uninstall hand over the same entry and
    // references to it stay valid.
    static const sound::Backend backend{"scripted", "in-process device driven by tests", &Open, &Open};
    return backend;
}

} // namespace scripted
