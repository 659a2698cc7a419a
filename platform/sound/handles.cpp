/*
 * Carries out the wave calls for recording and playback on open handles, and picks the backend
 * that serves them. Open checks the request, chooses a backend from the table and lets it build a
 * Device on a new Port; the pair enters the handle table only once that has worked. Later calls
 * look the pair up by handle and side, then work on queued headers under the port's mutex or pass
 * the call to the device. A header must be prepared before it is queued, and a handle closes only
 * when its queue is empty, normally after a Reset.
 */
#include "sound/handles.h"

#include "base/handle_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace sound {
namespace {

// The device holds on to the port it was opened with, so port is declared first: members are
// destroyed in reverse order and the device goes before it.
struct OpenDevice {
    Side side;
    std::unique_ptr<Port> port;
    std::unique_ptr<Device> device;
};

// Shared ownership keeps an entry alive for a call that has found it, even once Close has taken it
// out.
HandleTable<std::shared_ptr<OpenDevice>> table;

// A handle of the other side counts as unknown, so an input handle given to an output call ends in
// MMSYSERR_INVALHANDLE.
std::shared_ptr<OpenDevice> Find(Side side, uintptr_t handle)
{
    auto open = table.Find(handle);
    return open && open->side == side ? open : nullptr;
}

constexpr DWORD kCallbackTypeMask = 0x00070000;
constexpr DWORD kKnownOpenFlags = kCallbackTypeMask | WAVE_MAPPED;

// The backend table: the product's backends, the default first, then those
// registered by tests. Guarded by backendsLock; read once per open.
std::mutex backendsLock;
// Call with backendsLock held, for as long as the reference is used.
std::vector<const Backend*>& Table()
{
    static std::vector<const Backend*> backends{&PulseBackend(), &AlsaBackend(), &WavBackend()};
    return backends;
}

} // namespace

// Returns a copy, so callers walk the list without the lock.
std::vector<const Backend*> Backends()
{
    std::lock_guard lock(backendsLock);
    return Table();
}

void RegisterBackend(const Backend& backend)
{
    std::lock_guard lock(backendsLock);
    std::vector<const Backend*>& backends = Table();
    // Compares addresses, not names.
    if (std::find(backends.begin(), backends.end(), &backend) == backends.end())
        backends.push_back(&backend);
}

void UnregisterBackend(const Backend& backend)
{
    std::lock_guard lock(backendsLock);
    std::vector<const Backend*>& backends = Table();
    backends.erase(std::remove(backends.begin(), backends.end(), &backend), backends.end());
}

const Backend* FindBackend(const Config& config)
{
    const std::vector<const Backend*> backends = Backends();
    if (config.backend.empty())
        return backends.front();
    for (const Backend* backend : backends)
        if (config.backend == backend->name)
            return backend;
    std::string names;
    for (const Backend* backend : backends)
        names += std::string(names.empty() ? "" : ", ") + backend->name;
    std::fprintf(stderr, "sound: unknown VOCORA_AUDIO backend \"%s\" (%s)\n", config.backend.c_str(), names.c_str());
    return nullptr;
}

