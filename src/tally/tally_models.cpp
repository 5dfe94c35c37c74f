/*
 * Derives dates, labels and totals from the stored fields, computing them anew on each call. The
 * financial year's end comes from the start date alone; the sync limit and the year label both
 * build on it, so an unknown start gives null or "-". Bill names stay unique because the list
 * constructor inserts through the same method as later callers.
 */
#include "tally_models.h"

namespace fenbridge {

QString dateText(QDate date, QStringView separator)
{
    QString text = QStringLiteral("%1").arg(date.year(), 4, 10, QLatin1Char('0'));
    text += separator;
    text += QStringLiteral("%1").arg(date.month(), 2, 10, QLatin1Char('0'));
    text += separator;
    text += QStringLiteral("%1").arg(date.day(), 2, 10, QLatin1Char('0'));
    return text;
}

// Counting from the first of the month keeps the date valid for a 29 February start: 2024-02-29
// gives 2025-02-01 plus 27 days, 2025-02-28.
std::optional<QDate> TallyCompany::fyEnd() const
{
    if (!startingFrom)
        return std::nullopt;
    // Year + 1, same month, day - 1; day 0 is the last day of the month before.
    return QDate(startingFrom->year() + 1, startingFrom->month(), 1)
        .addDays(startingFrom->day() - 2);
}

std::optional<QDate> TallyCompany::syncTo() const
{
    const std::optional<QDate> end = fyEnd();
    if (!end)
        return std::nullopt;
    // An earlier or equal endingAt never shortens the range.
    if (endingAt && *endingAt > *end)
        return endingAt;
    return end;
}

QString TallyCompany::financialYear() const
{
    const std::optional<QDate> end = fyEnd();
    if (!startingFrom || !end)
        return QStringLiteral("-");
    const int startYear = startingFrom->year();
    // A start on 1 January 2024 ends on 31 December 2024, hence the single year.
    if (end->year() == startYear)
        return QString::number(startYear);
    const int lastTwo = ((end->year() % 100) + 100) % 100;
    return QStringLiteral("%1-%2").arg(startYear).arg(lastTwo, 2, 10, QLatin1Char('0'));
}

// A repeated name keeps its first place but takes its last amount.
BillAmounts::BillAmounts(std::initializer_list<Entry> entries)
{
    for (const Entry &entry : entries)
        set(entry.first, entry.second);
}

void BillAmounts::set(const QString &name, double amount)
{
    for (Entry &entry : _entries) {
        if (entry.first == name) {
            entry.second = amount;
            return;
        }
    }
    _entries.append({name, amount});
}

std::optional<double> BillAmounts::value(const QString &name) const
{
    for (const Entry &entry : _entries)
        if (entry.first == name)
            return entry.second;
    return std::nullopt;
}

QStringList BillAmounts::names() const
{
    QStringList result;
    result.reserve(_entries.size());
    for (const Entry &entry : _entries)
        result.append(entry.first);
    return result;
}

namespace {

// The member pointer picks debit or credit; no lines give 0.0.
double sideTotal(const QList<VoucherLine> &lines, double VoucherLine::*side)
{
    double sum = 0.0;
    for (const VoucherLine &line : lines)
        sum += line.*side;
    return sum;
}

} // namespace

double TallyVoucher::totalDebit() const
{
    return sideTotal(lines, &VoucherLine::debit);
}

double TallyVoucher::totalCredit() const
{
    return sideTotal(lines, &VoucherLine::credit);
}

} // namespace fenbridge
