// The rows a run sends: the balance rule, the lines an invoice carries, and the exact
// group, ledger and voucher rows.

#include "api/json_values.h"
#include "sync/sync_rows.h"
#include "test_main.h"

#include <QtTest>

using namespace fenbridge;

using LineList = QList<VoucherLine>;
using StockList = QList<StockLine>;
// Qt Test carries the cells of a data table as QVariant, so a column type of our own must be
// declared as a metatype before addColumn and QFETCH can use it.
Q_DECLARE_METATYPE(LineList)
Q_DECLARE_METATYPE(StockList)
Q_DECLARE_METATYPE(TallyLedger)

namespace {

// A row's text parses back to an object, and is the compact form a tree of those values
// dumps to: the same bytes that went out when rows were trees.
QByteArray checked(const Row &row)
{
    // The round trip below relies on Json keeping members in the order they were read: a row has
    // guid before alterId, so a tree that sorted its keys could not dump to the same bytes.
    const Json tree = Json::parse(row.json.constBegin(), row.json.constEnd());
    // A dump without an indent is the compact form, so a stray space, another escape or another
    // number format makes the bytes differ. The fault comes back as text, not as a bool, so that
    // QCOMPARE at the caller prints the offending row.
    if (!tree.is_object() || QByteArray::fromStdString(tree.dump()) != row.json)
        return QByteArrayLiteral("not the compact text of an object: ") + row.json;
    // A Row holds its GUID and AlterID beside the text as well. The two copies must agree, or code
    // that goes by the fields would speak of another row than the one sent.
    if (jsonText(jsonMember(tree, "guid")) != row.guid ||
        jsonWholeNumber(jsonMember(tree, "alterId")) != row.alterId)
        return QByteArrayLiteral("guid or alterId apart from the text: ") + row.json;
    return row.json;
}

// The ledger and the amount decide how goods become a line, so the item name is fixed and the
// quantity, unit and rate keep their defaults.
StockLine goods(const QString &ledger, double amount)
{
    StockLine line;
    line.item = QStringLiteral("Steel Rod");
    line.ledger = ledger;
    line.amount = amount;
    return line;
}

// The header is the same for each voucher of the tables. The expected rows in voucherRow_data
// spell it out, so a change to a value here must be made in those texts too.
TallyVoucher voucherOf(const LineList &lines, const StockList &stock = {})
{
    TallyVoucher voucher;
    voucher.guid = QStringLiteral("V-1");
    voucher.alterId = 41;
    voucher.date = QDate(2024, 4, 5);
    voucher.type = QStringLiteral("Sales");
    voucher.number = QStringLiteral("S/7");
    voucher.narration = QStringLiteral("April bill");
    voucher.lines = lines;
    voucher.stock = stock;
    return voucher;
}

} // namespace

