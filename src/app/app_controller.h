#pragma once

// AppController: the one object that holds the application's state between screens and
// drives the work; screens read its state through the const getters and call its operations;
// every change is announced by `changed()`. It is the one face of parts that each hold one job:
//
// app_session.h: the session with Pellora (sign-in, the cloud client, the firm) and the
// companies open in Tally with the chosen one. sync_scheduler.h: the sync runs, the two timers,
// the poll of a sync requested on the web page, and the history of runs (run_history.h).
// write_back.h: the two-way switch, the approval counts, writing approved entries into Tally
// under its lock, and linking old entries.
// The controller itself keeps what they share: the settings, the `busy` and `syncing` flags,
// the message, the cloud problem, the log and the report, and the ending of a session.

#include "api/pellora_api.h"
#include "app_session.h"
#include "run_history.h"
#include "settings_store.h"
#include "start_detached.h"
#include "sync/pull_approved.h"
#include "sync/screen_sync.h"
#include "sync/sync_engine.h"
#include "sync_scheduler.h"
#include "tally/tally_client.h"
#include "tally/tally_models.h"
#include "write_back.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTimer;
class AppControllerTest;
class AppSyncTest;

namespace fenbridge {

class AppController : public QObject {
    Q_OBJECT
public:
    // How the controller reads the companies open in Tally: Tally address to the outcome of
    // the connection test. Must not throw; failures come back in the result.
    using ConnectionTester = std::function<QCoro::Task<TallyConnectionResult>(QString)>;

    static constexpr int maxLogLines = 300;
    static constexpr int maxHistory = RunHistory::maxRecords;

    // One finished run as the history keeps it (in the settings store, across starts).
    using RunRecord = fenbridge::RunRecord;

    static constexpr std::chrono::milliseconds defaultMinute = SyncScheduler::defaultMinute;
    static constexpr std::chrono::milliseconds defaultPollPeriod = SyncScheduler::defaultPollPeriod;

    // Reads "apiUrl", "tallyUrl", "username", "interval" and "company" and creates a cloud
    // client for the stored (or default) base URL. Starts no timer; nobody is signed in.
    // The store must outlive the controller.
    explicit AppController(SettingsStore &settings, QObject *parent = nullptr);
    ~AppController() override;
    AppController(const AppController &) = delete;
    AppController &operator=(const AppController &) = delete;

    // The default tester: a TallyClient for the address (with tallyLimit()) and its test().
    // Tests may replace it.
    ConnectionTester connectionTester;

    // --- State (read by the screens) ----------------------------------------------------

    SettingsStore &settings() const { return _settings; }
    // The cloud client of the current session (or of the stored base URL before a sign-in).
    PelloraApi &api() const { return _session.api(); }
    // The same client, shared: for work that may outlive a later sign-in (a new sign-in
    // replaces the controller's client, never one that a running task holds).
    std::shared_ptr<PelloraApi> sharedApi() const { return _session.sharedApi(); }

