// The pulse backend: the desktop's sound server over its native protocol
// (PulseAudio, or PipeWire's server for that protocol), in the format opened
// (8000 Hz mono S16_LE for this program). This file registers the backend and
// opens its streams; the rest lives beside it:
//   pulse_loop.h         the loop's thread, and the contract of the whole
//                        backend with it: when it wakes, what it leaves
//                        unread, which thread runs what, which lock guards what
//   pulse_connection.h   the one connection to the server: connecting, the
//                        bounded waits of opens, a hung or lost server, retries
//   pulse_stream.h       what both directions share: a server-side stream made
//                        again whenever the connection comes back
//   pulse_capture.h      recording: when the stream reads and what it takes
//   pulse_playback.h     playback: what waits in the server, the write path
#include "sound/device.h"
#include "gui/forms.h"
#include "sound/pulse_capture.h"
#include "sound/pulse_connection.h"
#include "sound/pulse_playback.h"

#include <memory>

namespace sound {
namespace {

MMRESULT OpenCapture(const PcmFormat& format, const Config& config, std::unique_ptr<PcmCapture>& capture)
{
    auto stream = std::make_unique<PulseCapture>(format);
    if (!stream->Valid())
        return WAVERR_BADFORMAT;
    if (MMRESULT r = PulseConnection::Get().Attach(stream.get(), config))
        return r;
    capture = std::move(stream);
    return MMSYSERR_NOERROR;
}

MMRESULT OpenPlayback(const PcmFormat& format, const Config& config, std::unique_ptr<PcmPlayback>& playback)
{
    auto stream = std::make_unique<PulsePlayback>(format);
    if (!stream->Valid())
        return WAVERR_BADFORMAT;
    if (MMRESULT r = PulseConnection::Get().Attach(stream.get(), config))
        return r;
    playback = std::move(stream);
    return MMSYSERR_NOERROR;
}

// The connection is begun while the program starts, beside the making of
// the window, rather than by the first open with the window still unshown.
[[maybe_unused]] const bool prepared = (AddApplicationStartWork([] { PulseConnection::Get().Prepare(); }), true);

} // namespace

const Backend& PulseBackend()
{
    using Openers = StreamOpeners<&OpenCapture, &OpenPlayback>;
    static const Backend backend{"pulse", "the desktop's sound server", &Openers::In, &Openers::Out, "alsa"};
    return backend;
}

} // namespace sound
