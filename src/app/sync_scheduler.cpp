#include "sync_scheduler.h"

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

SyncScheduler::SyncScheduler(AppController &app)
    : _app(app),
      _history(
          _app._settings.getString(QString::fromLatin1(Settings::historyKey)).value_or(QString()))
{
}

SyncScheduler::~SyncScheduler() = default;

QString SyncScheduler::unreadableKey(const QString &memoryKey)
{
    return memoryKey + QStringLiteral("_unreadable");
}

QString SyncScheduler::openRunKey(const QString &guid)
{
    return Settings::perCompany(QStringLiteral("openRun"), guid);
}

void SyncScheduler::setTimerPeriods(std::chrono::milliseconds minute,
                                    std::chrono::milliseconds poll)
{
    _minute = minute;
    _pollPeriod = poll;
}

void SyncScheduler::forgetSession()
{
    _lastSummary.reset();
    _lastSyncAt.reset();
}

// --- The sync run ----------------------------------------------------------------------

QCoro::Task<void> SyncScheduler::syncNow()
{
    if (_app._syncing || !_app._session.signedIn())
        co_return;
    _app._syncing = true;
    _inRun = true;
    _lastRunFailure.reset();
    emit _app.changed();

    // The run keeps the client it started with, even if a new sign-in replaces it meanwhile.
    const std::shared_ptr<PelloraApi> api = _app._session.sharedApi();
    std::exception_ptr error;
    try {
        co_await _syncRun(api);
    } catch (...) {
        error = std::current_exception();
    }
    _inRun = false;
    if (error) {
        _lastRunFailure = QStringLiteral("Sync stopped: %1")
                              .arg(AppController::_errorWords(error, api->baseUrl()));
        _app._addLog(*_lastRunFailure);
    }
    if (_app._syncing || _syncProgress) {
        _app._syncing = false;
        _syncProgress.reset();
        emit _app.changed();
    }
    _app._signOutIfAsked();
}

QCoro::Task<void> SyncScheduler::_syncRun(std::shared_ptr<PelloraApi> api)
{
    const std::optional<TallyCompany> company = co_await _app._session._openSelected();
    if (!company) {
        _app._syncing = false;
        _lastRunFailure = QStringLiteral("Sync skipped: %1").arg(_app._message.value_or(QString()));
        _app._addLog(*_lastRunFailure);
        co_return;
    }
    _app._addLog(QStringLiteral("Sync started: %1").arg(company->name));
    const QString guid = company->guid;

    // Everything the run sets goes into the settings file in one save at its end (none when
    // nothing changed); a run that proposes also saves its memories on the way. A run cut
    // short leaves the file as it was, which the next run mends: it sets aside an unreadable
    // memory again and closes a left-open run again.
    SettingsStore::Writes writes;
    Memories memories = _loadMemories(guid, writes);

    // A run record that an earlier run could not close (its session had ended, or Pellora
    // could not be reached) is closed first, now that there is a session again.
    co_await _closeOpenRun(api, guid, &writes);

    TallyClient client(_app._tallyUrl, _app._tallyLimit);
    const auto malformed = std::make_shared<qint64>(0);
    client.onMalformed = [malformed](qsizetype bytes) { *malformed += bytes; };
    TallyHttpSource source(client, company->name);
    SyncEngine engine(
        _engineInputs(api.get(), &source, client, *company, malformed, &memories, &writes));

    SyncSummary summary = co_await _runEngine(&engine, *company, &memories, &writes);
    const QDateTime finishedAt = QDateTime::currentDateTime();
    co_await _saveAndRecord(&summary, *company, finishedAt, std::move(writes));

    if (api->hasSession())
        co_await _app._writeBack.afterRun(api, *company);

    _lastSummary = summary;
    _lastSyncAt = finishedAt;
    if (summary.status == QLatin1String("failed"))
        _lastRunFailure = QStringLiteral("Sync failed: %1").arg(summary.text());
    _app._syncing = false;
    _syncProgress.reset();
    _app._addLog(QStringLiteral("Sync finished: %1").arg(summary.text()));
    _app._endSessionIfOver(api);
    emit _app.changed();
}

