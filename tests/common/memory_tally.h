#pragma once

// The test world's Tally source held in memory, read the way TallyHttpSource reads Tally's,
// in place of the Tally simulator where a test needs control of each read rather than of
// the bytes: which reads a run makes and in what order, a failure thrown at a chosen read,
// the company closed at a chosen open check. With the builders of its records.

#include "tally/tally_source.h"

#include <QCoro/QCoroTask>
#include <QDate>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace fenbridge::testing {

// A company's books in memory, read the way TallyHttpSource reads Tally's.
class FakeTally : public TallySource {
public:
    QList<TallyGroup> groupList;
    QList<TallyLedger> ledgerList;
    QList<TallyLedger> stockList;
    QList<TallyVoucher> voucherList;

    // Every read, in order: "groups", "ledgers(5)", "stockItems", "vouchers(2024-04-01..2024-04-30
    // >0)".
    QStringList calls;
    struct Range {
        QDate from;
        QDate to;
        qint64 afterAlter = 0;
    };
    QList<Range> voucherReads;

    // The first read whose text starts with failOn calls failure (which throws).
    QString failOn;
    std::function<void()> failure;

    // Open checks so far; from check number closeAtCheck (1-based) on, the company is closed.
    int openChecks = 0;
    std::optional<int> closeAtCheck;

    QCoro::Task<QList<TallyGroup>> groups() override;
    QCoro::Task<QList<TallyLedger>> ledgers(qint64 afterAlter = 0) override;
    QCoro::Task<QList<TallyLedger>> stockItems() override;
    QCoro::Task<QList<TallyVoucher>> vouchers(QDate from, QDate to, qint64 afterAlter = 0) override;

    QCoro::Task<bool> isOpen();
    std::function<QCoro::Task<bool>()> stillOpen()
    {
        return [this] { return isOpen(); };
    }

    int count(const QString &prefix) const;

    // A small trading company on Tally's default groups.
    static FakeTally standard();

private:
    void _call(const QString &text);
};

TallyGroup group(const QString &name, const QString &parent, qint64 alterId = 1,
                 const QString &guid = {});
TallyLedger ledger(const QString &name, const QString &parent, qint64 alterId = 1,
                   const QString &guid = {});
// Lines as (ledger, signed amount): negative is a debit, as Tally writes it.
TallyVoucher voucher(const QString &guid, qint64 alterId, qint64 masterId, QDate date,
                     const QString &type, const QString &number,
                     const QList<QPair<QString, double>> &lines);
// A balanced two-line payment from Cash.
TallyVoucher payment(const QString &guid, qint64 alterId, QDate date, double amount = 100.0);

TallyCompany company(QDate startingFrom = QDate(2024, 4, 1),
                     std::optional<QDate> endingAt = std::nullopt);

} // namespace fenbridge::testing
