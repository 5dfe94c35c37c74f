#pragma once

// The pure half of proposing a bill: splitting a sales or purchase voucher into its party,
// its lines and their share of the tax, and writing those lines, the bill number and the
// branch the way a proposal carries them. Nothing here touches the network.

#include "api/json_values.h"
#include "api/pellora_api.h"
#include "tally/tally_models.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace fenbridge {

using LedgerTest = std::function<bool(const QString &)>;

// One proposed line of a bill.
struct BillLine {
    QString ledger; // the income or expense ledger (the stock line's ledger with stock)
    double amount = 0.0;
    double tax = 0.0; // this line's share of the bill's tax, in whole cents
    // Only when the bill's stock lines stand in for its ledger lines.
    std::optional<QString> item;
    std::optional<double> quantity;
    std::optional<QString> unit;
    std::optional<double> rate;

    bool operator==(const BillLine &) const = default;
};

struct BillSplit {
    QList<BillLine> lines;
    QString party; // the customer's or vendor's ledger

    bool operator==(const BillSplit &) const = default;
};

// Whole cents, half away from zero.
double cents(double amount);

// The party, the item lines and the tax spread over them in proportion to their amounts (the
// last line takes what rounding leaves). Absent when the voucher does not balance, has no
// party line or more than one, a party line whose ledger is no party, or no item line: such a
// bill is not proposed.
std::optional<BillSplit> splitBill(const TallyVoucher &voucher, Bill bill,
                                   const LedgerTest &isParty, const LedgerTest &isTax);

// Whether the stock lines can stand in for the item lines: per ledger, the stock lines'
// amounts add up (to within less than half a cent) to the item lines' amounts on the side
// away from the party, and both name the same number of ledgers.
bool stockMatches(const QList<StockLine> &stock, const QList<VoucherLine> &itemLines, bool sales);

// The "description" of a proposed line: quantity, unit, unit price, GST rate in percent
// and the line's total with tax; null for a purchase line with neither item nor tax.
Json billLineDetails(const BillLine &line, Bill bill);

// {"accountId", "amount" (with tax, two decimals), "description"}.
Json billRow(const BillLine &line, qint64 accountId, Bill bill);

// The bill's number: for a purchase its reference, then the bill it raises, then its voucher
// number; for a sale the bill it raises, then its voucher number. The first that is not blank
// is taken as it stands; "" when all are blank.
QString billNumber(const TallyVoucher &voucher, Bill bill);

// The branch a bill goes to: with several branches the one whose id reads as `chosen`, with
// one branch that one, with none nothing.
std::optional<Branch> billBranch(const QList<Branch> &branches,
                                 const std::optional<QString> &chosen);

} // namespace fenbridge
