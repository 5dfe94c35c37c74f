#include "tally/reply_walker.h"
#include "tally/tally_readers.h"
#include "test_main.h"

#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

using namespace fenbridge;
using namespace fenbridge::tallyreaders;

using OptionalText = std::optional<QString>;
using OptionalAmount = std::optional<double>;
using OptionalDate = std::optional<QDate>;
using OptionalQuantity = std::optional<TallyQuantity>;

namespace {

QString fixture(const char *name)
{
    QFile file(QStringLiteral(FENBRIDGE_TEST_DATA "/tally/") + QLatin1StringView(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", name);
    return decodeReply(file.readAll());
}

// The readers' patterns as regular expressions, to check the hand-written scanners against.
OptionalAmount amountByPattern(const OptionalText &text)
{
    if (!text)
        return std::nullopt;
    QString t = *text;
    t.remove(u',');
    static const QRegularExpression pattern(QStringLiteral("^-?\\d+(\\.\\d+)?"));
    const QRegularExpressionMatch match = pattern.match(t.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(0).toDouble();
}

OptionalQuantity quantityByPattern(const OptionalText &text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^\\s*(-?[\\d,]*\\.?\\d+)\\s*[/ ]?\\s*(.*)$"));
    const QRegularExpressionMatch match = pattern.match(text.value_or(QString()));
    if (!match.hasMatch())
        return std::nullopt;
    QString value = match.captured(1);
    value.remove(u',');
    return TallyQuantity{value.toDouble(), match.captured(2).trimmed()};
}

QString randomText(QRandomGenerator &random, const QStringList &alphabet, int maxLength)
{
    QString text;
    const int length = int(random.bounded(maxLength + 1));
    for (int i = 0; i < length; ++i)
        text += alphabet[int(random.bounded(alphabet.size()))];
    return text;
}

const TallyVoucher *byGuid(const QList<TallyVoucher> &vouchers, const QString &guid)
{
    for (const TallyVoucher &voucher : vouchers)
        if (voucher.guid == guid)
            return &voucher;
    return nullptr;
}

// The two cleaning steps as the regular expressions that define them.
QString cleanByPattern(QString text)
{
    static const QRegularExpression references(u"&#(?:[0-9]|1[0-9]|2[0-9]|3[01]);"_qs);
    static const QRegularExpression characters(
        u"[\\x00-\\x08\\x0B\\x0C\\x0E-\\x1F\\x{FFFE}\\x{FFFF}]"_qs);
    text.remove(references);
    text.remove(characters);
    return text;
}

} // namespace

Q_DECLARE_METATYPE(OptionalText)
Q_DECLARE_METATYPE(OptionalAmount)
Q_DECLARE_METATYPE(OptionalDate)
Q_DECLARE_METATYPE(OptionalQuantity)

class TallyReadersTest : public QObject {
    Q_OBJECT

private slots:
    void amount_data()
    {
        QTest::addColumn<OptionalText>("text");
        QTest::addColumn<OptionalAmount>("expected");
        const OptionalAmount none;
        QTest::newRow("absent") << OptionalText() << none;
        QTest::newRow("empty") << OptionalText(u""_qs) << none;
        QTest::newRow("indian grouping")
            << OptionalText(u"1,00,000.00"_qs) << OptionalAmount(100000);
        QTest::newRow("negative grouping")
            << OptionalText(u"-12,34,567.50"_qs) << OptionalAmount(-1234567.5);
        QTest::newRow("Dr suffix") << OptionalText(u"125.00 Dr"_qs) << OptionalAmount(125);
        QTest::newRow("Dr prefix") << OptionalText(u"Dr 100"_qs) << none;
        QTest::newRow("leading space") << OptionalText(u"  53"_qs) << OptionalAmount(53);
        QTest::newRow("comma before space") << OptionalText(u", 7.25"_qs) << OptionalAmount(7.25);
        QTest::newRow("bare dot fraction") << OptionalText(u"-.5"_qs) << none;
        QTest::newRow("trailing dot") << OptionalText(u"5."_qs) << OptionalAmount(5);
        QTest::newRow("two dots") << OptionalText(u"1.2.3"_qs) << OptionalAmount(1.2);
        QTest::newRow("minus only") << OptionalText(u"-"_qs) << none;
        QTest::newRow("rate form") << OptionalText(u"100.00/Nos"_qs) << OptionalAmount(100);
        QTest::newRow("zero") << OptionalText(u"0.00"_qs) << OptionalAmount(0);
    }

    void amount()
    {
        QFETCH(OptionalText, text);
        QFETCH(OptionalAmount, expected);
        QCOMPARE(readAmount(text), expected);
        QCOMPARE(amountByPattern(text), expected); // the table agrees with the pattern
    }

    void quantity_data()
    {
        QTest::addColumn<OptionalText>("text");
        QTest::addColumn<OptionalQuantity>("expected");
        const OptionalQuantity none;
        QTest::newRow("absent") << OptionalText() << none;
        QTest::newRow("units") << OptionalText(u"5 Nos"_qs)
                               << OptionalQuantity(TallyQuantity{5, u"Nos"_qs});
        QTest::newRow("commas anywhere")
            << OptionalText(u"2,50.5 kg"_qs) << OptionalQuantity(TallyQuantity{250.5, u"kg"_qs});
        QTest::newRow("rate per unit")
            << OptionalText(u"100.00/Nos"_qs) << OptionalQuantity(TallyQuantity{100, u"Nos"_qs});
        QTest::newRow("bare number")
            << OptionalText(u"12"_qs) << OptionalQuantity(TallyQuantity{12, QString()});
        QTest::newRow("spaced slash")
            << OptionalText(u" -3 / box "_qs) << OptionalQuantity(TallyQuantity{-3, u"box"_qs});
        QTest::newRow("leading dot")
            << OptionalText(u".5 kg"_qs) << OptionalQuantity(TallyQuantity{0.5, u"kg"_qs});
        QTest::newRow("unit only") << OptionalText(u"Nos"_qs) << none;
        QTest::newRow("second line") << OptionalText(u"5 Nos\nmore"_qs) << none;
        QTest::newRow("final line feed")
            << OptionalText(u"5 Nos\n"_qs) << OptionalQuantity(TallyQuantity{5, u"Nos"_qs});
    }

    void quantity()
    {
        QFETCH(OptionalText, text);
        QFETCH(OptionalQuantity, expected);
        QCOMPARE(readQuantity(text), expected);
        QCOMPARE(quantityByPattern(text), expected);
    }

    // The scanners replace regular expressions on the hot path; they must agree on any text.
    void scannersAgreeWithPatterns()
    {
        QRandomGenerator random(20240401);
        const QStringList alphabet = {u"0"_qs,  u"1"_qs, u"7"_qs, u","_qs,      u"."_qs,
                                      u"-"_qs,  u" "_qs, u"/"_qs, u"\t"_qs,     u"\n"_qs,
                                      u"\r"_qs, u"N"_qs, u"s"_qs, u"\u00a0"_qs, u"\u0967"_qs};
        for (int i = 0; i < 20000; ++i) {
            const QString text = randomText(random, alphabet, 9);
            const OptionalAmount amount = readAmount(text);
            const OptionalQuantity quantity = readQuantity(text);
            if (amount != amountByPattern(text) || quantity != quantityByPattern(text))
                QFAIL(qPrintable(u"scanner and pattern differ on \"%1\""_qs.arg(text)));
        }
    }

    void date_data()
    {
        QTest::addColumn<OptionalText>("text");
        QTest::addColumn<OptionalDate>("expected");
        const OptionalDate none;
        QTest::newRow("absent") << OptionalText() << none;
        QTest::newRow("plain") << OptionalText(u"20240401"_qs) << OptionalDate(QDate(2024, 4, 1));
        QTest::newRow("padded") << OptionalText(u" 20240401\r\n"_qs)
                                << OptionalDate(QDate(2024, 4, 1));
        QTest::newRow("dashes") << OptionalText(u"2024-04-01"_qs) << none;
        QTest::newRow("seven digits") << OptionalText(u"2024041"_qs) << none;
        QTest::newRow("month 13") << OptionalText(u"20241301"_qs)
                                  << OptionalDate(QDate(2025, 1, 1));
        QTest::newRow("30 February")
            << OptionalText(u"20240230"_qs) << OptionalDate(QDate(2024, 3, 1));
        QTest::newRow("day 0") << OptionalText(u"20240400"_qs) << OptionalDate(QDate(2024, 3, 31));
        QTest::newRow("month 0") << OptionalText(u"20240015"_qs)
                                 << OptionalDate(QDate(2023, 12, 15));
        QTest::newRow("year 0") << OptionalText(u"00000101"_qs) << none;
        QTest::newRow("wide digits")
            << OptionalText(u"\uff12\uff10\uff12\uff14\uff10\uff14\uff10\uff11"_qs) << none;
    }

    void date()
    {
        QFETCH(OptionalText, text);
        QFETCH(OptionalDate, expected);
        QCOMPARE(readDate(text), expected);
    }

    void smallFields()
    {
        QCOMPARE(readInt(u" 53"_qs), 53);
        QCOMPARE(readInt(u"-7"_qs), -7);
        QCOMPARE(readInt(u"5.0"_qs), 0);
        QCOMPARE(readInt(u"99999999999999999999"_qs), 0);
        QCOMPARE(readInt(std::nullopt), 0);
        QCOMPARE(readInt(u"9007199254740993"_qs), Q_INT64_C(9007199254740993));

        QVERIFY(readYes(u"YeS"_qs));
        QVERIFY(!readYes(u"y"_qs));
        QVERIFY(!readYes(std::nullopt));

        QCOMPARE(readParentName(u"Primary"_qs), QString());
        QCOMPARE(readParentName(u"primary"_qs), u"primary"_qs);
        QCOMPARE(readParentName(std::nullopt), QString());
    }

    void groups()
    {
        const QList<TallyGroup> groups = parseGroups(fixture("groups.xml"));
        const QList<TallyGroup> expected = {
            {u"guid-sd"_qs, u"Sundry Debtors"_qs, u"Current Assets"_qs, 53},
            {u"guid-ca"_qs, u"Current Assets"_qs, QString(), 0},
            {u"guid-lcp"_qs, u"Lower Case Primary"_qs, u"primary"_qs, 9},
            {u"guid-child"_qs, u"Named  By Child"_qs, u"Capital Account"_qs, 0},
        };
        QCOMPARE(groups.size(), expected.size());
        for (qsizetype i = 0; i < groups.size(); ++i) {
            QCOMPARE(groups[i].guid, expected[i].guid);
            QCOMPARE(groups[i].name, expected[i].name);
            QCOMPARE(groups[i].parent, expected[i].parent);
            QCOMPARE(groups[i].alterId, expected[i].alterId);
        }
    }

    void ledgers()
    {
        const QList<TallyLedger> ledgers = parseLedgers(fixture("ledgers.xml"));
        QCOMPARE(ledgers.size(), 3);

        const TallyLedger &sharma = ledgers[0];
        QCOMPARE(sharma.name, u"Sharma & Sons"_qs);
        QCOMPARE(sharma.guid, u"guid-sharma"_qs);
        QCOMPARE(sharma.parent, u"Sundry Debtors"_qs);
        QCOMPARE(sharma.alterId, 120);
        QCOMPARE(sharma.openingBalance, OptionalAmount(-100000));
        QCOMPARE(sharma.gstin, OptionalText(u"27AAPFU0939F1ZV"_qs));
        QCOMPARE(sharma.pan, OptionalText(u"AAPFU0939F"_qs));
        QCOMPARE(sharma.phone, OptionalText(u"020-2556 1234"_qs)); // mobile empty: the phone
        QCOMPARE(sharma.email, OptionalText(u"accounts@sharma.example"_qs));
        QCOMPARE(sharma.address, OptionalText(u"12, MG Road, Pune"_qs)); // the last block only
        QCOMPARE(sharma.pinCode, OptionalText(u"411001"_qs));

        const TallyLedger &cash = ledgers[1];
        QCOMPARE(cash.parent, QString());
        QCOMPARE(cash.openingBalance, OptionalAmount());
        QCOMPARE(cash.gstin, OptionalText());
        QCOMPARE(cash.pan, OptionalText());
        QCOMPARE(cash.email, OptionalText());
        QCOMPARE(cash.phone, OptionalText(u"98200 00001"_qs));
        QCOMPARE(cash.address, OptionalText());
        QCOMPARE(cash.pinCode, OptionalText());

        const TallyLedger &direct = ledgers[2];
        QCOMPARE(direct.openingBalance, OptionalAmount(2500.5));
        QCOMPARE(direct.address, OptionalText(u"Plot 4, Nashik"_qs)); // no block: the ledger
        QCOMPARE(direct.pinCode, OptionalText()); // the first PINCODE is empty; no second look
        QCOMPARE(direct.alterId, 0);
    }

    void stockItems()
    {
        const QList<TallyLedger> items = parseStockItems(fixture("stock_items.xml"));
        QCOMPARE(items.size(), 2);
        TallyLedger widget;
        widget.guid = u"guid-widget"_qs;
        widget.name = u"Widget"_qs;
        widget.alterId = 31;
        QVERIFY(items[0] == widget); // parent and every optional field stay empty
        QCOMPARE(items[1].name, u"Bolt M8"_qs);
    }

    void vouchers()
    {
        const QList<TallyVoucher> vouchers = parseVouchers(fixture("vouchers.xml"));
        QStringList guids;
        for (const TallyVoucher &voucher : vouchers)
            guids.append(voucher.guid);
        QCOMPARE(guids, QStringList({u"guid-sale"_qs, u"guid-receipt"_qs, u"guid-old-form"_qs,
                                     u"guid-zero-primary"_qs, u"guid-split-stock"_qs}));

        const TallyVoucher &sale = *byGuid(vouchers, u"guid-sale"_qs);
        QCOMPARE(sale.date, QDate(2024, 4, 5));
        QCOMPARE(sale.alterId, 201);
        QCOMPARE(sale.masterId, 17);
        QCOMPARE(sale.type, u"Sales"_qs);
        QCOMPARE(sale.number, u"S/24/001"_qs);
        QCOMPARE(sale.reference, u"PO-77"_qs);
        QCOMPARE(sale.narration, u"Goods sold to  Sharma & Sons"_qs);
        // The inventory's own allocation (Sales) reaches the caller through stock, not lines.
        QVERIFY((sale.lines ==
                 QList<VoucherLine>{{u"Sharma & Sons"_qs, 1180, 0}, {u"Output GST"_qs, 0, 180}}));
        QVERIFY((sale.stock ==
                 QList<StockLine>{{u"Widget"_qs, u"Sales"_qs, 10, u"Nos"_qs, 100, 1000}}));
        QCOMPARE(sale.newBill, u"S/24/001"_qs);
        QVERIFY(sale.againstBills.isEmpty());
        QVERIFY(!sale.isCancelled);
        QVERIFY(!sale.isOptional);

        const TallyVoucher &receipt = *byGuid(vouchers, u"guid-receipt"_qs);
        QVERIFY((receipt.lines ==
                 QList<VoucherLine>{{u"Sharma & Sons"_qs, 0, 900}, {u"HDFC Bank"_qs, 900, 0}}));
        // INV-1 keeps its first place with the later amount; grouped and odd-case ones are out.
        QVERIFY((receipt.againstBills.entries() ==
                 QList<BillAmounts::Entry>{{u"INV-1"_qs, 500}, {u"INV-2"_qs, 300}}));
        QCOMPARE(receipt.newBill, QString());
        QVERIFY(receipt.isCancelled);
        QVERIFY(receipt.isOptional);

        const TallyVoucher &old = *byGuid(vouchers, u"guid-old-form"_qs);
        QCOMPARE(old.type, u"Purchase"_qs); // from VCHTYPE
        QCOMPARE(old.masterId, 0);
        QVERIFY((old.lines ==
                 QList<VoucherLine>{{u"Gupta Suppliers"_qs, 0, 500}, {u"Purchases"_qs, 500, 0}}));
        QVERIFY((old.stock ==
                 QList<StockLine>{{u"Bolt M8"_qs, u"Purchases"_qs, 10, u"Nos"_qs, 50, 500}}));

        const TallyVoucher &zero = *byGuid(vouchers, u"guid-zero-primary"_qs);
        QCOMPARE(zero.type, QString());
        QVERIFY(
            (zero.lines == QList<VoucherLine>{{u"Cash"_qs, 250, 0}, {u"HDFC Bank"_qs, 0, 250}}));

        const TallyVoucher &split = *byGuid(vouchers, u"guid-split-stock"_qs);
        QVERIFY(split.stock.isEmpty()); // one entry on two ledgers empties the whole list
        QCOMPARE(split.lines.size(), 1);
    }

    void stockRules_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<int>("lines");
        QTest::addColumn<double>("quantity");
        QTest::addColumn<double>("rate");

        const QString allocation =
            u"<ACCOUNTINGALLOCATIONS.LIST><LEDGERNAME>Sales</LEDGERNAME></ACCOUNTINGALLOCATIONS.LIST>"_qs;
        QTest::newRow("billed over actual")
            << u"<STOCKITEMNAME>W</STOCKITEMNAME><ACTUALQTY>3 Nos</ACTUALQTY><BILLEDQTY>2 Nos</BILLEDQTY><AMOUNT>10</AMOUNT>"_qs +
                   allocation
            << 1 << 2.0 << 5.0;
        QTest::newRow("empty billed is used as it is")
            << u"<STOCKITEMNAME>W</STOCKITEMNAME><ACTUALQTY>3 Nos</ACTUALQTY><BILLEDQTY></BILLEDQTY><AMOUNT>10</AMOUNT>"_qs +
                   allocation
            << 0 << 0.0 << 0.0;
        QTest::newRow("zero quantity")
            << u"<STOCKITEMNAME>W</STOCKITEMNAME><BILLEDQTY>0 Nos</BILLEDQTY><AMOUNT>10</AMOUNT>"_qs +
                   allocation
            << 0 << 0.0 << 0.0;
        QTest::newRow("no amount")
            << u"<STOCKITEMNAME>W</STOCKITEMNAME><BILLEDQTY>1 Nos</BILLEDQTY>"_qs + allocation << 0
            << 0.0 << 0.0;
        QTest::newRow("no item") << u"<BILLEDQTY>1 Nos</BILLEDQTY><AMOUNT>10</AMOUNT>"_qs +
                                        allocation
                                 << 0 << 0.0 << 0.0;
        QTest::newRow("no ledger")
            << u"<STOCKITEMNAME>W</STOCKITEMNAME><BILLEDQTY>1 Nos</BILLEDQTY><AMOUNT>10</AMOUNT>"_qs
            << 0 << 0.0 << 0.0;
        QTest::newRow("rate given")
            << u"<STOCKITEMNAME>W</STOCKITEMNAME><BILLEDQTY>4 Nos</BILLEDQTY><RATE>2,400.00/Nos</RATE><AMOUNT>-9,000.00</AMOUNT>"_qs +
                   allocation
            << 1 << 4.0 << 2400.0;
    }

    void stockRules()
    {
        QFETCH(QString, entry);
        QFETCH(int, lines);
        QFETCH(double, quantity);
        QFETCH(double, rate);
        const QString reply =
            u"<ENVELOPE><VOUCHER><DATE>20240401</DATE><GUID>g</GUID>"
            "<ALLINVENTORYENTRIES.LIST><STOCKITEMNAME>First</STOCKITEMNAME><BILLEDQTY>1</BILLEDQTY>"
            "<AMOUNT>1</AMOUNT><ACCOUNTINGALLOCATIONS.LIST><LEDGERNAME>Sales</LEDGERNAME>"
            "</ACCOUNTINGALLOCATIONS.LIST></ALLINVENTORYENTRIES.LIST>"
            "<ALLINVENTORYENTRIES.LIST>%1</ALLINVENTORYENTRIES.LIST></VOUCHER></ENVELOPE>"_qs.arg(
                entry);
        const QList<TallyVoucher> vouchers = parseVouchers(reply);
        QCOMPARE(vouchers.size(), 1);
        // An unreadable second entry also drops the readable first one.
        QCOMPARE(vouchers[0].stock.size(), lines == 0 ? 0 : lines + 1);
        if (lines) {
            QCOMPARE(vouchers[0].stock[1].quantity, quantity);
            QCOMPARE(vouchers[0].stock[1].rate, rate);
        }
    }

    void malformedRepliesFail_data()
    {
        QTest::addColumn<QString>("reply");
        const QString sale = fixture("vouchers.xml");
        QTest::newRow("empty") << QString();
        QTest::newRow("not xml") << u"Tally is busy"_qs;
        QTest::newRow("truncated after readable vouchers")
            << sale.left(sale.indexOf(u"guid-old-form"));
        QTest::newRow("mismatched tag") << u"<ENVELOPE><VOUCHER></ENVELOPE>"_qs;
        QTest::newRow("hexadecimal control reference")
            << u"<ENVELOPE><VOUCHER><NARRATION>a&#x4;</NARRATION></VOUCHER></ENVELOPE>"_qs;
        QTest::newRow("zero-padded control reference")
            << u"<ENVELOPE><VOUCHER><NARRATION>a&#04;</NARRATION></VOUCHER></ENVELOPE>"_qs;
        QTest::newRow("undeclared entity") << u"<ENVELOPE>&nbsp;</ENVELOPE>"_qs;
        QTest::newRow("second root") << u"<ENVELOPE/><ENVELOPE/>"_qs;
    }

    void malformedRepliesFail()
    {
        QFETCH(QString, reply);
        QVERIFY_THROWS_EXCEPTION(TallyFormatError, parseVouchers(reply));
        QVERIFY_THROWS_EXCEPTION(TallyFormatError, parseGroups(reply));
    }

    // A reply is fed to the parser in chunks of 65536 characters; content after the root that
    // starts exactly at a chunk's end must still be checked.
    void contentAfterTheRootAtAChunkEdge()
    {
        const QString head = u"<ENVELOPE><GROUP NAME=\"A\"><GUID>g-a</GUID></GROUP>"_qs;
        const QString tail = u"</ENVELOPE>"_qs;
        const QString root = head + QString(65536 - head.size() - tail.size(), u' ') + tail;
        QCOMPARE(root.size(), 65536);

        QCOMPARE(parseGroups(root + u"\r\n<!-- end -->\r\n"_qs).size(), 1);
        QVERIFY_THROWS_EXCEPTION(
            TallyFormatError, parseGroups(root + u"<GROUP NAME=\"B\"><GUID>g-b</GUID></GROUP>"_qs));
        QVERIFY_THROWS_EXCEPTION(TallyFormatError, parseGroups(root + u"<"_qs));
    }

    // Names with references to strip and characters outside the BMP land on every position
    // relative to the chunk edges of a reply of several chunks.
    void largeReplyAcrossChunks()
    {
        QString reply = u"<ENVELOPE>\r\n"_qs;
        const int count = 6000;
        for (int i = 0; i < count; ++i)
            reply += u"<GROUP NAME=\"G&#4;%1 \U0001F600\x01\"><GUID>guid-%1</GUID>"
                     "<PARENT>P&amp;%2</PARENT><ALTERID> %1</ALTERID></GROUP>\r\n"_qs.arg(i)
                         .arg(QString(i % 7, u'x'));
        reply += u"</ENVELOPE>"_qs;
        QVERIFY(reply.size() > 4 * 65536);

        const QList<TallyGroup> groups = parseGroups(reply);
        QCOMPARE(groups.size(), count);
        for (int i = 0; i < count; ++i) {
            QCOMPARE(groups[i].name, u"G%1 \U0001F600"_qs.arg(i));
            QCOMPARE(groups[i].parent, u"P&"_qs + QString(i % 7, u'x'));
            QCOMPARE(groups[i].alterId, i);
        }
    }

    void decodeReplacesBadBytes()
    {
        QCOMPARE(decodeReply("<A>caf\xc3\xa9 \xe9t\xff</A>"), u"<A>caf\u00e9 \ufffdt\ufffd</A>"_qs);
        QCOMPARE(decodeReply({}), QString());
    }

    // Counted as the decoder replaces them: a broken sequence's lead and the continuation
    // bytes it took go together, every other stray byte alone.
    void malformedBytesCounted_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("malformed");
        QTest::newRow("well-formed, U+FFFD itself among it")
            << QByteArray("caf\xc3\xa9 \xef\xbf\xbd \xf0\x9f\x93\x92") << 0;
        QTest::newRow("stray bytes") << QByteArray("\xff a \x80\xbf") << 3;
        QTest::newRow("cut short") << QByteArray("\xe2\x82"
                                                 "A \xf0\x9f\x93")
                                   << 5;
        QTest::newRow("overlong") << QByteArray("\xc0\xaf \xe0\x80\x80") << 5;
        QTest::newRow("surrogate and beyond U+10FFFF")
            << QByteArray("\xed\xa0\x80 \xf4\x90\x80\x80") << 7;
        QTest::newRow("at the very end") << QByteArray("ok\xc3") << 1;
    }
    void malformedBytesCounted()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, malformed);
        QCOMPARE(malformedBytes(bytes), qsizetype(malformed));
        qsizetype counted = -1;
        decodeReply(bytes, &counted);
        QCOMPARE(counted, qsizetype(malformed));
    }

    void clean_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("cleaned");
        QTest::newRow("control references")
            << u"A&#4;B&#0;C&#31;D&#9;&#10;&#13;E"_qs << u"ABCDE"_qs;
        QTest::newRow("kept references")
            << u"&#x4;&#04;&#32;&#65;&#;&#1"_qs << u"&#x4;&#04;&#32;&#65;&#;&#1"_qs;
        QTest::newRow("raw characters") << u"a\x01\x08\x0b\x0c\x0e\x1f\ufffe\uffffb"_qs << u"ab"_qs;
        QTest::newRow("kept white space") << u"a\tb\r\nc"_qs << u"a\tb\r\nc"_qs;
        QTest::newRow("one pass only") << u"&#&#4;;"_qs << u"&#;"_qs;
        // Steps run in order: a reference that only appears once a raw character is gone stays.
        QTest::newRow("raw inside a reference") << u"&#\x01"
                                                   "1;"_qs
                                                << u"&#1;"_qs;
        QTest::newRow("astral kept") << u"\U0001F600&#4;"_qs << u"\U0001F600"_qs;
    }

    void clean()
    {
        QFETCH(QString, text);
        QFETCH(QString, cleaned);
        QCOMPARE(tallyreaders::clean(text), cleaned);
        QCOMPARE(cleanByPattern(text), cleaned);
    }

    // The readers clean a reply piece by piece; any split must give the text the two
    // patterns give, without breaking a surrogate pair.
    void cleanInPiecesAgreesWithPatterns()
    {
        QRandomGenerator random(9000);
        const QStringList alphabet = {u"&"_qs, u"#"_qs,      u"0"_qs,         u"1"_qs,    u"3"_qs,
                                      u"4"_qs, u";"_qs,      u"x"_qs,         u"\x01"_qs, u"\t"_qs,
                                      u"a"_qs, u"\ufffe"_qs, u"\U0001F600"_qs};
        for (int i = 0; i < 5000; ++i) {
            QString text;
            const int length = int(random.bounded(16));
            for (int k = 0; k < length; ++k)
                text += alphabet[int(random.bounded(alphabet.size()))];
            const QString expected = cleanByPattern(text);
            QCOMPARE(tallyreaders::clean(text), expected);
            const qsizetype budget = 1 + random.bounded(4);
            QString pieces;
            qsizetype pos = 0;
            while (pos < text.size()) {
                pos = detail::cleanSome(text, pos, budget, pieces);
                QVERIFY(pieces.isEmpty() || !pieces.back().isHighSurrogate() || pos == text.size());
            }
            QCOMPARE(pieces, expected);
        }
    }

    void companies()
    {
        const QList<TallyCompany> companies = parseCompanies(fixture("companies.xml"));
        QCOMPARE(companies.size(), 3);

        QCOMPARE(companies[0].name, u"Acme Traders"_qs); // &#4; gone from the attribute
        QCOMPARE(companies[0].guid, u"guid-acme"_qs);
        QCOMPARE(companies[0].startingFrom, std::optional<QDate>(QDate(2024, 4, 1)));
        QCOMPARE(companies[0].booksFrom, std::optional<QDate>(QDate(2024, 5, 1)));
        QCOMPARE(companies[0].endingAt, std::optional<QDate>(QDate(2025, 3, 31)));

        QCOMPARE(companies[1].name, u"RawControl  Co"_qs); // raw U+0004 gone, spaces kept
        QCOMPARE(companies[1].guid, QString());            // kept without a GUID
        QCOMPARE(companies[1].startingFrom, std::optional<QDate>(QDate(2024, 1, 1)));
        QCOMPARE(companies[1].endingAt, std::optional<QDate>());

        QCOMPARE(companies[2].name, u"Rolled Over"_qs);
        QCOMPARE(companies[2].startingFrom, std::optional<QDate>(QDate(2025, 1, 1)));
        QCOMPARE(companies[2].endingAt, std::optional<QDate>());

        QVERIFY(parseCompanies(u"<ENVELOPE><BODY/></ENVELOPE>"_qs).isEmpty());
        QVERIFY_THROWS_EXCEPTION(TallyFormatError, parseCompanies(u"<ENVELOPE><COMPANY>"_qs));
    }

    void activeCompany_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<std::optional<QString>>("active");
        QTest::newRow("result") << u"<ENVELOPE><BODY><DATA><RESULT TYPE=\"String\"> Acme&#4; "
                                   "</RESULT></DATA></BODY></ENVELOPE>"_qs
                                << std::optional<QString>(u"Acme"_qs);
        QTest::newRow("current company") << u"<ENVELOPE><CURRENTCOMPANY>Beta</CURRENTCOMPANY>"
                                            "</ENVELOPE>"_qs
                                         << std::optional<QString>(u"Beta"_qs);
        QTest::newRow("result first, wherever it stands")
            << u"<E><CURRENTCOMPANY>Beta</CURRENTCOMPANY><X><RESULT>Acme</RESULT></X></E>"_qs
            << std::optional<QString>(u"Acme"_qs);
        QTest::newRow("empty result is the answer")
            << u"<E><RESULT> </RESULT><CURRENTCOMPANY>Beta</CURRENTCOMPANY></E>"_qs
            << std::optional<QString>();
        QTest::newRow("neither") << u"<ENVELOPE><STATUS>1</STATUS></ENVELOPE>"_qs
                                 << std::optional<QString>();
    }

    void activeCompany()
    {
        QFETCH(QString, reply);
        QFETCH(std::optional<QString>, active);
        QCOMPARE(parseActiveCompany(reply), active);
    }

    void importReply_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<std::optional<QString>>("refusal");

        const auto envelope = [](const QString &body) {
            return u"<ENVELOPE>\r\n <HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER>\r\n"
                   " <BODY><DATA><IMPORTRESULT>%1</IMPORTRESULT></DATA></BODY>\r\n</ENVELOPE>"_qs
                       .arg(body);
        };
        QTest::newRow("created") << envelope(u"<CREATED> 1 </CREATED><ERRORS>0</ERRORS>"_qs)
                                 << std::optional<QString>();
        QTest::newRow("created despite a line error")
            << envelope(u"<CREATED>1</CREATED><LINEERROR>ignored</LINEERROR>"_qs)
            << std::optional<QString>();
        QTest::newRow("line error")
            << envelope(u"<CREATED>0</CREATED><ERRORS>1</ERRORS><LINEERROR>Ledger 'X&amp;Y' does "
                        "not exist!</LINEERROR>"_qs)
            << std::optional<QString>(u"Ledger 'X&Y' does not exist!"_qs);
        QTest::newRow("two created") << envelope(u"<CREATED>2</CREATED>"_qs)
                                     << std::optional<QString>(u"Tally did not accept it"_qs);
        QTest::newRow("neither") << envelope(u"<ALTERED>1</ALTERED>"_qs)
                                 << std::optional<QString>(u"Tally did not accept it"_qs);
        QTest::newRow("empty line error")
            << envelope(u"<CREATED>0</CREATED><LINEERROR> </LINEERROR>"_qs)
            << std::optional<QString>(u"Tally did not accept it"_qs);
        QTest::newRow("only the first created counts")
            << envelope(u"<CREATED>0</CREATED><CREATED>1</CREATED>"_qs)
            << std::optional<QString>(u"Tally did not accept it"_qs);
        QTest::newRow("prefixed is another element")
            << envelope(u"<UDF:CREATED>1</UDF:CREATED>"_qs)
            << std::optional<QString>(u"Tally did not accept it"_qs);
    }

    void importReply()
    {
        QFETCH(QString, reply);
        QFETCH(std::optional<QString>, refusal);
        QCOMPARE(importRefusal(reply), refusal);
    }

    void malformedImportReply()
    {
        QVERIFY_THROWS_EXCEPTION(TallyFormatError,
                                 importRefusal(u"<RESPONSE><CREATED>1</CREATED>"_qs));
    }
};

FENBRIDGE_TEST(TallyReadersTest);
#include "tally_readers_test.moc"