    QString apiUrl() const { return _session.apiUrl(); }
    QString tallyUrl() const { return _tallyUrl; }
    QString username() const { return _session.username(); }
    std::optional<QString> firmName() const { return _session.firmName(); }
    int intervalMinutes() const { return _intervalMinutes; }
    std::optional<QString> companyGuid() const { return _session.companyGuid(); }
    bool signedIn() const { return _session.signedIn(); }
    bool busy() const { return _busy; }
    bool syncing() const { return _syncing; }
    std::optional<QString> message() const { return _message; }
    // Pellora gave no usable answer to a call outside a sync run (the approvals, the two-way
    // switch, a write-back, the approval counts): which side, where, and that Tally is fine.
    // Cleared when a later call to Pellora gets its answer, and at sign-out. (A run's own
    // failures are in its result.)
    std::optional<QString> cloudProblem() const { return _cloudProblem; }
    const QList<TallyCompany> &companies() const { return _session.companies(); }
    const QList<Branch> &branches() const { return _session.branches(); }
    std::optional<StageCounts> waiting() const { return _writeBack.waiting(); }
    std::optional<TwoWayState> twoWay() const { return _writeBack.twoWay(); }
    std::optional<QString> activeCompanyName() const { return _session.activeCompanyName(); }
    // Oldest line first, at most maxLogLines lines "{HH:MM:SS}  {text}".
    const QStringList &log() const { return _log; }
    std::optional<SyncSummary> lastSummary() const { return _scheduler.lastSummary(); }
    std::optional<QDateTime> lastSyncAt() const { return _scheduler.lastSyncAt(); }
    // Set only while a sync run is under way (from the run's first stage on).
    std::optional<SyncProgress> syncProgress() const { return _scheduler.syncProgress(); }
    // The last runs of the signed-in firm (all runs before a sign-in), newest first, at
    // most maxHistory; kept across starts.
    QList<RunRecord> recentRuns() const { return _scheduler.recentRuns(); }
    // When the sync timer fires next, while it runs.
    std::optional<QDateTime> nextSyncAt() const { return _scheduler.nextSyncAt(); }
    // Closing the window keeps the agent running in the tray.
    bool runInTray() const;
    QCoro::Task<void> setRunInTray(bool on);

    // The timers while they run, else null.
    const QTimer *syncTimer() const { return _scheduler.syncTimer(); }
    const QTimer *pollTimer() const { return _scheduler.pollTimer(); }

    // --- Limits and periods (defaults as in production; tests shorten them) --------------

    // Length of one "minute" of the sync timer, and the poll period (both 60 s).
    void setTimerPeriods(std::chrono::milliseconds minute, std::chrono::milliseconds poll);
    std::chrono::milliseconds minutePeriod() const { return _scheduler.minutePeriod(); }
    std::chrono::milliseconds pollPeriod() const { return _scheduler.pollPeriod(); }
    // Whole-exchange limit of every Tally request (15 s).
    void setTallyLimit(std::chrono::milliseconds limit) { _tallyLimit = limit; }
    std::chrono::milliseconds tallyLimit() const { return _tallyLimit; }
    // Limits of every cloud client from now on (60 s, 30 s at sign-in), the current one too.
    void setApiLimits(std::chrono::milliseconds request, std::chrono::milliseconds signIn);

    // --- Sign-in, companies, settings ----------------------------------------------------

    QCoro::Task<void> signIn(QString address, QString user, QString password);
    // While a run is under way, waits for it to end (its record is closed with the session).
    void signOut();
    QCoro::Task<void> loadCompanies();
    QCoro::Task<void> select(QString guid);
    // The chosen company among `companies`, if it is there.
    std::optional<TallyCompany> selected() const;
    // The chosen company when it can be used now (null while syncing or busy).
    QCoro::Task<std::optional<TallyCompany>> checkSelected();
    // Null when the company may be used with the signed-in firm, else the problem text.
    std::optional<QString> nameProblem(const TallyCompany &company) const;
    // The company's id at the service, or null (logged as "Approvals: {message}"; a call
    // that got no answer is the cloud problem).
    QCoro::Task<std::optional<qint64>> companyId(TallyCompany company);
    std::optional<QString> branchFor(const QString &guid) const;
    QCoro::Task<void> setBranch(QString guid, QString id);
    QCoro::Task<void> setTallyUrl(QString address);
    QCoro::Task<void> setInterval(int minutes);

    // --- Sync orchestration (the scheduler; two-way sync and counts: the write-back) -----

    QCoro::Task<void> syncNow();
    // Null when the switch succeeded, else the service's message.
    QCoro::Task<std::optional<QString>> setTwoWay(bool on);
    // Reads the company's approval counts into `waiting` again (after decisions were made).
    QCoro::Task<void> readWaiting(qint64 companyId);
    QString report() const;

    // --- Write-back and linking (the write-back) ------------------------------------------

