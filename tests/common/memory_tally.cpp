/*
 * Answers the reads of a Tally source from plain lists, in coroutines that never wait. The four
 * reads log themselves through _call, which may throw the planned failure, and only then filter
 * and return copies; the open check keeps its own counter and stays out of the log. The free
 * functions build the records, and standard() puts them together into a company without vouchers.
 */
#include "memory_tally.h"

namespace fenbridge::testing {

// Logs before it throws, so the read that fails is in calls too.
void FakeTally::_call(const QString &text)
{
    calls.append(text);
    // Every text starts with an empty string, so without the isEmpty test a failure set alone
    // would strike at the first read.
    if (!failOn.isEmpty() && text.startsWith(failOn) && failure) {
        // Cleared before failure() throws, so the failure strikes once and a retry of the same
        // read gets its answer.
        failOn.clear();
        failure();
    }
}

int FakeTally::count(const QString &prefix) const
{
    // Matches by prefix: "ledgers" counts both "ledgers(0)" and "ledgers(5)".
    int n = 0;
    for (const QString &call : calls)
        n += call.startsWith(prefix) ? 1 : 0;
    return n;
}

QCoro::Task<QList<TallyGroup>> FakeTally::groups()
{
    _call(QStringLiteral("groups"));
    // A copy: g++ 12 moves from a member named in co_return.
    QList<TallyGroup> out = groupList;
    co_return out;
}

QCoro::Task<QList<TallyLedger>> FakeTally::ledgers(qint64 afterAlter)
{
    _call(QStringLiteral("ledgers(%1)").arg(afterAlter));
    QList<TallyLedger> out;
    // The bound is exclusive: ledgers(5) leaves out alterId 5 and returns 6.
    for (const TallyLedger &l : ledgerList)
        if (l.alterId > afterAlter)
            out.append(l);
    co_return out;
}

QCoro::Task<QList<TallyLedger>> FakeTally::stockItems()
{
    _call(QStringLiteral("stockItems"));
    QList<TallyLedger> out = stockList;
    co_return out;
}

QCoro::Task<QList<TallyVoucher>> FakeTally::vouchers(QDate from, QDate to, qint64 afterAlter)
{
    _call(QStringLiteral("vouchers(%1..%2 >%3)")
              .arg(from.toString(Qt::ISODate), to.toString(Qt::ISODate))
              .arg(afterAlter));
    // Comes after _call, so a read that failed is in calls but not here.
    voucherReads.append(Range{from, to, afterAlter});
    QList<TallyVoucher> out;
    // Both dates are inclusive, while afterAlter is exclusive as in ledgers().
    for (const TallyVoucher &v : voucherList)
        if (v.date >= from && v.date <= to && v.alterId > afterAlter)
            out.append(v);
    co_return out;
}

QCoro::Task<bool> FakeTally::isOpen()
{
    ++openChecks;
    // With closeAtCheck 3, checks 1 and 2 answer true, and check 3 and later ones false.
    co_return !(closeAtCheck && openChecks >= *closeAtCheck);
}

TallyGroup group(const QString &name, const QString &parent, qint64 alterId, const QString &guid)
{
    TallyGroup g;
    // Two groups of one name share a GUID unless the caller gives one.
    g.guid = guid.isEmpty() ? QStringLiteral("G-") + name : guid;
    g.name = name;
    g.parent = parent;
    g.alterId = alterId;
    return g;
}

TallyLedger ledger(const QString &name, const QString &parent, qint64 alterId, const QString &guid)
{
    TallyLedger l;
    l.guid = guid.isEmpty() ? QStringLiteral("L-") + name : guid;
    l.name = name;
    l.parent = parent;
    l.alterId = alterId;
    return l;
}

TallyVoucher voucher(const QString &guid, qint64 alterId, qint64 masterId, QDate date,
                     const QString &type, const QString &number,
                     const QList<QPair<QString, double>> &lines)
{
    TallyVoucher v;
    v.guid = guid;
    v.alterId = alterId;
    v.masterId = masterId;
    v.date = date;
    v.type = type;
    v.number = number;
    // The sign picks the side: -100 becomes debit 100, 100 becomes credit 100, and zero goes to
    // credit. The sum is not checked.
    for (const auto &[name, amount] : lines) {
        VoucherLine line;
        line.ledger = name;
        if (amount < 0)
            line.debit = -amount;
        else
            line.credit = amount;
        v.lines.append(line);
    }
    return v;
}

TallyVoucher payment(const QString &guid, qint64 alterId, QDate date, double amount)
{
    // alterId serves as masterId too, and the GUID as the number.
    return voucher(guid, alterId, alterId, date, QStringLiteral("Payment"), guid,
                   {{QStringLiteral("Rent"), -amount}, {QStringLiteral("Cash"), amount}});
}

FakeTally FakeTally::standard()
{
    FakeTally t;
    t.groupList = {
        group("Current Assets", ""),
        group("Current Liabilities", ""),
        group("Sales Accounts", ""),
        group("Purchase Accounts", ""),
        group("Indirect Expenses", ""),
        group("Sundry Debtors", "Current Assets"),
        group("Bank Accounts", "Current Assets"),
        group("Cash-in-Hand", "Current Assets"),
        group("Sundry Creditors", "Current Liabilities"),
        group("Duties & Taxes", "Current Liabilities"),
    };
    // These keep the default alterId 1, so ledgers(0) returns them and ledgers(1) returns none.
    t.ledgerList = {
        ledger("Cash", "Cash-in-Hand"),           ledger("HDFC Bank", "Bank Accounts"),
        ledger("Sales", "Sales Accounts"),        ledger("Purchases", "Purchase Accounts"),
        ledger("Rent", "Indirect Expenses"),      ledger("Output GST", "Duties & Taxes"),
        ledger("Acme Traders", "Sundry Debtors"), ledger("Bharat Supplies", "Sundry Creditors"),
    };
    return t;
}

TallyCompany company(QDate startingFrom, std::optional<QDate> endingAt)
{
    TallyCompany c;
    c.name = QStringLiteral("Acme Trading Co");
    c.guid = QStringLiteral("CO-1");
    if (startingFrom.isValid())
        c.startingFrom = startingFrom;
    // An invalid date leaves booksFrom empty and startingFrom as TallyCompany sets it.
    c.booksFrom = startingFrom.isValid() ? std::optional<QDate>(startingFrom) : std::nullopt;
    c.endingAt = endingAt;
    return c;
}

} // namespace fenbridge::testing
