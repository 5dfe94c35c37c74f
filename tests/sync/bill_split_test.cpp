// Splitting bills into party, lines and tax shares, and the rows, numbers and branches of
// their proposals. Pure: no network.

#include "sync/bill_split.h"
#include "test_main.h"

#include <QtTest>

using namespace fenbridge;

using SignedLines = QList<QPair<QString, double>>; // negative: a debit, as Tally writes it
using StockLines = QList<StockLine>;
using OptionalSplit = std::optional<BillSplit>;
using OptionalText = std::optional<QString>;
using BranchList = QList<Branch>;
// Test columns of these types need a registered metatype. The aliases above also keep commas out
// of the macro: the one inside QPair<QString, double> would split its argument in two.
Q_DECLARE_METATYPE(SignedLines)
Q_DECLARE_METATYPE(StockLines)
Q_DECLARE_METATYPE(OptionalSplit)
Q_DECLARE_METATYPE(BillLine)
Q_DECLARE_METATYPE(Bill)
Q_DECLARE_METATYPE(OptionalText)
Q_DECLARE_METATYPE(BranchList)

namespace {

// Builds a voucher from signed amounts: -1180 becomes a debit of 1180, 180 a credit of 180, and 0
// a line with nothing on either side. The amounts are not checked for balance, so that rows can
// pass bills that do not add up.
TallyVoucher bill(const SignedLines &lines, const StockLines &stock = {})
{
    TallyVoucher v;
    v.guid = QStringLiteral("V-1");
    for (const auto &[ledger, amount] : lines) {
        VoucherLine line;
        line.ledger = ledger;
        (amount < 0 ? line.debit : line.credit) = std::abs(amount);
        v.lines.append(line);
    }
    v.stock = stock;
    return v;
}

// The unit comes last here so that it can have a default, while StockLine takes it right after the
// quantity. The amount is not worked out from quantity and rate, which lets a row give 399.995 for
// 2.5 at 160.
StockLine stock(const QString &item, const QString &ledger, double quantity, double rate,
                double amount, const QString &unit = QStringLiteral("Nos"))
{
    return StockLine{item, ledger, quantity, unit, rate, amount};
}

// Item, quantity, unit and rate keep the defaults of BillLine. splitBills compares them as well,
// so an expected line made here also demands that no stock details were filled in.
BillLine plain(const QString &ledger, double amount, double tax)
{
    BillLine line;
    line.ledger = ledger;
    line.amount = amount;
    line.tax = tax;
    return line;
}

BillLine withItem(const StockLine &s, double tax)
{
    BillLine line = plain(s.ledger, s.amount, tax);
    line.item = s.item;
    line.quantity = s.quantity;
    line.unit = s.unit;
    line.rate = s.rate;
    return line;
}

// Cash is not listed, so a bill booked against it has no party and must be refused.
bool isParty(const QString &ledger)
{
    return ledger == QLatin1String("Acme Traders") || ledger == QLatin1String("Bharat Supplies") ||
           ledger == QLatin1String("Nova Metals");
}

// Matches Output GST and Input GST by their ending, in exactly this case. A ledger such as Sales @
// 18% is not a tax ledger.
bool isTax(const QString &ledger)
{
    return ledger.endsWith(QLatin1String("GST"));
}

// billRows compares this text as a whole, so key order and the form of a number count: 18.0 is not
// the same as 18.
QString text(const Json &value)
{
    return QString::fromStdString(value.dump());
}

} // namespace

