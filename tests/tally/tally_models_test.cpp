/*
 * Checks the values that the Tally model types derive from their fields: a company's year end,
 * sync end and year label, a voucher's two totals, and the order a bill list keeps. The company
 * check is table-driven: the data slot fills typed columns, and Qt Test runs the check once per
 * row, fetching the columns by name. The other two slots build their values in place. No state
 * passes between slots, so they can run in any order.
 */
#include "tally/tally_models.h"
#include "test_main.h"

#include <QTest>

using namespace fenbridge;

using OptionalDate = std::optional<QDate>;

// Because this Q_OBJECT class is declared in a .cpp file, its moc output has to be included at the
// end of the file; without it the meta-object functions would be undefined at link time.
class TallyModelsTest : public QObject {
    Q_OBJECT

private slots:
    void companyYear_data()
    {
        QTest::addColumn<OptionalDate>("start");
        QTest::addColumn<OptionalDate>("endingAt");
        QTest::addColumn<OptionalDate>("fyEnd");
        QTest::addColumn<OptionalDate>("syncTo");
        QTest::addColumn<QString>("financialYear");

        const OptionalDate none;
        // Without a start date nothing can be derived, even though an ending date is given here:
        // both dates stay empty and the label is a dash.
        QTest::newRow("no start") << none << OptionalDate(QDate(2025, 3, 31)) << none << none
                                  << "-";
        QTest::newRow("april") << OptionalDate(QDate(2024, 4, 1)) << none
                               << OptionalDate(QDate(2025, 3, 31))
                               << OptionalDate(QDate(2025, 3, 31)) << "2024-25";
        QTest::newRow("calendar year")
            << OptionalDate(QDate(2024, 1, 1)) << none << OptionalDate(QDate(2024, 12, 31))
            << OptionalDate(QDate(2024, 12, 31)) << "2024";
        // QDate::addYears turns 29 February 2024 into 28 February 2025, so taking a day off after
        // that step would give 27 February. The row expects the 28th.
        QTest::newRow("leap day start")
            << OptionalDate(QDate(2024, 2, 29)) << none << OptionalDate(QDate(2025, 2, 28))
            << OptionalDate(QDate(2025, 2, 28)) << "2024-25";
        QTest::newRow("mid-month start")
            << OptionalDate(QDate(2023, 7, 15)) << none << OptionalDate(QDate(2024, 7, 14))
            << OptionalDate(QDate(2024, 7, 14)) << "2023-24";
        QTest::newRow("2009 pads the year")
            << OptionalDate(QDate(2009, 4, 1)) << none << OptionalDate(QDate(2010, 3, 31))
            << OptionalDate(QDate(2010, 3, 31)) << "2009-10";
        // The second part of the label is the end year's last two digits, padded: 2100 gives "00".
        QTest::newRow("century") << OptionalDate(QDate(2099, 4, 1)) << none
                                 << OptionalDate(QDate(2100, 3, 31))
                                 << OptionalDate(QDate(2100, 3, 31)) << "2099-00";
        // syncTo is the later of the ending date and the year end. Here 30 September 2025 passes
        // 31 March 2025 and wins, while fyEnd and the label stay as they were.
        QTest::newRow("ending after the year")
            << OptionalDate(QDate(2024, 4, 1)) << OptionalDate(QDate(2025, 9, 30))
            << OptionalDate(QDate(2025, 3, 31)) << OptionalDate(QDate(2025, 9, 30)) << "2024-25";
        QTest::newRow("ending on the year end")
            << OptionalDate(QDate(2024, 4, 1)) << OptionalDate(QDate(2025, 3, 31))
            << OptionalDate(QDate(2025, 3, 31)) << OptionalDate(QDate(2025, 3, 31)) << "2024-25";
        QTest::newRow("ending before the year end")
            << OptionalDate(QDate(2024, 4, 1)) << OptionalDate(QDate(2024, 12, 31))
            << OptionalDate(QDate(2025, 3, 31)) << OptionalDate(QDate(2025, 3, 31)) << "2024-25";
    }

    void companyYear()
    {
        QFETCH(OptionalDate, start);
        QFETCH(OptionalDate, endingAt);
        QFETCH(OptionalDate, fyEnd);
        QFETCH(OptionalDate, syncTo);
        QFETCH(QString, financialYear);

        TallyCompany company;
        company.name = QStringLiteral("Acme");
        company.startingFrom = start;
        company.endingAt = endingAt;
        QCOMPARE(company.fyEnd(), fyEnd);
        QCOMPARE(company.syncTo(), syncTo);
        QCOMPARE(company.financialYear(), financialYear);
    }

    void totalsSumInListOrder()
    {
        TallyVoucher voucher;
        QCOMPARE(voucher.totalDebit(), 0.0);
        QCOMPARE(voucher.totalCredit(), 0.0);
        voucher.lines = {{QStringLiteral("A"), 0.1, 0.0},
                         {QStringLiteral("B"), 0.2, 0.0},
                         {QStringLiteral("C"), 0.0, 0.3}};
        QCOMPARE(voucher.totalDebit(), 0.1 + 0.2); // exact sum, not a rounded one
        QCOMPARE(voucher.totalCredit(), 0.3);
    }

    void billAmountsKeepFirstPlace()
    {
        BillAmounts bills;
        bills.set(QStringLiteral("INV-2"), 300);
        bills.set(QStringLiteral("INV-1"), 400);
        // Setting a known name again replaces 300 by 250 but keeps its place, so INV-2 stays ahead
        // of INV-1 and the size stays 2.
        bills.set(QStringLiteral("INV-2"), 250);
        QCOMPARE(bills.names(), QStringList({QStringLiteral("INV-2"), QStringLiteral("INV-1")}));
        QCOMPARE(bills.value(QStringLiteral("INV-2")), std::optional<double>(250));
        QVERIFY(!bills.contains(QStringLiteral("inv-2")));
        QCOMPARE(bills.size(), 2);

        // The list constructor follows the same rule as set(): the second A overwrites 1 with 3 in
        // the first place.
        const BillAmounts listed{
            {QStringLiteral("A"), 1}, {QStringLiteral("B"), 2}, {QStringLiteral("A"), 3}};
        QCOMPARE(listed.names(), QStringList({QStringLiteral("A"), QStringLiteral("B")}));
        QCOMPARE(listed.entries().first().second, 3.0);
    }
};

FENBRIDGE_TEST(TallyModelsTest);
#include "tally_models_test.moc"
