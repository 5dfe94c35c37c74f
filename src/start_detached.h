#pragma once

// "Start without waiting": runs a task on its own and hands the text of any error that
// escapes it to `logError`. An exception escaping a task that nobody awaits is otherwise
// dropped without a trace.

#include "api/pellora_api.h"
#include "tally/tally_client.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <exception>
#include <functional>
#include <tuple>
#include <utility>

namespace fenbridge {

// The words of an error for the log: the message of our own error kinds, what() of any
// other standard exception. Never contains a secret (none of our errors carries one).
inline QString errorText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ApiException &e) {
        return e.message;
    } catch (const TallyError &e) {
        return e.message();
    } catch (const CloudTransportError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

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