MMRESULT Open(Side side, uintptr_t* handle, UINT deviceId, const WAVEFORMATEX* format, DWORD_PTR callback,
              DWORD flags)
{
    if (handle == nullptr || format == nullptr)
        return MMSYSERR_INVALPARAM;
    if ((flags & ~kKnownOpenFlags) != 0)
        return MMSYSERR_INVALFLAG;
    const DWORD callbackType = flags & kCallbackTypeMask;
    if (callbackType != 0 && callbackType != CALLBACK_WINDOW)
        return MMSYSERR_INVALFLAG;
    // Both ids mean the same device; the config decides which backend that is.
    if (deviceId != WAVE_MAPPER && deviceId != 0)
        return MMSYSERR_BADDEVICEID;
    // A compressed format needs the mapper; output decodes MPEG Layer-3 only.
    if (format->wFormatTag != WAVE_FORMAT_PCM) {
        // Compressed input with WAVE_MAPPED passes these checks and is left to the backend to
        // judge.
        if ((flags & WAVE_MAPPED) == 0)
            return WAVERR_BADFORMAT;
        if (side == Side::Out && format->wFormatTag != WAVE_FORMAT_MPEGLAYER3)
            return WAVERR_BADFORMAT;
    }

    // One copy serves the whole open, so a SetConfig meanwhile cannot mix two configs.
    const Config config = CurrentConfig();
    const Backend* backend = FindBackend(config);
    if (backend == nullptr)
        return MMSYSERR_NODRIVER;

    // The Port needs its handle at construction, so the number is drawn before anything is opened.
    const uintptr_t id = table.NewHandle();
    auto open = std::make_shared<OpenDevice>();
    open->side = side;
    const HWND window = callbackType == CALLBACK_WINDOW ? static_cast<HWND>(callback) : 0;
    open->port = std::make_unique<Port>(side == Side::In, id, window);
    MMRESULT r = (side == Side::In ? backend->openInput : backend->openOutput)(*open->port, *format, flags, config,
                                                                               open->device);
    // Only a missing device leads to the fallback, as from "pulse" to "alsa"; a refused format is
    // returned as it is. The second backend's own fallback is not tried.
    if (r == MMSYSERR_BADDEVICEID && config.backend.empty() && backend->fallback) {
        Config named = config;
        named.backend = backend->fallback;
        if (const Backend* other = FindBackend(named)) {
            std::fprintf(stderr, "sound: %s not found; using %s\n", backend->description, other->description);
            r = (side == Side::In ? other->openInput : other->openOutput)(*open->port, *format, flags, config,
                                                                          open->device);
        }
    }
    // On failure *handle stays unwritten and no message is sent.
    if (r != MMSYSERR_NOERROR)
        return r;
    // The handle must be findable before the open message announces it.
    table.Insert(id, open);
    *handle = id;
    open->port->Notify(side == Side::In ? MM_WIM_OPEN : MM_WOM_OPEN);
    return MMSYSERR_NOERROR;
}

namespace {
// Marks a header prepared or not; a queued header is the device's and is refused.
MMRESULT SetPrepared(Side side, uintptr_t handle, WAVEHDR* h, UINT size, bool prepared)
{
    auto open = Find(side, handle);
    if (!open)
        return MMSYSERR_INVALHANDLE;
    // Unprepare accepts a header whose lpData is already null.
    if (h == nullptr || size < sizeof(WAVEHDR) || (prepared && h->lpData == nullptr))
        return MMSYSERR_INVALPARAM;
    std::lock_guard lock(open->port->mutex);
    if (h->dwFlags & WHDR_INQUEUE)
        return WAVERR_STILLPLAYING;
    if (prepared)
        h->dwFlags |= WHDR_PREPARED;
    else
        h->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}
} // namespace

MMRESULT Prepare(Side side, uintptr_t handle, WAVEHDR* h, UINT size)
{
    return SetPrepared(side, handle, h, size, true);
}

MMRESULT Unprepare(Side side, uintptr_t handle, WAVEHDR* h, UINT size)
{
    return SetPrepared(side, handle, h, size, false);
}

MMRESULT Queue(Side side, uintptr_t handle, WAVEHDR* h, UINT size)
{
    auto open = Find(side, handle);
    if (!open)
        return MMSYSERR_INVALHANDLE;
    if (h == nullptr || size < sizeof(WAVEHDR))
        return MMSYSERR_INVALPARAM;
    {
        // The lock ends with this block, because Push is called without the mutex held.
        std::lock_guard lock(open->port->mutex);
        if ((h->dwFlags & WHDR_PREPARED) == 0)
            return WAVERR_UNPREPARED;
        if (h->dwFlags & WHDR_INQUEUE)
            return WAVERR_STILLPLAYING;
    }
    open->port->Push(h);
    return MMSYSERR_NOERROR;
}

MMRESULT Start(uintptr_t handle)
{
    auto open = Find(Side::In, handle);
    if (!open)
        return MMSYSERR_INVALHANDLE;
    return open->device->Start();
}

MMRESULT Reset(Side side, uintptr_t handle)
{
    auto open = Find(side, handle);
    if (!open)
        return MMSYSERR_INVALHANDLE;
    // Called without the port's mutex, since the device hands the headers back through the port.
    open->device->Reset();
    return MMSYSERR_NOERROR;
}

MMRESULT Close(Side side, uintptr_t handle)
{
    auto open = Find(side, handle);
    if (!open)
        return MMSYSERR_INVALHANDLE;
    {
        std::lock_guard lock(open->port->mutex);
        if (!open->port->EmptyLocked())
            return WAVERR_STILLPLAYING;
    }
    // Taken out first, so new calls no longer find the handle while the device stops its threads.
    // The local pointer keeps the port alive for them and for the close message.
    table.Take(handle);
    open->device.reset();
    open->port->Notify(side == Side::In ? MM_WIM_CLOSE : MM_WOM_CLOSE);
    return MMSYSERR_NOERROR;
}

} // namespace sound