    // Writes the entries approved in Pellora into the company in Tally. Null when it did not
    // run (a sync or write-back under way, nobody signed in) or stopped (logged and shown).
    QCoro::Task<std::optional<QList<PullResult>>> pullApproved(TallyCompany company);
    // Counts (apply false) or links (apply true) the entries synced before two-way sync;
    // null when the service refused (logged as "Linking old entries: {message}").
    QCoro::Task<std::optional<BackfillResult>> linkOldEntries(TallyCompany company,
                                                              bool apply = false);

    // The lock file that keeps two programs on the same settings from writing into Tally at
    // once: "{settings file}.writeback.lock".
    static QString writeBackLockPath(const QString &settingsPath)
    {
        return WriteBack::lockPath(settingsPath);
    }

    // The setting that holds the id of a company's run record left open: "openRun_{guid}".
    static QString openRunKey(const QString &guid) { return SyncScheduler::openRunKey(guid); }

    // The key under which an unreadable screen memory is kept aside: "{key}_unreadable".
    static QString unreadableKey(const QString &memoryKey)
    {
        return SyncScheduler::unreadableKey(memoryKey);
    }

    // Starts `task` without waiting for it (a click, a timer tick): an error that escapes
    // it goes to the log as "{what}: stopped ({error})".
    template <typename T> void startTask(QCoro::Task<T> task, const QString &what)
    {
        startDetached(std::move(task), _logEscaped(what));
    }

signals:
    void changed();
    // A sync started by the timer failed (or could not start) after one that did not, or
    // after the first start: once per spell of failures, not at every tick.
    void timedSyncFailed(const QString &text);

private:
    // The tests of the controller's own steps (the comparable name, a poll tick, the log).
    friend class ::AppControllerTest;
    friend class ::AppSyncTest;
    // The parts share the controller's flags, message, log and the ending of a session.
    friend class AppSession;
    friend class SyncScheduler;
    friend class WriteBack;

    void _addLog(const QString &line);
    // Signed out with "Your session has expired. Sign in again." (the caller notifies).
    void _endSession();
    // After a call on `api`: when the service ended that session (the client dropped its
    // token) and it is still the current one, _endSession. A newer sign-in is left alone.
    // True when the session ended (the caller notifies).
    bool _endSessionIfOver(const std::shared_ptr<PelloraApi> &api);
    // A sign-out asked for while a run or write-back was under way happens once it has ended.
    void _signOutIfAsked();

    // `busy` for as long as it lives; setting it back announces the change (`changed()`).
    class BusyGuard {
    public:
        explicit BusyGuard(AppController &controller);
        ~BusyGuard();
        BusyGuard(const BusyGuard &) = delete;
        BusyGuard &operator=(const BusyGuard &) = delete;

    private:
        AppController &_controller;
    };

    std::function<void(const QString &)> _logEscaped(const QString &what);
    void _setMessage(std::optional<QString> text);
    // A save of the settings failed (the system's words) or, with null, succeeded again.
    void _settingsSaved(const std::optional<QString> &failure);
    // After a call to Pellora outside a run: null, or a refusal in the service's own words,
    // is an answer (the cloud problem goes); no reply, or one we could not use, is the cloud
    // problem. Answers the problem's text for such a failure, else null (any other error).
    std::optional<QString> _cloudOutcome(std::exception_ptr error, const QString &address);
    // An error's words for the log and the screens: our own words about Pellora's reply name
    // the side (ApiException::shown), the service's stand as they are.
    static QString _errorWords(std::exception_ptr error, const QString &address);

    SettingsStore &_settings;
    QString _tallyUrl;
    int _intervalMinutes = 30;
    bool _busy = false;
    // A sync run or a write-back is under way: they never overlap.
    bool _syncing = false;
    // Sign-out was asked for while a run was under way: it happens when the run has ended.
    bool _signOutAfterRun = false;
    std::optional<QString> _message;
    std::optional<QString> _cloudProblem;
    QStringList _log;
    std::chrono::milliseconds _tallyLimit = TallyClient::defaultLimit;

    // Made after the state above, which they read and change; they live as long as the
    // controller, so the coroutines they start never outlive them.
    AppSession _session;
    SyncScheduler _scheduler;
    WriteBack _writeBack;
};

} // namespace fenbridge
