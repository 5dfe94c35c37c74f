// The write-back drivers of AppController: entries approved in Pellora written into Tally
// (under the `syncing` guard, never beside a sync run), and the linking of entries synced
// before two-way sync existed.

#include "app_controller.h"

#include "sync/error_text.h"
#include "tally/tally_source.h"

#include <utility>

namespace fenbridge {

QCoro::Task<std::optional<QList<PullResult>>> AppController::_pulling(PullWork work)
{
    if (_syncing || !_signedIn)
        co_return std::nullopt;
    _syncing = true;
    emit changed();

    // The work keeps the client it started with, even if a new sign-in replaces it.
    const std::shared_ptr<PelloraApi> api = _api;
    std::optional<QList<PullResult>> result;
    std::exception_ptr error;
    try {
        result = co_await work(api);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // Shown as well as logged: what was written before the stop stays written, and the
        // user must know that the rest was not.
        const QString line = QStringLiteral("Get from Pellora stopped: %1").arg(errorText(error));
        _addLog(line);
        _setMessage(line);
    }
    _syncing = false;
    _endSessionIfOver(api);
    emit changed();
    // A sign-out asked for while the write-back ran waits for it, as for a sync run.
    _signOutIfAsked();
    co_return result;
}

QCoro::Task<std::optional<QList<PullResult>>> AppController::pullApproved(TallyCompany company)
{
    // Named first: g++ 12 mishandles a temporary that holds copies in an awaited expression.
    PullWork work = [this, company](std::shared_ptr<PelloraApi> api) {
        return _pullWork(std::move(api), company);
    };
    std::optional<QList<PullResult>> results = co_await _pulling(std::move(work));
    co_return results;
}

QCoro::Task<QList<PullResult>> AppController::_pullWork(std::shared_ptr<PelloraApi> api,
                                                        TallyCompany company)
{
    co_await _readTwoWay();
    if (!_twoWay || !_twoWay->enabled)
        throw ApiException(QStringLiteral("Two-way sync is off for this firm"));
    const CompanyState state = co_await api->registerCompany(company);

    const TallyClient client(_tallyUrl, _tallyLimit);
    TallyHttpSource source(client, company.name);
    PullApproved pull(
        &source, api.get(),
        [client](QString request) { return client.request(std::move(request)); }, company,
        state.companyId, [this](const QString &line) { _addLog(line); });
    const QList<PullResult> results = co_await pull.run();
    co_await readWaiting(state.companyId);
    co_return results;
}

QCoro::Task<std::optional<BackfillResult>> AppController::linkOldEntries(TallyCompany company,
                                                                         bool apply)
{
    const std::shared_ptr<PelloraApi> api = _api;
    std::optional<BackfillResult> result;
    try {
        const CompanyState state = co_await api->registerCompany(company);
        result = co_await api->backfill(state.companyId, apply);
    } catch (const ApiException &e) {
        _addLog(QStringLiteral("Linking old entries: %1").arg(e.message));
    }
    if (_endSessionIfOver(api))
        emit changed();
    co_return result;
}

} // namespace fenbridge
