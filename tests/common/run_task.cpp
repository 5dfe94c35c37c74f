#include "run_task.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <cstdio>
#include <cstdlib>

namespace fenbridge::testing {

void watchdogExpired(std::chrono::milliseconds limit)
{
    std::fprintf(stderr, "FAIL: a task did not finish within %lld ms; stopping the test run\n",
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::abort();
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