SyncScheduler::Memories SyncScheduler::_loadMemories(const QString &guid,
                                                     SettingsStore::Writes &writes)
{
    Memories memories;
    for (size_t i = 0; i < memories.size(); ++i)
        memories[i] = _loadMemory(Settings::perCompany(memoryPrefixes()[i], guid), writes);
    return memories;
}

ScreenMemory SyncScheduler::_loadMemory(const QString &key, SettingsStore::Writes &writes)
{
    const QString text = _app._settings.getString(key).value_or(QStringLiteral("{}"));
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
    _app._addLog(QStringLiteral("Settings: %1 could not be read (%2); kept as %3, starting afresh")
                     .arg(key, *problem, backup));
    return ScreenMemory{};
}

QCoro::Task<void> SyncScheduler::_closeOpenRun(std::shared_ptr<PelloraApi> api, QString guid,
                                               SettingsStore::Writes *writes)
{
    const QString key = openRunKey(guid);
    // 0 once closed: the store keeps keys.
    const std::optional<qint64> runId = _app._settings.getInt(key);
    if (!runId || *runId <= 0)
        co_return;
    const QString note =
        QStringLiteral("Closed at a later start: the run could not be closed when it ended");
    bool forget = false;
    try {
        co_await api->addError(*runId, QStringLiteral("run"), std::nullopt, note);
        co_await api->runFinish(*runId, QStringLiteral("failed"), 0, 0, 0, 1, 0, 0);
        _app._addLog(QStringLiteral("Sync: run %1, left open, closed as failed").arg(*runId));
        forget = true;
    } catch (const ApiException &e) {
        // A refusal means the service will not take the close (the run is closed or gone):
        // asking again would not help. Without a session it is tried at the next start.
        _app._addLog(QStringLiteral("Sync: run %1, left open, not closed: %2")
                         .arg(*runId)
                         .arg(e.shown(api->baseUrl())));
        forget = !e.sessionExpired;
    } catch (const std::exception &) {
        _app._addLog(QStringLiteral("Sync: run %1, left open, not closed (%2)")
                         .arg(*runId)
                         .arg(errorText(std::current_exception())));
    }
    if (forget)
        writes->append({key, qint64(0)});
}

SyncInputs SyncScheduler::_engineInputs(PelloraApi *api, TallyHttpSource *source,
                                        const TallyClient &client, const TallyCompany &company,
                                        std::shared_ptr<qint64> malformed, Memories *memories,
                                        SettingsStore::Writes *writes)
{
    const QString guid = company.guid;
    const auto flag = [this, &guid](const QString &prefix) {
        return _app._settings.getBool(Settings::perCompany(prefix, guid)).value_or(false);
    };
    SyncInputs in;
    in.source = source;
    in.api = api;
    in.log = [this](const QString &line) { _app._addLog(line); };
    in.clientsToSend = !flag(QStringLiteral("clientsSent"));
    in.vendorContactsToSend = !flag(QStringLiteral("vendorContactsSent"));
    in.receipts = &(*memories)[0];
    in.payments = &(*memories)[1];
    in.contras = &(*memories)[2];
    in.journals = &(*memories)[3];
    in.sales = &(*memories)[4];
    in.purchases = &(*memories)[5];
    in.branch = _app.branchFor(guid);
    in.recheckCancelled = !flag(QStringLiteral("cancelledRechecked"));
    in.stillOpen = [client, guid, name = company.name]() {
        return stillOpenIn(client, guid, name);
    };
    in.malformedBytes = [malformed] { return *malformed; };
    in.progress = [this](const SyncProgress &progress) {
        _syncProgress = progress;
        emit _app.changed();
    };
    // The memories the run changed, saved as its proposals go out, with what the run has set
    // aside so far (an unreadable memory's copy goes no later than the memory's new text).
    in.saveMemories = [this, memories, writes, guid](QList<const ScreenMemory *> changed) {
        QList<std::pair<QString, ScreenMemory>> copies;
        for (size_t i = 0; i < memories->size(); ++i) {
            if (changed.contains(&(*memories)[i]))
                copies.append({Settings::perCompany(memoryPrefixes()[i], guid), (*memories)[i]});
        }
        return saveMemoriesNow(&_app._settings, *writes, std::move(copies));
    };
    return in;
}

