#include "run_task.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTest>
#include <cstdio>
#include <cstdlib>

namespace fenbridge::testing {

void abandonTest(const char *message)
{
    const char *function = QTest::currentTestFunction();
    if (!function) {
        std::fprintf(stderr, "FAIL: %s; stopping\n", message);
        std::fflush(stderr);
        std::abort();
    }
    TestAbandoned left{QByteArray(function), QByteArray(QTest::currentDataTag())};
    QTest::qFail(message, __FILE__, __LINE__);
    throw left;
}

void watchdogExpired(std::chrono::milliseconds limit)
{
    const QByteArray message =
        "a task did not finish within " + QByteArray::number(qint64(limit.count())) + " ms";
    abandonTest(message.constData());
}

void requireSetup(bool ok, const char *what)
{
    if (ok)
        return;
    const QByteArray message = QByteArray("could not set up the test: ") + what;
    abandonTest(message.constData());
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
