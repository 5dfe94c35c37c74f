#pragma once

// One sync run from Tally to Pellora for one company: register, send the groups and the
// changed ledgers, offer the changed vouchers to the staging handlers month by month, send
// the rest in batches, close the run record with the new watermarks. `run` never throws:
// every failure ends in a SyncSummary.

#include "api/pellora_api.h"
#include "screen_sync.h"
#include "sync_rows.h"
#include "tally/tally_models.h"
#include "tally/tally_source.h"

#include <QCoro/QCoroTask>
#include <QDate>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

class SyncPureTest;
namespace synctest {
class TestEngine;
}

namespace fenbridge {

// Where the vouchers that Tally returned went, over the months a run completed: they add up
// to `returned`.
struct VoucherCounts {
    int returned = 0;
    int synced = 0;              // accepted or proposed for approval
    int cancelledOrOptional = 0; // left out: Tally keeps them off the books
    int unchanged = 0;           // read again only for the approval handlers; sent before
    int fromPellora = 0;         // written into Tally from Pellora; not sent back
    int notHandled = 0;          // a handler kept them back (neither proposed nor sent)
    int notSent = 0;             // skipped, refused or not answered for: problems of the run

    VoucherCounts &operator+=(const VoucherCounts &other);
    bool operator==(const VoucherCounts &) const = default;
};

// The result of one run.
struct SyncSummary {
    QString status; // "success", "partial" or "failed"
    int groups = 0;
    int ledgers = 0;
    int vouchers = 0; // accepted plus staged
    int errors = 0;
    std::optional<QString> note; // why the run stopped
    bool clientsSent = false;
    bool cancelledRechecked = false;
    QStringList problems; // at most 200
    // Problems beyond those kept in `problems`.
    int problemsDropped = 0;
    // Null when the run stopped before any month was read through.
    std::optional<VoucherCounts> voucherCounts;
    // The run record that could not be closed (the session ended, or Pellora could not be
    // reached), so that it can be closed later.
    std::optional<qint64> openRun;
    // The run reached Pellora, but what it set could not be saved here (a full disk): shown
    // as a warning, not a plain success.
    bool settingsNotSaved = false;

    // "{status}: {g} groups, {l} ledgers, {v} vouchers, {e} errors" and " ({note})".
    QString text() const;
    // "Tally returned {n} vouchers: {synced} synced, ..." naming every part that is not 0, so
    // that the vouchers of `text` can be told from what Tally returned; empty without counts.
    QString countsText() const;

