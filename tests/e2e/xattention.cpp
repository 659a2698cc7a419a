// Waits for a window to ask for the user's attention, as a window manager
// sees it: a _NET_WM_STATE client message adding _NET_WM_STATE_DEMANDS_ATTENTION,
// sent to the root window (with no window manager running, nothing else
// changes). Prints "attention" and exits 0 when it comes, 1 after the timeout.
// Prints "watching" once it listens, so a caller can start the cause after it.
// Usage: xattention WINDOW-ID TIMEOUT-SECONDS   (DISPLAY from the environment)
#include <X11/Xlib.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: xattention WINDOW-ID TIMEOUT-SECONDS\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "xattention: cannot open the display\n");
        return 2;
    }
    const Window window = std::strtoul(argv[1], nullptr, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
    const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    const Atom attention = XInternAtom(display, "_NET_WM_STATE_DEMANDS_ATTENTION", False);
    // Such messages go to the root window for clients that select structure
    // notification or substructure redirection on it; the latter is the
    // window manager's, so this takes the former.
    XSelectInput(display, DefaultRootWindow(display), StructureNotifyMask);
    XSync(display, False);
    std::printf("watching\n");
    std::fflush(stdout);
    int found = 1;
    while (found != 0 && std::chrono::steady_clock::now() < deadline) {
        if (!XPending(display)) {
            pollfd p{ConnectionNumber(display), POLLIN, 0};
            poll(&p, 1, 100);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        const XClientMessageEvent& m = event.xclient;
        if (event.type == ClientMessage && m.window == window && m.message_type == state && m.data.l[0] == 1 &&
            (Atom(m.data.l[1]) == attention || Atom(m.data.l[2]) == attention))
            found = 0;
    }
    XCloseDisplay(display);
    std::printf(found == 0 ? "attention\n" : "no attention\n");
    return found;
}
