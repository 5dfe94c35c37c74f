/*
 * Turns Tally groups, ledgers and vouchers into the JSON rows the engine pushes, each paired with
 * the GUID and AlterID that its answer is handled by. The functions share no state: a `JsonWriter`
 * writes field by field straight into the row's own bytes. A voucher first passes through
 * `plainLines`, which may add its goods as ledger lines, and `voucherRow` then checks that it
 * balances before writing anything. One that fails comes back as an empty row with the reason.
 */
#include "sync/sync_rows.h"

#include "api/json_writer.h"
#include "tally/money.h"

#include <cmath>

namespace fenbridge {

QString ymd(QDate date)
{
    return dateText(date, u"-");
}

QList<VoucherLine> plainLines(const TallyVoucher &voucher)
{
    QList<VoucherLine> lines = voucher.lines;
    if (voucher.stock.isEmpty())
        return lines;
    // Positive when the credits are short. A sale with the party at 118 debit and tax at 18 credit
    // has a gap of 100, so goods of 100 go in as credits. The mirrored purchase has a gap of -100,
    // and its goods go in as debits.
    const double gap = voucher.totalDebit() - voucher.totalCredit();
    if (withinHalfCent(gap))
        return lines;
    double goods = 0.0;
    for (const StockLine &line : voucher.stock)
        goods += line.amount;
    // If the goods fit neither side nothing is added, and `voucherRow` refuses the voucher.
    bool asCredits = false;
    if (withinHalfCent(gap - goods))
        asCredits = true;
    else if (!withinHalfCent(gap + goods))
        return lines;
    for (const StockLine &stock : voucher.stock) {
        // A stock line without an amount would add an empty ledger line and could lift a voucher
        // over the two-line minimum.
        if (stock.amount == 0.0)
            continue;
        VoucherLine line;
        line.ledger = stock.ledger;
        (asCredits ? line.credit : line.debit) = stock.amount;
        lines.append(line);
    }
    return lines;
}

namespace {

// ymd(date), written without building the text; Tally's dates always fit the fast way.
void writeDate(JsonWriter &out, QDate date)
{
    const int year = date.year();
    if (year < 0 || year > 9999) {
        out.string(QStringView(ymd(date)));
        return;
    }
    const int month = date.month();
    const int day = date.day();
    // Digits are picked by division: for 2024, `year / 100 % 10` gives 0 and `year / 10 % 10`
    // gives 2. This works for up to four digits, hence the range check above.
    const char16_t text[] = {char16_t(u'0' + year / 1000),
                             char16_t(u'0' + year / 100 % 10),
                             char16_t(u'0' + year / 10 % 10),
                             char16_t(u'0' + year % 10),
                             u'-',
                             char16_t(u'0' + month / 10),
                             char16_t(u'0' + month % 10),
                             u'-',
                             char16_t(u'0' + day / 10),
                             char16_t(u'0' + day % 10)};
    out.string(QStringView(text, 10));
}

} // namespace

Row groupRow(const TallyGroup &group, const QString &nature)
{
    Row row{QByteArray(), group.guid, group.alterId};
    // An estimate that saves regrowing the buffer. Escaped characters can make the text longer, so
    // nothing may rely on it as a limit.
    row.json.reserve(72 + group.guid.size() + group.name.size() + nature.size() +
                     group.parent.size());
    JsonWriter out(row.json);
    out.openObject();
    out.key("guid");
    out.string(group.guid);
    out.key("name");
    out.string(group.name);
    out.key("nature");
    out.string(nature);
    out.key("parent");
    out.string(group.parent);
    out.key("alterId");
    out.integer(group.alterId);
    out.closeObject();
    return row;
}

Row vendorGroupRow(const QString &companyGuid)
{
    // Derived from the company's GUID, so repeated calls for one company name the same group.
    const QString guid = companyGuid + QStringLiteral("-vendor-group");
    Row row{QByteArray(), guid, 0};
    JsonWriter out(row.json);
    out.openObject();
    out.key("guid");
    out.string(guid);
    out.key("name");
    out.string(u"Vendor");
    out.key("nature");
    out.string(u"Liabilities");
    out.key("parent");
    out.null();
    out.key("alterId");
    out.integer(0);
    out.closeObject();
    return row;
}

Row ledgerRow(const TallyLedger &ledger, bool debtor, bool creditor)
{
    Row row{QByteArray(), ledger.guid, ledger.alterId};
    // A missing text is written as null, which takes four characters.
    const auto size = [](const std::optional<QString> &text) { return text ? text->size() : 4; };
    row.json.reserve(150 + ledger.guid.size() + ledger.name.size() + ledger.parent.size() +
                     size(ledger.gstin) + size(ledger.pan) +
                     (debtor || creditor ? size(ledger.phone) + size(ledger.email) : 0));
    JsonWriter out(row.json);
    out.openObject();
    out.key("guid");
    out.string(ledger.guid);
    out.key("name");
    out.string(ledger.name);
    out.key("group");
    // Being a creditor overrides the ledger's own parent. A ledger flagged as both goes to
    // "Vendor" and is still marked as a client below.
    out.string(creditor ? QStringView(u"Vendor") : QStringView(ledger.parent));
    out.key("openingBalance");
    if (ledger.openingBalance)
        out.real(*ledger.openingBalance);
    else
        out.null();
    out.key("gstin");
    out.stringOrNull(ledger.gstin);
    out.key("pan");
    out.stringOrNull(ledger.pan);
    out.key("alterId");
    out.integer(ledger.alterId);
    if (debtor) {
        out.key("isClient");
        out.boolean(true);
    }
    // For other ledgers these keys are left out altogether, while a party without a phone or email
    // sends null.
    if (debtor || creditor) {
        out.key("phone");
        out.stringOrNull(ledger.phone);
        out.key("email");
        out.stringOrNull(ledger.email);
    }
    out.closeObject();
    return row;
}

VoucherRow voucherRow(const TallyVoucher &voucher)
{
    const QList<VoucherLine> lines = plainLines(voucher);
    // Counted after the goods were added, so an invoice with one party line and one goods line
    // passes.
    if (lines.size() < 2)
        return {Row(), QStringLiteral("fewer than two ledger lines with an amount")};
    double debit = 0.0;
    double credit = 0.0;
    qsizetype ledgerNames = 0;
    for (const VoucherLine &line : lines) {
        debit += line.debit;
        credit += line.credit;
        ledgerNames += line.ledger.size();
    }
    // Leaves room for rounding in the sums: 100.004 against 100 passes, 100.02 is refused with
    // both totals in the text.
    if (!withinHalfCent(debit - credit))
        return {Row(), QStringLiteral("debits ") + twoDecimals(debit) +
                           QStringLiteral(" do not equal credits ") + twoDecimals(credit)};
    // The empty refusal is what tells `_voucher` that the row can be queued.
    VoucherRow made{Row{QByteArray(), voucher.guid, voucher.alterId}, QString()};
    QByteArray &json = made.row.json;
    json.reserve(120 + voucher.guid.size() + voucher.type.size() + voucher.number.size() +
                 voucher.narration.size() + 56 * lines.size() + ledgerNames);
    JsonWriter out(json);
    out.openObject();
    out.key("guid");
    out.string(voucher.guid);
    out.key("alterId");
    out.integer(voucher.alterId);
    out.key("date");
    writeDate(out, voucher.date);
    out.key("type");
    out.string(voucher.type);
    out.key("number");
    out.string(voucher.number);
    out.key("narration");
    out.string(voucher.narration);
    out.key("lines");
    out.openArray();
    // Both sides are written for each line, even when one of them is zero.
    for (const VoucherLine &line : lines) {
        out.openObject();
        out.key("ledger");
        out.string(line.ledger);
        out.key("debit");
        out.real(line.debit);
        out.key("credit");
        out.real(line.credit);
        out.closeObject();
    }
    out.closeArray();
    out.closeObject();
    return made;
}

} // namespace fenbridge
