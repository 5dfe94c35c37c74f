#include "write_back.h"

#include "app_controller.h"

#include "api/cloud_transport_error.h"
#include "sync/error_text.h"
#include "tally/tally_source.h"

#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <utility>

namespace fenbridge {

WriteBack::WriteBack(AppController &app) : _app(app) {}

void WriteBack::forgetSession()
{
    _twoWay.reset();
    _waiting.reset();
}

QString WriteBack::lockPath(const QString &settingsPath)
{
    return settingsPath + QStringLiteral(".writeback.lock");
}

QCoro::Task<std::optional<QList<PullResult>>> WriteBack::_pulling(PullWork work)
{
    if (_app._syncing || !_app._session.signedIn())
        co_return std::nullopt;
    // `syncing` keeps write-backs apart within this program only. A second copy of it on the
    // same settings (started twice) would find the same entries unwritten and write them too;
    // the lock keeps them apart. A copy that was killed leaves a lock that is taken over.
    const QString lockPath = WriteBack::lockPath(_app._settings.path());
    QDir().mkpath(QFileInfo(lockPath).absolutePath());
    QLockFile lock(lockPath);
    lock.setStaleLockTime(0); // held for as long as the write-back takes
    if (!lock.tryLock(0)) {
        const QString line =
            lock.error() == QLockFile::LockFailedError
                ? QStringLiteral("Get from Pellora: another Fenbridge on this computer is "
                                 "writing into Tally; try again when it has finished")
                : QStringLiteral("Get from Pellora: could not take the lock %1").arg(lockPath);
        _app._addLog(line);
        _app._setMessage(line);
        emit _app.changed();
        co_return std::nullopt;
    }
    _app._syncing = true;
    emit _app.changed();

    // The work keeps the client it started with, even if a new sign-in replaces it.
    const std::shared_ptr<PelloraApi> api = _app._session.sharedApi();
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
        const std::optional<QString> cloud = _app._cloudOutcome(error, address);
        const QString line = QStringLiteral("Get from Pellora stopped: %1")
                                 .arg(cloud ? *cloud : AppController::_errorWords(error, address));
        _app._addLog(line);
        if (cloud)
            _app._cloudProblem = line;
        else
            _app._setMessage(line);
    }
    _app._syncing = false;
    _app._endSessionIfOver(api);
    emit _app.changed();
    // A sign-out asked for while the write-back ran waits for it, as for a sync run.
    _app._signOutIfAsked();
    co_return result;
}

QCoro::Task<std::optional<QList<PullResult>>> WriteBack::pullApproved(TallyCompany company)
{
    // Named first: g++ 12 mishandles a temporary that holds copies in an awaited expression.
    PullWork work = [this, company](std::shared_ptr<PelloraApi> api) {
        return _pullWork(std::move(api), company);
    };
    std::optional<QList<PullResult>> results = co_await _pulling(std::move(work));
    co_return results;
}

QCoro::Task<QList<PullResult>> WriteBack::_pullWork(std::shared_ptr<PelloraApi> api,
                                                    TallyCompany company)
{
    co_await _readTwoWay();
    if (!_twoWay || !_twoWay->enabled)
        throw ApiException(QStringLiteral("Two-way sync is off for this firm"));
    const CompanyState state = co_await api->registerCompany(company);

    const TallyClient client(_app._tallyUrl, _app._tallyLimit);
    TallyHttpSource source(client, company.name);
    PullApproved pull(
        &source, api.get(),
        [client](QString request) { return client.request(std::move(request)); }, company,
        state.companyId, [this](const QString &line) { _app._addLog(line); });
    const QList<PullResult> results = co_await pull.run();
    // Every entry is written and reported by now: counts that cannot be read (readWaiting
    // logs it) must not turn the pull into a stop and hide from the user what it wrote.
    co_await readWaiting(state.companyId);
    co_return results;
}

QCoro::Task<std::optional<BackfillResult>> WriteBack::linkOldEntries(TallyCompany company,
                                                                     bool apply)
{
    const std::shared_ptr<PelloraApi> api = _app._session.sharedApi();
    const QString address = api->baseUrl();
    std::optional<BackfillResult> result;
    try {
        const CompanyState state = co_await api->registerCompany(company);
        result = co_await api->backfill(state.companyId, apply);
        _app._cloudOutcome(nullptr, address);
    } catch (const ApiException &e) {
        _app._addLog(QStringLiteral("Linking old entries: %1").arg(e.shown(address)));
        _app._cloudOutcome(std::current_exception(), address);
    } catch (const CloudTransportError &) {
        _app._addLog(QStringLiteral("Linking old entries: %1")
                         .arg(*_app._cloudOutcome(std::current_exception(), address)));
    }
    if (_app._endSessionIfOver(api))
        emit _app.changed();
    co_return result;
}

