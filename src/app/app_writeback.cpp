// The write-back drivers of AppController: entries approved in Pellora written into Tally
// (under the `syncing` guard, never beside a sync run), and the linking of entries synced
// before two-way sync existed.

#include "app_controller.h"

#include "api/cloud_transport_error.h"
#include "sync/error_text.h"
#include "tally/tally_source.h"

#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <utility>

namespace fenbridge {

QString AppController::writeBackLockPath(const QString &settingsPath)
{
    return settingsPath + QStringLiteral(".writeback.lock");
}

QCoro::Task<std::optional<QList<PullResult>>> AppController::_pulling(PullWork work)
{
    if (_syncing || !_signedIn)
        co_return std::nullopt;
    // `syncing` keeps write-backs apart within this program only. A second copy of it on the
    // same settings (started twice) would find the same entries unwritten and write them too;
    // the lock keeps them apart. A copy that was killed leaves a lock that is taken over.
    const QString lockPath = writeBackLockPath(_settings.path());
    QDir().mkpath(QFileInfo(lockPath).absolutePath());
    QLockFile lock(lockPath);
    lock.setStaleLockTime(0); // held for as long as the write-back takes
    if (!lock.tryLock(0)) {
        const QString line =
            lock.error() == QLockFile::LockFailedError
                ? QStringLiteral("Get from Pellora: another Fenbridge on this computer is "
                                 "writing into Tally; try again when it has finished")
                : QStringLiteral("Get from Pellora: could not take the lock %1").arg(lockPath);
        _addLog(line);
        _setMessage(line);
        emit changed();
        co_return std::nullopt;
    }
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
        // user must know that the rest was not. Pellora's failure shows in the sync card,
        // where the button is, rather than under the Tally address.
        const QString address = api->baseUrl();
        const std::optional<QString> cloud = _cloudOutcome(error, address);
        const QString line = QStringLiteral("Get from Pellora stopped: %1")
                                 .arg(cloud ? *cloud : _errorWords(error, address));
        _addLog(line);
        if (cloud)
            _cloudProblem = line;
        else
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
    // Every entry is written and reported by now: counts that cannot be read (readWaiting
    // logs it) must not turn the pull into a stop and hide from the user what it wrote.
    co_await readWaiting(state.companyId);
    co_return results;
}

QCoro::Task<std::optional<BackfillResult>> AppController::linkOldEntries(TallyCompany company,
                                                                         bool apply)
{
    const std::shared_ptr<PelloraApi> api = _api;
    const QString address = api->baseUrl();
    std::optional<BackfillResult> result;
    try {
        const CompanyState state = co_await api->registerCompany(company);
        result = co_await api->backfill(state.companyId, apply);
        _cloudOutcome(nullptr, address);
    } catch (const ApiException &e) {
        _addLog(QStringLiteral("Linking old entries: %1").arg(e.shown(address)));
        _cloudOutcome(std::current_exception(), address);
    } catch (const CloudTransportError &) {
        _addLog(QStringLiteral("Linking old entries: %1")
                    .arg(*_cloudOutcome(std::current_exception(), address)));
    }
    if (_endSessionIfOver(api))
        emit changed();
    co_return result;
}

} // namespace fenbridge
