#include "gui/hwnd.h"

#include "gui/forms.h"
#include "base/handle_table.h"

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <mutex>

namespace {

struct HiddenWindow {
    explicit HiddenWindow(TWndMethod m) : method(std::move(m)) {}
    TWndMethod method;
    bool dead = false;
    int dispatching = 0; // > 0 while a message of this window is being handled
};

// Every live window by handle. Windows are created, used and destroyed on the
// owner thread only; other threads only look them up to post.
HandleTable<HiddenWindow*> registry;

struct Posted {
    HWND window;
    TMessage message;
};

// Posted messages wait here in the order posted; an eventfd wakes the owner
// thread's loop, which hands them out one at a time. The queue's mutex is the
// whole hand-off between threads: no object made on a device thread is passed
// through Qt's own event queue, whose locking a race detector cannot see.
class Mailbox : public QObject {
public:
    explicit Mailbox(int fd) : QObject(QCoreApplication::instance()), fd_(fd), notifier_(fd, QSocketNotifier::Read)
    {
        connect(&notifier_, &QSocketNotifier::activated, this, [this] { Deliver(); });
    }
    ~Mailbox() override;

    // Called with lock held.
    void PostLocked(HWND window, const TMessage& message)
    {
        queue_.push_back({window, message});
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
    }

    static std::mutex lock; // guards queue_ and the current mailbox

private:
    void Deliver()
    {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = read(fd_, &count, sizeof count);
        // One at a time: a handler that runs a nested loop (a modal box) lets
        // the messages behind it be handed out from inside that loop.
        for (;;) {
            Posted p;
            {
                std::lock_guard guard(lock);
                if (queue_.empty())
                    return;
                p = queue_.front();
                queue_.pop_front();
            }
            HiddenWindow* w = registry.Find(p.window);
            if (w == nullptr)
                continue; // destroyed since

            ++w->dispatching;
            Application->Dispatch([&] { w->method(p.message); });
            if (--w->dispatching == 0 && w->dead)
                delete w; // deallocated by its own handler, which is now done
        }
    }

    const int fd_;
    QSocketNotifier notifier_;
    std::deque<Posted> queue_;
};

std::mutex Mailbox::lock;
Mailbox* mailbox = nullptr; // guarded by Mailbox::lock; made by the first window

Mailbox::~Mailbox()
{
    std::lock_guard guard(lock);
    mailbox = nullptr;
    close(fd_);
}

} // namespace

HWND AllocateHWnd(TWndMethod Method)
{
    {
        std::lock_guard guard(Mailbox::lock);
        if (mailbox == nullptr)
            mailbox = new Mailbox(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); // owned by the application object
    }
    return registry.Add(new HiddenWindow(std::move(Method)));
}

void DeallocateHWnd(HWND Wnd)
{
    HiddenWindow* window = registry.Take(Wnd);
    if (window == nullptr)
        return;
    // A window destroyed from inside its own message handler (even from a
    // nested loop within it) must outlive that handler: the outermost handler
    // deletes it on the way out. Messages still queued for it are dropped.
    window->dead = true;
    if (window->dispatching == 0)
        delete window;
}

bool PostMessage(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam)
{
    // Looked up under the registry's lock, so the window cannot go between
    // the look-up and the post.
    return registry.Visit(Wnd, [&](HiddenWindow*) {
        std::lock_guard guard(Mailbox::lock);
        if (mailbox != nullptr)
            mailbox->PostLocked(Wnd, TMessage{Msg, WParam, LParam, 0});
    });
}