// Qt Test pairs a slot with the one of the same name ending in _data and runs it once for each
// row. Several slots share their name with the function they test, so the calls inside are
// qualified with the namespace; without it they would find the slot.
class SyncRowsTest : public QObject {
    Q_OBJECT

private slots:
    // An invoice's goods come back as lines on the short side, only when they make up the
    // gap to within half a cent. The plain row and the bill's proposal read the same lines.
    void plainLines_data()
    {
        QTest::addColumn<LineList>("lines");
        QTest::addColumn<StockList>("stock");
        QTest::addColumn<LineList>("expected");
        // A VoucherLine is ledger, debit, credit. The party's 118 against the tax of 18 leaves a
        // gap of 100, which goods have to fill; the purchase below is the mirror image.
        const VoucherLine partyDebit{QStringLiteral("Sharma & Sons"), 118.0, 0.0};
        const VoucherLine taxCredit{QStringLiteral("Output GST"), 0.0, 18.0};
        const VoucherLine partyCredit{QStringLiteral("Verma Steel"), 0.0, 118.0};
        const VoucherLine taxDebit{QStringLiteral("Input GST"), 18.0, 0.0};
        const LineList sale{partyDebit, taxCredit};
        const LineList purchase{partyCredit, taxDebit};

        // The lines are 100 apart, but with no goods to draw on they come back as they are.
        // Refusing them is left to voucherRow.
        QTest::newRow("no stock") << sale << StockList{} << sale;
        // Debit and credit are both 118 already, so the goods of 100 stay out; adding them would
        // count the sale twice.
        QTest::newRow("balanced already")
            << LineList{partyDebit, {QStringLiteral("Sales"), 0.0, 118.0}}
            << StockList{goods(QStringLiteral("Sales"), 100.0)}
            << LineList{partyDebit, {QStringLiteral("Sales"), 0.0, 118.0}};
        // The gap is 118 - 18 = 100 and the goods are 60 + 0 + 40. The goods line of zero leaves
        // no line behind, and the others follow the voucher's own lines in their order.
        QTest::newRow("sale: goods as credits")
            << sale
            << StockList{goods(QStringLiteral("Sales"), 60.0), goods(QStringLiteral("Sales"), 0.0),
                         goods(QStringLiteral("Sales Exempt"), 40.0)}
            << LineList{partyDebit,
                        taxCredit,
                        {QStringLiteral("Sales"), 0.0, 60.0},
                        {QStringLiteral("Sales Exempt"), 0.0, 40.0}};
        // Credits of 118 exceed debits of 18, so here the debit side is short and the goods go
        // there.
        QTest::newRow("purchase: goods as debits")
            << purchase << StockList{goods(QStringLiteral("Purchase"), 100.0)}
            << LineList{partyCredit, taxDebit, {QStringLiteral("Purchase"), 100.0, 0.0}};
        // The goods are 0.004 over the gap of 100. The new line keeps the amount of the goods and
        // is not trimmed to fit the gap.
        QTest::newRow("within half a cent")
            << sale << StockList{goods(QStringLiteral("Sales"), 100.004)}
            << LineList{partyDebit, taxCredit, {QStringLiteral("Sales"), 0.0, 100.004}};
        // Goods of 90 against a gap of 100 are all left out: a partial fill would still not
        // balance.
        QTest::newRow("goods do not make up the gap")
            << sale << StockList{goods(QStringLiteral("Sales"), 90.0)} << sale;
        // The edge of half a cent, on small and on large bills, either side: summed decimals
        // must not tip it either way.
        QTest::newRow("exactly half a cent short")
            << sale << StockList{goods(QStringLiteral("Sales"), 99.995)}
            << LineList{partyDebit, taxCredit, {QStringLiteral("Sales"), 0.0, 99.995}};
        // The limit itself counts as inside. 100.005 has no exact binary form, so a bare
        // comparison of doubles could fall on either side of it.
        QTest::newRow("exactly half a cent over")
            << purchase << StockList{goods(QStringLiteral("Purchase"), 100.005)}
            << LineList{partyCredit, taxDebit, {QStringLiteral("Purchase"), 100.005, 0.0}};
        // The goods are 0.0051 over, which is the first ten-thousandth beyond the limit, so they
        // are left out.
        QTest::newRow("just past half a cent")
            << sale << StockList{goods(QStringLiteral("Sales"), 100.0051)} << sale;
        // The gap is 11800000.01 - 1800000 = 10000000.01 and the goods add up to 10000000.005,
        // exactly half a cent short. Doubles of this size are coarser, so a tolerance tuned on
        // small bills could fail here.
        const VoucherLine bigParty{QStringLiteral("Sharma & Sons"), 11800000.01, 0.0};
        const VoucherLine bigTax{QStringLiteral("Output GST"), 0.0, 1800000.0};
        QTest::newRow("large bill, half a cent")
            << LineList{bigParty, bigTax}
            << StockList{goods(QStringLiteral("Sales"), 6000000.0),
                         goods(QStringLiteral("Sales"), 4000000.005)}
            << LineList{bigParty,
                        bigTax,
                        {QStringLiteral("Sales"), 0.0, 6000000.0},
                        {QStringLiteral("Sales"), 0.0, 4000000.005}};
        // 10000000.0151 against 10000000.01 is 0.0051 over, so a wider allowance for large sums
        // must not let it through.
        QTest::newRow("large bill, past half a cent")
            << LineList{bigParty, bigTax}
            << StockList{goods(QStringLiteral("Sales"), 10000000.0151)}
            << LineList{bigParty, bigTax};
        // In binary 0.1 + 0.1 + 0.1 is slightly more than 0.3, yet it has to fill the gap. The tax
        // line of zero also stays: zero amounts are dropped from the goods, not from the voucher's
        // own lines.
        QTest::newRow("paise split over many goods")
            << LineList{{QStringLiteral("Verma Steel"), 0.0, 0.3},
                        {QStringLiteral("Input GST"), 0.0, 0.0}}
            << StockList{goods(QStringLiteral("Purchase"), 0.1),
                         goods(QStringLiteral("Purchase"), 0.1),
                         goods(QStringLiteral("Purchase"), 0.1)}
            << LineList{{QStringLiteral("Verma Steel"), 0.0, 0.3},
                        {QStringLiteral("Input GST"), 0.0, 0.0},
                        {QStringLiteral("Purchase"), 0.1, 0.0},
                        {QStringLiteral("Purchase"), 0.1, 0.0},
                        {QStringLiteral("Purchase"), 0.1, 0.0}};
    }
    void plainLines()
    {
        QFETCH(LineList, lines);
        QFETCH(StockList, stock);
        QFETCH(LineList, expected);
        QCOMPARE(fenbridge::plainLines(voucherOf(lines, stock)), expected);
    }

