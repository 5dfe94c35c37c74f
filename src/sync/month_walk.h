#pragma once

// The walk over a span of days one calendar month at a time, as Tally's vouchers are read.

#include <QDate>
#include <QList>

namespace fenbridge {

// One month of a walk: the days from..to (both included) of the month that starts on
// monthStart; the first and the last month may be cut by the span.
struct MonthSpan {
    QDate from;
    QDate to;
    QDate monthStart;

    bool operator==(const MonthSpan &) const = default;
};

// The months from `start` to `last`, in calendar order: the first begins on `start`, the
// last ends on `last`, every other one is whole. Empty when `last` is before `start` or
// either date is invalid.
QList<MonthSpan> monthWalk(QDate start, QDate last);

} // namespace fenbridge
