#include "run_task.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTest>
#include <cstdio>
#include <cstdlib>

namespace fenbridge::testing {

void watchdogExpired(std::chrono::milliseconds limit)
{
    const QByteArray message =
        "a task did not finish within " + QByteArray::number(qint64(limit.count())) + " ms";
    const char *function = QTest::currentTestFunction();
    if (!function) {
        std::fprintf(stderr, "FAIL: %s; stopping\n", message.constData());
        std::fflush(stderr);
        std::abort();
    }
    TaskHung hung{QByteArray(function), QByteArray(QTest::currentDataTag())};
    QTest::qFail(message.constData(), __FILE__, __LINE__);
    throw hung;
}

bool waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds watchdog)
{
    QElapsedTimer clock;
    clock.start();
    while (!pred()) {
        if (clock.elapsed() > watchdog.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // As QTest::qWait does: an object closed straight from a test's click (outside any
        // event loop) is otherwise never deleted while the test runs.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

} // namespace fenbridge::testing
