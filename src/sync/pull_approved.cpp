#include "sync/pull_approved.h"

#include "sync/pull_parties.h"
#include "tally/money.h"
#include "tally/tally_readers.h"
#include "tally/tally_requests.h"

#include <QHash>
#include <algorithm>
#include <cmath>
#include <utility>

namespace fenbridge {

namespace {

QString textOf(const Json &object, std::string_view key)
{
    return jsonTextOr(jsonMember(object, key));
}

// A real read from the value's text; absent when it is missing or unreadable. It may be
// infinite or not a number ("inf", "nan", "1e999"): callers refuse those.
std::optional<double> realOf(const Json &value)
{
    const std::optional<QString> text = jsonText(value);
    if (!text)
        return std::nullopt;
    bool ok = false;
    const double v = text->trimmed().toDouble(&ok);
    if (!ok)
        return std::nullopt;
    return v;
}

// The calendar date of a "date" text: YYYY-MM-DD, also when a time of day follows it (the
// date is taken as written, so a voucher written for it is found by the same date).
std::optional<QDate> dateOf(const QString &text)
{
    if (text.size() < 10 || (text.size() > 10 && text[10] != u'T' && text[10] != u' '))
        return std::nullopt;
    const QDate date = QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
    if (!date.isValid())
        return std::nullopt;
    return date;
}

// Whether the text may go into a Tally request as it is: only characters that XML allows,
// no control characters, and tabs and line breaks only where `lineBreaks` (a narration).
// Markup characters are fine: the request builders escape them.
bool plainText(const QString &text, bool lineBreaks)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate()) {
            if (i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
                ++i;
                continue;
            }
            return false;
        }
        if (c.isLowSurrogate())
            return false;
        const char16_t u = c.unicode();
        if (u == u'\t' || u == u'\n' || u == u'\r') {
            if (!lineBreaks)
                return false;
            continue;
        }
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0xfffe || u == 0xffff)
            return false;
    }
    return true;
}

QString controlRefusal(const QString &what)
{
    return QStringLiteral("The %1 holds a control character; not written").arg(what);
}

// The entry's id as it goes into the marker, or the refusal. Only a text or a whole number
// will do, and nothing that could end the marker early or make one id contain another's
// marker ("12]" would be found in the narration written for "12").
std::pair<QString, std::optional<QString>> entryIdOf(const Json &payload)
{
    const Json &value = jsonMember(payload, "entryId");
    const QString noId = QStringLiteral("Pellora gave no entry id; not written");
    if (!value.is_string() && !value.is_number_integer() && !value.is_number_unsigned())
        return {QString(), noId};
    const QString id = jsonTextOr(value);
    if (id.trimmed().isEmpty())
        return {QString(), noId};
    for (const QChar c : id) {
        if (c == u'[' || c == u']' || c.isSpace() || !plainText(QString(c), false))
            return {QString(), QStringLiteral("Pellora gave an entry id that cannot be marked in "
                                              "Tally (\"%1\"); not written")
                                   .arg(id.left(40))};
    }
    return {id, std::nullopt};
}

bool hasLedger(const TallyVoucher &v, const QString &key)
{
    for (const VoucherLine &line : v.lines)
        if (PullParties::key(line.ledger) == key)
            return true;
    return false;
}

const QString notFoundYet = QStringLiteral("written; not found to report yet");

// A receipt or payment as its payload gives it, with the first reason it cannot be written.
struct ApprovedVoucher {
    QString money; // the cash or bank ledger's name
    double amount = 0.0;
    std::optional<QDate> date;
    QString entryId;
    QString narration;
    std::optional<QString> refusal;
};

// Reads the entry and fills the result's kind, name, date and amount as the table shows them.
ApprovedVoucher readApproved(const Json &entry, const Json &payload, PullResult &r)
{
    ApprovedVoucher v;
    r.kind = textOf(entry, "kind");
    r.name = textOf(payload, "partyName").trimmed();
    r.date = textOf(payload, "date");
    v.money = textOf(payload, "moneyName").trimmed();
    // Rounded once, before it is compared with Tally's amounts and before it is written:
    // compared unrounded, a half cent would never match the voucher written for it.
    const std::optional<double> given = realOf(jsonMember(payload, "amount"));
    v.amount = given && std::isfinite(*given) ? roundCents(*given) : 0.0;
    r.amount = twoDecimals(v.amount);
    v.date = dateOf(r.date);

    const std::pair<QString, std::optional<QString>> id = entryIdOf(payload);
    v.entryId = id.first;
    const std::optional<QString> badId = id.second;
    v.narration = textOf(payload, "narration");
    if (!v.date || !(v.amount > 0))
        v.refusal = QStringLiteral("No date or amount");
    else if (r.kind != QLatin1String("Receipt") && r.kind != QLatin1String("Payment"))
        v.refusal = QStringLiteral("Only receipts and payments are written into Tally, not \"%1\"")
                        .arg(r.kind);
    else if (badId)
        v.refusal = badId;
    else if (!plainText(v.narration, true))
        v.refusal = controlRefusal(QStringLiteral("narration"));
    else if (v.narration.contains(QLatin1String("[PLR:")) ||
             v.narration.contains(QLatin1String("[PLRB:")))
        // Another entry's marker would make that entry look written.
        v.refusal = QStringLiteral("The narration holds a write-back marker ([PLR:...]); not "
                                   "written");
    return v;
}