QCoro::Task<SyncSummary> SyncScheduler::_runEngine(SyncEngine *engine, TallyCompany company,
                                                   const Memories *memories,
                                                   SettingsStore::Writes *writes)
{
    // The engine reports every failure in its summary; should anything still escape, the
    // memories it changed are saved all the same.
    std::optional<SyncSummary> summary;
    std::exception_ptr runError;
    try {
        summary = co_await engine->run(company);
    } catch (...) {
        runError = std::current_exception();
    }
    for (size_t i = 0; i < memories->size(); ++i)
        writes->append(
            {Settings::perCompany(memoryPrefixes()[i], company.guid), (*memories)[i].toJson()});
    if (runError) {
        co_await _app._settings.setValues(std::move(*writes));
        std::rethrow_exception(runError);
    }
    const SyncSummary result = *summary;
    co_return result;
}

QCoro::Task<void> SyncScheduler::_saveAndRecord(SyncSummary *summary, TallyCompany company,
                                                QDateTime finishedAt, SettingsStore::Writes writes)
{
    const QString guid = company.guid;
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
    const RunRecord record{finishedAt,      _app._session.firmName().value_or(QString()),
                           company.name,    summary->status,
                           summary->text(), summary->countsText()};
    writes.append({QString::fromLatin1(Settings::historyKey), _history.remember(record)});
    if (!co_await _app._settings.setValues(std::move(writes)))
        _runNotSaved(*summary, guid);
}

void SyncScheduler::_runNotSaved(SyncSummary &summary, const QString &guid)
{
    // What the file lacks, as the next run after a restart would find it.
    const auto lostFlag = [this, &guid](const QString &prefix) {
        const QString key = Settings::perCompany(prefix, guid);
        return _app._settings.unsaved(key) && _app._settings.getBool(key).value_or(false);
    };
    // The proposals that the file's memories lack would be made again.
    const auto read = [](const std::optional<QString> &text) {
        try {
            return ScreenMemory::fromJson(text.value_or(QString()));
        } catch (const ScreenMemoryError &) {
            return ScreenMemory{};
        }
    };
    int proposals = 0;
    for (const char *prefix :
         {"receipts", "payments", "contras", "journals", "sales", "purchases"}) {
        const QString key = Settings::perCompany(QLatin1String(prefix), guid);
        if (!_app._settings.unsaved(key))
            continue;
        const ScreenMemory now = read(_app._settings.getString(key));
        const ScreenMemory file = read(_app._settings.savedString(key));
        QStringList entries = now.sent.keys() + now.sentAt.keys();
        entries.removeDuplicates();
        for (const QString &entry : std::as_const(entries))
            if (now.sent.value(entry, -1) != file.sent.value(entry, -1) ||
                now.sentAt.value(entry, -1) != file.sentAt.value(entry, -1))
                ++proposals;
    }
    QStringList again;
    if (proposals > 0)
        again << QStringLiteral("proposes again the %1 proposed since the settings were last "
                                "saved")
                     .arg(proposals == 1 ? QStringLiteral("1 entry")
                                         : QStringLiteral("%1 entries").arg(proposals));
    if (lostFlag(QStringLiteral("clientsSent")))
        again << QStringLiteral("sends every client again");
    if (lostFlag(QStringLiteral("vendorContactsSent")))
        again << QStringLiteral("sends every vendor's contacts again");
    if (lostFlag(QStringLiteral("cancelledRechecked")))
        again << QStringLiteral("checks the cancelled and optional vouchers again");
    QString next;
    if (!again.isEmpty()) {
        const QString last = again.takeLast();
        next =
            QStringLiteral("the next run ") +
            (again.isEmpty() ? last
                             : again.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last);
    }
    if (_app._settings.unsaved(QString::fromLatin1(Settings::historyKey)))
        next += (next.isEmpty() ? QString() : QStringLiteral("; ")) +
                QStringLiteral("the recent runs lose the runs since the last save");
    QString note = QStringLiteral("the settings could not be saved: ") +
                   _app._settings.saveFailure().value_or(QStringLiteral("unknown error"));
    if (!next.isEmpty())
        note += QStringLiteral("; if Fenbridge closes before a later save succeeds, ") + next;
    summary.note = summary.note ? *summary.note + QStringLiteral("; ") + note : note;
    summary.settingsNotSaved = true;
    // A timed run tells it once, as a failed one does, in the words of the message.
    if (!_lastRunFailure)
        _lastRunFailure = _app._message.value_or(QStringLiteral("Sync finished, but ") + note);
}