// --- Two-way sync and approval counts --------------------------------------------------

// After a run: the two-way state and the approval counts. A time-out or a lost connection
// here is logged; the run's result stands.
QCoro::Task<void> WriteBack::afterRun(std::shared_ptr<PelloraApi> api, TallyCompany company)
{
    try {
        co_await _readTwoWay();
    } catch (const std::exception &) {
        _twoWay.reset();
        _app._addLog(QStringLiteral("Two-way sync: not checked (%1)")
                         .arg(errorText(std::current_exception())));
    }
    std::optional<QString> notRead;
    try {
        const CompanyState state = co_await api->registerCompany(company);
        co_await readWaiting(state.companyId);
    } catch (const ApiException &e) {
        notRead = QStringLiteral("Waiting counts: not read: %1").arg(e.shown(api->baseUrl()));
    } catch (const std::exception &) {
        notRead = QStringLiteral("Waiting counts: not read (%1)")
                      .arg(errorText(std::current_exception()));
    }
    if (notRead) {
        _waiting.reset();
        _app._addLog(*notRead);
    }
}

// A read of the switch that gets no answer is logged and shown as Pellora's problem; the
// switch keeps showing what was read last.
QCoro::Task<void> WriteBack::_readTwoWayOrSay(QString address)
{
    try {
        co_await _readTwoWay();
    } catch (const CloudTransportError &) {
        _app._addLog(QStringLiteral("Two-way sync: not checked (%1)")
                         .arg(errorText(std::current_exception())));
        _app._cloudOutcome(std::current_exception(), address);
    }
}

QCoro::Task<void> WriteBack::_readTwoWay()
{
    const std::shared_ptr<PelloraApi> api = _app._session.sharedApi();
    const QString address = api->baseUrl();
    try {
        _twoWay = co_await api->twoWay();
        _app._cloudOutcome(nullptr, address);
    } catch (const ApiException &e) {
        _twoWay.reset();
        _app._addLog(QStringLiteral("Two-way sync: not checked: %1").arg(e.shown(address)));
        _app._cloudOutcome(std::current_exception(), address);
    }
    emit _app.changed();
}

QCoro::Task<std::optional<QString>> WriteBack::setTwoWay(bool on)
{
    const std::shared_ptr<PelloraApi> api = _app._session.sharedApi();
    const QString address = api->baseUrl();
    std::optional<QString> result;
    bool switched = false;
    try {
        co_await api->setTwoWay(on);
        switched = true;
        _app._cloudOutcome(nullptr, address);
    } catch (const ApiException &e) {
        _app._addLog(QStringLiteral("Two-way sync not changed: %1").arg(e.shown(address)));
        result = e.shown(address);
        _app._cloudOutcome(std::current_exception(), address);
    } catch (const CloudTransportError &) {
        // No answer is no refusal: the sync card says it, and the switch shows what was read
        // last. (The change may or may not have been made; the next read shows which.)
        _app._addLog(QStringLiteral("Two-way sync not changed: %1")
                         .arg(*_app._cloudOutcome(std::current_exception(), address)));
    }
    if (switched) {
        _app._addLog(QStringLiteral("Two-way sync switched %1")
                         .arg(on ? QStringLiteral("on") : QStringLiteral("off")));
        co_await _readTwoWayOrSay(address);
    }
    _app._endSessionIfOver(api);
    emit _app.changed();
    co_return result;
}

QCoro::Task<void> WriteBack::readWaiting(qint64 companyId)
{
    const std::shared_ptr<PelloraApi> api = _app._session.sharedApi();
    const QString address = api->baseUrl();
    try {
        _waiting = co_await api->stageCounts(companyId);
        _app._cloudOutcome(nullptr, address);
    } catch (const ApiException &e) {
        _waiting.reset();
        _app._addLog(QStringLiteral("Waiting counts: not read: %1").arg(e.shown(address)));
        _app._cloudOutcome(std::current_exception(), address);
    } catch (const CloudTransportError &) {
        _waiting.reset();
        _app._addLog(QStringLiteral("Waiting counts: not read (%1)")
                         .arg(errorText(std::current_exception())));
        _app._cloudOutcome(std::current_exception(), address);
    }
    emit _app.changed();
}

} // namespace fenbridge