    void voucherRow_data()
    {
        QTest::addColumn<LineList>("lines");
        QTest::addColumn<StockList>("stock");
        QTest::addColumn<QByteArray>("row");
        // A row of this table fills either the expected text or the refusal, and an empty refusal
        // means that the voucher is sent.
        QTest::addColumn<QString>("refusal");
        const VoucherLine cash{QStringLiteral("Cash"), 0.0, 100.0};
        const VoucherLine rent{QStringLiteral("Rent"), 100.0, 0.0};
        // Whole amounts keep their decimal, 100.0 and not 100, because the comparison is byte for
        // byte.
        QTest::newRow("balanced")
            << LineList{rent, cash} << StockList{}
            << QByteArray(R"({"guid":"V-1","alterId":41,"date":"2024-04-05","type":"Sales",)"
                          R"("number":"S/7","narration":"April bill","lines":[)"
                          R"({"ledger":"Rent","debit":100.0,"credit":0.0},)"
                          R"({"ledger":"Cash","debit":0.0,"credit":100.0}]})")
            << QString();
        // One ledger line alone would be refused. The goods are added before the lines are counted
        // and balanced, which makes this two lines of 100 each.
        QTest::newRow("goods complete an invoice")
            << LineList{{QStringLiteral("Sharma & Sons"), 100.0, 0.0}}
            << StockList{goods(QStringLiteral("Sales"), 100.0)}
            << QByteArray(R"({"guid":"V-1","alterId":41,"date":"2024-04-05","type":"Sales",)"
                          R"("number":"S/7","narration":"April bill","lines":[)"
                          R"({"ledger":"Sharma & Sons","debit":100.0,"credit":0.0},)"
                          R"({"ledger":"Sales","debit":0.0,"credit":100.0}]})")
            << QString();
        // The single line is also unbalanced, 100 against 0, but the count is what the refusal
        // names, so it is tested first.
        QTest::newRow("one line") << LineList{rent} << StockList{} << QByteArray()
                                  << "fewer than two ledger lines with an amount";
        // Nothing against nothing balances, so only the count can refuse this voucher.
        QTest::newRow("no lines") << LineList{} << StockList{} << QByteArray()
                                  << "fewer than two ledger lines with an amount";
        QTest::newRow("unbalanced")
            << LineList{rent, {QStringLiteral("Cash"), 0.0, 90.0}} << StockList{} << QByteArray()
            << "debits 100.00 do not equal credits 90.00";
    }
    void voucherRow()
    {
        QFETCH(LineList, lines);
        QFETCH(StockList, stock);
        QFETCH(QByteArray, row);
        QFETCH(QString, refusal);
        const VoucherRow made = fenbridge::voucherRow(voucherOf(lines, stock));
        QCOMPARE(made.refusal, refusal);
        // A refused voucher must leave no text behind that a caller could send by mistake.
        if (refusal.isEmpty())
            QCOMPARE(checked(made.row), row);
        else
            QVERIFY(made.row.json.isEmpty());
    }

    // Texts that need escapes and amounts that are not whole go as a tree would have sent
    // them, and read back as they were.
    void voucherRowReadsBack()
    {
        // The amounts balance, 1180.75 = 1000.5 + 180.25, and are made of halves and quarters. A
        // double holds those exactly, so they can be compared with no tolerance after the round
        // trip.
        TallyVoucher voucher = voucherOf({{QStringLiteral("Sharma & Sons \u20b9"), 1180.75, 0.0},
                                          {QStringLiteral("Sales \"A\\B\""), 0.0, 1000.5},
                                          {QStringLiteral("Output GST"), 0.0, 180.25}});
        // This character lies outside the 16-bit range: two code units in a QString, four bytes in
        // UTF-8. Converting unit by unit would break it.
        voucher.guid = QStringLiteral("V-\U0001F600");
        // The line break, the tab and U+0004 must be escaped in JSON, while U+007F need not be.
        voucher.narration = QStringLiteral("line one\nline two\tend \u0004\u007f");
        // A year below 1000 shows that the date is padded to four digits.
        voucher.date = QDate(987, 1, 2);
        const VoucherRow made = fenbridge::voucherRow(voucher);
        QCOMPARE(made.refusal, QString());
        const QByteArray text = checked(made.row);
        // When a check fails, checked returns a message in place of the row, so this equality is
        // what asserts that it passed.
        QCOMPARE(text, made.row.json);
        const Json tree = Json::parse(text.constBegin(), text.constEnd());
        QCOMPARE(fromJsonString(tree["guid"].get<std::string>()), voucher.guid);
        QCOMPARE(fromJsonString(tree["narration"].get<std::string>()), voucher.narration);
        QCOMPARE(fromJsonString(tree["date"].get<std::string>()), QStringLiteral("0987-01-02"));
        QCOMPARE(tree["lines"].size(), std::size_t(3));
        QCOMPARE(fromJsonString(tree["lines"][1]["ledger"].get<std::string>()),
                 voucher.lines[1].ledger);
        QCOMPARE(tree["lines"][0]["debit"].get<double>(), 1180.75);
        QVERIFY(tree["lines"][2]["credit"].is_number_float());
    }

