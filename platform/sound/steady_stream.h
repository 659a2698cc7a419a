#pragma once
// What every backend's device gets when it goes away (unplugged, its sound
// server gone or no longer answering): the call keeps its pace.
//
// A backend's stream only says that its device is lost (Read or Write returns
// kDeviceLost) and, when asked, tries to get it back (Reopen). The steady
// stream in front of it keeps the device's clock meanwhile: recording hands
// silence in real time, playback takes sound at the device's rate into a
// buffer that plays into nothing, so buffers go on coming back at the pace
// the program expects (what that buffer holds when the device is back goes to
// the device first, so the sound goes on where the clock had it); and it asks
// the backend to reopen, once at once (a sound server that restarted is
// there again) and then every kReopenEvery.
//
//   device thread      SteadyCapture                     backend stream
//   Read ----------->  Read -------------------------->  kDeviceLost
//                      Reopen(kFirstReopenWait) ------>  false
//        <-silence---  on the clock, waking for tries
//   Read ----------->  every kReopenEvery: Reopen ---->  true
//        <-sound-----  Read -------------------------->  frames
#include "sound/device.h"

#include <chrono>
#include <memory>

namespace sound {

// Wrap a backend's streams; the wrappers never return kDeviceLost.
std::unique_ptr<PcmCapture> SteadyCapture(std::unique_ptr<PcmCapture> stream, const PcmFormat& format);
std::unique_ptr<PcmPlayback> SteadyPlayback(std::unique_ptr<PcmPlayback> stream, const PcmFormat& format);

} // namespace sound
