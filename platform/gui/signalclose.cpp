#include "gui/signalclose.h"

#include "gui/forms.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

// Async-signal-safe: one write, errno kept.
void onSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

void closeOrEnd()
{
    // The form asked to close by an earlier signal, while it still exists.
    static QPointer<QWidget> asked;
    TForm* form = Application->MainForm();
    if (!form || (asked && asked == form->Widget())) {
        Application->Terminate();
        return;
    }
    asked = form->Widget();
    Application->Dispatch([form] { form->Close(); });
}

} // namespace

void CloseMainFormOnSignals()
{
    static bool tried = false;
    if (tried)
        return;
    tried = true;
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Without the pipe the signals keep their default action.
        std::fprintf(stderr, "vocora: cannot watch for SIGTERM, SIGINT and SIGHUP (pipe2: %s); they end the program "
                             "at once, without closing the window or the call\n",
                     std::strerror(errno));
        signalPipe[0] = signalPipe[1] = -1;
        return;
    }
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char bytes[16];
        const ssize_t n = ::read(signalPipe[0], bytes, sizeof bytes);
        for (ssize_t i = 0; i < n; ++i)
            // Queued, so that a box opened by the close runs outside this notifier.
            QMetaObject::invokeMethod(QCoreApplication::instance(), closeOrEnd, Qt::QueuedConnection);
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}