    void groupRows()
    {
        const TallyGroup group{QStringLiteral("G-7"), QStringLiteral("Bank OD"),
                               QStringLiteral("Loans (Liability)"), 12};
        // The second piece uses the delimiter x because its text contains a closing bracket
        // followed by a quote, which would end a plain raw string early.
        QCOMPARE(checked(groupRow(group, QStringLiteral("Liabilities"))),
                 QByteArray(R"({"guid":"G-7","name":"Bank OD","nature":"Liabilities",)"
                            R"x("parent":"Loans (Liability)","alterId":12})x"));
        // The Vendor group does not come from Tally: its GUID is built from the company's, its
        // parent is null and its AlterID is 0.
        QCOMPARE(checked(vendorGroupRow(QStringLiteral("CO-1"))),
                 QByteArray(R"({"guid":"CO-1-vendor-group","name":"Vendor",)"
                            R"("nature":"Liabilities","parent":null,"alterId":0})"));
    }

    void ledgerRow_data()
    {
        QTest::addColumn<TallyLedger>("ledger");
        QTest::addColumn<bool>("debtor");
        QTest::addColumn<bool>("creditor");
        QTest::addColumn<QByteArray>("row");
        // The PAN and the email are left unset, so that the rows show them as null and not as
        // empty texts.
        TallyLedger party;
        party.guid = QStringLiteral("L-3");
        party.name = QStringLiteral("Sharma & Sons");
        party.parent = QStringLiteral("Sundry Debtors");
        party.openingBalance = -2500.5;
        party.gstin = QStringLiteral("27AAAPS1234C1Z5");
        party.phone = QStringLiteral("020-2556 1234");
        party.alterId = 9;
        TallyLedger plain;
        plain.guid = QStringLiteral("L-4");
        plain.name = QStringLiteral("Rent");
        plain.parent = QStringLiteral("Indirect Expenses");
        // The address is there to be left out: a ledger that is neither debtor nor creditor sends
        // no contacts even when it has some.
        plain.email = QStringLiteral("not@sent.example");
        plain.alterId = 3;

        // The contact keys are missing altogether here, while an unknown opening balance, GSTIN or
        // PAN is still sent as null.
        QTest::newRow("plain: no contacts")
            << plain << false << false
            << QByteArray(R"({"guid":"L-4","name":"Rent","group":"Indirect Expenses",)"
                          R"("openingBalance":null,"gstin":null,"pan":null,"alterId":3})");
        QTest::newRow("debtor: a client with contacts")
            << party << true << false
            << QByteArray(R"({"guid":"L-3","name":"Sharma & Sons","group":"Sundry Debtors",)"
                          R"("openingBalance":-2500.5,"gstin":"27AAAPS1234C1Z5","pan":null,)"
                          R"("alterId":9,"isClient":true,"phone":"020-2556 1234","email":null})");
        // The same ledger with the other flag: the group becomes Vendor whatever its parent in
        // Tally, and there is no isClient key at all.
        QTest::newRow("creditor: to the Vendor group")
            << party << false << true
            << QByteArray(R"({"guid":"L-3","name":"Sharma & Sons","group":"Vendor",)"
                          R"("openingBalance":-2500.5,"gstin":"27AAAPS1234C1Z5","pan":null,)"
                          R"("alterId":9,"phone":"020-2556 1234","email":null})");
    }
    void ledgerRow()
    {
        QFETCH(TallyLedger, ledger);
        QFETCH(bool, debtor);
        QFETCH(bool, creditor);
        QFETCH(QByteArray, row);
        QCOMPARE(checked(fenbridge::ledgerRow(ledger, debtor, creditor)), row);
    }
};

FENBRIDGE_TEST(SyncRowsTest);
#include "sync_rows_test.moc"