// --- Timers and the poll ---------------------------------------------------------------

void SyncScheduler::_startTimers()
{
    _stopTimers();
    if (!_app._session.api().mayApprove())
        return;
    if (_app._intervalMinutes > 0) {
        _syncTimer = std::make_unique<QTimer>();
        _syncTimer->setInterval(_minute * _app._intervalMinutes);
        QObject::connect(_syncTimer.get(), &QTimer::timeout, &_app, [this] {
            startDetached(_timedSync(), _app._logEscaped(QStringLiteral("Sync")));
        });
        _syncTimer->start();
    }
    _pollTimer = std::make_unique<QTimer>();
    _pollTimer->setInterval(_pollPeriod);
    QObject::connect(_pollTimer.get(), &QTimer::timeout, &_app, [this] {
        startDetached(_poll(), _app._logEscaped(QStringLiteral("Sync request")));
    });
    _pollTimer->start();
}

QCoro::Task<void> SyncScheduler::_timedSync()
{
    // A tick that finds a run under way drops out, as syncNow would: it is no failure.
    if (_app._syncing || !_app._session.signedIn())
        co_return;
    co_await syncNow();
    if (!_lastRunFailure) {
        _timedFailureShown = false;
    } else if (!_timedFailureShown) {
        // Every later tick fails the same way until something changes: tell once.
        _timedFailureShown = true;
        emit _app.timedSyncFailed(*_lastRunFailure);
    }
}

std::optional<QDateTime> SyncScheduler::nextSyncAt() const
{
    if (!_syncTimer || !_syncTimer->isActive())
        return std::nullopt;
    return QDateTime::currentDateTime().addMSecs(qMax(0, _syncTimer->remainingTime()));
}

void SyncScheduler::_stopTimers()
{
    // A timer may be stopped from within its own tick: delete it once that has returned.
    for (std::unique_ptr<QTimer> *timer : {&_syncTimer, &_pollTimer}) {
        if (*timer) {
            (*timer)->stop();
            timer->release()->deleteLater();
        }
    }
}

QCoro::Task<void> SyncScheduler::_poll()
{
    if (_app._syncing || !_app._session.api().hasSession())
        co_return;
    const std::shared_ptr<PelloraApi> api = _app._session.sharedApi();
    try {
        const bool requested = co_await api->pollSyncRequest();
        // Pellora answers again. A poll that fails says nothing: it runs unseen and is
        // asked again at the next tick.
        _app._cloudOutcome(nullptr, api->baseUrl());
        if (requested) {
            _app._addLog(QStringLiteral("Sync requested from the web page"));
            co_await syncNow();
        }
    } catch (const std::exception &) {
        // Polled again at the next tick; an ended session ends here.
    }
    if (_app._endSessionIfOver(api))
        emit _app.changed();
}

void SyncScheduler::dropTimers()
{
    _syncTimer.reset();
    _pollTimer.reset();
}

// --- History of runs -------------------------------------------------------------------

QList<RunRecord> SyncScheduler::recentRuns() const
{
    const bool ours = _app._session.signedIn() && _app._session.firmName();
    return _history.of(ours ? _app._session.firmName() : std::nullopt);
}

} // namespace fenbridge