// Qt Test runs the function ending in _data first and then calls its partner once for each row,
// where QFETCH reads the columns by name.
class BillSplitTest : public QObject {
    Q_OBJECT

private slots:
    void splitBills_data()
    {
        QTest::addColumn<Bill>("kind");
        QTest::addColumn<SignedLines>("lines");
        QTest::addColumn<StockLines>("stock");
        QTest::addColumn<OptionalSplit>("expected");
        const auto split = [](QList<BillLine> lines, const char *party) {
            return OptionalSplit(BillSplit{std::move(lines), QString::fromUtf8(party)});
        };
        // The two lines add up to 600 + 400 = 1000, the amount of the Sales line in the rows that
        // use them.
        const StockLine widgets = stock("Widget", "Sales", 3, 200, 600);
        const StockLine gadgets = stock("Gadget", "Sales", 2.5, 160, 400, "Kgs");

        QTest::newRow("1180 = 1000 + 180")
            << Bill::sales
            << SignedLines{{"Acme Traders", -1180}, {"Sales", 1000}, {"Output GST", 180}}
            << StockLines{} << split({plain("Sales", 1000, 180)}, "Acme Traders");
        // Each share is 10 * 100 / 300 = 3.33 when rounded, and three of these make only 9.99. The
        // last line gets 10 - 6.66 = 3.34, so that the shares add up to the tax booked.
        QTest::newRow("10 of tax over three lines: the last takes the rest")
            << Bill::sales
            << SignedLines{{"Acme Traders", -310},
                           {"Sales", 100},
                           {"Sales B", 100},
                           {"Sales C", 100},
                           {"Output GST", 10}}
            << StockLines{}
            << split({plain("Sales", 100, 3.33), plain("Sales B", 100, 3.33),
                      plain("Sales C", 100, 3.34)},
                     "Acme Traders");
        // The sides are turned round: the debits 500 + 90 equal the party's credit of 590, and the
        // split still gives positive amounts.
        QTest::newRow("purchase: the party is credited")
            << Bill::purchase
            << SignedLines{{"Purchases", -500}, {"Input GST", -90}, {"Bharat Supplies", 590}}
            << StockLines{} << split({plain("Purchases", 500, 90)}, "Bharat Supplies");
        // The Freight line of 0 must not become a bill line of its own.
        QTest::newRow("no tax, zero lines ignored")
            << Bill::sales << SignedLines{{"Acme Traders", -250}, {"Freight", 0}, {"Sales", 250}}
            << StockLines{} << split({plain("Sales", 250, 0)}, "Acme Traders");
        // A gap of 0.005 between debits and credits is still accepted, while the next row with
        // 0.006 is refused.
        QTest::newRow("half a cent apart still balances")
            << Bill::sales << SignedLines{{"Acme Traders", -100.005}, {"Sales", 100}}
            << StockLines{} << split({plain("Sales", 100, 0)}, "Acme Traders");
        QTest::newRow("unbalanced")
            << Bill::sales << SignedLines{{"Acme Traders", -100.006}, {"Sales", 100}}
            << StockLines{} << OptionalSplit();
        // The voucher balances at 800, but the amount cannot be given to a single party.
        QTest::newRow("two vendors credited")
            << Bill::purchase
            << SignedLines{{"Purchases", -800}, {"Bharat Supplies", 500}, {"Nova Metals", 300}}
            << StockLines{} << OptionalSplit();
        // The amounts are those of the first row; only the ledger on the party's side differs, and
        // isParty refuses it.
        QTest::newRow("party line is no party")
            << Bill::sales << SignedLines{{"Cash", -1180}, {"Sales", 1000}, {"Output GST", 180}}
            << StockLines{} << OptionalSplit();
        // The voucher balances, but there is no line that could carry the tax.
        QTest::newRow("no item line")
            << Bill::sales << SignedLines{{"Acme Traders", -180}, {"Output GST", 180}}
            << StockLines{} << OptionalSplit();
        // The only debit is on a tax ledger, so the voucher balances at 100 without naming a
        // party.
        QTest::newRow("no party line")
            << Bill::sales << SignedLines{{"Sales", 100}, {"Output GST", -100}} << StockLines{}
            << OptionalSplit();

        // The tax is shared by amount over the stock lines: 180 * 600 / 1000 = 108 and 180 * 400 /
        // 1000 = 72.
        QTest::newRow("stock lines stand in for the ledger lines")
            << Bill::sales
            << SignedLines{{"Acme Traders", -1180}, {"Sales", 1000}, {"Output GST", 180}}
            << StockLines{widgets, gadgets}
            << split({withItem(widgets, 108), withItem(gadgets, 72)}, "Acme Traders");
        // The stock adds up to 600 + 399.995 = 999.995. That is not close enough to 1000, so the
        // split falls back to the ledger line and drops the items.
        QTest::newRow("stock half a cent short keeps the ledger lines")
            << Bill::sales
            << SignedLines{{"Acme Traders", -1180}, {"Sales", 1000}, {"Output GST", 180}}
            << StockLines{widgets, stock("Gadget", "Sales", 2.5, 160, 399.995)}
            << split({plain("Sales", 1000, 180)}, "Acme Traders");
        // The amount of 1000 agrees, but it is booked on a ledger that has no line in the voucher,
        // so the sum alone is not enough.
        QTest::newRow("stock on another ledger keeps the ledger lines")
            << Bill::sales
            << SignedLines{{"Acme Traders", -1180}, {"Sales", 1000}, {"Output GST", 180}}
            << StockLines{stock("Widget", "Sales @ 18%", 5, 200, 1000)}
            << split({plain("Sales", 1000, 180)}, "Acme Traders");
        // The ledger lines leave 1180 - 180 = 1000 open, which the stock lines fill with 600 +
        // 400.
        QTest::newRow("invoice booking its goods through stock lines only")
            << Bill::sales << SignedLines{{"Acme Traders", -1180}, {"Output GST", 180}}
            << StockLines{widgets, gadgets}
            << split({withItem(widgets, 108), withItem(gadgets, 72)}, "Acme Traders");
        // The same on the debit side: 118 - 18 leaves 100, the value of ten bolts at 10.
        QTest::newRow("purchase invoice with stock lines only")
            << Bill::purchase << SignedLines{{"Input GST", -18}, {"Bharat Supplies", 118}}
            << StockLines{stock("Bolt", "Purchases", 10, 10, 100)}
            << split({withItem(stock("Bolt", "Purchases", 10, 10, 100), 18)}, "Bharat Supplies");
        // The gap is 1000 and the stock gives only 600, so the voucher stays unbalanced and there
        // is no split.
        QTest::newRow("stock lines that do not make up the gap")
            << Bill::sales << SignedLines{{"Acme Traders", -1180}, {"Output GST", 180}}
            << StockLines{widgets} << OptionalSplit();
    }
    void splitBills()
    {
        QFETCH(Bill, kind);
        QFETCH(SignedLines, lines);
        // From here on the name stock means the fetched list and hides the helper function of that
        // name.
        QFETCH(StockLines, stock);
        QFETCH(OptionalSplit, expected);
        const OptionalSplit got = splitBill(bill(lines, stock), kind, isParty, isTax);
        // Presence is compared first: after the early return below, both optionals are known to
        // hold a value and can be dereferenced.
        QCOMPARE(got.has_value(), expected.has_value());
        if (!got)
            return;
        QCOMPARE(got->party, expected->party);
        // The sizes must agree before the loop, which indexes both lists by the same i.
        QCOMPARE(got->lines.size(), expected->lines.size());
        for (qsizetype i = 0; i < got->lines.size(); ++i) {
            const BillLine &g = got->lines[i];
            const BillLine &e = expected->lines[i];
            QCOMPARE(g.ledger, e.ledger);
            // QCOMPARE compares doubles with a small relative tolerance, so shares that come out
            // of a subtraction need not match to the last bit.
            QCOMPARE(g.amount, e.amount);
            QCOMPARE(g.tax, e.tax);
            QCOMPARE(g.item, e.item);
            QCOMPARE(g.quantity, e.quantity);
            QCOMPARE(g.unit, e.unit);
            QCOMPARE(g.rate, e.rate);
        }
    }

