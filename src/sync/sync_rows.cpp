#include "sync/sync_rows.h"

#include "tally/money.h"

#include <cmath>

namespace fenbridge {

QString ymd(QDate date)
{
    return dateText(date, u"-");
}

bool withinHalfCent(double difference)
{
    // Out of llround's range (or not a number) the rounding is undefined: such a gap is
    // never balanced.
    const double gap = std::abs(difference);
    if (!(gap < 1.0))
        return false;
    return std::llround(gap * 1e6) <= 5000;
}

QList<VoucherLine> plainLines(const TallyVoucher &voucher)
{
    QList<VoucherLine> lines = voucher.lines;
    if (voucher.stock.isEmpty())
        return lines;
    const double gap = voucher.totalDebit() - voucher.totalCredit();
    if (withinHalfCent(gap))
        return lines;
    double goods = 0.0;
    for (const StockLine &line : voucher.stock)
        goods += line.amount;
    bool asCredits = false;
    if (withinHalfCent(gap - goods))
        asCredits = true;
    else if (!withinHalfCent(gap + goods))
        return lines;
    for (const StockLine &stock : voucher.stock) {
        if (stock.amount == 0.0)
            continue;
        VoucherLine line;
        line.ledger = stock.ledger;
        (asCredits ? line.credit : line.debit) = stock.amount;
        lines.append(line);
    }
    return lines;
}

Json lineRow(const VoucherLine &line)
{
    Json row = Json::object();
    row["ledger"] = toJsonString(line.ledger);
    row["debit"] = line.debit;
    row["credit"] = line.credit;
    return row;
}

Json groupRow(const TallyGroup &group, const QString &nature)
{
    Json row = Json::object();
    row["guid"] = toJsonString(group.guid);
    row["name"] = toJsonString(group.name);
    row["nature"] = toJsonString(nature);
    row["parent"] = toJsonString(group.parent);
    row["alterId"] = group.alterId;
    return row;
}

Json vendorGroupRow(const QString &companyGuid)
{
    Json row = Json::object();
    row["guid"] = toJsonString(companyGuid + QStringLiteral("-vendor-group"));
    row["name"] = "Vendor";
    row["nature"] = "Liabilities";
    row["parent"] = nullptr;
    row["alterId"] = 0;
    return row;
}

Json ledgerRow(const TallyLedger &ledger, bool debtor, bool creditor)
{
    Json row = Json::object();
    row["guid"] = toJsonString(ledger.guid);
    row["name"] = toJsonString(ledger.name);
    row["group"] = toJsonString(creditor ? QStringLiteral("Vendor") : ledger.parent);
    row["openingBalance"] = ledger.openingBalance ? Json(*ledger.openingBalance) : Json(nullptr);
    row["gstin"] = textOrNull(ledger.gstin);
    row["pan"] = textOrNull(ledger.pan);
    row["alterId"] = ledger.alterId;
    if (debtor)
        row["isClient"] = true;
    if (debtor || creditor) {
        row["phone"] = textOrNull(ledger.phone);
        row["email"] = textOrNull(ledger.email);
    }
    return row;
}

VoucherRow voucherRow(const TallyVoucher &voucher)
{
    const QList<VoucherLine> lines = plainLines(voucher);
    if (lines.size() < 2)
        return {Json(), QStringLiteral("fewer than two ledger lines with an amount")};
    double debit = 0.0;
    double credit = 0.0;
    for (const VoucherLine &line : lines) {
        debit += line.debit;
        credit += line.credit;
    }
    if (!withinHalfCent(debit - credit))
        return {Json(), QStringLiteral("debits ") + twoDecimals(debit) +
                            QStringLiteral(" do not equal credits ") + twoDecimals(credit)};
    Json lineRows = Json::array();
    for (const VoucherLine &line : lines)
        lineRows.push_back(lineRow(line));
    Json row = Json::object();
    row["guid"] = toJsonString(voucher.guid);
    row["alterId"] = voucher.alterId;
    row["date"] = toJsonString(ymd(voucher.date));
    row["type"] = toJsonString(voucher.type);
    row["number"] = toJsonString(voucher.number);
    row["narration"] = toJsonString(voucher.narration);
    row["lines"] = std::move(lineRows);
    return {std::move(row), QString()};
}

} // namespace fenbridge
