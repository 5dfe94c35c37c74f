#pragma once

// The records read from Tally: companies, groups, ledgers (and stock items), vouchers with
// their ledger lines, inventory lines and bill references. Plain values, built by the
// readers (tally_readers) and only read afterwards; and the one date text of every layer.

#include <QDate>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

namespace fenbridge {

// The date's own year, month and day, zero-padded to four, two and two digits, joined by
// `separator`: 1 April 2024 gives "20240401" (Tally's form) with none, "2024-04-01" with "-".
QString dateText(QDate date, QStringView separator = {});

// A company open in Tally.
struct TallyCompany {
    QString name; // also what goes into SVCURRENTCOMPANY of every request for it
    QString guid; // "" when Tally gave none
    std::optional<QDate> startingFrom;
    std::optional<QDate> booksFrom;
    std::optional<QDate> endingAt;

    // Last day of the financial year that starts on startingFrom.
    std::optional<QDate> fyEnd() const;
    // The last date that reading and sync cover: endingAt when it lies after fyEnd.
    std::optional<QDate> syncTo() const;
    // "2024-25", "2024" for a calendar year, "-" when the start is unknown.
    QString financialYear() const;

    bool operator==(const TallyCompany &) const = default;
};

// An account group.
struct TallyGroup {
    QString guid;
    QString name;
    QString parent; // "" at the top level ("Primary")
    qint64 alterId = 0;

    bool operator==(const TallyGroup &) const = default;
};

// A ledger; also carries a stock item (guid, name and alterId only).
struct TallyLedger {
    QString guid;
    QString name;
    QString parent; // "" at the top level ("Primary")
    std::optional<double> openingBalance;
    std::optional<QString> gstin;
    std::optional<QString> pan;
    std::optional<QString> phone;
    std::optional<QString> email;
    std::optional<QString> address;
    std::optional<QString> pinCode;
    qint64 alterId = 0;
    // Why the ledger could not be read (an amount Tally does not write); empty when it was.
    // Such a ledger is not to be sent: the run names it.
    QString unreadable;

    bool operator==(const TallyLedger &) const = default;
};

// One ledger line of a voucher: exactly one of debit and credit is above zero.
struct VoucherLine {
    QString ledger;
    double debit = 0.0;
    double credit = 0.0;

    bool operator==(const VoucherLine &) const = default;
};

// One inventory line of a voucher.
struct StockLine {
    QString item;
    QString ledger; // the one ledger the line is booked to
    double quantity = 0.0;
    QString unit;
    double rate = 0.0;
    double amount = 0.0;

    bool operator==(const StockLine &) const = default;
};

// Bill name to amount, iterated in first-insertion order. Setting a name that is already
// there replaces its amount and keeps its place. Bills per voucher are few, so lookups scan.
class BillAmounts {
public:
    using Entry = QPair<QString, double>;

    BillAmounts() = default;
    BillAmounts(std::initializer_list<Entry> entries);

    void set(const QString &name, double amount);
    std::optional<double> value(const QString &name) const;
    bool contains(const QString &name) const { return value(name).has_value(); }
    qsizetype size() const { return _entries.size(); }
    bool isEmpty() const { return _entries.isEmpty(); }
    QStringList names() const;
    const QList<Entry> &entries() const { return _entries; }
    QList<Entry>::const_iterator begin() const { return _entries.cbegin(); }
    QList<Entry>::const_iterator end() const { return _entries.cend(); }

    bool operator==(const BillAmounts &) const = default;

private:
    QList<Entry> _entries;
};

// A voucher.
struct TallyVoucher {
    QString guid;
    qint64 alterId = 0;
    qint64 masterId = 0;
    QDate date;
    QString type;
    QString number;
    QString reference;
    QString narration;
    QList<VoucherLine> lines;
    QList<StockLine> stock;
    QString newBill;          // first named "New Ref" allocation, or ""
    BillAmounts againstBills; // "Agst Ref" allocations: bill name to absolute amount
    bool isCancelled = false;
    bool isOptional = false;
    // Why the voucher could not be read (an amount Tally does not write); empty when it was.
    // Its other fields past the GUID and date are then not to be relied on.
    QString unreadable;

    double totalDebit() const;
    double totalCredit() const;

    bool operator==(const TallyVoucher &) const = default;
};

} // namespace fenbridge