    void stockMatchesPerLedger_data()
    {
        QTest::addColumn<StockLines>("stock");
        QTest::addColumn<SignedLines>("itemLines");
        QTest::addColumn<bool>("sales");
        QTest::addColumn<bool>("matches");
        const StockLine a = stock("A", "Sales", 1, 100, 100);
        const StockLine b = stock("B", "Sales", 1, 50, 50);
        const StockLine c = stock("C", "Services", 1, 30, 30);
        // An empty list matches nothing, so a voucher without stock keeps its ledger lines.
        QTest::newRow("no stock lines")
            << StockLines{} << SignedLines{{"Sales", 100}} << true << false;
        // Sums are compared, not single lines: on Sales 100 + 50 equals 120 + 30, though no two
        // amounts are alike. The order of the lines does not matter either.
        QTest::newRow("sums agree per ledger")
            << StockLines{a, c, b} << SignedLines{{"Sales", 120}, {"Services", 30}, {"Sales", 30}}
            << true << true;
        QTest::newRow("a purchase compares the debits")
            << StockLines{a} << SignedLines{{"Sales", -100}} << false << true;
        // The same lines as in the row above with only the flag changed: in a sale the credit side
        // counts, and it is empty here.
        QTest::newRow("a sale does not compare the debits")
            << StockLines{a} << SignedLines{{"Sales", -100}} << true << false;
        // Sales agrees at 150, but Services has 30 and no stock line, and one ledger that differs
        // is enough to refuse.
        QTest::newRow("a ledger without stock")
            << StockLines{a, b} << SignedLines{{"Sales", 150}, {"Services", 30}} << true << false;
        // Both totals are 130, so a comparison of totals alone would pass; Services and Freight do
        // not match.
        QTest::newRow("stock on a ledger without a line")
            << StockLines{a, c} << SignedLines{{"Sales", 100}, {"Freight", 30}} << true << false;
        QTest::newRow("less than half a cent apart")
            << StockLines{stock("A", "Sales", 1, 100, 100.004)} << SignedLines{{"Sales", 100}}
            << true << true;
        // Here a gap of 0.005 is already too much, while splitBill still accepts it between debits
        // and credits.
        QTest::newRow("half a cent apart") << StockLines{stock("A", "Sales", 1, 100, 100.005)}
                                           << SignedLines{{"Sales", 100}} << true << false;
    }
    void stockMatchesPerLedger()
    {
        QFETCH(StockLines, stock);
        QFETCH(SignedLines, itemLines);
        QFETCH(bool, sales);
        QFETCH(bool, matches);
        // bill() puts the signed amounts on their debit or credit side, and the flag then selects
        // the side that is compared.
        QCOMPARE(stockMatches(stock, bill(itemLines).lines, sales), matches);
    }

