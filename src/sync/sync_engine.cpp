#include "sync/sync_engine.h"

#include "api/cloud_transport_error.h"
#include "api/json_values.h"
#include "sync/error_text.h"
#include "sync/group_nature.h"
#include "sync/month_walk.h"
#include "sync/stage_void.h"
#include "sync/staging_entries.h"
#include "sync/staging_sync.h"
#include "sync/sync_rows.h"
#include "sync/vendor_contacts.h"
#include "tally/money.h"
#include "tally/tally_errors.h"

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QSet>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace fenbridge {

namespace {

constexpr int problemLimit = 200;
constexpr int masterBatch = 200;
constexpr int voucherBatch = 50;
// A loop over a month's entries (or a company's ledgers) gives the event loop a turn after
// this long, so that the window never stalls while rows are built.
constexpr qint64 sliceMs = 8;
// What a memory holds for a GUID it does not know.
constexpr qint64 noValue = std::numeric_limits<qint64>::min();

// A turn of the event loop: whatever waits (a repaint, a socket, a timer) goes first.
QCoro::Task<void> giveTurn()
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

QString numberText(qint64 n)
{
    return QString::number(n);
}

constexpr QChar replacement(0xFFFD);

bool mangled(const QString &text)
{
    return text.contains(replacement);
}

bool mangled(const std::optional<QString> &text)
{
    return text && mangled(*text);
}

// Text of the object that a malformed byte of Tally's reply may have been read into.
bool mangled(const TallyGroup &group)
{
    return mangled(group.guid) || mangled(group.name) || mangled(group.parent);
}

bool mangled(const TallyLedger &ledger)
{
    return mangled(ledger.guid) || mangled(ledger.name) || mangled(ledger.parent) ||
           mangled(ledger.gstin) || mangled(ledger.pan) || mangled(ledger.phone) ||
           mangled(ledger.email) || mangled(ledger.address) || mangled(ledger.pinCode);
}

bool mangled(const TallyVoucher &voucher)
{
    if (mangled(voucher.guid) || mangled(voucher.type) || mangled(voucher.number) ||
        mangled(voucher.reference) || mangled(voucher.narration) || mangled(voucher.newBill))
        return true;
    for (const VoucherLine &line : voucher.lines) {
        if (mangled(line.ledger))
            return true;
    }
    for (const StockLine &line : voucher.stock) {
        if (mangled(line.item) || mangled(line.ledger) || mangled(line.unit))
            return true;
    }
    for (const auto &bill : voucher.againstBills) {
        if (mangled(bill.first))
            return true;
    }
    return false;
}

// The staging kind of a voucher type, for the kinds whose entries the service can remove.
std::optional<QString> stagingKind(const QString &type)
{
    static const QStringList kinds{QStringLiteral("Sales"),   QStringLiteral("Purchase"),
                                   QStringLiteral("Journal"), QStringLiteral("Contra"),
                                   QStringLiteral("Receipt"), QStringLiteral("Payment")};
    const QString wanted = type.trimmed();
    for (const QString &kind : kinds) {
        if (kind.compare(wanted, Qt::CaseInsensitive) == 0)
            return kind;
    }
    return std::nullopt;
}

QString rowText(const Json &row, std::string_view key)
{
    return jsonTextOr(jsonMember(row, key));
}

} // namespace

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

QString SyncEngine::monthLabel(QDate monthStart)
{
    static const char *const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return QString::fromLatin1(names[monthStart.month() - 1]) + u' ' +
           QString::number(monthStart.year());
}

QString SyncEngine::_plainReason(std::exception_ptr error, const QString &pelloraUrl)
{
    // A run reaches the cloud only after Tally has answered, so a failure there leaves Tally
    // out of it; the address tells which service was meant.
    try {
        std::rethrow_exception(error);
    } catch (const TallyTimeoutError &) {
        return QStringLiteral("Tally did not answer in time");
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

void SyncEngine::_hold(std::optional<qint64> &hold, std::optional<qint64> alterId)
{
    if (alterId && (!hold || *alterId < *hold))
        hold = alterId;
}

qint64 SyncEngine::_mark(qint64 high, std::optional<qint64> hold, qint64 start)
{
    if (!hold)
        return high;
    return qMax(start, qMin(high, *hold - 1));
}

qint64 SyncEngine::_malformedSoFar() const
{
    return _in.malformedBytes ? _in.malformedBytes() : 0;
}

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

void SyncEngine::_setStage(const QString &stage)
{
    _stage = stage;
    if (_in.progress)
        _in.progress(SyncProgress{_stage, _monthsDone, _monthsTotal});
}

QCoro::Task<void> SyncEngine::_skip(QString entityType, std::optional<QString> guid, QString reason)
{
    ++_errors;
    _problem(reason);
    _log(QStringLiteral("Skipped ") + entityType + u' ' + guid.value_or(QString()) +
         QStringLiteral(": ") + reason);
    co_await _in.api->addError(_runId.value_or(0), entityType, guid, reason);
}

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
    const QString parent = _ledgerParents.value(ledger);
    return isUnder(parent, QStringLiteral("bank accounts")) ||
           isUnder(parent, QStringLiteral("cash-in-hand")) ||
           isUnder(parent, QStringLiteral("bank od a/c"));
}

bool SyncEngine::isTax(const QString &ledger) const
{
    return isUnder(_ledgerParents.value(ledger), QStringLiteral("duties & taxes"));
}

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

QCoro::Task<std::optional<TallyLedger>> SyncEngine::stockItem(QString name)
{
    if (!_stockItems) {
        const QList<TallyLedger> items = co_await _in.source->stockItems();
        QHash<QString, TallyLedger> byName;
        for (const TallyLedger &item : items)
            byName.insert(item.name.trimmed().toLower(), item);
        _stockItems = std::move(byName);
    }
    const auto it = _stockItems->constFind(name.trimmed().toLower());
    if (it == _stockItems->cend())
        co_return std::nullopt;
    co_return *it;
}

QCoro::Task<std::optional<qint64>> SyncEngine::itemAccount(QString itemName, QString ledgerName)
{
    const std::optional<TallyLedger> item = co_await stockItem(itemName);
    const auto parent = _ledgerParents.constFind(ledgerName);
    if (!item || parent == _ledgerParents.cend())
        co_return std::nullopt;
    if (const auto known = _itemIds.constFind(item->guid); known != _itemIds.cend())
        co_return *known;
    Json body = Json::object();
    body["guid"] = toJsonString(item->guid);
    body["name"] = toJsonString(item->name);
    body["group"] = toJsonString(pelloraGroup(*parent));
    body["alterId"] = item->alterId;
    // A refusal is not remembered: the next line that needs the item tries again.
    const qint64 id = co_await _in.api->itemUpsert(_state.companyId, std::move(body));
    _itemIds.insert(item->guid, id);
    co_return id;
}

void SyncEngine::_noAnswer(UpsertKind kind, const PushResult &push, const QString &month)
{
    if (push.unanswered <= 0)
        return;
    // Their watermark is held below them (`lowestNotAccepted`), so the next run sends them.
    _errors += push.unanswered;
    const bool one = push.unanswered == 1;
    QString line = QStringLiteral("Pellora gave no answer for ") + numberText(push.unanswered) +
                   u' ' + (one ? segment(kind) : listKey(kind));
    if (!month.isEmpty())
        line += QStringLiteral(" of ") + month;
    line += one ? QStringLiteral("; it is sent again next time")
                : QStringLiteral("; they are sent again next time");
    _problem(line);
    _log(line);
}

QCoro::Task<void> SyncEngine::_checkOpen()
{
    if (!_in.stillOpen)
        co_return;
    const bool open = co_await _in.stillOpen();
    if (!open)
        throw CompanyShut();
}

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

// --- Plug-in points of the staging steps -----------------------------------------------------

std::vector<std::unique_ptr<VoucherHandler>> SyncEngine::_makeHandlers(const HandlerTools &tools)
{
    // A fixed order: the first handler that takes a voucher ends the offering. Each kind
    // joins only when its memory was lent to the run.
    std::vector<std::unique_ptr<VoucherHandler>> handlers;
    if (_in.receipts)
        handlers.push_back(std::make_unique<StagingSync>(Screen::receipt, tools.api,
                                                         tools.companyId, *_in.receipts, tools.tap,
                                                         tools.isMoney, tools.isDebtorLedger));
    if (_in.payments)
        handlers.push_back(std::make_unique<StagingSync>(Screen::payment, tools.api,
                                                         tools.companyId, *_in.payments, tools.tap,
                                                         tools.isMoney, tools.isCreditorLedger));
    const auto entries = [&](const QString &kind, ScreenMemory *memory,
                             const std::function<bool(const QString &)> &isParty) {
        if (memory)
            handlers.push_back(std::make_unique<StagingEntries>(
                kind, tools.api, tools.companyId, *memory, tools.tap, tools.isMoney, isParty,
                tools.isTax, tools.groupsOf, tools.itemAccount, tools.branch));
    };
    entries(QStringLiteral("Journal"), _in.journals, tools.isDebtorLedger);
    entries(QStringLiteral("Contra"), _in.contras, tools.isDebtorLedger);
    entries(QStringLiteral("Sales"), _in.sales, tools.isDebtorLedger);
    entries(QStringLiteral("Purchase"), _in.purchases, tools.isCreditorLedger);
    return handlers;
}

QCoro::Task<int> SyncEngine::_stageContacts(qint64 companyId, QList<TallyLedger> ledgers)
{
    const LineFunction log = [this](const QString &line) { _log(line); };
    const LineFunction problem = [this](const QString &line) { _problem(line); };
    co_return co_await stageContacts(_in.api, companyId, std::move(ledgers), log, problem);
}

QCoro::Task<int> SyncEngine::_stageDetails(qint64 companyId, QList<TallyLedger> ledgers)
{
    const LineFunction log = [this](const QString &line) { _log(line); };
    const LineFunction problem = [this](const QString &line) { _problem(line); };
    co_return co_await stageDetails(_in.api, companyId, std::move(ledgers), log, problem);
}

// --- Sending in batches ----------------------------------------------------------------------

QCoro::Task<PushResult> SyncEngine::_push(UpsertKind kind, qint64 companyId, qint64 runId,
                                          Rows rows, int batchSize,
                                          std::function<void(const QString &)> problem)
{
    PushResult result;
    const QString word = segment(kind);
    const qsizetype size = qMax(1, batchSize);
    for (qsizetype start = 0; start < rows.size(); start += size) {
        co_await _checkOpen();
        const qsizetype end = qMin(rows.size(), start + size);
        // The batch is the rows' own texts, shared, not copied; each batch's rows are freed
        // once it is answered, so a month of rows is never copied nor freed in one go.
        QList<QByteArray> batch;
        batch.reserve(end - start);
        // Results are matched to rows by GUID, not by position.
        QHash<QString, qsizetype> byGuid;
        for (qsizetype i = start; i < end; ++i) {
            batch.append(rows[i].json);
            const std::optional<QString> &guid = rows[i].guid;
            if (guid && !byGuid.contains(*guid))
                byGuid.insert(*guid, i);
        }
        const QList<UpsertResult> answers =
            co_await _in.api->upsert(kind, companyId, runId, std::move(batch));
        QSet<QString> accepted;
        // A row is answered by a result of its GUID. One without a GUID is counted as the
        // answer for a row left over (a row without a GUID cannot be named back), so that no
        // more rows are counted than were sent.
        QSet<QString> named;
        int withoutGuid = 0;
        for (const UpsertResult &answer : answers) {
            if (answer.guid && !answer.refused())
                accepted.insert(*answer.guid);
            if (answer.guid)
                named.insert(*answer.guid);
            else
                ++withoutGuid;
        }
        int leftOver = 0;
        for (qsizetype i = start; i < end; ++i) {
            const std::optional<QString> &guid = rows[i].guid;
            if (!guid || !named.contains(*guid))
                ++leftOver;
        }
        result.unanswered += qMax(0, leftOver - withoutGuid);
        // A row that was refused, or that the service did not answer for, is sent again by
        // the next run: the watermark must not pass it.
        for (qsizetype i = start; i < end; ++i) {
            const Row &row = rows[i];
            if (row.guid && accepted.contains(*row.guid))
                continue;
            if (row.alterId &&
                (!result.lowestNotAccepted || *row.alterId < *result.lowestNotAccepted))
                result.lowestNotAccepted = row.alterId;
        }
        // The row an answer is about, read back from its text (only refusals and client
        // answers need more than its GUID); an empty row when none matches.
        const auto rowOf = [&](const UpsertResult &answer) {
            const auto at = answer.guid ? byGuid.constFind(*answer.guid) : byGuid.constEnd();
            if (at == byGuid.constEnd())
                return Json(Json::object());
            const QByteArray &json = rows[*at].json;
            Json row = Json::parse(json.constBegin(), json.constEnd(), nullptr, false);
            return row.is_object() ? row : Json(Json::object());
        };
        for (const UpsertResult &answer : answers) {
            const QString guid = answer.guid.value_or(QString());
            std::optional<Json> row;
            if (answer.refused()) {
                row = rowOf(answer);
                const QString message = answer.message.value_or(QStringLiteral("rejected"));
                _log(word + u' ' + guid + QStringLiteral(": ") + message);
                QString label;
                if (row->contains("number")) {
                    label = rowText(*row, "type") + u' ' + rowText(*row, "number") +
                            QStringLiteral(" (") + rowText(*row, "date") + u')';
                } else {
                    QString name = rowText(*row, "name");
                    if (name.isEmpty())
                        name = guid;
                    label = word + u' ' + name;
                }
                if (problem)
                    problem(label + QStringLiteral(": ") + message);
                ++result.failed;
            } else {
                ++result.ok;
            }
            if (answer.client) {
                if (!row)
                    row = rowOf(answer);
                QString name = rowText(*row, "name");
                if (name.isEmpty())
                    name = guid;
                _log(QStringLiteral("Client ") + name + QStringLiteral(": ") + *answer.client);
                result.clientsAnswered = true;
            }
        }
        for (qsizetype i = start; i < end; ++i) {
            rows[i].json = QByteArray();
            rows[i].guid.reset();
        }
    }
    co_return result;
}

// --- The run ---------------------------------------------------------------------------------

QList<SyncEngine::Month> SyncEngine::_months(const TallyCompany &company) const
{
    QList<Month> months;
    for (const MonthSpan &span : monthWalk(*company.startingFrom, *company.syncTo()))
        months.append(Month{span.from, span.to, monthLabel(span.monthStart)});
    return months;
}

QCoro::Task<SyncSummary> SyncEngine::run(TallyCompany company)
{
    _company = company;
    if (!company.startingFrom || !company.startingFrom->isValid()) {
        SyncSummary summary;
        summary.status = QStringLiteral("failed");
        summary.note = QStringLiteral("Tally did not report the company's financial year");
        co_return summary;
    }
    _monthsTotal = int(_months(company).size());

    std::exception_ptr error;
    try {
        co_await _steps(company);
    } catch (...) {
        error = std::current_exception();
    }

    if (!error) {
        // Every proposal of the run was answered: the memories hold what Pellora holds.
        for (const auto &handler : _handlers)
            handler->memory().proposing = false;
        SyncSummary summary;
        summary.status = _errors > 0 ? QStringLiteral("partial") : QStringLiteral("success");
        summary.groups = _groupCount;
        summary.ledgers = _ledgerCount;
        summary.vouchers = _voucherCount;
        summary.errors = _errors;
        summary.clientsSent = _clientsSent;
        summary.cancelledRechecked = _recheck;
        summary.problems = _problems;
        summary.problemsDropped = _problemsDropped;
        summary.voucherCounts = _voucherCounts;
        co_return summary;
    }

    bool shut = false;
    try {
        std::rethrow_exception(error);
    } catch (const CompanyShut &) {
        shut = true;
    } catch (...) {
    }
    const QString note = shut ? company.name + QStringLiteral(" is no longer open in Tally")
                              : _plainReason(error, _in.api ? _in.api->baseUrl() : QString());
    const QString status = shut ? QStringLiteral("partial") : QStringLiteral("failed");
    _log(QStringLiteral("Sync stopped: ") + (shut ? note : errorText(error)));
    std::optional<qint64> openRun;
    const QString stopped = QStringLiteral("Stopped while ") + _stage + QStringLiteral(": ") + note;
    _problem(stopped);
    if (_runId) {
        // The run record is closed without new watermarks, so the next run reads again
        // everything after the old ones.
        try {
            co_await _in.api->addError(*_runId, QStringLiteral("run"), std::nullopt, stopped);
        } catch (...) {
        }
        try {
            co_await _in.api->runFinish(*_runId, status, _groupCount, _ledgerCount, _voucherCount,
                                        _errors + 1, 0, 0);
        } catch (const ApiException &e) {
            // Without a session the record cannot be closed now; any other refusal means the
            // service has it closed already (a close whose answer was lost).
            if (e.sessionExpired)
                openRun = _runId;
            else
                _log(QStringLiteral("Run %1: not closed as %2: %3")
                         .arg(*_runId)
                         .arg(status, e.message));
        } catch (...) {
            openRun = _runId;
        }
        if (openRun)
            _log(QStringLiteral("Run %1: could not be closed on Pellora; it is closed at the next "
                                "run start")
                     .arg(*_runId));
    }
    SyncSummary summary;
    summary.openRun = openRun;
    summary.status = status;
    summary.groups = _groupCount;
    summary.ledgers = _ledgerCount;
    summary.vouchers = _voucherCount;
    summary.errors = _errors + 1;
    summary.note = note;
    summary.problems = _problems;
    summary.problemsDropped = _problemsDropped;
    summary.voucherCounts = _voucherCounts;
    co_return summary;
}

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
    _runId = co_await _in.api->runStart(_state.companyId);
    _masterHigh = _state.lastMasterAlterId;
    _voucherHigh = _state.lastVoucherAlterId;
    _approvals = co_await _approvalsOn();
}

QCoro::Task<void> SyncEngine::_groups()
{
    _setStage(readingGroupsStage());
    co_await _checkOpen();
    const qint64 malformed = _malformedSoFar();
    const QList<TallyGroup> groups = co_await _in.source->groups();
    for (const TallyGroup &group : groups)
        _groupsByName.insert(group.name, group);
    // Objects whose text was mended on the way are sent as read, but held below the
    // watermark so that they go again once Tally's data is sound.
    if (const qint64 bad = _malformedSoFar() - malformed; bad > 0) {
        QStringList objects;
        for (const TallyGroup &group : groups) {
            if (mangled(group)) {
                objects.append(QStringLiteral("group ") + group.name);
                _hold(_masterHold, group.alterId);
            }
        }
        _malformedReply(QStringLiteral("the groups"), bad, objects);
    }

    Rows groupRows;
    bool hasVendorGroup = false;
    for (const TallyGroup &group : groups) {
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
    if ((_in.clientsToSend || _in.vendorContactsToSend) && _state.lastMasterAlterId > 0) {
        // Parties not yet sent whole go again, changed or not.
        QSet<QString> listed;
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
    if (const qint64 bad = _malformedSoFar() - malformed; bad > 0) {
        QStringList objects;
        for (const TallyLedger &ledger : ledgers) {
            if (mangled(ledger)) {
                objects.append(QStringLiteral("ledger ") + ledger.name);
                _hold(_masterHold, ledger.alterId);
            }
        }
        _malformedReply(QStringLiteral("the ledgers"), bad, objects);
    }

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
        _hold(_masterHold, ledger.alterId);
        co_await _skip(QStringLiteral("ledger"), ledger.guid,
                       QStringLiteral("Ledger \"%1\" could not be read from Tally: %2")
                           .arg(ledger.name, ledger.unreadable));
    }
    ledgers = std::move(readable);

    Rows ledgerRows;
    QElapsedTimer slice;
    slice.start();
    for (const TallyLedger &ledger : ledgers) {
        if (slice.elapsed() >= sliceMs) {
            co_await giveTurn();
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
    _hold(_masterHold, ledgerPush.lowestNotAccepted);
    _clientsSent = ledgerPush.clientsAnswered;
    _log(QStringLiteral("Ledgers: ") + numberText(ledgerPush.ok) + QStringLiteral(" ok, ") +
         numberText(ledgerPush.failed) + QStringLiteral(" failed"));
    co_return ledgers;
}

QCoro::Task<void> SyncEngine::_prepareHandlers(QList<TallyLedger> ledgers)
{
    QList<TallyLedger> parties;
    for (const TallyLedger &ledger : ledgers) {
        if (isCreditor(ledger.parent) || isDebtor(ledger.parent))
            parties.append(ledger);
    }
    _errors += co_await _stageContacts(_state.companyId, parties);
    _errors += co_await _stageDetails(_state.companyId, parties);

    co_await _checkOpen();
    const qint64 malformed = _malformedSoFar();
    const QList<TallyLedger> all = co_await _in.source->ledgers();
    for (const TallyLedger &ledger : all)
        _ledgerParents.insert(ledger.name, ledger.parent);
    // Mended text here reaches only the handlers' view of the ledgers (a ledger of theirs
    // may be misplaced); the rows sent were judged above.
    if (const qint64 bad = _malformedSoFar() - malformed; bad > 0) {
        QStringList objects;
        for (const TallyLedger &ledger : all) {
            if (mangled(ledger))
                objects.append(QStringLiteral("ledger ") + ledger.name);
        }
        _malformedReply(QStringLiteral("all ledgers"), bad, objects);
    }

    HandlerTools tools;
    tools.api = _in.api;
    tools.companyId = _state.companyId;
    tools.tap = [this](const QString &message) { _tap(message); };
    tools.isMoney = [this](const QString &ledger) { return isMoney(ledger); };
    tools.isTax = [this](const QString &ledger) { return isTax(ledger); };
    tools.isDebtorLedger = [this](const QString &ledger) {
        return isDebtor(_ledgerParents.value(ledger));
    };
    tools.isCreditorLedger = [this](const QString &ledger) {
        return isCreditor(_ledgerParents.value(ledger));
    };
    tools.groupsOf = [this](const QString &ledger) { return groupsOf(ledger); };
    tools.itemAccount = [this](QString item, QString ledger) {
        return itemAccount(std::move(item), std::move(ledger));
    };
    tools.branch = _in.branch;
    _handlers = _makeHandlers(tools);
}

QCoro::Task<void> SyncEngine::_readBackProposals()
{
    QSet<const ScreenMemory *> handled;
    for (const auto &handler : _handlers)
        handled.insert(&handler->memory());
    const std::pair<const char *, ScreenMemory *> kinds[] = {
        {"Receipt", _in.receipts}, {"Payment", _in.payments}, {"Contra", _in.contras},
        {"Journal", _in.journals}, {"Sales", _in.sales},      {"Purchase", _in.purchases}};
    QHash<QString, ScreenMemory *> byKind;
    for (const auto &[kind, memory] : kinds) {
        if (memory && memory->proposing && handled.contains(memory))
            byKind.insert(QString::fromLatin1(kind), memory);
    }
    if (byKind.isEmpty())
        co_return;
    _log(QStringLiteral("Proposals: the last run that proposed was cut short; reading back what "
                        "Pellora holds"));
    int found = 0;
    std::optional<qint64> cursor;
    QSet<qint64> cursors;
    do {
        const StageList page = co_await _in.api->stageList(_state.companyId, cursor, std::nullopt);
        for (const Json &row : page.rows)
            found += _readBack(row, byKind) ? 1 : 0;
        cursor = page.nextCursor;
        // A list that goes round would never end, and one cut short could miss a proposal.
        if (cursor && cursors.contains(*cursor))
            throw ApiException::ours(
                QStringLiteral("Pellora's list of proposals came back to a page it had given"));
        if (cursor)
            cursors.insert(*cursor);
    } while (cursor);
    _log(
        QStringLiteral("Proposals: %1 found on Pellora that the memories had not kept").arg(found));
}

bool SyncEngine::_readBack(const Json &row, const QHash<QString, ScreenMemory *> &byKind)
{
    if (rowText(row, "action") != QLatin1String("post") ||
        rowText(row, "direction") == QLatin1String("to_tally"))
        return false;
    ScreenMemory *memory = byKind.value(rowText(row, "kind"));
    if (!memory)
        return false;
    Json payload = jsonMember(row, "payload");
    if (payload.is_string()) {
        try {
            payload = Json::parse(payload.get<std::string>());
        } catch (const Json::exception &) {
            return false;
        }
    }
    const QString guid = rowText(payload, "guid");
    const std::optional<qint64> alterId = jsonWholeNumber(jsonMember(payload, "alterId"));
    if (guid.isEmpty() || !alterId)
        return false;
    if (memory->sentAt.contains(guid) && memory->sentAt.value(guid) >= *alterId)
        return false;
    // The account it was proposed against, as the handlers keep it.
    std::optional<qint64> account = jsonWholeNumber(jsonMember(payload, "partyId"));
    if (!account) {
        const Json &lines = jsonMember(payload, "lines");
        if (lines.is_array() && !lines.empty())
            account = jsonWholeNumber(jsonMember(lines.front(), "accountId"));
    }
    memory->sent.insert(guid, account.value_or(0));
    memory->sentAt.insert(guid, *alterId);
    _changed(memory);
    return true;
}

QCoro::Task<void> SyncEngine::_markProposing()
{
    _proposingMarked = true;
    for (const auto &handler : _handlers) {
        ScreenMemory &memory = handler->memory();
        // A memory that has learned nothing yet counts every entry as old: it proposes none.
        const bool mayPropose = memory.old || memory.cutoff;
        if (mayPropose && !memory.proposing) {
            memory.proposing = true;
            _changed(&memory);
        }
    }
    if (!_unsaved.isEmpty())
        co_await _saveMemories(std::exchange(_unsaved, {}));
}

QCoro::Task<void> SyncEngine::_saveMemories(QList<const ScreenMemory *> memories)
{
    if (_in.saveMemories)
        co_await _in.saveMemories(std::move(memories));
}

void SyncEngine::_changed(const ScreenMemory *memory)
{
    if (!_unsaved.contains(memory))
        _unsaved.append(memory);
}

void SyncEngine::_startLearning()
{
    // Learning: a memory that has not yet learned which entries are old reads the whole
    // range, so that it sees every master id. Recheck: cancelled and optional vouchers are
    // looked at again once per company.
    for (const auto &handler : _handlers) {
        ScreenMemory *memory = &handler->memory();
        if (!memory->old && !_learningMemories.contains(memory))
            _learningMemories.append(memory);
    }
    _learning = !_learningMemories.isEmpty();
    _recheck = _in.recheckCancelled && _approvals && !_handlers.empty();
}

void SyncEngine::_endLearning()
{
    for (ScreenMemory *memory : _learningMemories) {
        if (!memory->cutoff)
            memory->cutoff = _highestMasterId;
        memory->old = _seenMasterIds;
    }
}

QCoro::Task<void> SyncEngine::_finish()
{
    const QString status = _errors > 0 ? QStringLiteral("partial") : QStringLiteral("success");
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
        throw;
    }
}

QCoro::Task<void> SyncEngine::_vouchers()
{
    auto problem = [this](const QString &line) { _problem(line); };
    const qint64 afterAlter = (_learning || _recheck) ? 0 : _state.lastVoucherAlterId;
    _log(QStringLiteral("Vouchers: reading changes after AlterID ") +
         numberText(_state.lastVoucherAlterId));

    const QList<Month> months = _months(_company);
    for (const Month &month : months) {
        _setStage(readingMonthStage(month.label));
        co_await _checkOpen();
        const qint64 malformed = _malformedSoFar();
        QList<TallyVoucher> vouchers =
            co_await _in.source->vouchers(month.from, month.to, afterAlter);
        _tallyReturned += vouchers.size();
        const qsizetype returned = vouchers.size();
        const qint64 bad = _malformedSoFar() - malformed;
        _monthMalformed = bad > 0;
        _monthMangled.clear();

        _setStage(sendingMonthStage(month.label));
        MonthWork work;
        QElapsedTimer slice;
        slice.start();
        for (TallyVoucher &voucher : vouchers) {
            if (slice.elapsed() >= sliceMs) {
                co_await giveTurn();
                slice.restart();
            }
            // Each voucher goes once its row is built: the run holds one month at a time, and
            // frees it as it goes rather than in one stall at the end.
            co_await _voucher(std::move(voucher), &work);
        }
        vouchers = {};
        // The month's proposals are kept before anything else goes out.
        if (!_unsaved.isEmpty())
            co_await _saveMemories(std::exchange(_unsaved, {}));

        const bool anyRows = !work.rows.isEmpty();
        const qsizetype rowCount = work.rows.size();
        if (_monthMalformed)
            _malformedReply(QStringLiteral("the entries of ") + month.label, bad, _monthMangled);
        const PushResult push = co_await _push(UpsertKind::voucher, _state.companyId, *_runId,
                                               std::move(work.rows), voucherBatch, problem);
        _hold(_voucherHold, push.lowestNotAccepted);
        const int staged = work.staged;
        const int handlerFailed = work.handlerFailed;
        _voucherCount += staged + push.ok;
        _errors += push.failed + handlerFailed;
        _noAnswer(UpsertKind::voucher, push, month.label);
        VoucherCounts counts = work.counts;
        counts.returned = int(returned);
        counts.synced = staged + push.ok;
        // Rows refused, and rows the service did not answer for at all.
        counts.notSent += handlerFailed + qMax(push.failed, int(rowCount) - push.ok);
        if (!_voucherCounts)
            _voucherCounts = VoucherCounts{};
        *_voucherCounts += counts;
        if (anyRows || staged + handlerFailed > 0) {
            _log(QStringLiteral("Vouchers %1-%2: %3 ok, %4 failed")
                     .arg(month.from.year(), 4, 10, QLatin1Char('0'))
                     .arg(month.from.month(), 2, 10, QLatin1Char('0'))
                     .arg(staged + push.ok)
                     .arg(push.failed + handlerFailed));
        }
        ++_monthsDone;
        if (_in.progress)
            _in.progress(SyncProgress{_stage, _monthsDone, _monthsTotal});
    }
}

QCoro::Task<void> SyncEngine::_voucher(TallyVoucher voucher, MonthWork *work)
{
    _highestMasterId = qMax(_highestMasterId, voucher.masterId);
    if (_learning)
        _seenMasterIds.insert(voucher.masterId);

    // In learning and recheck mode the whole range is read; only changed vouchers (and, when
    // rechecking, cancelled and optional ones) go further.
    const bool processed = !(_learning || _recheck) ||
                           voucher.alterId > _state.lastVoucherAlterId ||
                           (_recheck && (voucher.isCancelled || voucher.isOptional));
    if (!processed) {
        ++work->counts.unchanged;
        co_return;
    }
    _voucherHigh = qMax(_voucherHigh, voucher.alterId);
    if (_monthMalformed && mangled(voucher)) {
        _monthMangled.append(voucher.type + u' ' + voucher.number + QStringLiteral(" (") +
                             ymd(voucher.date) + u')');
        _hold(_voucherHold, voucher.alterId);
    }

    const QString label = voucher.type + u' ' + voucher.number;
    // Entries that the write-back created in Tally came from Pellora in the first place.
    if (voucher.narration.contains(QLatin1String("[PLR:")) ||
        voucher.narration.contains(QLatin1String("[PLRB:"))) {
        _log(label + QStringLiteral(": came from pellora; not sent back"));
        ++work->counts.fromPellora;
        co_return;
    }

    if (!voucher.unreadable.isEmpty()) {
        _hold(_voucherHold, voucher.alterId);
        co_await _skip(QStringLiteral("voucher"), voucher.guid,
                       label + QStringLiteral(" (") + ymd(voucher.date) +
                           QStringLiteral(") could not be read from Tally: ") + voucher.unreadable);
        co_return;
    }

    if (!_handlers.empty() && !_proposingMarked)
        co_await _markProposing();
    ScreenOutcome outcome = ScreenOutcome::other;
    for (const auto &handler : _handlers) {
        // A handler records a proposal under the voucher's GUID.
        const ScreenMemory &memory = handler->memory();
        const qint64 at = memory.sentAt.value(voucher.guid, noValue);
        const qint64 against = memory.sent.value(voucher.guid, noValue);
        outcome = co_await handler->handle(voucher);
        if (memory.sentAt.value(voucher.guid, noValue) != at ||
            memory.sent.value(voucher.guid, noValue) != against)
            _changed(&memory);
        if (outcome != ScreenOutcome::other)
            break;
    }

    switch (outcome) {
    case ScreenOutcome::done:
        ++work->staged;
        co_return;
    case ScreenOutcome::skipped:
        ++work->counts.notHandled;
        co_return;
    case ScreenOutcome::failed: {
        const QString message =
            _lastMessage.isEmpty() ? label + QStringLiteral(": not sent") : _lastMessage;
        _problem(message);
        try {
            co_await _in.api->addError(*_runId, QStringLiteral("voucher"), voucher.guid, message);
        } catch (const ApiException &e) {
            if (e.sessionExpired)
                throw;
        }
        ++work->handlerFailed;
        co_return;
    }
    case ScreenOutcome::other:
        break;
    }

    if (voucher.isCancelled || voucher.isOptional) {
        co_await _voidPlain(voucher, work);
        co_return;
    }
    VoucherRow plain = voucherRow(voucher);
    if (!plain.refusal.isEmpty()) {
        ++work->counts.notSent;
        co_await _skip(QStringLiteral("voucher"), voucher.guid,
                       label + QStringLiteral(": ") + plain.refusal);
        co_return;
    }
    work->rows.append(std::move(plain.row));
}

QCoro::Task<void> SyncEngine::_voidPlain(TallyVoucher voucher, MonthWork *work)
{
    // An earlier run may have sent this voucher before it was cancelled or made optional;
    // then Pellora still holds a live entry that Tally no longer has. The service can remove
    // an entry of the six staging kinds on approval, and answers NOLINK when it holds
    // nothing from the voucher; for other kinds it offers no way, and nothing tells whether
    // it holds one.
    const QString name =
        voucher.type + u' ' + voucher.number + QStringLiteral(" (") + ymd(voucher.date) + u')';
    const QString what =
        voucher.isCancelled ? QStringLiteral("cancelled") : QStringLiteral("made optional");
    const std::optional<QString> kind = stagingKind(voucher.type);
    if (!kind) {
        ++work->counts.cancelledOrOptional;
        _problem(name + QStringLiteral(": ") + what +
                 QStringLiteral(" in Tally; if an earlier run sent it, Pellora still holds it "
                                "and offers no removal for this kind: remove it there"));
        co_return;
    }
    Json base = Json::object();
    base["companyId"] = _state.companyId;
    base["kind"] = toJsonString(*kind);
    base["guid"] = toJsonString(voucher.guid);
    base["alterId"] = voucher.alterId;
    base["date"] = toJsonString(ymd(voucher.date));
    base["number"] = toJsonString(voucher.number);
    QString refusal;
    try {
        const ScreenOutcome outcome =
            co_await stageVoid(_in.api, std::move(base), voucher, *kind + u' ' + voucher.number,
                               [this](const QString &line) { _log(line); });
        if (outcome == ScreenOutcome::done) {
            ++work->staged;
            _problem(name + QStringLiteral(": ") + what +
                     QStringLiteral(" in Tally after it was sent to Pellora; its removal waits "
                                    "for approval on Pellora"));
        } else {
            ++work->counts.cancelledOrOptional;
        }
        co_return;
    } catch (const ApiException &e) {
        if (e.sessionExpired)
            throw;
        refusal = e.message;
    }
    // Read again next time, until Pellora takes the removal.
    const QString message = name + QStringLiteral(": ") + what +
                            QStringLiteral(" in Tally, but Pellora still holds it and refused "
                                           "its removal: ") +
                            refusal;
    _problem(message);
    _hold(_voucherHold, voucher.alterId);
    try {
        co_await _in.api->addError(*_runId, QStringLiteral("voucher"), voucher.guid, message);
    } catch (const ApiException &e) {
        if (e.sessionExpired)
            throw;
    }
    ++work->handlerFailed;
}

} // namespace fenbridge
