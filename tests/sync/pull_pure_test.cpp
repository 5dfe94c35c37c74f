// The write-back's pure pieces: the name key that matches Pellora's names with Tally's
// ledgers, and the month walk that both the sync run and the write-back read Tally by.

#include "sync/month_walk.h"
#include "sync/pull_parties.h"
#include "test_main.h"

#include <QtTest>

using namespace fenbridge;

using Spans = QList<MonthSpan>;
// Checks PullParties::key and monthWalk against tables of exact results, one call of the test slot
// for each row of its _data partner, and then the joins between the months of a full year. Spans
// is registered here, at global scope and ahead of the class, so that a list of spans can be a
// column of the monthWalk table.
Q_DECLARE_METATYPE(Spans)

class PullPureTest : public QObject {
    Q_OBJECT

private slots:
    // The expected keys are in lower case, with the whole words "private" and "limited" shortened
    // to "pvt" and "ltd", and with spaces and punctuation gone.
    void partyKey_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("key");
        QTest::newRow("private limited") << "ABC Private Limited"
                                         << "abcpvtltd";
        // Dots are dropped, so this meets the row above at the same key.
        QTest::newRow("dotted") << "A.B.C. Pvt. Ltd."
                                << "abcpvtltd";
        QTest::newRow("plain") << "abc pvt ltd"
                               << "abcpvtltd";
        // "private" is only the start of "Privately" and "limited" the end of "Unlimited", so
        // neither is shortened.
        QTest::newRow("only whole words") << "Privately Unlimited"
                                          << "privatelyunlimited";
        // Word characters are ASCII letters, digits and the underscore.
        QTest::newRow("underscore joins a word") << "x_private"
                                                 << "xprivate";
        // É is not a word character here, so "private" counts as a whole word and becomes "pvt".
        // The É itself stays in the key, in lower case.
        QTest::newRow("a letter outside ASCII ends a word") << "Éprivate"
                                                            << "épvt";
        QTest::newRow("letters and digits of any script") << "Café Ñandú & 42 Δ"
                                                          << "caféñandú42δ";
        // Dropping the punctuation would leave an empty key, shared by all such names. The trimmed
        // name is used instead, inner spaces included.
        QTest::newRow("nothing left keeps the name, trimmed") << "  - & -  "
                                                              << "- & -";
        QTest::newRow("empty") << ""
                               << "";
    }
    void partyKey()
    {
        QFETCH(QString, name);
        QFETCH(QString, key);
        QCOMPARE(PullParties::key(name), key);
    }

    // Each span is its first day, its last day, both included, and the first of its month, which
    // stays the 1st even when the span starts later.
    void monthWalk_data()
    {
        QTest::addColumn<QDate>("start");
        QTest::addColumn<QDate>("last");
        QTest::addColumn<Spans>("spans");
        const auto d = [](int y, int m, int day) { return QDate(y, m, day); };
        QTest::newRow("cut at both ends") << d(2024, 4, 15) << d(2024, 6, 10)
                                          << Spans{{d(2024, 4, 15), d(2024, 4, 30), d(2024, 4, 1)},
                                                   {d(2024, 5, 1), d(2024, 5, 31), d(2024, 5, 1)},
                                                   {d(2024, 6, 1), d(2024, 6, 10), d(2024, 6, 1)}};
        // 2024 is a leap year, so the 29th is a real end of February.
        QTest::newRow("within one month") << d(2024, 2, 3) << d(2024, 2, 29)
                                          << Spans{{d(2024, 2, 3), d(2024, 2, 29), d(2024, 2, 1)}};
        QTest::newRow("one day") << d(2025, 1, 31) << d(2025, 1, 31)
                                 << Spans{{d(2025, 1, 31), d(2025, 1, 31), d(2025, 1, 1)}};
        QTest::newRow("over the new year")
            << d(2024, 12, 1) << d(2025, 2, 28)
            << Spans{{d(2024, 12, 1), d(2024, 12, 31), d(2024, 12, 1)},
                     {d(2025, 1, 1), d(2025, 1, 31), d(2025, 1, 1)},
                     {d(2025, 2, 1), d(2025, 2, 28), d(2025, 2, 1)}};
        QTest::newRow("last before start") << d(2024, 5, 2) << d(2024, 5, 1) << Spans{};
        // An invalid start gives an empty list, the same as a range that ends before it begins.
        QTest::newRow("no start") << QDate() << d(2024, 5, 1) << Spans{};
    }
    void monthWalk()
    {
        QFETCH(QDate, start);
        QFETCH(QDate, last);
        QFETCH(Spans, spans);
        QCOMPARE(fenbridge::monthWalk(start, last), spans);
    }

    void aYearIsTwelveMonths()
    {
        const QList<MonthSpan> year = fenbridge::monthWalk(QDate(2024, 4, 1), QDate(2025, 3, 31));
        QCOMPARE(year.size(), 12);
        // Each month must start on the day after the previous one ends, so no day is read twice or
        // left out.
        for (qsizetype i = 1; i < year.size(); ++i)
            QCOMPARE(year[i].from, year[i - 1].to.addDays(1));
    }
};

FENBRIDGE_TEST(PullPureTest);
#include "pull_pure_test.moc"