    void centsRoundHalfAwayFromZero_data()
    {
        QTest::addColumn<double>("amount");
        QTest::addColumn<double>("expected");
        QTest::newRow("half a cent up") << 0.005 << 0.01;
        QTest::newRow("a third") << 3.333333 << 3.33;
        // The double nearest to 2.675 is slightly below it, so rounding the stored value exactly
        // would give 2.67. The expected 2.68 needs a method that makes up for this.
        QTest::newRow("binary 2.675") << 2.675 << 2.68;
        // The mirror image of the row above: a negative half goes to -2.68, not up to -2.67.
        QTest::newRow("negative") << -2.675 << -2.68;
    }
    void centsRoundHalfAwayFromZero()
    {
        QFETCH(double, amount);
        QFETCH(double, expected);
        QCOMPARE(cents(amount), expected);
    }

    void billRows_data()
    {
        QTest::addColumn<Bill>("kind");
        QTest::addColumn<BillLine>("line");
        QTest::addColumn<QString>("expected"); // JSON, with ' for "
        // 2.5 at 120 makes 300, and 15 of tax on 300 is a rate of 5.
        BillLine kilos = withItem(stock("Rice", "Sales", 2.5, 120, 300, "Kgs"), 15);
        BillLine unitless = withItem(stock("Service", "Sales", 1, 300, 300, ""), 0);
        // Without an item the line counts as one unit priced at its amount before tax. The rate is
        // 180 / 1000 = 18 percent, and amount and total include the tax.
        QTest::newRow("1180: gstRate 18")
            << Bill::sales << plain("Sales", 1000, 180)
            << "{'accountId':7,'amount':'1180.00','description':{'quantity':1.0,'uom':null,"
               "'unitPrice':1000.0,'gstRate':18.0,'total':1180.0}}";
        QTest::newRow("stock line: quantity, unit and rate")
            << Bill::sales << kilos
            << "{'accountId':7,'amount':'315.00','description':{'quantity':2.5,'uom':'Kgs',"
               "'unitPrice':120.0,'gstRate':5.0,'total':315.0}}";
        QTest::newRow("empty unit is null")
            << Bill::purchase << unitless
            << "{'accountId':7,'amount':'300.00','description':{'quantity':1.0,'uom':null,"
               "'unitPrice':300.0,'gstRate':0.0,'total':300.0}}";
        // 10 / 300 is 3.333 percent, cut to 3.33 by rounding.
        QTest::newRow("rate to two decimals")
            << Bill::sales << plain("Sales", 300, 10)
            << "{'accountId':7,'amount':'310.00','description':{'quantity':1.0,'uom':null,"
               "'unitPrice':300.0,'gstRate':3.33,'total':310.0}}";
        // Amount and total are rounded to 100.00, while the unit price keeps the 99.999 it was
        // given.
        QTest::newRow("sales line without tax still has details")
            << Bill::sales << plain("Sales", 99.999, 0)
            << "{'accountId':7,'amount':'100.00','description':{'quantity':1.0,'uom':null,"
               "'unitPrice':99.999,'gstRate':0.0,'total':100.0}}";
        // The rate is tax over amount, which would be 0 / 0 here, so a zero amount needs a case of
        // its own.
        QTest::newRow("zero amount: rate 0")
            << Bill::sales << plain("Sales", 0, 0)
            << "{'accountId':7,'amount':'0.00','description':{'quantity':1.0,'uom':null,"
               "'unitPrice':0.0,'gstRate':0.0,'total':0.0}}";
        // Tax alone is enough to give a purchase line its details: 9 on 50 is 18 percent.
        QTest::newRow("purchase line with tax has details")
            << Bill::purchase << plain("Purchases", 50, 9)
            << "{'accountId':7,'amount':'59.00','description':{'quantity':1.0,'uom':null,"
               "'unitPrice':50.0,'gstRate':18.0,'total':59.0}}";
        // Only a purchase line with neither item nor tax loses its description; a sales line
        // without tax keeps it, as shown above.
        QTest::newRow("purchase line without item and tax: null")
            << Bill::purchase << plain("Purchases", 50, 0)
            << "{'accountId':7,'amount':'50.00','description':null}";
    }
    void billRows()
    {
        QFETCH(Bill, kind);
        QFETCH(BillLine, line);
        QFETCH(QString, expected);
        // The 7 is the account id that the expected texts contain. replace() turns the single
        // quotes into the double quotes of real JSON.
        QCOMPARE(text(billRow(line, 7, kind)), expected.replace(u'\'', u'"'));
    }

