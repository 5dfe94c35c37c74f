#pragma once

// The rows a sync run sends to Pellora, made from what Tally returned. Pure: no state, no
// service, nothing read.

#include "api/json_values.h"
#include "tally/tally_models.h"

#include <QDate>
#include <QList>
#include <QString>

namespace fenbridge {

// YYYY-MM-DD, each part zero-padded (year to four digits): the date text of every row and
// staging payload.
QString ymd(QDate date);

// Whether a debit-credit difference counts as balanced: up to half a cent, compared in
// millionths so that the binary noise of summing decimal amounts does not tip exactly 0.005
// over. A gap of a unit or more, or not a number, never does.
bool withinHalfCent(double difference);

// The ledger lines that a plain voucher row carries. An invoice lists the party and the tax
// ledgers as its own lines and books the goods to the sales or purchase ledgers through its
// inventory lines only; without those it does not balance. They are added back (on the side
// that is short) when they make up exactly what is missing.
QList<VoucherLine> plainLines(const TallyVoucher &voucher);

// One line of a voucher row: {"ledger", "debit", "credit"}, in that order.
Json lineRow(const VoucherLine &line);

// The row of a group whose nature is known.
Json groupRow(const TallyGroup &group, const QString &nature);

// The "Vendor" group (Liabilities, top level) that vendor ledgers go to, made for a company
// whose Tally has none; its GUID is the company's with "-vendor-group" after it.
Json vendorGroupRow(const QString &companyGuid);

// The row of a ledger. A creditor's goes to the "Vendor" group; a debtor's is marked as a
// client; both carry the phone and email.
Json ledgerRow(const TallyLedger &ledger, bool debtor, bool creditor);

// A voucher's plain row, or why it cannot go (`refusal`, the text after "{type} {number}: ").
struct VoucherRow {
    Json row;
    QString refusal;
};
VoucherRow voucherRow(const TallyVoucher &voucher);

} // namespace fenbridge
