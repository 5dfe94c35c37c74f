#pragma once

// SyncScheduler: the controller's part that runs syncs from Tally to Pellora: `syncNow` and
// the run itself (the company's screen memories and flags, the engine, the one save at the
// end and the run's record in the history), the sync timer, the poll of a sync requested on
// the web page, and the history of runs. It lives as long as its controller, whose flags,
// message and log it uses.

#include "run_history.h"
#include "settings_store.h"
#include "sync/screen_sync.h"
#include "sync/sync_engine.h"
#include "tally/tally_models.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>
#include <array>
#include <chrono>
#include <memory>
#include <optional>

class QTimer;
class AppSyncTest;

namespace fenbridge {

class AppController;
class PelloraApi;
class TallyClient;
class TallyHttpSource;

class SyncScheduler {
public:
    static constexpr std::chrono::milliseconds defaultMinute{60000};
    static constexpr std::chrono::milliseconds defaultPollPeriod{60000};

    // Reads the history of runs.
    explicit SyncScheduler(AppController &app);
    ~SyncScheduler();
    SyncScheduler(const SyncScheduler &) = delete;
    SyncScheduler &operator=(const SyncScheduler &) = delete;

    std::optional<SyncSummary> lastSummary() const { return _lastSummary; }
    std::optional<QDateTime> lastSyncAt() const { return _lastSyncAt; }
    std::optional<SyncProgress> syncProgress() const { return _syncProgress; }
    // A sync run is under way: its failures go into its result, not the cloud problem.
    bool inRun() const { return _inRun; }
    QList<RunRecord> recentRuns() const;
    std::optional<QDateTime> nextSyncAt() const;
    const QTimer *syncTimer() const { return _syncTimer.get(); }
    const QTimer *pollTimer() const { return _pollTimer.get(); }

    void setTimerPeriods(std::chrono::milliseconds minute, std::chrono::milliseconds poll);
    std::chrono::milliseconds minutePeriod() const { return _minute; }
    std::chrono::milliseconds pollPeriod() const { return _pollPeriod; }

    QCoro::Task<void> syncNow();
    // The timers go at once (the controller is going).
    void dropTimers();
    // What a sign-out clears: the last run's result.
    void forgetSession();

    static QString openRunKey(const QString &guid);
    static QString unreadableKey(const QString &memoryKey);

private:
    // The session starts the timers at a sign-in, the controller stops them at its end.
    friend class AppController;
    friend class AppSession;
    // The sync timer (none for an interval of 0) and the poll, for a user who may approve.
    void _startTimers();
    void _stopTimers();

    // The tests of a poll tick and of a timed run's failure text.
    friend class ::AppSyncTest;

    using Memories = std::array<ScreenMemory, 6>;

    // One tick of the poll timer.
    QCoro::Task<void> _poll();
    // One tick of the sync timer: syncNow, and the failure notice.
    QCoro::Task<void> _timedSync();
    QCoro::Task<void> _syncRun(std::shared_ptr<PelloraApi> api);
    // The company's six memories; an unreadable one is set aside through `writes`.
    Memories _loadMemories(const QString &guid, SettingsStore::Writes &writes);
    // The memory stored under key; an unreadable one is set aside through `writes`.
    ScreenMemory _loadMemory(const QString &key, SettingsStore::Writes &writes);
    // Closes as failed the run record an earlier run of the company left open (logged); its
    // key is cleared through `writes`, which the caller must keep until the task ends.
    QCoro::Task<void> _closeOpenRun(std::shared_ptr<PelloraApi> api, QString guid,
                                    SettingsStore::Writes *writes);
    // What the engine is given for one run: the source, the client, the company's flags and
    // memories (lent: the run changes them in place, and saves them on the way through
    // `writes`). All of them must outlive the engine.
    SyncInputs _engineInputs(PelloraApi *api, TallyHttpSource *source, const TallyClient &client,
                             const TallyCompany &company, std::shared_ptr<qint64> malformed,
                             Memories *memories, SettingsStore::Writes *writes);
    // The engine's run. Should anything escape it, the memories it changed are saved all the
    // same before the error goes on; else their texts join `writes`.
    QCoro::Task<SyncSummary> _runEngine(SyncEngine *engine, TallyCompany company,
                                        const Memories *memories, SettingsStore::Writes *writes);
    // The run's end in one save: the memories, a run left open, the flags a success sets and
    // the run's record in the history. A save that fails is told in the summary.
    QCoro::Task<void> _saveAndRecord(SyncSummary *summary, TallyCompany company,
                                     QDateTime finishedAt, SettingsStore::Writes writes);
    // The run's end could not be saved: its result says so, and what the next run would
    // do again should Fenbridge close before a later save succeeds.
    void _runNotSaved(SyncSummary &summary, const QString &guid);

    AppController &_app;
    RunHistory _history;
    std::optional<SyncSummary> _lastSummary;
    std::optional<QDateTime> _lastSyncAt;
    std::optional<SyncProgress> _syncProgress;
    bool _inRun = false;
    // Why the last run that syncNow went through did not run, failed, or could not save its
    // settings; null when it ran and saved.
    std::optional<QString> _lastRunFailure;
    bool _timedFailureShown = false;
    std::unique_ptr<QTimer> _syncTimer;
    std::unique_ptr<QTimer> _pollTimer;
    std::chrono::milliseconds _minute = defaultMinute;
    std::chrono::milliseconds _pollPeriod = defaultPollPeriod;
};

} // namespace fenbridge
