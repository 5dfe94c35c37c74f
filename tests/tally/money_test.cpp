/*
 * Checks the money helpers against tables of doubles: the two half-cent comparisons, and rounding
 * to cents both as a number and as text. Each test runs once for each row its _data method adds,
 * and the rows gather around exact halves, amounts whose binary value lies just beside a half,
 * negative amounts and very large or tiny ones.
 */
#include "tally/money.h"
#include "test_main.h"

#include <QTest>
#include <limits>

using namespace fenbridge;

class MoneyTest : public QObject {
    Q_OBJECT

private slots:
    // Sums compared to half a cent, with and without a gap of exactly half a cent.
    void withinHalfCent_data()
    {
        // One gap is put to both helpers. They differ only at the edge: 0.005 counts as within
        // half a cent but not as under it. The sign plays no part, so -0.005 gives the same pair.
        QTest::addColumn<double>("difference");
        QTest::addColumn<bool>("balanced");
        QTest::addColumn<bool>("under");
        QTest::newRow("none") << 0.0 << true << true;
        QTest::newRow("exactly half a cent") << 0.005 << true << false;
        QTest::newRow("half a cent short") << -0.005 << true << false;
        QTest::newRow("decimal noise") << (0.1 + 0.2 - 0.3) << true << true;
        QTest::newRow("just over") << 0.0051 << false << false;
        QTest::newRow("a rupee") << 1.0 << false << false;
        QTest::newRow("huge") << 1e300 << false << false;
        // Comparisons with NaN are false, so a check written as "not greater than half a cent"
        // would let it through as balanced.
        QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << false << false;
        QTest::newRow("infinite") << -std::numeric_limits<double>::infinity() << false << false;
    }
    void withinHalfCent()
    {
        QFETCH(double, difference);
        QFETCH(bool, balanced);
        QFETCH(bool, under);
        QCOMPARE(fenbridge::withinHalfCent(difference), balanced);
        QCOMPARE(fenbridge::underHalfCent(difference), under);
    }

    void rounding_data()
    {
        QTest::addColumn<double>("amount");
        QTest::addColumn<double>("rounded");
        QTest::addColumn<QString>("text");

        QTest::newRow("zero") << 0.0 << 0.0 << "0.00";
        QTest::newRow("half a cent") << 0.005 << 0.01 << "0.01";
        QTest::newRow("just under half") << 0.0049 << 0.0 << "0.00";
        QTest::newRow("0.125") << 0.125 << 0.13 << "0.13";
        // The nearest double to 2.675 is about 2.67499999999999982, so plain rounding of the
        // stored value would give 2.67. The expected 2.68 follows the decimal the user sees.
        QTest::newRow("2.675 stored below") << 2.675 << 2.68 << "2.68";
        QTest::newRow("1.005 stored below") << 1.005 << 1.01 << "1.01";
        QTest::newRow("sum lands below half") << 3.3 + 0.005 << 3.31 << "3.31";
        QTest::newRow("binary noise above") << 0.1 + 0.2 << 0.3 << "0.30";
        QTest::newRow("99.999") << 99.999 << 100.0 << "100.00";
        QTest::newRow("whole") << 900.0 << 900.0 << "900.00";
        QTest::newRow("negative half") << -0.005 << -0.01 << "-0.01";
        QTest::newRow("negative 2.675") << -2.675 << -2.68 << "-2.68";
        QTest::newRow("negative 99.999") << -99.999 << -100.0 << "-100.00";
        // The text must carry no minus sign once the cents are gone.
        QTest::newRow("negative to zero") << -0.001 << 0.0 << "0.00";
        QTest::newRow("lakhs") << 1234567.895 << 1234567.9 << "1234567.90";
        QTest::newRow("tiny") << 1e-20 << 0.0 << "0.00";
        QTest::newRow("large") << 98765432109.125 << 98765432109.13 << "98765432109.13";
    }

    // QCOMPARE on two doubles allows a small difference, so both are turned into text first.
    // Seventeen significant digits tell any two different doubles apart.
    void rounding()
    {
        QFETCH(double, amount);
        QFETCH(double, rounded);
        QFETCH(QString, text);
        // Exactly the double nearest to the cents, not merely close to it.
        QCOMPARE(QString::number(roundCents(amount), 'g', 17), QString::number(rounded, 'g', 17));
        QCOMPARE(twoDecimals(amount), text);
        // Rounding is stable: the text of a rounded amount is the same text.
        QCOMPARE(twoDecimals(roundCents(amount)), text);
    }
};

FENBRIDGE_TEST(MoneyTest);
#include "money_test.moc"
