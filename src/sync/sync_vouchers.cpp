// The engine's months: each month's vouchers are read, offered to the handlers one by one,
// built into rows (or their removal proposed), and the rest sent in batches.

#include "sync/sync_engine.h"
#include "sync_engine_p.h"

#include "sync/stage_void.h"
#include "sync/sync_rows.h"

#include <QElapsedTimer>
#include <limits>
#include <utility>

namespace fenbridge {

using engine::mangled;
using engine::numberText;

namespace {

constexpr int voucherBatch = 50;
// What a memory holds for a GUID it does not know.
constexpr qint64 noValue = std::numeric_limits<qint64>::min();

bool mangled(const TallyVoucher &voucher)
{
    using engine::mangled;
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

// "{type} {number} ({date})".
QString datedName(const TallyVoucher &voucher)
{
    return voucher.type + u' ' + voucher.number + QStringLiteral(" (") + ymd(voucher.date) + u')';
}

} // namespace

QCoro::Task<void> SyncEngine::_vouchers()
{
    const qint64 afterAlter = (_learning || _recheck) ? 0 : _state.lastVoucherAlterId;
    _log(QStringLiteral("Vouchers: reading changes after AlterID ") +
         numberText(_state.lastVoucherAlterId));
    for (const Month &month : _months(_company)) {
        _setStage(readingMonthStage(month.label));
        co_await _checkOpen();
        const qint64 malformed = _malformedSoFar();
        QList<TallyVoucher> vouchers =
            co_await _in.source->vouchers(month.from, month.to, afterAlter);
        _tallyReturned += vouchers.size();
        const qint64 bad = _malformedSoFar() - malformed;
        _monthMalformed = bad > 0;
        _monthMangled.clear();

        _setStage(sendingMonthStage(month.label));
        MonthWork work;
        work.counts.returned = int(vouchers.size());
        co_await _offerMonth(std::move(vouchers), &work);
        // The month's proposals are kept before anything else goes out.
        if (!_unsaved.isEmpty())
            co_await _saveMemories(std::exchange(_unsaved, {}));
        if (_monthMalformed)
            _malformedReply(QStringLiteral("the entries of ") + month.label, bad, _monthMangled);
        co_await _sendMonth(month, std::move(work));
        ++_monthsDone;
        if (_in.progress)
            _in.progress(SyncProgress{_stage, _monthsDone, _monthsTotal});
    }
}

QCoro::Task<void> SyncEngine::_offerMonth(QList<TallyVoucher> vouchers, MonthWork *work)
{
    QElapsedTimer slice;
    slice.start();
    for (TallyVoucher &voucher : vouchers) {
        if (slice.elapsed() >= engine::sliceMs) {
            co_await engine::giveTurn();
            slice.restart();
        }
        // Each voucher goes once its row is built: the run holds one month at a time, and
        // frees it as it goes rather than in one stall at the end.
        co_await _voucher(std::move(voucher), work);
    }
}

QCoro::Task<void> SyncEngine::_sendMonth(Month month, MonthWork work)
{
    const bool anyRows = !work.rows.isEmpty();
    const qsizetype rowCount = work.rows.size();
    const PushResult push =
        co_await _push(UpsertKind::voucher, _state.companyId, *_runId, std::move(work.rows),
                       voucherBatch, [this](const QString &line) { _problem(line); });
    _hold(_voucherHold, push.lowestNotAccepted);
    const int staged = work.staged;
    const int handlerFailed = work.handlerFailed;
    _voucherCount += staged + push.ok;
    _errors += push.failed + handlerFailed;
    _noAnswer(UpsertKind::voucher, push, month.label);
    VoucherCounts counts = work.counts;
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
}

QCoro::Task<void> SyncEngine::_voucher(TallyVoucher voucher, MonthWork *work)
{
    if (!_takeIn(voucher, work))
        co_return;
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
                       datedName(voucher) + QStringLiteral(" could not be read from Tally: ") +
                           voucher.unreadable);
        co_return;
    }
    if (co_await _offer(&voucher, work))
        co_return;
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

bool SyncEngine::_takeIn(const TallyVoucher &voucher, MonthWork *work)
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
        return false;
    }
    _voucherHigh = qMax(_voucherHigh, voucher.alterId);
    if (_monthMalformed && mangled(voucher)) {
        _monthMangled.append(datedName(voucher));
        _hold(_voucherHold, voucher.alterId);
    }
    return true;
}

QCoro::Task<bool> SyncEngine::_offer(const TallyVoucher *voucher, MonthWork *work)
{
    if (!_handlers.empty() && !_proposingMarked)
        co_await _markProposing();
    ScreenOutcome outcome = ScreenOutcome::other;
    for (const auto &handler : _handlers) {
        // A handler records a proposal under the voucher's GUID.
        const ScreenMemory &memory = handler->memory();
        const qint64 at = memory.sentAt.value(voucher->guid, noValue);
        const qint64 against = memory.sent.value(voucher->guid, noValue);
        outcome = co_await handler->handle(*voucher);
        if (memory.sentAt.value(voucher->guid, noValue) != at ||
            memory.sent.value(voucher->guid, noValue) != against)
            _changed(&memory);
        if (outcome != ScreenOutcome::other)
            break;
    }

    switch (outcome) {
    case ScreenOutcome::done:
        ++work->staged;
        co_return true;
    case ScreenOutcome::skipped:
        ++work->counts.notHandled;
        co_return true;
    case ScreenOutcome::failed: {
        const QString message = _lastMessage.isEmpty() ? voucher->type + u' ' + voucher->number +
                                                             QStringLiteral(": not sent")
                                                       : _lastMessage;
        _problem(message);
        co_await _voucherError(voucher->guid, message);
        ++work->handlerFailed;
        co_return true;
    }
    case ScreenOutcome::other:
        break;
    }
    co_return false;
}

QCoro::Task<void> SyncEngine::_voucherError(QString guid, QString message)
{
    // The problem line already tells the user; a refused report does not stop the run.
    try {
        co_await _in.api->addError(*_runId, QStringLiteral("voucher"), guid, message);
    } catch (const ApiException &e) {
        if (e.sessionExpired)
            throw;
    }
}

QCoro::Task<void> SyncEngine::_voidPlain(TallyVoucher voucher, MonthWork *work)
{
    // An earlier run may have sent this voucher before it was cancelled or made optional;
    // then Pellora still holds a live entry that Tally no longer has. The service can remove
    // an entry of the six staging kinds on approval, and answers NOLINK when it holds
    // nothing from the voucher; for other kinds it offers no way, and nothing tells whether
    // it holds one.
    const QString name = datedName(voucher);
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
    co_await _voucherError(voucher.guid, message);
    ++work->handlerFailed;
}

} // namespace fenbridge
