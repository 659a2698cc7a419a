/*
 * Looks through the application's top-level windows every 5 ms, records each newly visible message
 * box and schedules its acceptance. The polling timer needs a running event loop, and a modal
 * box's own loop serves it too. WaitFor and Pump provide such a loop where a test has none, Pump
 * by waiting for a condition that is never true.
 */
#include "box_watcher.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QPointer>
#include <QThread>

#include <set>

BoxWatcher::BoxWatcher(int delayMs) : delayMs_(delayMs)
{
    connect(&timer_, &QTimer::timeout, this, &BoxWatcher::poll);
    timer_.start(5);
}

void BoxWatcher::poll()
{
    static std::set<QMessageBox*> handled;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible() || handled.count(box))
            continue;
        handled.insert(box);
        const std::string text = box->text().toStdString();
        texts.push_back(text);
        details.push_back(box->informativeText().toStdString());
        if (onBox)
            onBox(text);
        QPointer<QMessageBox> target(box);
        QTimer::singleShot(delayMs_, [target] {
            if (target) {
                // Forgotten before it is accepted, so the same box object shown again is recorded
                // and closed again.
                handled.erase(target.data());
                target->accept();
            }
        });
    }
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (done())
            return true;
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
}

void Pump(int ms)
{
    WaitFor([] { return false; }, ms);
}
