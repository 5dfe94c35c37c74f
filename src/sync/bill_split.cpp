/*
 * Turns a balanced sales or purchase voucher into bill lines and writes each one as a JSON row.
 * splitBill sorts the ledger lines by the side they stand on into party, tax and items, asks
 * stockMatches whether stock lines may replace the items, then deals the tax out over the chosen
 * amounts. billRow renders one resulting line and takes its description from billLineDetails.
 * billNumber and billBranch are separate lookups that need no split. No state is kept between
 * calls.
 */
#include "sync/bill_split.h"

#include "sync/sync_rows.h"
#include "tally/money.h"

#include <QHash>
#include <cmath>

namespace fenbridge {

namespace {

double sumDebits(const QList<VoucherLine> &lines)
{
    double sum = 0.0;
    for (const VoucherLine &line : lines)
        sum += line.debit;
    return sum;
}

double sumCredits(const QList<VoucherLine> &lines)
{
    double sum = 0.0;
    for (const VoucherLine &line : lines)
        sum += line.credit;
    return sum;
}

// The amount of a line on the side away from the party: the credit of a sale, the debit of a
// purchase.
double otherSide(const VoucherLine &line, bool sales)
{
    return sales ? line.credit : line.debit;
}

double partySide(const VoucherLine &line, bool sales)
{
    return sales ? line.debit : line.credit;
}

} // namespace

double cents(double amount)
{
    return roundCents(amount);
}

bool stockMatches(const QList<StockLine> &stock, const QList<VoucherLine> &itemLines, bool sales)
{
    if (stock.isEmpty())
        return false;
    // Summing per ledger lets several stock lines face one item line: stock of 60 and 40 on a
    // ledger matches a single item line of 100.
    QHash<QString, double> itemSums;
    for (const VoucherLine &line : itemLines)
        itemSums[line.ledger] += otherSide(line, sales);
    QHash<QString, double> stockSums;
    for (const StockLine &line : stock)
        stockSums[line.ledger] += line.amount;
    // The loop below walks only the item ledgers, so a ledger found only in the stock has to be
    // caught here.
    if (itemSums.size() != stockSums.size())
        return false;
    for (auto it = itemSums.cbegin(); it != itemSums.cend(); ++it) {
        // A ledger without stock reads as -1, which cannot come near the positive sums that
        // splitBill's item lines give.
        const double stockSum = stockSums.value(it.key(), -1.0);
        if (!underHalfCent(stockSum - it.value()))
            return false;
    }
    return true;
}

std::optional<BillSplit> splitBill(const TallyVoucher &voucher, Bill bill,
                                   const LedgerTest &isParty, const LedgerTest &isTax)
{
    const QList<VoucherLine> lines = plainLines(voucher);
    // The party's own amount is not read after this, so only this check ties it to the items and
    // the tax.
    if (!withinHalfCent(sumDebits(lines) - sumCredits(lines)))
        return std::nullopt;
    const bool sales = bill == Bill::sales;

    std::optional<VoucherLine> party;
    QList<VoucherLine> itemLines;
    double taxSum = 0.0;
    for (const VoucherLine &line : lines) {
        // One amount on the party's side must be the party: a sale with a second debit, such as a
        // discount, is refused. Lines with nothing positive on either side are skipped.
        if (partySide(line, sales) > 0) {
            if (party || !isParty(line.ledger))
                return std::nullopt;
            party = line;
        } else if (otherSide(line, sales) > 0) {
            if (isTax(line.ledger))
                taxSum += otherSide(line, sales);
            else
                itemLines.append(line);
        }
    }
    if (!party || itemLines.isEmpty())
        return std::nullopt;

    // Positive, since there is at least one item line and each was kept for an amount above zero;
    // the shares below divide by it.
    double base = 0.0;
    for (const VoucherLine &line : itemLines)
        base += otherSide(line, sales);

    const bool withStock = stockMatches(voucher.stock, itemLines, sales);
    QList<double> amounts;
    if (withStock) {
        for (const StockLine &stock : voucher.stock)
            amounts.append(stock.amount);
    } else {
        for (const VoucherLine &line : itemLines)
            amounts.append(otherSide(line, sales));
    }

    BillSplit split;
    split.party = party->ledger;
    // Tax of 10.00 over three lines of 100 gives 3.33, 3.33 and then the remaining 3.34, so the
    // shares add up to the rounded tax. Rounding the remainder each time keeps binary fractions
    // from building up.
    double remaining = cents(taxSum);
    for (qsizetype j = 0; j < amounts.size(); ++j) {
        const double amount = amounts[j];
        const double share = j == amounts.size() - 1 ? remaining : cents(taxSum * amount / base);
        remaining = cents(remaining - share);
        BillLine line;
        line.amount = amount;
        line.tax = share;
        if (withStock) {
            // The amounts were gathered in the order of the stock or item lines, so j finds the
            // matching source line.
            const StockLine &stock = voucher.stock[j];
            line.ledger = stock.ledger;
            line.item = stock.item;
            line.quantity = stock.quantity;
            line.unit = stock.unit;
            line.rate = stock.rate;
        } else {
            line.ledger = itemLines[j].ledger;
        }
        split.lines.append(std::move(line));
    }
    return split;
}

Json billLineDetails(const BillLine &line, Bill bill)
{
    if (bill == Bill::purchase && !line.item && line.tax == 0.0)
        return nullptr;
    const double lineTotal = cents(line.amount + line.tax);
    Json details = Json::object();
    details["quantity"] = line.quantity.value_or(1.0);
    details["uom"] =
        line.unit && !line.unit->isEmpty() ? Json(toJsonString(*line.unit)) : Json(nullptr);
    // With neither quantity nor rate, the line reads as one unit at its whole amount.
    details["unitPrice"] = line.rate.value_or(line.amount);
    // Worked back from the rounded share, so it can differ slightly between lines: 3.33 on 100
    // gives 3.33, the last line's 3.34 gives 3.34.
    details["gstRate"] = line.amount != 0.0 ? cents(line.tax / line.amount * 100.0) : 0.0;
    details["total"] = lineTotal;
    return details;
}

Json billRow(const BillLine &line, qint64 accountId, Bill bill)
{
    Json row = Json::object();
    row["accountId"] = accountId;
    row["amount"] = toJsonString(twoDecimals(cents(line.amount + line.tax)));
    row["description"] = billLineDetails(line, bill);
    return row;
}

QString billNumber(const TallyVoucher &voucher, Bill bill)
{
    QList<const QString *> choices;
    if (bill == Bill::purchase)
        choices.append(&voucher.reference);
    choices.append(&voucher.newBill);
    choices.append(&voucher.number);
    for (const QString *choice : choices)
        if (!choice->trimmed().isEmpty())
            return *choice;
    return QString();
}

std::optional<Branch> billBranch(const QList<Branch> &branches,
                                 const std::optional<QString> &chosen)
{
    // A single branch wins even when the chosen id names another.
    if (branches.size() == 1)
        return branches.first();
    if (!chosen)
        return std::nullopt;
    for (const Branch &branch : branches)
        if (branch.idText() == *chosen)
            return branch;
    return std::nullopt;
}

} // namespace fenbridge
