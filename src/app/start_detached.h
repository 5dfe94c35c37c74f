#pragma once

// "Start without waiting": runs a task on its own and hands the text of any error that
// escapes it to `logError`. An exception escaping a task that nobody awaits is otherwise
// dropped without a trace.

#include "sync/error_text.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <exception>
#include <functional>
#include <tuple>
#include <utility>

namespace fenbridge {

namespace detail {
template <typename T>
QCoro::Task<void> runDetached(QCoro::Task<T> task, std::function<void(const QString &)> logError)
{
    std::exception_ptr error;
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    if (error && logError)
        logError(errorText(error));
}
} // namespace detail

// The task has already started (tasks run eagerly up to their first wait); the wrapper
// keeps it alive until it ends. `logError` must stay callable until then.
template <typename T>
void startDetached(QCoro::Task<T> task, std::function<void(const QString &)> logError)
{
    // Dropping the wrapper's handle detaches it; it frees itself when it ends.
    std::ignore = detail::runDetached<T>(std::move(task), std::move(logError));
}

} // namespace fenbridge