    void billNumbers_data()
    {
        QTest::addColumn<Bill>("kind");
        QTest::addColumn<QString>("reference");
        QTest::addColumn<QString>("newBill");
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("expected");
        // Rows follow the order of choice: for a purchase the reference, then the new bill, then
        // the voucher number, each used only if those before it are blank. A sale starts at the
        // new bill.
        QTest::newRow("purchase takes the reference") << Bill::purchase << "BILL-77"
                                                      << "P-9"
                                                      << "12"
                                                      << "BILL-77";
        // Two spaces count as blank, so the choice moves on to the new bill.
        QTest::newRow("blank reference: the new bill") << Bill::purchase << "  "
                                                       << "P-9"
                                                       << "12"
                                                       << "P-9";
        QTest::newRow("sale ignores the reference") << Bill::sales << "PO-5531"
                                                    << "S-101"
                                                    << "101"
                                                    << "S-101";
        QTest::newRow("no new bill: the number") << Bill::sales << ""
                                                 << " "
                                                 << "101"
                                                 << "101";
        // Trimming serves only to tell whether a value is blank; the chosen text keeps its spaces.
        QTest::newRow("taken untrimmed") << Bill::sales << ""
                                         << " S-7 "
                                         << "7"
                                         << " S-7 ";
        // With nothing to choose from the result is empty, not the blank number with its two
        // spaces.
        QTest::newRow("all blank") << Bill::purchase << " "
                                   << ""
                                   << "  "
                                   << "";
    }
    void billNumbers()
    {
        QFETCH(Bill, kind);
        QFETCH(QString, reference);
        QFETCH(QString, newBill);
        QFETCH(QString, number);
        QFETCH(QString, expected);
        TallyVoucher v;
        v.reference = reference;
        v.newBill = newBill;
        v.number = number;
        QCOMPARE(billNumber(v, kind), expected);
    }

    void billBranches_data()
    {
        QTest::addColumn<BranchList>("branches");
        QTest::addColumn<OptionalText>("chosen");
        QTest::addColumn<OptionalText>("expected"); // the branch's name
        const Branch head{Json(1), QStringLiteral("Head Office")};
        const Branch pune{Json(2), QStringLiteral("Pune")};
        // Ids may be numbers or text, while the chosen id is always text here. The number 2 must
        // match "2", and the text id must match without JSON quotes round it.
        const Branch textId{Json("B-7"), QStringLiteral("Nashik")};
        QTest::newRow("one branch, none chosen")
            << BranchList{head} << OptionalText() << OptionalText("Head Office");
        // With a single branch there is nothing to choose, so a chosen id that does not match it
        // is ignored.
        QTest::newRow("one branch, another chosen")
            << BranchList{head} << OptionalText("9") << OptionalText("Head Office");
        QTest::newRow("two, the second chosen")
            << BranchList{head, pune} << OptionalText("2") << OptionalText("Pune");
        QTest::newRow("an id that is text")
            << BranchList{head, textId} << OptionalText("B-7") << OptionalText("Nashik");
        // With several branches there is no default: without a choice, or with an unknown one as
        // in the next row, the result is empty instead of the first branch.
        QTest::newRow("two, none chosen")
            << BranchList{head, pune} << OptionalText() << OptionalText();
        QTest::newRow("two, an unknown one chosen")
            << BranchList{head, pune} << OptionalText("3") << OptionalText();
        QTest::newRow("no branch") << BranchList{} << OptionalText("1") << OptionalText();
    }
    void billBranches()
    {
        QFETCH(BranchList, branches);
        QFETCH(OptionalText, chosen);
        QFETCH(OptionalText, expected);
        const std::optional<Branch> got = billBranch(branches, chosen);
        // Only the name is compared. Wrapping it in an optional keeps "no branch" apart from a
        // branch whose name is empty.
        QCOMPARE(got ? OptionalText(got->name) : OptionalText(), expected);
    }
};

FENBRIDGE_TEST(BillSplitTest);
#include "bill_split_test.moc"