// The voucher that carries the marker: any, even one altered or cancelled in Tally since
// (writing the entry again would put it into the books twice), a live one first.
const TallyVoucher *markedVoucher(const QList<TallyVoucher> &vouchers, const QString &mark)
{
    const TallyVoucher *cancelled = nullptr;
    for (const TallyVoucher &v : vouchers) {
        if (!v.narration.contains(mark))
            continue;
        if (!v.isCancelled)
            return &v;
        if (!cancelled)
            cancelled = &v;
    }
    return cancelled;
}

// The bills the entry settles, into `bills`; the refusal when one is malformed or together
// they come to more than the amount.
std::optional<QString> readBills(const Json &payload, double amount, const QString &amountText,
                                 BillAmounts &bills)
{
    const Json &notes = jsonMember(payload, "notes");
    const Json &allocations = jsonMember(notes, "allocations");
    if (allocations.is_array()) {
        for (const Json &item : allocations) {
            if (!item.is_object())
                continue;
            const std::optional<double> value = realOf(jsonMember(item, "amount"));
            const QString bill = textOf(item, "invoiceNumber");
            if (value && !std::isfinite(*value))
                return QStringLiteral("A bill of the entry has an amount that is not a number");
            const double billAmount = roundCents(value.value_or(0.0));
            if (!(billAmount > 0))
                continue;
            if (bill.trimmed().isEmpty())
                return QStringLiteral("A bill of the entry has no invoice number");
            if (!plainText(bill, false))
                return controlRefusal(QStringLiteral("invoice number"));
            bills.set(bill, billAmount);
        }
    }
    double total = 0.0;
    for (const auto &[bill, billAmount] : bills)
        total += billAmount;
    if (roundCents(total) > amount)
        return QStringLiteral("The bills add up to %1, more than the amount %2")
            .arg(twoDecimals(total), amountText);
    return std::nullopt;
}

// Each bill must be a bill of the party in Tally.
std::optional<QString> missingBills(const BillAmounts &bills, const QList<TallyVoucher> &vouchers,
                                    const QString &partyKey)
{
    QStringList missing;
    for (const QString &bill : bills.names()) {
        const bool found =
            std::any_of(vouchers.begin(), vouchers.end(), [&](const TallyVoucher &v) {
                return !v.isCancelled && v.newBill == bill && hasLedger(v, partyKey);
            });
        if (!found)
            missing.append(bill);
    }
    if (missing.isEmpty())
        return std::nullopt;
    return QStringLiteral("Tally has no bill %1").arg(missing.join(QStringLiteral(", ")));
}

// A live voucher of the same kind, day, party and amount: written by hand, perhaps.
bool likeIt(const TallyVoucher &v, const QString &kind, QDate date, const QString &partyKey,
            double amount)
{
    if (v.isCancelled || v.type.trimmed() != kind || v.date != date)
        return false;
    for (const VoucherLine &line : v.lines)
        if (PullParties::key(line.ledger) == partyKey &&
            std::abs(line.debit + line.credit - amount) < 0.005)
            return true;
    return false;
}

} // namespace

PullApproved::PullApproved(TallySource *source, PelloraApi *api, Post post, TallyCompany company,
                           qint64 companyId, Log log)
    : source(source), api(api), post(std::move(post)), company(std::move(company)),
      companyId(companyId), log(std::move(log))
{
}

QString PullApproved::marker(const QString &entryId)
{
    return QStringLiteral("[PLR:") + entryId + u']';
}

