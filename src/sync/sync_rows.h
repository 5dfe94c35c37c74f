#pragma once

// The rows a sync run sends to Pellora, made from what Tally returned. Pure: no state, no
// service, nothing read.

#include "tally/money.h"
#include "tally/tally_models.h"

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QString>
#include <optional>

namespace fenbridge {

// YYYY-MM-DD, each part zero-padded (year to four digits): the date text of every row and
// staging payload.
QString ymd(QDate date);

// The ledger lines of a voucher as the plain row and a bill's proposal read them. An invoice
// lists the party and the tax ledgers as its own lines and books the goods to the sales or
// purchase ledgers through its inventory lines only; without those it does not balance. They
// are added back (on the side that is short) when they make up what is missing to within half
// a cent.
QList<VoucherLine> plainLines(const TallyVoucher &voucher);

// One row as it goes to Pellora: its compact JSON text, written once as the row is built and
// sent as it is, and what a batch's answers are matched by. Anything else `_push` needs of a
// refused row (its name, type, number, date) it reads back from the text.
struct Row {
    QByteArray json;
    std::optional<QString> guid;
    std::optional<qint64> alterId;
};
using Rows = QList<Row>;

// The row of a group whose nature is known: {"guid", "name", "nature", "parent", "alterId"}.
Row groupRow(const TallyGroup &group, const QString &nature);

// The "Vendor" group (Liabilities, top level) that vendor ledgers go to, made for a company
// whose Tally has none; its GUID is the company's with "-vendor-group" after it.
Row vendorGroupRow(const QString &companyGuid);

// The row of a ledger. A creditor's goes to the "Vendor" group; a debtor's is marked as a
// client; both carry the phone and email.
Row ledgerRow(const TallyLedger &ledger, bool debtor, bool creditor);

// A voucher's plain row, its lines as {"ledger", "debit", "credit"}, or why it cannot go
// (`refusal`, the text after "{type} {number}: ").
struct VoucherRow {
    Row row;
    QString refusal;
};
VoucherRow voucherRow(const TallyVoucher &voucher);

} // namespace fenbridge
