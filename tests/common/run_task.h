#pragma once

// Runs a coroutine to its end from a test, on the test's event loop.
//
// QCoro::waitFor never returns when the task throws, and a task that hangs would hang
// CI. runTask awaits the task inside a wrapper that stores the exception and rethrows it
// afterwards. A task that outlives its bound fails the test that ran it: the failure is
// recorded and TaskHung leaves the test function; the shared main then runs the tests
// that come after it (see test_main.cpp). Outside a test the executable stops instead.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace fenbridge::testing {

// Thrown out of the test that ran a task past its bound; it names the test and its row.
// Deliberately not a std::exception, so that a test's own handlers do not take it for an
// error of the code under test.
struct TaskHung {
    QByteArray function;
    QByteArray dataTag;
};

// Records the failure and throws TaskHung (or aborts when no test is running).
[[noreturn]] void watchdogExpired(std::chrono::milliseconds limit);

// Shared between runTask and its wrapper: a task given up on may still end later, and
// must then find this alive rather than runTask's stack frame.
template <typename T> struct TaskOutcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop *loop = nullptr;
};
template <> struct TaskOutcome<void> {
    std::exception_ptr error;
    bool done = false;
    QEventLoop *loop = nullptr;
};

template <typename T>
QCoro::Task<void> runTaskWrapper(QCoro::Task<T> task, std::shared_ptr<TaskOutcome<T>> outcome)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            outcome->value.emplace(co_await std::move(task));
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
    if (outcome->loop)
        outcome->loop->quit();
}

template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds watchdog = std::chrono::seconds(60))
{
    auto outcome = std::make_shared<TaskOutcome<T>>();
    auto wrapper = runTaskWrapper<T>(std::move(task), outcome);
    if (!outcome->done) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(watchdog);
        outcome->loop = &loop;
        loop.exec();
        outcome->loop = nullptr;
        if (!outcome->done)
            watchdogExpired(watchdog);
    }
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome->value);
}

// Runs the event loop until pred() holds, or answers false after the watchdog time.
bool waitUntil(const std::function<bool()> &pred,
               std::chrono::milliseconds watchdog = std::chrono::seconds(30));

} // namespace fenbridge::testing
