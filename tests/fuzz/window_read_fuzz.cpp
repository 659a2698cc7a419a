// What a caller can send the window, in pieces: any bytes over a real TCP
// connection to port 2000, read by the window's read path and played. The
// first byte chooses the piece size. Runs in a private network namespace.
#include "Unit1.h"
#include "box_watcher.h"
#include "sound/config.h"
#include "raw_tcp.h"

#include <QCoreApplication>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdlib>

namespace {

// Sent bytes the kernel still holds for the window.
int Unsent(int fd)
{
    int n = 0;
    return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static TApplication app;
    // Files stand in for the devices: silence as the microphone, sound played
    // to nowhere, in real time.
    sound::SetConfig(sound::Config{.backend = "wav"});
    RegisterMainformClasses();
    Application->CreateForm(Mainform);
    // Error boxes (a caller's reset, say) are answered at once.
    static BoxWatcher boxes;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t piece = 1 + data[0] * 8u;
    ++data, --size;
    const int fd = RawConnect(2000);
    if (fd < 0)
        abort(); // the window stopped listening
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = std::min(piece, size - at);
        RawWrite(fd, std::string(reinterpret_cast<const char*>(data) + at, n));
        Pump(1);
    }
    // Until the window has taken what it will take (it stops reading while
    // its playback is full), then hang up and let it free the line.
    WaitFor([&] { return Unsent(fd) == 0; }, 50);
    RawClose(fd);
    Pump(5);
    return 0;
}
