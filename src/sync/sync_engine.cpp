/*
 * Carries one company's data from Tally to Pellora in a single run: registration, groups, ledgers,
 * vouchers, then the close that stores new watermarks. Each stage uses what earlier ones left in
 * members, such as the company and run ids and the group tree, so the order in _steps is fixed. An
 * exception from a stage travels through run to _stopped, which closes the run record without new
 * watermarks. For groups and ledgers, _masterHigh rises with what was read while _masterHold keeps
 * the lowest alteration to be read again; _mark joins the two at the end.
 */
#include "sync/sync_engine.h"
#include "sync_engine_p.h"

#include "api/cloud_transport_error.h"
#include "sync/error_text.h"
#include "sync/group_nature.h"
#include "sync/month_walk.h"
#include "sync/sync_rows.h"
#include "tally/tally_errors.h"

#include <QElapsedTimer>
#include <QSet>
#include <utility>

namespace fenbridge {

using engine::numberText;

namespace {

// Lines kept in the summary's problem list; _problem only counts what comes after them.
constexpr int problemLimit = 200;
// Batch size handed to _push for groups and ledgers alike.
constexpr int masterBatch = 200;

} // namespace

// Adds field by field, so a new counter has to be added here too or it is lost when counts are
// joined.
VoucherCounts &VoucherCounts::operator+=(const VoucherCounts &other)
{
    returned += other.returned;
    synced += other.synced;
    cancelledOrOptional += other.cancelledOrOptional;
    unchanged += other.unchanged;
    fromPellora += other.fromPellora;
    notHandled += other.notHandled;
    notSent += other.notSent;
    return *this;
}

// The synced figure is shown even at 0, the others only above 0: 12 returned, 9 synced and 3
// unchanged give "Tally returned 12 vouchers: 9 synced, 3 unchanged since they were sent". The
// text is empty when the run has no voucher counts.
QString SyncSummary::countsText() const
{
    if (!voucherCounts)
        return {};
    const VoucherCounts &c = *voucherCounts;
    QStringList parts{numberText(c.synced) + QStringLiteral(" synced")};
    const auto add = [&parts](int n, const char *words) {
        if (n > 0)
            parts.append(numberText(n) + u' ' + QLatin1String(words));
    };
    add(c.cancelledOrOptional, "left out as cancelled or optional");
    add(c.unchanged, "unchanged since they were sent");
    add(c.fromPellora, "written from Pellora, not sent back");
    add(c.notHandled, "neither proposed nor sent (see the log)");
    add(c.notSent, "not sent (see the problems)");
    return QStringLiteral("Tally returned ") + numberText(c.returned) +
           QStringLiteral(" vouchers: ") + parts.join(QStringLiteral(", "));
}

// One line for the whole run, for example "partial: 12 groups, 40 ledgers, 310 vouchers, 2
// errors", with the note in brackets after it when there is one.
QString SyncSummary::text() const
{
    QString line = status + QStringLiteral(": ") + numberText(groups) +
                   QStringLiteral(" groups, ") + numberText(ledgers) +
                   QStringLiteral(" ledgers, ") + numberText(vouchers) +
                   QStringLiteral(" vouchers, ") + numberText(errors) + QStringLiteral(" errors");
    if (note)
        line += QStringLiteral(" (") + *note + u')';
    return line;
}

SyncEngine::SyncEngine(SyncInputs inputs) : _in(std::move(inputs)) {}

SyncEngine::~SyncEngine() = default;

// The stage texts are worded to follow "Stopped while " in _stopped as well as to stand alone in
// the progress report.
QString SyncEngine::registeringStage()
{
    return QStringLiteral("registering the company");
}
QString SyncEngine::readingGroupsStage()
{
    return QStringLiteral("reading the groups from Tally");
}
QString SyncEngine::sendingGroupsStage()
{
    return QStringLiteral("sending the groups to Pellora");
}
QString SyncEngine::readingLedgersStage()
{
    return QStringLiteral("reading the ledgers from Tally");
}
QString SyncEngine::sendingLedgersStage()
{
    return QStringLiteral("sending the ledgers to Pellora");
}
QString SyncEngine::readingMonthStage(const QString &monthLabel)
{
    return QStringLiteral("reading the entries of ") + monthLabel + QStringLiteral(" from Tally");
}
QString SyncEngine::sendingMonthStage(const QString &monthLabel)
{
    return QStringLiteral("sending the entries of ") + monthLabel;
}

QString SyncEngine::closingStage()
{
    return QStringLiteral("closing the run on Pellora");
}

// The English names are fixed here, so the label does not follow the system language. The date
// must be valid: month 4 reads names[3], "Apr", but an invalid QDate has month 0, which is no
// index of the array.
QString SyncEngine::monthLabel(QDate monthStart)
{
    static const char *const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return QString::fromLatin1(names[monthStart.month() - 1]) + u' ' +
           QString::number(monthStart.year());
}

// Rethrows the stored exception to sort it by type. The typed catches stand before std::exception,
// which would otherwise take the types derived from it and lose their fuller wording.
QString SyncEngine::_plainReason(std::exception_ptr error, const QString &pelloraUrl)
{
    // A run reaches the cloud only after Tally has answered, so a failure there leaves Tally
    // out of it; the address tells which service was meant.
    try {
        std::rethrow_exception(error);
    } catch (const TallyTimeoutError &) {
        return QStringLiteral("Tally did not answer in time. ") + tallyBusyAdvice();
    } catch (const TallyFormatError &e) {
        return QStringLiteral("a reply could not be read (") + e.message() + u')';
    } catch (const TallyTransportError &e) {
        return QStringLiteral("the connection failed (") + e.message() + u')';
    } catch (const CloudTransportError &e) {
        return pelloraUnreachable(e, pelloraUrl, QStringLiteral("sync again"));
    } catch (const ApiException &e) {
        return e.shown(pelloraUrl);
    } catch (const Json::exception &e) {
        return QStringLiteral("a reply could not be read (") + QString::fromUtf8(e.what()) + u')';
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("an unknown error");
    }
}

// --- The run's local functions --------------------------------------------------------------

void SyncEngine::_log(const QString &line) const
{
    if (_in.log)
        _in.log(line);
}

// Once 200 lines are held, later ones are only counted: 203 problems leave 200 lines and
// _problemsDropped at 3. Nothing is logged here, so callers that want the line in the log call
// _log as well.
void SyncEngine::_problem(const QString &line)
{
    if (_problems.size() < problemLimit)
        _problems.append(line);
    else
        ++_problemsDropped;
}

void SyncEngine::_tap(const QString &message)
{
    _lastMessage = message;
    _log(message);
}

// Keeps the lowest alteration that must be read again: 120, then 95, then 130 leave 95. An absent
// alterId changes nothing, so the result of a push can be passed straight in.
void SyncEngine::_hold(std::optional<qint64> &hold, std::optional<qint64> alterId)
{
    if (alterId && (!hold || *alterId < *hold))
        hold = alterId;
}

// The new watermark ends just below the held alteration, but does not fall behind the old one.
// With high 150 and start 80, a hold at 95 gives 94, and a hold at 60 gives 80.
qint64 SyncEngine::_mark(qint64 high, std::optional<qint64> hold, qint64 start)
{
    if (!hold)
        return high;
    return qMax(start, qMin(high, *hold - 1));
}

// This is a running total, so a caller notes it before a read and hands that earlier figure on
// with the reply; the difference belongs to that read.
qint64 SyncEngine::_malformedSoFar() const
{
    return _in.malformedBytes ? _in.malformedBytes() : 0;
}

// Counts one error per reply, whatever the number of bytes, which is enough to close the run as
// `partial`.
void SyncEngine::_malformedReply(const QString &request, qint64 bytes, const QStringList &objects)
{
    ++_errors;
    QString line = QStringLiteral("Tally's reply for %1 had %2 malformed byte(s), read as U+FFFD")
                       .arg(request)
                       .arg(bytes);
    if (objects.isEmpty())
        line += QStringLiteral("; no entry that is sent holds one");
    else
        line += QStringLiteral(" in: ") + objects.join(QStringLiteral(", "));
    _problem(line);
    _log(line);
}

// _stage is also what _stopped names as the place of the stop, so it has to be set before the
// first call of a stage can fail.
void SyncEngine::_setStage(const QString &stage)
{
    _stage = stage;
    if (_in.progress)
        _in.progress(SyncProgress{_stage, _monthsDone, _monthsTotal});
}

// Counting and logging come before the request, so the skip is in the summary even when addError
// throws. Such an exception is not caught here and stops the run.
QCoro::Task<void> SyncEngine::_skip(QString entityType, std::optional<QString> guid, QString reason)
{
    ++_errors;
    _problem(reason);
    _log(QStringLiteral("Skipped ") + entityType + u' ' + guid.value_or(QString()) +
         QStringLiteral(": ") + reason);
    co_await _in.api->addError(_runId.value_or(0), entityType, guid, reason);
}

// Walks from the group up through its parents, the group itself included. The target must be given
// in lower case, since only the walked name is lowered. A name is compared before it is looked up,
// so a parent that is not in the map can still match. The visited set ends the walk when parents
// form a loop: A under B under A gives false after two steps.
bool SyncEngine::isUnder(const QString &group, const QString &target) const
{
    QSet<QString> visited;
    QString name = group;
    while (!name.isEmpty() && !visited.contains(name)) {
        visited.insert(name);
        if (name.toLower() == target)
            return true;
        const auto it = _groupsByName.constFind(name);
        if (it == _groupsByName.cend())
            return false;
        name = it->parent;
    }
    return false;
}

bool SyncEngine::isDebtor(const QString &group) const
{
    return isUnder(group, QStringLiteral("sundry debtors"));
}

bool SyncEngine::isCreditor(const QString &group) const
{
    return isUnder(group, QStringLiteral("sundry creditors"));
}

bool SyncEngine::isMoney(const QString &ledger) const
{
    // An unknown ledger has an empty parent, for which isUnder answers false, so it does not count
    // as money. isTax relies on the same.
    const QString parent = _ledgerParents.value(ledger);
    return isUnder(parent, QStringLiteral("bank accounts")) ||
           isUnder(parent, QStringLiteral("cash-in-hand")) ||
           isUnder(parent, QStringLiteral("bank od a/c"));
}

bool SyncEngine::isTax(const QString &ledger) const
{
    return isUnder(_ledgerParents.value(ledger), QStringLiteral("duties & taxes"));
}

// Gives the group names under which the ledger's account may stand on Pellora. Debtors and
// creditors get fixed words at whatever depth they sit: a ledger in "North", itself under Sundry
// Debtors, gives Client and Sundry Debtors, not North. Other ledgers give their parent group and,
// when pelloraGroup returns a different word, that word too.
QStringList SyncEngine::groupsOf(const QString &ledger) const
{
    const QString parent = _ledgerParents.value(ledger);
    if (isDebtor(parent))
        return {QStringLiteral("Client"), QStringLiteral("Sundry Debtors")};
    if (isCreditor(parent))
        return {QStringLiteral("Vendor"), QStringLiteral("Sundry Creditors")};
    QStringList words{parent};
    const QString cloudWord = pelloraGroup(parent);
    if (cloudWord != parent)
        words.append(cloudWord);
    return words;
}

// CompanyShut has its own branch in _stopped, which closes the run as `partial` and not `failed`.
// Without a stillOpen function the company counts as open.
QCoro::Task<void> SyncEngine::_checkOpen()
{
    if (!_in.stillOpen)
        co_return;
    const bool open = co_await _in.stillOpen();
    if (!open)
        throw CompanyShut();
}

// A refusal counts as off, and the run goes on without proposals. An ended session and errors of
// other types leave this method and stop the run.
QCoro::Task<bool> SyncEngine::_approvalsOn()
{
    TwoWayState twoWay;
    try {
        twoWay = co_await _in.api->twoWay();
    } catch (const ApiException &e) {
        if (e.sessionExpired)
            throw;
        _log(QStringLiteral("Two-way sync not checked: ") + e.message +
             QStringLiteral("; nothing is sent for approval"));
        co_return false;
    }
    if (twoWay.enabled)
        co_return true;
    const QString suffix =
        twoWay.reason.isEmpty() ? QString() : QStringLiteral(" (") + twoWay.reason + u')';
    _log(QStringLiteral("Two-way sync is off") + suffix +
         QStringLiteral("; nothing is sent for approval"));
    co_return false;
}

// --- The run ---------------------------------------------------------------------------------

QList<SyncEngine::Month> SyncEngine::_months(const TallyCompany &company) const
{
    // startingFrom is dereferenced without a test because run turns away a company that lacks a
    // valid one before it calls this.
    QList<Month> months;
    for (const MonthSpan &span : monthWalk(*company.startingFrom, *company.syncTo()))
        months.append(Month{span.from, span.to, monthLabel(span.monthStart)});
    return months;
}

QCoro::Task<SyncSummary> SyncEngine::run(TallyCompany company)
{
    // Kept for later stages: _stopped needs the name and _groups the guid.
    _company = company;
    // The check comes before registration, so this failure leaves no run record to close.
    if (!company.startingFrom || !company.startingFrom->isValid()) {
        SyncSummary summary = _summary(QStringLiteral("failed"));
        summary.note = QStringLiteral("Tally did not report the company's financial year");
        co_return summary;
    }
    // The months are worked out here only for their number, so that progress can show the total
    // from the first stage on.
    _monthsTotal = int(_months(company).size());

    // co_await is not allowed inside a catch block, so the exception is stored there and _stopped
    // is awaited after it.
    std::exception_ptr error;
    try {
        co_await _steps(company);
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        co_return co_await _stopped(error);

    // Every proposal of the run was answered: the memories hold what Pellora holds.
    for (const auto &handler : _handlers)
        handler->memory().proposing = false;
    // clientsSent and cancelledRechecked are filled in only on this path; the summary of a stopped
    // run keeps their defaults.
    SyncSummary summary = _summary(_closingStatus());
    summary.clientsSent = _clientsSent;
    summary.cancelledRechecked = _recheck;
    co_return summary;
}

SyncSummary SyncEngine::_summary(const QString &status) const
{
    SyncSummary summary;
    summary.status = status;
    summary.groups = _groupCount;
    summary.ledgers = _ledgerCount;
    summary.vouchers = _voucherCount;
    summary.errors = _errors;
    summary.problems = _problems;
    summary.problemsDropped = _problemsDropped;
    summary.voucherCounts = _voucherCounts;
    return summary;
}

// A single error is enough for `partial`. _finish sends this status to Pellora and run puts it in
// the summary.
QString SyncEngine::_closingStatus() const
{
    return _errors > 0 ? QStringLiteral("partial") : QStringLiteral("success");
}

// Turns the exception into a summary, so that the caller of run gets a result with a note instead
// of an exception.
QCoro::Task<SyncSummary> SyncEngine::_stopped(std::exception_ptr error)
{
    bool shut = false;
    try {
        std::rethrow_exception(error);
    } catch (const CompanyShut &) {
        shut = true;
    } catch (...) {
    }
    const QString note = shut ? _company.name + QStringLiteral(" is no longer open in Tally")
                              : _plainReason(error, _in.api ? _in.api->baseUrl() : QString());
    const QString status = shut ? QStringLiteral("partial") : QStringLiteral("failed");
    // The log gets the wording of errorText, while the problem list and the note get that of
    // _plainReason.
    _log(QStringLiteral("Sync stopped: ") + (shut ? note : errorText(error)));
    const QString stopped = QStringLiteral("Stopped while ") + _stage + QStringLiteral(": ") + note;
    _problem(stopped);
    // The stop is an error of the run too.
    ++_errors;
    // Without a _runId the stop came before runStart had answered, and there is no record to
    // close. The error count was raised first, so the record closes with the same number the
    // summary shows.
    std::optional<qint64> openRun;
    if (_runId)
        openRun = co_await _closeStopped(status, stopped);
    SyncSummary summary = _summary(status);
    summary.note = note;
    summary.openRun = openRun;
    co_return summary;
}

// Answers the run id when the record may still be open, and nothing once it was closed or the
// service refused the close for a reason other than the session.
QCoro::Task<std::optional<qint64>> SyncEngine::_closeStopped(QString status, QString stopped)
{
    // The run record is closed without new watermarks, so the next run reads again
    // everything after the old ones.
    std::optional<qint64> openRun;
    try {
        co_await _recordStop(stopped);
        co_await _in.api->runFinish(*_runId, status, _groupCount, _ledgerCount, _voucherCount,
                                    _errors, 0, 0);
    } catch (const ApiException &e) {
        // Without a session the record cannot be closed now; any other refusal means the
        // service has it closed already (a close whose answer was lost).
        if (e.sessionExpired)
            openRun = _runId;
        else
            _log(
                QStringLiteral("Run %1: not closed as %2: %3").arg(*_runId).arg(status, e.message));
    } catch (...) {
        // After a lost connection, for example, it is unknown whether the close arrived, so the
        // run is reported as open.
        openRun = _runId;
    }
    if (openRun)
        _log(QStringLiteral("Run %1: could not be closed on Pellora; it is closed at the next "
                            "run start")
                 .arg(*_runId));
    co_return openRun;
}

// Both kinds of failure are logged before anything else happens. After a lost connection runFinish
// is still tried; an ended session is rethrown to _closeStopped, which then reports the run as
// open.
QCoro::Task<void> SyncEngine::_recordStop(QString stopped)
{
    // The stop is in the summary already; a record that Pellora does not take is logged and
    // the close goes on, but an ended session ends the close too.
    const QString failed = QStringLiteral("Run %1: the stop was not recorded on Pellora: %2");
    try {
        co_await _in.api->addError(*_runId, QStringLiteral("run"), std::nullopt, stopped);
    } catch (const ApiException &e) {
        _log(failed.arg(*_runId).arg(e.message));
        if (e.sessionExpired)
            throw;
    } catch (const CloudTransportError &e) {
        _log(failed.arg(*_runId).arg(e.message()));
    }
}

// _register supplies the ids and the old watermarks, _groups fills the map that isDebtor and
// isCreditor walk in _ledgers, and earlier proposals are read back before _vouchers runs. New
// watermarks are sent last, in _finish, so a stop at an earlier point makes the next run read the
// same range again.
QCoro::Task<void> SyncEngine::_steps(TallyCompany company)
{
    co_await _register(company);
    co_await _groups();
    {
        // The ledgers are needed only to prepare the handlers, not for the months after.
        QList<TallyLedger> ledgers = co_await _ledgers();
        if (_approvals) {
            co_await _prepareHandlers(std::move(ledgers));
            co_await _readBackProposals();
        }
    }
    _startLearning();
    co_await _vouchers();
    // A company closed just before the last read answers it with nothing, which reads as
    // "no entries"; only a check after the read tells the two apart.
    co_await _checkOpen();
    _endLearning();
    _log(QStringLiteral("Vouchers: Tally returned ") + numberText(_tallyReturned));
    co_await _finish();
}

QCoro::Task<void> SyncEngine::_register(TallyCompany company)
{
    // Registration, run record, two-way switch.
    _setStage(registeringStage());
    _log(QStringLiteral("Registering ") + company.name);
    _state = co_await _in.api->registerCompany(company);
    // From here on a stop has a record to close. The approvals question comes after it, so that a
    // failure there is recorded as well.
    _runId = co_await _in.api->runStart(_state.companyId);
    // Starting from the stored watermarks lets a run that reads nothing new close with the same
    // marks.
    _masterHigh = _state.lastMasterAlterId;
    _voucherHigh = _state.lastVoucherAlterId;
    _approvals = co_await _approvalsOn();
}

QCoro::Task<void> SyncEngine::_groups()
{
    _setStage(readingGroupsStage());
    co_await _checkOpen();
    // Noted before the request, so that _malformedMasters can tell the bytes of this reply from
    // those of earlier ones.
    const qint64 malformed = _malformedSoFar();
    const QList<TallyGroup> groups = co_await _in.source->groups();
    // The whole map is filled before natureOf runs, because a group may be listed ahead of its
    // parent.
    for (const TallyGroup &group : groups)
        _groupsByName.insert(group.name, group);
    // Objects whose text was mended on the way are sent as read, but held below the
    // watermark so that they go again once Tally's data is sound.
    _malformedMasters(QStringLiteral("the groups"), malformed, groups, HoldMangled::yes);

    Rows groupRows;
    bool hasVendorGroup = false;
    for (const TallyGroup &group : groups) {
        // Compared without regard to case, so a Tally group "VENDOR" also keeps the extra group
        // from being made.
        if (group.name.toLower() == QLatin1String("vendor"))
            hasVendorGroup = true;
        const std::optional<QString> nature = natureOf(group, _groupsByName);
        if (!nature) {
            co_await _skip(QStringLiteral("group"), group.guid,
                           QStringLiteral("Cannot tell the nature of group \"") + group.name +
                               QStringLiteral("\": its parent chain does not end in a Tally "
                                              "primary group"));
            continue;
        }
        groupRows.append(groupRow(group, *nature));
        _masterHigh = qMax(_masterHigh, group.alterId);
    }
    // Vendor ledgers go to a "Vendor" group on the service; make one when Tally has none.
    if (_groupsByName.contains(QStringLiteral("Sundry Creditors")) && !hasVendorGroup)
        groupRows.append(vendorGroupRow(_company.guid));

    _setStage(sendingGroupsStage());
    const PushResult groupPush =
        co_await _push(UpsertKind::group, _state.companyId, *_runId, std::move(groupRows),
                       masterBatch, [this](const QString &line) { _problem(line); });
    _groupCount = groupPush.ok;
    _errors += groupPush.failed;
    _noAnswer(UpsertKind::group, groupPush);
    // _masterHigh was raised while the rows were built, before any was accepted. The hold corrects
    // that: with high 150 and the lowest row not accepted at 120, the mark ends at 119 and that
    // row is read again.
    _hold(_masterHold, groupPush.lowestNotAccepted);
    _log(QStringLiteral("Groups: ") + numberText(groupPush.ok) + QStringLiteral(" ok, ") +
         numberText(groupPush.failed) + QStringLiteral(" failed"));
}

QCoro::Task<QList<TallyLedger>> SyncEngine::_ledgers()
{
    TallySource *source = _in.source;
    _setStage(readingLedgersStage());
    co_await _checkOpen();
    const qint64 malformed = _malformedSoFar();
    QList<TallyLedger> ledgers = co_await source->ledgers(_state.lastMasterAlterId);
    // The first read is limited by the watermark, so parties still to be sent whole need a second,
    // full read. At watermark 0 the first read started from the beginning and the second is left
    // out.
    if ((_in.clientsToSend || _in.vendorContactsToSend) && _state.lastMasterAlterId > 0) {
        // Parties not yet sent whole go again, changed or not.
        QSet<QString> listed;
        // The guids already listed keep a ledger that is both changed and still to be sent whole
        // from going twice.
        for (const TallyLedger &ledger : ledgers)
            listed.insert(ledger.guid);
        const QList<TallyLedger> all = co_await source->ledgers();
        for (const TallyLedger &ledger : all) {
            if (listed.contains(ledger.guid))
                continue;
            if ((_in.clientsToSend && isDebtor(ledger.parent)) ||
                (_in.vendorContactsToSend && isCreditor(ledger.parent))) {
                listed.insert(ledger.guid);
                ledgers.append(ledger);
            }
        }
    }
    // The earlier figure was noted before the first read, so this covers the bytes of both reads.
    _malformedMasters(QStringLiteral("the ledgers"), malformed, ledgers, HoldMangled::yes);

    // A ledger with an amount that cannot be read is not sent, and holds the watermark below
    // it, so that it goes once Tally's data reads.
    // Moved, into room made once: copying a company's ledgers and growing the list step by
    // step held the event loop for 20 ms at 20,000 ledgers.
    QList<TallyLedger> readable;
    readable.reserve(ledgers.size());
    for (TallyLedger &ledger : ledgers) {
        if (ledger.unreadable.isEmpty()) {
            readable.append(std::move(ledger));
            continue;
        }
        // With this ledger at 95, the highest at 150 and the old watermark at 80, the mark ends at
        // 94 unless something lower is held.
        _hold(_masterHold, ledger.alterId);
        co_await _skip(QStringLiteral("ledger"), ledger.guid,
                       QStringLiteral("Ledger \"%1\" could not be read from Tally: %2")
                           .arg(ledger.name, ledger.unreadable));
    }
    ledgers = std::move(readable);

    Rows ledgerRows;
    // Building many rows gives the event loop a turn whenever a slice has lasted sliceMs. The
    // clock restarts after the turn, so time spent on other work does not shorten the next slice.
    QElapsedTimer slice;
    slice.start();
    for (const TallyLedger &ledger : ledgers) {
        if (slice.elapsed() >= engine::sliceMs) {
            co_await engine::giveTurn();
            slice.restart();
        }
        ledgerRows.append(ledgerRow(ledger, isDebtor(ledger.parent), isCreditor(ledger.parent)));
        _masterHigh = qMax(_masterHigh, ledger.alterId);
    }

    _setStage(sendingLedgersStage());
    const PushResult ledgerPush =
        co_await _push(UpsertKind::ledger, _state.companyId, *_runId, std::move(ledgerRows),
                       masterBatch, [this](const QString &line) { _problem(line); });
    _ledgerCount = ledgerPush.ok;
    _errors += ledgerPush.failed;
    _noAnswer(UpsertKind::ledger, ledgerPush);
    // Groups and ledgers share one hold and one watermark, so the lowest refusal of either
    // decides.
    _hold(_masterHold, ledgerPush.lowestNotAccepted);
    _clientsSent = ledgerPush.clientsAnswered;
    _log(QStringLiteral("Ledgers: ") + numberText(ledgerPush.ok) + QStringLiteral(" ok, ") +
         numberText(ledgerPush.failed) + QStringLiteral(" failed"));
    co_return ledgers;
}

QCoro::Task<void> SyncEngine::_finish()
{
    const QString status = _closingStatus();
    // Masters and vouchers have separate marks, so a held ledger does not make the vouchers be
    // read again.
    const qint64 masterMark = _mark(_masterHigh, _masterHold, _state.lastMasterAlterId);
    const qint64 voucherMark = _mark(_voucherHigh, _voucherHold, _state.lastVoucherAlterId);
    _setStage(closingStage());
    try {
        co_await _in.api->runFinish(*_runId, status, _groupCount, _ledgerCount, _voucherCount,
                                    _errors, masterMark, voucherMark);
    } catch (...) {
        // The service may have carried the close out and lost only its answer.
        _log(QStringLiteral("Run %1: closing it as %2 was not confirmed (%3)")
                 .arg(*_runId)
                 .arg(status, errorText(std::current_exception())));
        // The exception ends in _stopped, which tries another close without new watermarks. If the
        // first close did arrive and the service refuses the second, _closeStopped takes the
        // record as closed.
        throw;
    }
}

} // namespace fenbridge
