#pragma once

// WriteBack: the controller's part for the way back from Pellora into Tally: the firm's
// two-way switch, the company's approval counts, writing the approved entries into Tally
// (under the `syncing` guard and a lock file, never beside a sync run or another copy of the
// program), and linking the entries synced before two-way sync. It lives as long as its
// controller, whose flags, message and log it uses.

#include "api/pellora_api.h"
#include "sync/pull_approved.h"
#include "tally/tally_models.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace fenbridge {

class AppController;

class WriteBack {
public:
    explicit WriteBack(AppController &app);
    WriteBack(const WriteBack &) = delete;
    WriteBack &operator=(const WriteBack &) = delete;

    std::optional<StageCounts> waiting() const { return _waiting; }
    std::optional<TwoWayState> twoWay() const { return _twoWay; }

    QCoro::Task<std::optional<QString>> setTwoWay(bool on);
    QCoro::Task<void> readWaiting(qint64 companyId);
    // After a run: the two-way state and the approval counts again. A failure is logged;
    // the run's result stands.
    QCoro::Task<void> afterRun(std::shared_ptr<PelloraApi> api, TallyCompany company);
    // What a sign-out clears.
    void forgetSession();

    QCoro::Task<std::optional<QList<PullResult>>> pullApproved(TallyCompany company);
    QCoro::Task<std::optional<BackfillResult>> linkOldEntries(TallyCompany company, bool apply);

    static QString lockPath(const QString &settingsPath);

private:
    // A sign-in reads the switch.
    friend class AppSession;
    // Reads the switch into `twoWay`; a refusal clears it (logged), no answer escapes.
    QCoro::Task<void> _readTwoWay();
    // The same, with no answer logged and shown as Pellora's problem.
    QCoro::Task<void> _readTwoWayOrSay(QString address);

    using PullWork = std::function<QCoro::Task<QList<PullResult>>(std::shared_ptr<PelloraApi>)>;
    // The guard of every write-back: under `syncing`, never beside a sync run.
    QCoro::Task<std::optional<QList<PullResult>>> _pulling(PullWork work);
    QCoro::Task<QList<PullResult>> _pullWork(std::shared_ptr<PelloraApi> api, TallyCompany company);

    AppController &_app;
    std::optional<StageCounts> _waiting;
    std::optional<TwoWayState> _twoWay;
};

} // namespace fenbridge