    bool operator==(const SyncSummary &) const = default;
};

// What the run is doing, for a status screen: the stage text (as in the stop message) and
// how many months of the financial year have been read and sent.
struct SyncProgress {
    QString stage;
    int monthsDone = 0;
    int monthsTotal = 0;
};

// Everything a run is given. Pointers are lent by the caller and must stay valid until
// `run` has finished; a null memory switches that kind's handler off.
struct SyncInputs {
    TallySource *source = nullptr;
    PelloraApi *api = nullptr;
    std::function<void(const QString &)> log;
    bool clientsToSend = false;
    bool vendorContactsToSend = false;
    ScreenMemory *receipts = nullptr;
    ScreenMemory *payments = nullptr;
    ScreenMemory *contras = nullptr;
    ScreenMemory *journals = nullptr;
    ScreenMemory *sales = nullptr;
    ScreenMemory *purchases = nullptr;
    std::optional<QString> branch;
    bool recheckCancelled = false;
    // True while the company is still open in Tally; errors reach the run. Unset: always open.
    std::function<QCoro::Task<bool>()> stillOpen;
    // Bytes of Tally's replies read as U+FFFD so far; the run compares it before and after
    // each read. Unset: none.
    std::function<qint64()> malformedBytes;
    // Called whenever the stage text changes, and when a month has been sent. Optional.
    std::function<void(const SyncProgress &)> progress;
    // Saves the memories given (those changed since they were last saved) in one write of the
    // settings, and ends once that write has ended (a failed one is the store's to report).
    // The run awaits it before its first proposal and after each month whose proposals
    // changed a memory, so that a run cut short leaves out of the stored memories at most the
    // proposals of the month under way. Unset: the memories are saved only after the run.
    std::function<QCoro::Task<void>(QList<const ScreenMemory *>)> saveMemories;
};

// What `_push` made of the service's answers.
struct PushResult {
    bool clientsAnswered = false;
    int failed = 0;
    int ok = 0;
    // Rows that no result was given for: the service did nothing with them.
    int unanswered = 0;
    // The lowest AlterID of a row that the service did not accept (refused, or not answered
    // for); the watermark of its kind must stay below it.
    std::optional<qint64> lowestNotAccepted;
};

// The run's own functions that the voucher handlers are given (all valid for the run).
struct HandlerTools {
    PelloraApi *api = nullptr;
    qint64 companyId = 0;
    std::function<void(const QString &)> tap;
    // Tests on ledger names (through the ledger's parent group).
    std::function<bool(const QString &)> isMoney;
    std::function<bool(const QString &)> isTax;
    std::function<bool(const QString &)> isDebtorLedger;
    std::function<bool(const QString &)> isCreditorLedger;
    std::function<QStringList(const QString &)> groupsOf;
    // (stock item name, ledger name) -> cloud item id, or absent; may throw ApiException.
    std::function<QCoro::Task<std::optional<qint64>>(QString, QString)> itemAccount;
    std::optional<QString> branch;
};

class SyncEngine {
public:
    explicit SyncEngine(SyncInputs inputs);
    virtual ~SyncEngine();
    SyncEngine(const SyncEngine &) = delete;
    SyncEngine &operator=(const SyncEngine &) = delete;

    // Carries out the run. One engine serves one run; it must outlive the task.
    QCoro::Task<SyncSummary> run(TallyCompany company);

    const SyncInputs &inputs() const { return _in; }

    // The run's group and ledger tests, over the maps the run has read so far.
    // Target names are lower case ("sundry debtors").
    bool isUnder(const QString &group, const QString &target) const;
    bool isDebtor(const QString &group) const;
    bool isCreditor(const QString &group) const;
    bool isMoney(const QString &ledger) const;
    bool isTax(const QString &ledger) const;
    QStringList groupsOf(const QString &ledger) const;

    // The stock item whose trimmed, lower-cased name matches; stock items are read from
    // Tally at most once per run.
    QCoro::Task<std::optional<TallyLedger>> stockItem(QString name);
    // The cloud item id for a stock item on a bill line booked to the ledger; sends the
    // item with itemUpsert at most once per run when that succeeds.
    QCoro::Task<std::optional<qint64>> itemAccount(QString itemName, QString ledgerName);

    // Stage texts.
    static QString registeringStage();
    static QString readingGroupsStage();
    static QString sendingGroupsStage();
    static QString readingLedgersStage();
    static QString sendingLedgersStage();
    static QString readingMonthStage(const QString &monthLabel);
    static QString sendingMonthStage(const QString &monthLabel);
    static QString closingStage();
    // "Apr 2024".
    static QString monthLabel(QDate monthStart);

private:
    // The engine's tests choose its handlers and call its batch sending directly.
    friend class ::synctest::TestEngine;
    // The table of the words for a stopped run.
    friend class ::SyncPureTest;

    // The voucher handlers, in their fixed order, one per memory that is present:
    // receipts, payments, journals, contras, sales, purchases. A test engine chooses its own.
    virtual std::vector<std::unique_ptr<VoucherHandler>> _makeHandlers(const HandlerTools &tools);

    // Party contacts and details of the party ledgers (two-way sync only); each returns the
    // number of ledgers that could not be sent.
    QCoro::Task<int> _stageContacts(qint64 companyId, QList<TallyLedger> ledgers);
    QCoro::Task<int> _stageDetails(qint64 companyId, QList<TallyLedger> ledgers);

