/*
 * Cuts a span of days into calendar months by stepping from one first of the month to the next and
 * trimming both ends to the span.
 */
#include "sync/month_walk.h"

namespace fenbridge {

QList<MonthSpan> monthWalk(QDate start, QDate last)
{
    QList<MonthSpan> months;
    if (!start.isValid() || !last.isValid() || last < start)
        return months;
    for (QDate monthStart(start.year(), start.month(), 1); monthStart <= last;
         monthStart = monthStart.addMonths(1)) {
        // One day back from the next first gives the month's length, leap years included:
        // 2024-03-01 gives 2024-02-29.
        const QDate monthEnd = monthStart.addMonths(1).addDays(-1);
        months.append(MonthSpan{monthStart < start ? start : monthStart,
                                last < monthEnd ? last : monthEnd, monthStart});
    }
    return months;
}

} // namespace fenbridge
