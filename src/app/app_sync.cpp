// The work that AppController drives: the sync run from Tally to Pellora, the two timers,
// the poll of a sync requested on the web page, two-way sync, approval counts, the report
// and the ending of an expired session.

#include "app_controller.h"

#include "api/cloud_transport_error.h"
#include "start_detached.h"
#include "tally/tally_source.h"

#include <QCoro/QCoroFuture>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <array>
#include <utility>

namespace fenbridge {

namespace {

// The six screen memories of a company, in the order they are loaded and saved.
const std::array<QString, 6> &memoryPrefixes()
{
    static const std::array<QString, 6> prefixes{
        QStringLiteral("receipts"), QStringLiteral("payments"), QStringLiteral("contras"),
        QStringLiteral("journals"), QStringLiteral("sales"),    QStringLiteral("purchases")};
    return prefixes;
}

// Tally's answer to the company check could not be trusted to say whether the company is
// still open: it was not well-formed, or the company was missing from a list with malformed
// bytes (its name or GUID may be among them). Not a sign that the company closed.
class CompanyCheckGarbled : public TallyError {
public:
    explicit CompanyCheckGarbled(const QString &why)
        : TallyError(QStringLiteral("Tally's answer to the company check was garbled (%1); the "
                                    "company may still be open. Press \"Tally to Pellora\" to "
                                    "try again")
                         .arg(why))
    {
    }
};

// Whether a company with this GUID and name is still open in Tally. Request errors reach the
// run; an answer that cannot tell raises CompanyCheckGarbled.
QCoro::Task<bool> stillOpenIn(TallyClient client, QString guid, QString name)
{
    // The check counts its own malformed bytes: they belong to no reply the run reports on.
    const auto malformed = std::make_shared<qsizetype>(0);
    client.onMalformed = [malformed](qsizetype bytes) { *malformed += bytes; };
    QList<TallyCompany> companies;
    try {
        companies = co_await client.companies();
    } catch (const TallyFormatError &e) {
        throw CompanyCheckGarbled(e.message());
    }
    for (const TallyCompany &c : companies) {
        if (c.guid == guid && c.name == name)
            co_return true;
    }
    if (*malformed > 0)
        throw CompanyCheckGarbled(QStringLiteral("%1 malformed byte(s)").arg(*malformed));
    co_return false;
}

// The stored texts of the memories, under their keys; pure, for the thread pool.
SettingsStore::Writes memoryTexts(QList<std::pair<QString, ScreenMemory>> memories)
{
    SettingsStore::Writes out;
    for (const auto &[key, memory] : memories)
        out.append({key, memory.toJson()});
    return out;
}

// One save of the settings during a run, with the memories given. A large company's memory
// takes tens of milliseconds to write out, so the copies are written out on the thread pool.
// A failed save is the store's to report.
QCoro::Task<void> saveMemoriesNow(SettingsStore *store, SettingsStore::Writes writes,
                                  QList<std::pair<QString, ScreenMemory>> memories)
{
    const QFuture<SettingsStore::Writes> texts = QtConcurrent::run(&memoryTexts, memories);
    writes.append(co_await texts);
    co_await store->setValues(std::move(writes));
}

} // namespace

QString AppController::unreadableKey(const QString &memoryKey)
{
    return memoryKey + QStringLiteral("_unreadable");
}

// --- The sync run ----------------------------------------------------------------------

QCoro::Task<void> AppController::syncNow()
{
    if (_syncing || !_signedIn)
        co_return;
    _syncing = true;
    _inRun = true;
    _lastRunFailure.reset();
    emit changed();

    // The run keeps the client it started with, even if a new sign-in replaces it meanwhile.
    const std::shared_ptr<PelloraApi> api = _api;
    std::exception_ptr error;
    try {
        co_await _syncRun(api);
    } catch (...) {
        error = std::current_exception();
    }
    _inRun = false;
    if (error) {
        _lastRunFailure =
            QStringLiteral("Sync stopped: %1").arg(_errorWords(error, api->baseUrl()));
        _addLog(*_lastRunFailure);
    }
    if (_syncing || _syncProgress) {
        _syncing = false;
        _syncProgress.reset();
        emit changed();
    }
    _signOutIfAsked();
}

QString AppController::openRunKey(const QString &guid)
{
    return Settings::perCompany(QStringLiteral("openRun"), guid);
}

QCoro::Task<void> AppController::_closeOpenRun(std::shared_ptr<PelloraApi> api, QString guid,
                                               SettingsStore::Writes *writes)
{
    const QString key = openRunKey(guid);
    // 0 once closed: the store keeps keys.
    const std::optional<qint64> runId = _settings.getInt(key);
    if (!runId || *runId <= 0)
        co_return;
    const QString note =
        QStringLiteral("Closed at a later start: the run could not be closed when it ended");
    bool forget = false;
    try {
        co_await api->addError(*runId, QStringLiteral("run"), std::nullopt, note);
        co_await api->runFinish(*runId, QStringLiteral("failed"), 0, 0, 0, 1, 0, 0);
        _addLog(QStringLiteral("Sync: run %1, left open, closed as failed").arg(*runId));
        forget = true;
    } catch (const ApiException &e) {
        // A refusal means the service will not take the close (the run is closed or gone):
        // asking again would not help. Without a session it is tried at the next start.
        _addLog(QStringLiteral("Sync: run %1, left open, not closed: %2")
                    .arg(*runId)
                    .arg(e.shown(api->baseUrl())));
        forget = !e.sessionExpired;
    } catch (const std::exception &) {
        _addLog(QStringLiteral("Sync: run %1, left open, not closed (%2)")
                    .arg(*runId)
                    .arg(errorText(std::current_exception())));
    }
    if (forget)
        writes->append({key, qint64(0)});
}

ScreenMemory AppController::_loadMemory(const QString &key, SettingsStore::Writes &writes)
{
    const QString text = _settings.getString(key).value_or(QStringLiteral("{}"));
    std::optional<QString> problem;
    try {
        return ScreenMemory::fromJson(text);
    } catch (const ScreenMemoryError &e) {
        problem = QString::fromUtf8(e.what());
    }
    // An unreadable memory must not stop the run or the other five: keep its text aside and
    // start this one afresh (it learns its old entries again, so nothing is proposed twice).
    // Saved with the run's other settings: until then the key itself still holds the text.
    const QString backup = unreadableKey(key);
    writes.append({backup, text});
    _addLog(QStringLiteral("Settings: %1 could not be read (%2); kept as %3, starting afresh")
                .arg(key, *problem, backup));
    return ScreenMemory{};
}

QCoro::Task<void> AppController::_syncRun(std::shared_ptr<PelloraApi> api)
{
    const std::optional<TallyCompany> company = co_await _openSelected();
    if (!company) {
        _syncing = false;
        _lastRunFailure = QStringLiteral("Sync skipped: %1").arg(_message.value_or(QString()));
        _addLog(*_lastRunFailure);
        co_return;
    }
    _addLog(QStringLiteral("Sync started: %1").arg(company->name));
    const QString guid = company->guid;

    // Everything the run sets goes into the settings file in one save at its end (none when
    // nothing changed); a run that proposes also saves its memories on the way (below). A run
    // cut short leaves the file as it was, which the next run mends: it sets aside an
    // unreadable memory again and closes a left-open run again.
    SettingsStore::Writes writes;
    std::array<ScreenMemory, 6> memories;
    for (size_t i = 0; i < memories.size(); ++i)
        memories[i] = _loadMemory(Settings::perCompany(memoryPrefixes()[i], guid), writes);

    // A run record that an earlier run could not close (its session had ended, or Pellora
    // could not be reached) is closed first, now that there is a session again.
    co_await _closeOpenRun(api, guid, &writes);

    TallyClient client(_tallyUrl, _tallyLimit);
    const auto malformed = std::make_shared<qint64>(0);
    client.onMalformed = [malformed](qsizetype bytes) { *malformed += bytes; };
    TallyHttpSource source(client, company->name);

    const auto flag = [this, &guid](const QString &prefix) {
        return _settings.getBool(Settings::perCompany(prefix, guid)).value_or(false);
    };
    SyncInputs in;
    in.source = &source;
    in.api = api.get();
    in.log = [this](const QString &line) { _addLog(line); };
    in.clientsToSend = !flag(QStringLiteral("clientsSent"));
    in.vendorContactsToSend = !flag(QStringLiteral("vendorContactsSent"));
    in.receipts = &memories[0];
    in.payments = &memories[1];
    in.contras = &memories[2];
    in.journals = &memories[3];
    in.sales = &memories[4];
    in.purchases = &memories[5];
    in.branch = branchFor(guid);
    in.recheckCancelled = !flag(QStringLiteral("cancelledRechecked"));
    in.stillOpen = [client, guid, name = company->name]() {
        return stillOpenIn(client, guid, name);
    };
    in.malformedBytes = [malformed] { return *malformed; };
    in.progress = [this](const SyncProgress &progress) {
        _syncProgress = progress;
        emit changed();
    };
    // The memories the run changed, saved as its proposals go out, with what the run has set
    // aside so far (an unreadable memory's copy goes no later than the memory's new text).
    in.saveMemories = [this, &memories, &writes, guid](QList<const ScreenMemory *> changed) {
        QList<std::pair<QString, ScreenMemory>> copies;
        for (size_t i = 0; i < memories.size(); ++i) {
            if (changed.contains(&memories[i]))
                copies.append({Settings::perCompany(memoryPrefixes()[i], guid), memories[i]});
        }
        return saveMemoriesNow(&_settings, writes, std::move(copies));
    };
    SyncEngine engine(std::move(in));

    // The engine reports every failure in its summary; should anything still escape, the
    // memories it changed are saved all the same.
    std::optional<SyncSummary> summary;
    std::exception_ptr runError;
    try {
        summary = co_await engine.run(*company);
    } catch (...) {
        runError = std::current_exception();
    }
    for (size_t i = 0; i < memories.size(); ++i)
        writes.append({Settings::perCompany(memoryPrefixes()[i], guid), memories[i].toJson()});
    if (runError) {
        co_await _settings.setValues(std::move(writes));
        std::rethrow_exception(runError);
    }
    if (summary->openRun)
        writes.append({openRunKey(guid), *summary->openRun});

    const bool success = summary->status == QLatin1String("success");
    if (success && summary->clientsSent)
        writes.append({Settings::perCompany(QStringLiteral("clientsSent"), guid), true});
    if (success && summary->cancelledRechecked)
        writes.append({Settings::perCompany(QStringLiteral("cancelledRechecked"), guid), true});
    if (success)
        writes.append({Settings::perCompany(QStringLiteral("vendorContactsSent"), guid), true});
    // The run's record goes into the history with the same save.
    const QDateTime finishedAt = QDateTime::currentDateTime();
    _remember(RunRecord{finishedAt, _firmName.value_or(QString()), company->name, summary->status,
                        summary->text(), summary->countsText()},
              writes);
    if (!co_await _settings.setValues(std::move(writes)))
        _runNotSaved(*summary, guid);

    if (api->hasSession())
        co_await _afterRun(api, *company);

    _lastSummary = summary;
    _lastSyncAt = finishedAt;
    if (summary->status == QLatin1String("failed"))
        _lastRunFailure = QStringLiteral("Sync failed: %1").arg(summary->text());
    _syncing = false;
    _syncProgress.reset();
    _addLog(QStringLiteral("Sync finished: %1").arg(summary->text()));
    _endSessionIfOver(api);
    emit changed();
}

// After a run: the two-way state and the approval counts. A time-out or a lost connection
// here is logged; the run's result stands.
QCoro::Task<void> AppController::_afterRun(std::shared_ptr<PelloraApi> api, TallyCompany company)
{
    try {
        co_await _readTwoWay();
    } catch (const std::exception &) {
        _twoWay.reset();
        _addLog(QStringLiteral("Two-way sync: not checked (%1)")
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
        _addLog(*notRead);
    }
}

// --- Timers and the poll ---------------------------------------------------------------

void AppController::_startTimers()
{
    _stopTimers();
    if (!_api->mayApprove())
        return;
    if (_intervalMinutes > 0) {
        _syncTimer = std::make_unique<QTimer>();
        _syncTimer->setInterval(_minute * _intervalMinutes);
        connect(_syncTimer.get(), &QTimer::timeout, this,
                [this] { startDetached(_timedSync(), _logEscaped(QStringLiteral("Sync"))); });
        _syncTimer->start();
    }
    _pollTimer = std::make_unique<QTimer>();
    _pollTimer->setInterval(_pollPeriod);
    connect(_pollTimer.get(), &QTimer::timeout, this,
            [this] { startDetached(_poll(), _logEscaped(QStringLiteral("Sync request"))); });
    _pollTimer->start();
}

QCoro::Task<void> AppController::_timedSync()
{
    // A tick that finds a run under way drops out, as syncNow would: it is no failure.
    if (_syncing || !_signedIn)
        co_return;
    co_await syncNow();
    if (!_lastRunFailure) {
        _timedFailureShown = false;
    } else if (!_timedFailureShown) {
        // Every later tick fails the same way until something changes: tell once.
        _timedFailureShown = true;
        emit timedSyncFailed(*_lastRunFailure);
    }
}

std::optional<QDateTime> AppController::nextSyncAt() const
{
    if (!_syncTimer || !_syncTimer->isActive())
        return std::nullopt;
    return QDateTime::currentDateTime().addMSecs(qMax(0, _syncTimer->remainingTime()));
}

// --- History of runs -------------------------------------------------------------------

QList<AppController::RunRecord> AppController::recentRuns() const
{
    if (!_signedIn || !_firmName)
        return _history;
    QList<RunRecord> ours;
    for (const RunRecord &record : _history)
        if (record.firm == *_firmName)
            ours.append(record);
    return ours;
}

void AppController::_remember(RunRecord record, SettingsStore::Writes &writes)
{
    _history.prepend(std::move(record));
    if (_history.size() > maxHistory)
        _history.resize(maxHistory);
    writes.append({QString::fromLatin1(Settings::historyKey), _historyJson(_history)});
}

QList<AppController::RunRecord> AppController::_readHistory(const QString &json)
{
    QList<RunRecord> records;
    Json list;
    try {
        list = Json::parse(json.toStdString());
    } catch (const Json::exception &) {
        return records;
    }
    if (!list.is_array())
        return records;
    // Whatever a record lacks, or has in a form not written here, drops the record only.
    for (const Json &row : list) {
        if (!row.is_object())
            continue;
        RunRecord r;
        r.at = QDateTime::fromString(jsonTextOr(jsonMember(row, "at")), Qt::ISODateWithMs);
        r.firm = jsonTextOr(jsonMember(row, "firm"));
        r.company = jsonTextOr(jsonMember(row, "company"));
        r.status = jsonTextOr(jsonMember(row, "status"));
        r.summary = jsonTextOr(jsonMember(row, "summary"));
        r.counts = jsonTextOr(jsonMember(row, "counts"));
        if (r.at.isValid() && !r.status.isEmpty() && records.size() < maxHistory)
            records.append(std::move(r));
    }
    return records;
}

QString AppController::_historyJson(const QList<RunRecord> &records)
{
    Json list = Json::array();
    for (const RunRecord &r : records) {
        Json row = Json::object();
        row["at"] = toJsonString(r.at.toString(Qt::ISODateWithMs));
        row["firm"] = toJsonString(r.firm);
        row["company"] = toJsonString(r.company);
        row["status"] = toJsonString(r.status);
        row["summary"] = toJsonString(r.summary);
        row["counts"] = toJsonString(r.counts);
        list.push_back(std::move(row));
    }
    return QString::fromStdString(list.dump());
}

bool AppController::runInTray() const
{
    return _settings.getBool(QString::fromLatin1(Settings::runInTrayKey)).value_or(false);
}

QCoro::Task<void> AppController::setRunInTray(bool on)
{
    co_await _settings.setBool(QString::fromLatin1(Settings::runInTrayKey), on);
    emit changed();
}

void AppController::_stopTimers()
{
    // A timer may be stopped from within its own tick: delete it once that has returned.
    for (std::unique_ptr<QTimer> *timer : {&_syncTimer, &_pollTimer}) {
        if (*timer) {
            (*timer)->stop();
            timer->release()->deleteLater();
        }
    }
}

QCoro::Task<void> AppController::_poll()
{
    if (_syncing || !_api->hasSession())
        co_return;
    const std::shared_ptr<PelloraApi> api = _api;
    try {
        const bool requested = co_await api->pollSyncRequest();
        // Pellora answers again. A poll that fails says nothing: it runs unseen and is
        // asked again at the next tick.
        _cloudOutcome(nullptr, api->baseUrl());
        if (requested) {
            _addLog(QStringLiteral("Sync requested from the web page"));
            co_await syncNow();
        }
    } catch (const std::exception &) {
        // Polled again at the next tick; an ended session ends here.
    }
    if (_endSessionIfOver(api))
        emit changed();
}

// --- Two-way sync and approval counts --------------------------------------------------

// A read of the switch that gets no answer is logged and shown as Pellora's problem; the
// switch keeps showing what was read last.
QCoro::Task<void> AppController::_readTwoWayOrSay(QString address)
{
    try {
        co_await _readTwoWay();
    } catch (const CloudTransportError &) {
        _addLog(QStringLiteral("Two-way sync: not checked (%1)")
                    .arg(errorText(std::current_exception())));
        _cloudOutcome(std::current_exception(), address);
    }
}

QCoro::Task<void> AppController::_readTwoWay()
{
    const std::shared_ptr<PelloraApi> api = _api;
    const QString address = api->baseUrl();
    try {
        _twoWay = co_await api->twoWay();
        _cloudOutcome(nullptr, address);
    } catch (const ApiException &e) {
        _twoWay.reset();
        _addLog(QStringLiteral("Two-way sync: not checked: %1").arg(e.shown(address)));
        _cloudOutcome(std::current_exception(), address);
    }
    emit changed();
}

QCoro::Task<std::optional<QString>> AppController::setTwoWay(bool on)
{
    const std::shared_ptr<PelloraApi> api = _api;
    const QString address = api->baseUrl();
    std::optional<QString> result;
    bool switched = false;
    try {
        co_await api->setTwoWay(on);
        switched = true;
        _cloudOutcome(nullptr, address);
    } catch (const ApiException &e) {
        _addLog(QStringLiteral("Two-way sync not changed: %1").arg(e.shown(address)));
        result = e.shown(address);
        _cloudOutcome(std::current_exception(), address);
    } catch (const CloudTransportError &) {
        // No answer is no refusal: the sync card says it, and the switch shows what was read
        // last. (The change may or may not have been made; the next read shows which.)
        _addLog(QStringLiteral("Two-way sync not changed: %1")
                    .arg(*_cloudOutcome(std::current_exception(), address)));
    }
    if (switched) {
        _addLog(QStringLiteral("Two-way sync switched %1")
                    .arg(on ? QStringLiteral("on") : QStringLiteral("off")));
        co_await _readTwoWayOrSay(address);
    }
    _endSessionIfOver(api);
    emit changed();
    co_return result;
}

QCoro::Task<void> AppController::readWaiting(qint64 companyId)
{
    const std::shared_ptr<PelloraApi> api = _api;
    const QString address = api->baseUrl();
    try {
        _waiting = co_await api->stageCounts(companyId);
        _cloudOutcome(nullptr, address);
    } catch (const ApiException &e) {
        _waiting.reset();
        _addLog(QStringLiteral("Waiting counts: not read: %1").arg(e.shown(address)));
        _cloudOutcome(std::current_exception(), address);
    } catch (const CloudTransportError &) {
        _waiting.reset();
        _addLog(QStringLiteral("Waiting counts: not read (%1)")
                    .arg(errorText(std::current_exception())));
        _cloudOutcome(std::current_exception(), address);
    }
    emit changed();
}

// --- Report and session end ------------------------------------------------------------

QString AppController::report() const
{
    QStringList lines;
    lines << QStringLiteral("Fenbridge " FENBRIDGE_VERSION);
    const std::optional<TallyCompany> company = selected();
    lines << QStringLiteral("Company: %1").arg(company ? company->name : QStringLiteral("-"));
    lines << QStringLiteral("Firm: %1").arg(_firmName.value_or(QStringLiteral("-")));
    lines << QStringLiteral("Last sync: %1")
                 .arg(_lastSyncAt ? _lastSyncAt->toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
                                  : QStringLiteral("-"));
    lines << QStringLiteral("Result: %1")
                 .arg(_lastSummary ? _lastSummary->text() : QStringLiteral("none yet"));
    if (_lastSummary && _lastSummary->voucherCounts)
        lines << QStringLiteral("Counts: %1").arg(_lastSummary->countsText());
    if (_lastSummary && !_lastSummary->problems.isEmpty()) {
        lines << QString() << QStringLiteral("Problems:");
        for (const QString &problem : _lastSummary->problems)
            lines << QStringLiteral("- ") + problem;
        // The run keeps only so many; say that the list is not the whole story.
        if (_lastSummary->problemsDropped > 0)
            lines << QStringLiteral("and %1 more not listed").arg(_lastSummary->problemsDropped);
    }
    lines << QString() << QStringLiteral("Log:");
    lines << _log;
    return lines.join(QLatin1Char('\n'));
}

void AppController::_endSession()
{
    _signedIn = false;
    _cloudProblem.reset();
    _stopTimers();
    _setMessage(sessionExpiredMessage());
}

bool AppController::_endSessionIfOver(const std::shared_ptr<PelloraApi> &api)
{
    if (api->hasSession() || api != _api || !_signedIn)
        return false;
    _endSession();
    return true;
}

void AppController::_signOutIfAsked()
{
    if (!_signOutAfterRun)
        return;
    _signOutAfterRun = false;
    signOut();
}

} // namespace fenbridge