    // Sends rows in batches of `batchSize`, checking first that the company is still open;
    // refusals go to `problem` with the row's words.
    QCoro::Task<PushResult> _push(UpsertKind kind, qint64 companyId, qint64 runId, Rows rows,
                                  int batchSize, std::function<void(const QString &)> problem);
    // Rows of a push sent as one call.
    struct Batch;
    // One answer of a batch: a refusal is logged and goes to `problem`; a client answer is
    // logged.
    void _answered(UpsertKind kind, const Batch &batch, const UpsertResult &answer,
                   const std::function<void(const QString &)> &problem, PushResult &result);
    // Rows of a push that Pellora gave no answer for are errors of the run, with one problem
    // line for the push (`month` names the vouchers' month; masters have none).
    void _noAnswer(UpsertKind kind, const PushResult &push, const QString &month = {});
    QCoro::Task<void> _checkOpen();
    QCoro::Task<bool> _approvalsOn();

    void _log(const QString &line) const;
    void _problem(const QString &line);
    void _tap(const QString &message);
    QCoro::Task<void> _skip(QString entityType, std::optional<QString> guid, QString reason);

    SyncInputs _in;

    // Words for an error that stopped a run, as the summary's note. A failure of the cloud
    // names Pellora and its address (`pelloraUrl`).
    static QString _plainReason(std::exception_ptr error, const QString &pelloraUrl);

    // The company was closed in Tally while the run was under way.
    class CompanyShut : public std::runtime_error {
    public:
        CompanyShut() : std::runtime_error("the company is no longer open in Tally") {}
    };