QCoro::Task<QList<PullResult>> PullApproved::run()
{
    if (company.startingFrom && company.syncTo())
        co_await api->stageScan(companyId, company.startingFrom, company.syncTo());
    const JsonRows pulled = co_await api->stagePull(companyId, company.guid);

    // Parties first, so that a receipt for a client approved in the same pull finds it.
    JsonRows ordered;
    const auto isParty = [](const Json &entry) {
        const Json &kind = jsonMember(entry, "kind");
        return kind == "Client" || kind == "Vendor";
    };
    for (const Json &entry : pulled)
        if (isParty(entry))
            ordered.append(entry);
    for (const Json &entry : pulled)
        if (!isParty(entry))
            ordered.append(entry);

    QList<PullResult> results;
    for (const Json &entry : std::as_const(ordered)) {
        const Json &given = jsonMember(entry, "payload");
        const Json payload = given.is_object() ? given : Json::object();
        // Two statements, not a conditional of two awaits: g++ 12 gets that one wrong.
        PullResult result;
        if (isParty(entry))
            result = co_await _ledger(entry, payload);
        else
            result = co_await _voucher(entry, payload);
        if (log)
            log(QStringLiteral("%1 %2: %3").arg(result.kind, result.name, result.result));
        results.append(result);
    }
    co_return results;
}

QList<MonthSpan> PullApproved::_spans(QDate date) const
{
    const QDate start = *company.startingFrom;
    const QDate last = *company.syncTo();
    QList<MonthSpan> spans = monthWalk(start, last);
    // An entry dated outside the year is looked for in its own month, or every pull would
    // miss the voucher written for it and write it again.
    const QDate monthStart(date.year(), date.month(), 1);
    const QDate monthEnd = monthStart.addMonths(1).addDays(-1);
    if (date < start)
        spans = monthWalk(monthStart, qMin(monthEnd, start.addDays(-1))) + spans;
    else if (date > last)
        spans.append(monthWalk(qMax(monthStart, last.addDays(1)), monthEnd));
    return spans;
}

QCoro::Task<QList<TallyVoucher>> PullApproved::_vouchers(QDate date)
{
    QList<TallyVoucher> all;
    const QList<MonthSpan> spans = _spans(date);
    for (const MonthSpan &span : spans) {
        if (!vouchersCache.contains(span.from))
            vouchersCache.insert(span.from, co_await source->vouchers(span.from, span.to));
        all.append(vouchersCache.value(span.from));
    }
    co_return all;
}

QCoro::Task<std::optional<QString>>
PullApproved::_reportWritten(Json entry, QList<TallyVoucher> vouchers, QString mark)
{
    const TallyVoucher *written = markedVoucher(vouchers, mark);
    if (!written)
        co_return std::nullopt;
    const QString guid = written->guid;
    const qint64 alterId = written->alterId;
    co_return co_await _report(entry, guid, alterId, std::nullopt);
}

QCoro::Task<PullResult> PullApproved::_voucher(Json entry, Json payload)
{
    PullResult r;
    const ApprovedVoucher approved = readApproved(entry, payload, r);
    if (approved.refusal) {
        r.result = co_await _report(entry, std::nullopt, std::nullopt, approved.refusal);
        co_return r;
    }
    if (!company.startingFrom || !company.syncTo()) {
        r.result = QStringLiteral("Tally gave no financial year; not written");
        co_return r;
    }
    const QDate date = *approved.date;
    const double amount = approved.amount;

    // Looked for first, before anything else of Tally is judged: an entry already written is
    // only reported, whatever its ledgers are called by now.
    const QString mark = marker(approved.entryId);
    const QList<TallyVoucher> vouchers = co_await _vouchers(date);
    if (const std::optional<QString> reported = co_await _reportWritten(entry, vouchers, mark)) {
        r.result = *reported;
        co_return r;
    }
    // Written earlier in this run but not seen in Tally's reply: never a second time.
    if (_written.contains(mark)) {
        r.result = notFoundYet;
        co_return r;
    }

    const QList<TallyLedger> ledgers = co_await source->ledgers();
    QHash<QString, TallyLedger> byKey;
    for (const TallyLedger &l : ledgers)
        byKey.insert(PullParties::key(l.name), l);
    const auto partyLedger = byKey.constFind(PullParties::key(r.name));
    const auto moneyLedger = byKey.constFind(PullParties::key(approved.money));
    if (partyLedger == byKey.constEnd() || moneyLedger == byKey.constEnd()) {
        const QString missing = partyLedger == byKey.constEnd() ? r.name : approved.money;
        r.result = co_await _report(entry, std::nullopt, std::nullopt,
                                    QStringLiteral("Tally has no ledger \"%1\"").arg(missing));
        co_return r;
    }
    const QString partyName = partyLedger->name;
    const QString moneyName = moneyLedger->name;
    const QString partyKey = PullParties::key(partyName);

    BillAmounts bills;
    std::optional<QString> refusal = readBills(payload, amount, r.amount, bills);
    if (!refusal)
        refusal = missingBills(bills, vouchers, partyKey);
    if (refusal) {
        r.result = co_await _report(entry, std::nullopt, std::nullopt, refusal);
        co_return r;
    }
    if (std::any_of(vouchers.begin(), vouchers.end(), [&](const TallyVoucher &v) {
            return likeIt(v, r.kind, date, partyKey, amount);
        }))
        r.warning = QStringLiteral("Tally already has one like it");

    const QString narration = (approved.narration + u' ' + mark).trimmed();
    const QString request = tallyrequests::createVoucherRequest(
        company.name, bills, date, moneyName, narration, partyName, amount, r.kind);
    // Counted as written from the moment it is sent: Tally may take it and lose the reply.
    _written.insert(mark);
    const QString reply = co_await post(request);
    if (const std::optional<QString> refused = tallyreaders::importRefusal(reply)) {
        _written.remove(mark);
        r.result = co_await _report(entry, std::nullopt, std::nullopt, refused);
        co_return r;
    }

    // Only the month written into has changed.
    for (const MonthSpan &span : _spans(date))
        if (span.from <= date && date <= span.to)
            vouchersCache.remove(span.from);
    const QList<TallyVoucher> after = co_await _vouchers(date);
    const std::optional<QString> reported = co_await _reportWritten(entry, after, mark);
    r.result = reported.value_or(notFoundYet);
    co_return r;
}

