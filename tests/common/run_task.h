#pragma once

// Runs a coroutine to its end from a test, on the test's event loop.
//
// QCoro::waitFor never returns when the task throws, and a task that hangs would hang
// CI. runTask awaits the task inside a wrapper that stores the exception, rethrows it
// afterwards, and aborts the test executable with a message after a watchdog time.

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

namespace fenbridge::testing {

[[noreturn]] void watchdogExpired(std::chrono::milliseconds limit);

template <typename T> struct TaskOutcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
};
template <> struct TaskOutcome<void> {
    std::exception_ptr error;
    bool done = false;
};

template <typename T>
QCoro::Task<void> runTaskWrapper(QCoro::Task<T> task, TaskOutcome<T> *outcome, QEventLoop *loop)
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
    loop->quit();
}

template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds watchdog = std::chrono::seconds(60))
{
    TaskOutcome<T> outcome;
    QEventLoop loop;
    auto wrapper = runTaskWrapper<T>(std::move(task), &outcome, &loop);
    if (!outcome.done) {
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(watchdog);
        loop.exec();
        if (!outcome.done)
            watchdogExpired(watchdog);
    }
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome.value);
}

// Runs the event loop until pred() holds, or fails after the watchdog time.
bool waitUntil(const std::function<bool()> &pred,
               std::chrono::milliseconds watchdog = std::chrono::seconds(30));

} // namespace fenbridge::testing