    struct Month {
        QDate from;
        QDate to;
        QString label;
    };
    QList<Month> _months(const TallyCompany &company) const;
    // The summary of the run as it stands (without the flags only a whole run may set).
    SyncSummary _summary(const QString &status) const;
    // "partial" when the run has errors, else "success".
    QString _closingStatus() const;
    // The end of a run that an error stopped: the stop goes on the run record, which is
    // closed without new watermarks. A record left open is the summary's `openRun`.
    QCoro::Task<SyncSummary> _stopped(std::exception_ptr error);
    QCoro::Task<std::optional<qint64>> _closeStopped(QString status, QString stopped);
    // The stop on the run record: a failure is logged, and an ended session goes on to the
    // close, which leaves the record open.
    QCoro::Task<void> _recordStop(QString stopped);
    void _setStage(const QString &stage);
    // The run's steps, in order: registration, groups, ledgers, the handlers (two-way sync
    // only), learning, the vouchers month by month, the close.
    QCoro::Task<void> _steps(TallyCompany company);
    QCoro::Task<void> _register(TallyCompany company);
    QCoro::Task<void> _groups();
    // The ledgers that were read and judged (the handlers' parties are among them).
    QCoro::Task<QList<TallyLedger>> _ledgers();
    QCoro::Task<void> _prepareHandlers(QList<TallyLedger> ledgers);
    // After a run that proposed was cut short: what Pellora holds of the proposals that the
    // memories marked `proposing` may not have kept goes into them, so that none is proposed
    // a second time (Pellora replaces only a proposal still pending; a decided one would get a
    // twin).
    QCoro::Task<void> _readBackProposals();
    // The proposals of one listed entry, if it is one of the memory's kinds; true when the
    // memory did not have it.
    bool _readBack(const Json &row, const QHash<QString, ScreenMemory *> &byKind);
    // Marks the handlers' memories that may propose `proposing` and saves them, once per
    // run, before the first voucher is offered to the handlers.
    QCoro::Task<void> _markProposing();
    QCoro::Task<void> _saveMemories(QList<const ScreenMemory *> memories);
    void _changed(const ScreenMemory *memory);
    void _startLearning();
    void _endLearning();
    QCoro::Task<void> _finish();
    // What one month's vouchers gave, before the month's push.
    struct MonthWork {
        Rows rows;
        int staged = 0;
        int handlerFailed = 0;
        VoucherCounts counts; // all but synced and the push's refusals
    };
    QCoro::Task<void> _vouchers();
    // Keeps a watermark below an object that must be read again.
    static void _hold(std::optional<qint64> &hold, std::optional<qint64> alterId);
    // The watermark to report: the high-water, but below every held object, and never below
    // where the run started.
    static qint64 _mark(qint64 high, std::optional<qint64> hold, qint64 start);
    qint64 _malformedSoFar() const;
    // A reply of Tally's had malformed bytes: one problem line naming the request and the
    // objects whose text holds U+FFFD; the run becomes partial.
    void _malformedReply(const QString &request, qint64 bytes, const QStringList &objects);
    // After a read of masters that began when `before` malformed bytes had been seen: when
    // the reply had any, its masters whose text holds U+FFFD are named in one problem line,
    // and with `hold` held below the master watermark, so that they go again once Tally's
    // data is sound.
    enum class HoldMangled { no, yes };
    template <typename Master>
    void _malformedMasters(const QString &request, qint64 before, const QList<Master> &masters,
                           HoldMangled hold);
    // One month's vouchers offered one by one, in slices that give the event loop its turns.
    QCoro::Task<void> _offerMonth(QList<TallyVoucher> vouchers, MonthWork *work);
    // The month's rows sent, and what it gave added to the run's counts.
    QCoro::Task<void> _sendMonth(Month month, MonthWork work);
    QCoro::Task<void> _voucher(TallyVoucher voucher, MonthWork *work);
    // Notes what learning needs of the voucher; false when it is unchanged and goes no further.
    bool _takeIn(const TallyVoucher &voucher, MonthWork *work);
    // Offers the voucher to the handlers in order; true when one of them settled it.
    QCoro::Task<bool> _offer(const TallyVoucher *voucher, MonthWork *work);
    // A voucher's failure reported on the run record; only an ended session stops the run.
    QCoro::Task<void> _voucherError(QString guid, QString message);
    // A cancelled or optional voucher on the plain path: its removal from Pellora.
    QCoro::Task<void> _voidPlain(TallyVoucher voucher, MonthWork *work);

    // Run-local state.
    TallyCompany _company;
    CompanyState _state;
    std::optional<qint64> _runId;
    int _errors = 0;
    QStringList _problems;
    int _problemsDropped = 0;
    std::optional<VoucherCounts> _voucherCounts;
    QString _lastMessage;
    QString _stage;
    int _monthsDone = 0;
    int _monthsTotal = 0;
    QHash<QString, TallyGroup> _groupsByName;
    QHash<QString, QString> _ledgerParents;
    std::vector<std::unique_ptr<VoucherHandler>> _handlers;
    std::optional<QHash<QString, TallyLedger>> _stockItems;
    QHash<QString, qint64> _itemIds;
    int _groupCount = 0;
    int _ledgerCount = 0;
    int _voucherCount = 0;
    bool _clientsSent = false;
    qint64 _masterHigh = 0;
    qint64 _voucherHigh = 0;
    std::optional<qint64> _masterHold;
    std::optional<qint64> _voucherHold;
    // Malformed bytes in the reply of the month being read.
    bool _monthMalformed = false;
    QStringList _monthMangled;
    qint64 _highestMasterId = 0;
    MasterIdSet _seenMasterIds;
    bool _approvals = false;
    bool _learning = false;
    bool _recheck = false;
    QList<ScreenMemory *> _learningMemories;
    bool _proposingMarked = false;
    // Memories changed since they were last saved.
    QList<const ScreenMemory *> _unsaved;
    qint64 _tallyReturned = 0;
};

} // namespace fenbridge