QCoro::Task<PullResult> PullApproved::_ledger(Json entry, Json payload)
{
    PullResult r;
    r.kind = textOf(entry, "kind");
    r.name = textOf(payload, "name").trimmed();
    const QString parent = r.kind == QLatin1String("Client") ? QStringLiteral("Sundry Debtors")
                                                             : QStringLiteral("Sundry Creditors");
    const QString phone = textOf(payload, "phone").trimmed();
    const QString email = textOf(payload, "email").trimmed();

    std::optional<QString> refusal;
    if (r.name.isEmpty())
        refusal = QStringLiteral("No name; not written");
    else if (!plainText(r.name, false))
        refusal = controlRefusal(QStringLiteral("name"));
    else if (!plainText(phone, false))
        refusal = controlRefusal(QStringLiteral("phone"));
    else if (!plainText(email, false))
        refusal = controlRefusal(QStringLiteral("e-mail"));
    if (refusal) {
        r.result = co_await _report(entry, std::nullopt, std::nullopt, refusal);
        co_return r;
    }

    const QString key = PullParties::key(r.name);
    const auto find = [this, key]() -> QCoro::Task<std::optional<TallyLedger>> {
        const QList<TallyLedger> ledgers = co_await source->ledgers();
        for (const TallyLedger &l : ledgers)
            if (PullParties::key(l.name) == key)
                co_return l;
        co_return std::nullopt;
    };

    if (const std::optional<TallyLedger> found = co_await find()) {
        if (found->name.compare(r.name, Qt::CaseInsensitive) == 0 &&
            found->parent.compare(parent, Qt::CaseInsensitive) == 0)
            r.result = co_await _report(entry, found->guid, std::nullopt, std::nullopt);
        else
            r.result = co_await _report(
                entry, std::nullopt, std::nullopt,
                QStringLiteral("Tally already has ledger \"%1\"").arg(found->name));
        co_return r;
    }

    const QString request = tallyrequests::createLedgerRequest(
        company.name, email.isEmpty() ? std::nullopt : std::optional<QString>(email), r.name,
        parent, phone.isEmpty() ? std::nullopt : std::optional<QString>(phone));
    const QString reply = co_await post(request);
    if (const std::optional<QString> refused = tallyreaders::importRefusal(reply)) {
        r.result = co_await _report(entry, std::nullopt, std::nullopt, refused);
        co_return r;
    }
    if (const std::optional<TallyLedger> found = co_await find())
        r.result = co_await _report(entry, found->guid, std::nullopt, std::nullopt);
    else
        r.result = notFoundYet;
    co_return r;
}

QCoro::Task<QString> PullApproved::_report(Json entry, std::optional<QString> tallyGuid,
                                           std::optional<qint64> alterId,
                                           std::optional<QString> refusal)
{
    Json body = Json::object();
    body["companyId"] = companyId;
    body["companyGuid"] = toJsonString(company.guid);
    body["stageId"] = jsonMember(entry, "stage_id");
    body["ok"] = !refusal.has_value();
    if (tallyGuid)
        body["tallyGuid"] = toJsonString(*tallyGuid);
    if (alterId)
        body["alterId"] = *alterId;
    // stageReport cuts a message longer than the service takes.
    if (refusal)
        body["message"] = toJsonString(*refusal);

    QString result = refusal ? QStringLiteral("refused: ") + *refusal : QStringLiteral("written");
    try {
        co_await api->stageReport(std::move(body));
    } catch (const ApiException &e) {
        if (e.sessionExpired)
            throw;
        result += QStringLiteral("; not reported: ") + e.message;
    }
    co_return result;
}

} // namespace fenbridge
