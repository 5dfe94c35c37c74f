/*
 * Checks the XML text that the request builders produce, either against whole expected strings or
 * against the fragments that matter, without a server. Exports come first: date form, collection
 * fetch lists, filters, then escaping and characters that XML cannot carry. Imports follow:
 * vouchers with their bill allocations and rounding, then ledgers. The builders are called
 * directly with literal values, and the tests share no state, so they can run in any order. Where
 * exact text is not the point, the request is parsed back with QXmlStreamReader.
 */
#include "tally/tally_requests.h"
#include "test_main.h"

#include <QTest>
#include <QXmlStreamReader>

using namespace fenbridge;
using namespace fenbridge::tallyrequests;

namespace {

// Every builder's text must be well-formed XML that our own parser reads back.
bool wellFormed(const QString &xml)
{
    // The reader pulls tokens one at a time, so a fault late in the text shows only after
    // everything before it has been read.
    QXmlStreamReader reader(xml);
    // With namespaces off, a prefix is just part of the name, and an undeclared one is no error;
    // only well-formedness is judged here.
    reader.setNamespaceProcessing(false);
    // atEnd() also turns true on an error, so this loop ends on broken XML too, and hasError() has
    // to tell the two endings apart.
    while (!reader.atEnd())
        reader.readNext();
    return !reader.hasError();
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name without that ending. A failed QVERIFY or QCOMPARE returns from its slot,
// so later checks in it are not reached.
class TallyRequestsTest : public QObject {
    Q_OBJECT

private slots:
    // The result is always eight digits in these cases: April 1 gives 0401, and the year 999 gets
    // a leading zero, 0999.
    void ymdPadsEveryPart()
    {
        QCOMPARE(ymd(QDate(2024, 4, 1)), u"20240401"_qs);
        QCOMPARE(ymd(QDate(999, 12, 31)), u"09991231"_qs);
    }

    // One export is compared whole, which fixes the envelope, line breaks included; the stock item
    // request then needs only its own collection checked.
    void groupsRequestWhole()
    {
        QCOMPARE(
            groupsRequest(u"Acme"_qs),
            u"<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST>"
            "<TYPE>Collection</TYPE><ID>PLRGroups</ID></HEADER>\n"
            "<BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"
            "<SVCURRENTCOMPANY>Acme</SVCURRENTCOMPANY></STATICVARIABLES>\n"
            "<TDL><TDLMESSAGE><COLLECTION NAME=\"PLRGroups\" ISMODIFY=\"No\"><TYPE>Group</TYPE>"
            "<FETCH>Name, Parent, GUID, AlterID</FETCH></COLLECTION></TDLMESSAGE></TDL>\n"
            "</DESC></BODY></ENVELOPE>"_qs);
        QVERIFY(stockItemsRequest(u"Acme"_qs)
                    .contains(u"<COLLECTION NAME=\"PLRStockItems\" ISMODIFY=\"No\"><TYPE>StockItem"
                              "</TYPE><FETCH>Name, GUID, AlterID</FETCH></COLLECTION>"_qs));
    }

    // The second argument is the last AlterID already known. Zero means no filter at all, so every
    // ledger is asked for; 57 asks for those strictly above 57.
    void ledgersRequestFilter()
    {
        const QString all = ledgersRequest(u"Acme"_qs, 0);
        QVERIFY(!all.contains(u"<FILTER>"_qs));
        QVERIFY(!all.contains(u"<SYSTEM"_qs));
        QVERIFY(all.contains(
            u"<FETCH>Name, Parent, GUID, AlterID, OpeningBalance, PartyGSTIN, IncomeTaxNumber, "
            "LedgerMobile, LedgerPhone, Email, LedMailingDetails.Address, "
            "LedMailingDetails.Pincode</FETCH></COLLECTION></TDLMESSAGE>"_qs));

        const QString changed = ledgersRequest(u"Acme"_qs, 57);
        // The collection refers to the formula by name, so the FILTER text and the SYSTEM NAME
        // must stay equal. The comparison sign has to be written as &gt; inside the element.
        QVERIFY(changed.contains(u"</FETCH><FILTER>PLRLedgersAltered</FILTER></COLLECTION>"
                                 "<SYSTEM TYPE=\"Formulae\" NAME=\"PLRLedgersAltered\">"
                                 "$AlterID &gt; 57</SYSTEM></TDLMESSAGE>"_qs));
        // Ledgers are narrowed by AlterID alone: one filter and no period variables.
        QCOMPARE(changed.count(u"<FILTER>"_qs), 1);
        QVERIFY(!changed.contains(u"SVFROMDATE"_qs));
        QVERIFY(wellFormed(changed));
    }

    // The period is inclusive for the caller, but its end is written in two ways: SVTODATE holds
    // the last day itself, while the filter compares with the day after it. Up to 30 April 2024
    // becomes 20240430 and $Date < 1-May-2024.
    void vouchersRequestWorkedExample()
    {
        const QString request =
            vouchersRequest(u"Acme & Sons"_qs, QDate(2024, 4, 1), QDate(2024, 4, 30), 120);
        QVERIFY(request.contains(
            u"<SVCURRENTCOMPANY>Acme &amp; Sons</SVCURRENTCOMPANY><SVFROMDATE>20240401"
            "</SVFROMDATE><SVTODATE>20240430</SVTODATE></STATICVARIABLES>\n"_qs));
        // Matching one unbroken string also fixes the order: all FILTER references inside the
        // collection, then the three formulas in the same order after it.
        QVERIFY(request.contains(
            u"<FILTER>PLRVouchersAltered</FILTER><FILTER>PLRVouchersFrom</FILTER>"
            "<FILTER>PLRVouchersTo</FILTER></COLLECTION>"
            "<SYSTEM TYPE=\"Formulae\" NAME=\"PLRVouchersAltered\">$AlterID &gt; 120</SYSTEM>"
            "<SYSTEM TYPE=\"Formulae\" NAME=\"PLRVouchersFrom\">$Date &gt;= $$Date:\"1-Apr-2024\""
            "</SYSTEM>"
            "<SYSTEM TYPE=\"Formulae\" NAME=\"PLRVouchersTo\">$Date &lt; $$Date:\"1-May-2024\""
            "</SYSTEM></TDLMESSAGE></TDL>\n</DESC></BODY></ENVELOPE>"_qs));
        // The dotted names fetch nested entries and bill allocations; the list is matched whole,
        // so adding, dropping or moving a field has to be reflected here.
        QVERIFY(request.contains(u"<TYPE>Voucher</TYPE><FETCH>Date, GUID, AlterID, MasterID, "
                                 "VoucherTypeName, VoucherNumber, Reference, Narration, "
                                 "IsCancelled, IsOptional, AllLedgerEntries.LedgerName, "
                                 "AllLedgerEntries.Amount, AllLedgerEntries.BillAllocations.Name, "
                                 "AllLedgerEntries.BillAllocations.BillType, "
                                 "AllLedgerEntries.BillAllocations.Amount, "
                                 "AllInventoryEntries.AccountingAllocations.LedgerName, "
                                 "AllInventoryEntries.AccountingAllocations.Amount, "
                                 "AllInventoryEntries.StockItemName, AllInventoryEntries.Rate, "
                                 "AllInventoryEntries.Amount, AllInventoryEntries.BilledQty"
                                 "</FETCH>"_qs));
        QVERIFY(wellFormed(request));

        // The day after 31 December 2024 must roll over both month and year, giving 1-Jan-2025,
        // while SVTODATE stays in 2024.
        const QString yearEnd =
            vouchersRequest(u"Acme"_qs, QDate(2024, 12, 1), QDate(2024, 12, 31), 0);
        QVERIFY(yearEnd.contains(u"$Date &lt; $$Date:\"1-Jan-2025\"</SYSTEM>"_qs));
        QVERIFY(yearEnd.contains(u"<SVTODATE>20241231</SVTODATE>"_qs));
        // An AlterID of 0 drops both the filter reference and its formula. The fetched field
        // AlterID does not contain this text, so it cannot trip the check.
        QVERIFY(!yearEnd.contains(u"Altered"_qs));
        QVERIFY(yearEnd.contains(u"<COLLECTION NAME=\"PLRVouchers\" ISMODIFY=\"No\">"_qs));
    }

    // The builders never fail, not even on a null date from a caller's mistake.
    void nullDatesStillBuild()
    {
        // Both date filters are still written, and the text still parses; what stands in place of
        // the dates is left open.
        const QString request = vouchersRequest(u"Acme"_qs, QDate(), QDate(), 0);
        QVERIFY(request.contains(u"<FILTER>PLRVouchersFrom</FILTER><FILTER>PLRVouchersTo"_qs));
        QVERIFY(wellFormed(request));
    }

    // Double quotes, angle brackets and the ampersand become entities even in element text, where
    // quotes would not need it.
    void companyNameEscaped()
    {
        const QString request = groupsRequest(u"\"Big\" <Co> & Sons' Ltd"_qs);
        QVERIFY(request.contains(
            u"<SVCURRENTCOMPANY>&quot;Big&quot; &lt;Co&gt; &amp; Sons' Ltd</SVCURRENTCOMPANY>"_qs));
        QVERIFY(wellFormed(request));
    }

    // "&" goes first, so an "&amp;" already in a name is escaped once more; "'" stays.
    void escapingOrder()
    {
        // Were "&" replaced last, the "&lt;" made from "<" would turn into "&amp;lt;". The "&amp;"
        // in the input is plain text, so it must come out as "&amp;amp;" for a reader to get the
        // same name back.
        QVERIFY(groupsRequest(u"A&B <\"C\"> D's &amp;"_qs)
                    .contains(u"<SVCURRENTCOMPANY>A&amp;B &lt;&quot;C&quot;&gt; D's &amp;amp;"
                              "</SVCURRENTCOMPANY>"_qs));
    }

    // A name from the cloud may hold characters that XML cannot carry: they are dropped, in
    // every builder, so that the request stays well-formed. Tab and line breaks are kept,
    // written so that a reader gets them back even inside an attribute.
    void namesTheRequestCannotCarry_data()
    {
        // "name" is what the builder is given, "read" is what a parser must return from the
        // finished request.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("read");
        QTest::newRow("control character") << u"Sharma\u0004 Traders"_qs << u"Sharma Traders"_qs;
        QTest::newRow("NUL and escape") << u"A\u0000B\u001bC"_qs << u"ABC"_qs;
        QTest::newRow("non-characters") << u"A\ufffeB\uffffC"_qs << u"ABC"_qs;
        // The B keeps the high half D83D and the low half DE00 apart, so neither forms a character
        // and both are dropped.
        QTest::newRow("unpaired surrogates")
            << u"A"_qs + QChar(0xD83D) + u"B"_qs + QChar(0xDE00) << u"AB"_qs;
        // U+1F600 is stored as the same two halves, D83D DE00, side by side; as a proper pair they
        // must survive, so surrogates cannot be filtered one by one.
        QTest::newRow("astral kept") << u"Caf\u00e9 \U0001F600"_qs << u"Caf\u00e9 \U0001F600"_qs;
        // An XML reader turns a raw CR LF into LF, and raw tabs or line breaks in an attribute
        // into spaces. Getting the identical text back therefore takes character references.
        QTest::newRow("tab and line breaks")
            << u"Line 1\r\nLine\t2\r"_qs << u"Line 1\r\nLine\t2\r"_qs;
    }

    // Passes the same name as every text argument of a builder, parses the request, and compares
    // each place where the name should appear.
    void namesTheRequestCannotCarry()
    {
        QFETCH(QString, name);
        QFETCH(QString, read);
        const QDate day(2024, 4, 5);
        // Each request is paired with the fields that carry the name; a leading @ marks an
        // attribute, so NAME and @NAME are separate. Fields not listed, such as the fixed
        // collection NAME in the exports, are not compared.
        const QList<std::pair<QString, QStringList>> requests{
            {groupsRequest(name), {u"SVCURRENTCOMPANY"_qs}},
            {ledgersRequest(name, 5), {u"SVCURRENTCOMPANY"_qs}},
            {stockItemsRequest(name), {u"SVCURRENTCOMPANY"_qs}},
            {vouchersRequest(name, day, day, 0), {u"SVCURRENTCOMPANY"_qs}},
            {createVoucherRequest(name, BillAmounts{{name, 10.0}}, day, name, name, name, 10.0,
                                  name),
             {u"SVCURRENTCOMPANY"_qs, u"VOUCHERTYPENAME"_qs, u"NARRATION"_qs, u"PARTYLEDGERNAME"_qs,
              u"LEDGERNAME"_qs, u"NAME"_qs, u"@VCHTYPE"_qs}},
            {createLedgerRequest(name, name, name, name, name),
             {u"SVCURRENTCOMPANY"_qs, u"NAME"_qs, u"PARENT"_qs, u"LEDGERMOBILE"_qs, u"EMAIL"_qs,
              u"@NAME"_qs}},
        };
        for (const auto &[request, fields] : requests) {
            QXmlStreamReader xml(request);
            xml.setNamespaceProcessing(false);
            QStringList seen;
            while (!xml.atEnd()) {
                if (xml.readNext() != QXmlStreamReader::StartElement)
                    continue;
                // Attributes are looked at before the element's text, because readElementText()
                // moves the reader on to the end tag.
                for (const QXmlStreamAttribute &attribute : xml.attributes()) {
                    const QString field = u"@"_qs + attribute.qualifiedName().toString();
                    if (fields.contains(field)) {
                        QCOMPARE(attribute.value().toString(), read);
                        seen.append(field);
                    }
                }
                const QString field = xml.qualifiedName().toString();
                if (fields.contains(field)) {
                    // readElementText() reports an error if it meets a child element, so only
                    // elements holding plain text may be listed above.
                    QCOMPARE(xml.readElementText(), read);
                    seen.append(field);
                }
            }
            QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
            // A voucher has a LEDGERNAME for each of its two entries, so repeats are removed
            // before counting.
            seen.removeDuplicates();
            // Without this count, a field missing from the request would never be compared and the
            // test would pass.
            QCOMPARE(seen.size(), fields.size());
        }
    }

    // The day without leading zeros, the month's English abbreviation, the year.
    void tdlDates()
    {
        // The end date 30 December 2025 shows up as 31-Dec-2025, the exclusive bound; the start
        // date is written as given.
        const QString request =
            vouchersRequest(u"Acme"_qs, QDate(2024, 4, 1), QDate(2025, 12, 30), 0);
        QVERIFY(request.contains(u"$Date &gt;= $$Date:\"1-Apr-2024\"</SYSTEM>"_qs));
        QVERIFY(request.contains(u"$Date &lt; $$Date:\"31-Dec-2025\"</SYSTEM>"_qs));
    }

    // These two take no company, so they carry no SVCURRENTCOMPANY; their text is constant and
    // compared whole.
    void fixedRequestsOfTheTest()
    {
        QCOMPARE(companiesRequest(),
                 u"<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST>"
                 "<TYPE>Collection</TYPE><ID>PLRCompanies</ID></HEADER>\n"
                 "<BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"
                 "</STATICVARIABLES>\n"
                 "<TDL><TDLMESSAGE><COLLECTION NAME=\"PLRCompanies\" ISMODIFY=\"No\"><TYPE>Company"
                 "</TYPE>\n<FETCH>Name, GUID, StartingFrom, BooksFrom, EndingAt</FETCH>"
                 "</COLLECTION></TDLMESSAGE></TDL>\n</DESC></BODY></ENVELOPE>"_qs);
        QCOMPARE(activeCompanyRequest(),
                 u"<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST>"
                 "<TYPE>Function</TYPE><ID>$$CurrentCompany</ID></HEADER>\n"
                 "<BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"
                 "</STATICVARIABLES></DESC></BODY></ENVELOPE>"_qs);
    }

    // The bills cover 500 + 300 of 900, so the remaining 100 becomes a third allocation, "On
    // Account", which has no NAME. The party's entry is +900.00 and the bank's -900.00, so the
    // voucher sums to zero, and the allocations add up to the party's amount.
    void receiptWithBillsAndRemainder()
    {
        const BillAmounts bills{{u"INV-1"_qs, 500}, {u"INV-2"_qs, 300}};
        // The arguments are company, bills, date, bank or cash ledger, narration, party ledger,
        // amount and type. Five of them are strings, so the compiler will not notice two being
        // swapped.
        const QString request =
            createVoucherRequest(u"Acme & Sons"_qs, bills, QDate(2024, 4, 10), u"HDFC Bank"_qs,
                                 u"Paid in full"_qs, u"Sharma & Sons"_qs, 900, u"Receipt"_qs);
        QCOMPARE(
            request,
            u"<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER><BODY><IMPORTDATA>"
            "<REQUESTDESC><REPORTNAME>Vouchers</REPORTNAME><STATICVARIABLES><SVCURRENTCOMPANY>"
            "Acme &amp; Sons</SVCURRENTCOMPANY></STATICVARIABLES></REQUESTDESC><REQUESTDATA>"
            "<TALLYMESSAGE xmlns:UDF=\"TallyUDF\"><VOUCHER VCHTYPE=\"Receipt\" ACTION=\"Create\">"
            "<DATE>20240410</DATE><VOUCHERTYPENAME>Receipt</VOUCHERTYPENAME><NARRATION>Paid in "
            "full</NARRATION><PARTYLEDGERNAME>Sharma &amp; Sons</PARTYLEDGERNAME>"
            "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Sharma &amp; Sons</LEDGERNAME><ISDEEMEDPOSITIVE>No"
            "</ISDEEMEDPOSITIVE><AMOUNT>900.00</AMOUNT>"
            "<BILLALLOCATIONS.LIST><NAME>INV-1</NAME><BILLTYPE>Agst Ref</BILLTYPE><AMOUNT>500.00"
            "</AMOUNT></BILLALLOCATIONS.LIST>"
            "<BILLALLOCATIONS.LIST><NAME>INV-2</NAME><BILLTYPE>Agst Ref</BILLTYPE><AMOUNT>300.00"
            "</AMOUNT></BILLALLOCATIONS.LIST>"
            "<BILLALLOCATIONS.LIST><BILLTYPE>On Account</BILLTYPE><AMOUNT>100.00</AMOUNT>"
            "</BILLALLOCATIONS.LIST></ALLLEDGERENTRIES.LIST>"
            "<ALLLEDGERENTRIES.LIST><LEDGERNAME>HDFC Bank</LEDGERNAME><ISDEEMEDPOSITIVE>Yes"
            "</ISDEEMEDPOSITIVE><AMOUNT>-900.00</AMOUNT></ALLLEDGERENTRIES.LIST>"
            "</VOUCHER></TALLYMESSAGE></REQUESTDATA></IMPORTDATA></BODY></ENVELOPE>"_qs);
        QVERIFY(wellFormed(request));
    }

    // A payment reverses the receipt's signs: the party gets -500.00 and Yes, the cash ledger
    // 500.00 and No.
    void paymentWithoutBills()
    {
        const QString request =
            createVoucherRequest(u"Acme"_qs, {}, QDate(2024, 5, 2), u"Cash"_qs, u"Rent"_qs,
                                 u"Landlord"_qs, 500, u"Payment"_qs);
        QVERIFY(request.contains(
            u"<VOUCHER VCHTYPE=\"Payment\" ACTION=\"Create\"><DATE>20240502</DATE>"_qs));
        QVERIFY(request.contains(u"<ALLLEDGERENTRIES.LIST><LEDGERNAME>Landlord</LEDGERNAME>"
                                 "<ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE><AMOUNT>-500.00</AMOUNT>"
                                 "</ALLLEDGERENTRIES.LIST>"_qs));
        QVERIFY(request.contains(u"<ALLLEDGERENTRIES.LIST><LEDGERNAME>Cash</LEDGERNAME>"
                                 "<ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE><AMOUNT>500.00</AMOUNT>"
                                 "</ALLLEDGERENTRIES.LIST>"_qs));
        // With no bills, even the "On Account" allocation is left out, although the whole 500 is
        // unallocated.
        QVERIFY(!request.contains(u"BILLALLOCATIONS"_qs));
    }

    void allocations_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<double>("amount");
        QTest::addColumn<double>("firstBill");
        QTest::addColumn<double>("secondBill");
        QTest::addColumn<QString>("allocations");

        // 900 - 500 - 399.995 leaves about 0.005, which counts as settled, so no "On Account" line
        // follows; the bill itself is rounded to 400.00.
        QTest::newRow("settled within half a cent")
            << u"Receipt"_qs << 900.0 << 500.0 << 399.995 << u"INV-1 500.00|INV-2 400.00"_qs;
        // Here about 0.006 is left, which is past the tolerance and is written as 0.01.
        QTest::newRow("just over half a cent") << u"Receipt"_qs << 900.0 << 500.0 << 399.994
                                               << u"INV-1 500.00|INV-2 399.99|On Account 0.01"_qs;
        // The remainder is 700 - 800 = -100. A negative one adds no line, and the bills are not
        // cut down to fit.
        QTest::newRow("bills above the amount")
            << u"Receipt"_qs << 700.0 << 500.0 << 300.0 << u"INV-1 500.00|INV-2 300.00"_qs;
        // The remainder is worked out on positive amounts, 1000 - 800 = 200, and takes the minus
        // sign along with the bills.
        QTest::newRow("payment signs") << u"Payment"_qs << 1000.0 << 500.0 << 300.0
                                       << u"INV-1 -500.00|INV-2 -300.00|On Account -200.00"_qs;
        // The remainder comes from the unrounded values: 99.999 - 33.333 - 33.333 = 33.333,
        // written as 33.33. Rounding first would give 100.00 - 66.66 = 33.34.
        QTest::newRow("odd cents") << u"Receipt"_qs << 99.999 << 33.333 << 33.333
                                   << u"INV-1 33.33|INV-2 33.33|On Account 33.33"_qs;
    }

    // Reduces the request to its allocations, one "name amount" text each, and compares them in
    // document order with the expected list.
    void allocations()
    {
        QFETCH(QString, type);
        QFETCH(double, amount);
        QFETCH(double, firstBill);
        QFETCH(double, secondBill);
        QFETCH(QString, allocations);
        const BillAmounts bills{{u"INV-1"_qs, firstBill}, {u"INV-2"_qs, secondBill}};
        const QString request = createVoucherRequest(
            u"Acme"_qs, bills, QDate(2024, 4, 1), u"Cash"_qs, QString(), u"Party"_qs, amount, type);

        QStringList found;
        QXmlStreamReader reader(request);
        QString name;
        QString billType;
        while (!reader.atEnd()) {
            reader.readNext();
            if (!reader.isStartElement())
                continue;
            if (reader.name() == u"NAME")
                name = reader.readElementText();
            else if (reader.name() == u"BILLTYPE")
                billType = reader.readElementText();
            else if (reader.name() == u"AMOUNT" && !billType.isEmpty()) {
                // A ledger entry's own AMOUNT comes before its allocations, when billType is still
                // empty, so it is skipped. Within an allocation BILLTYPE precedes AMOUNT, which
                // makes AMOUNT the point where the record is complete.
                found.append((billType == u"On Account" ? billType : name) + u' ' +
                             reader.readElementText());
                // Clearing both keeps the next ledger entry's AMOUNT from being taken for an
                // allocation, and an old bill name from being carried over.
                name.clear();
                billType.clear();
            }
        }
        QVERIFY(!reader.hasError());
        QCOMPARE(found.join(u'|'), allocations);
    }

    void roundedAndEscapedTexts()
    {
        const QString request = createVoucherRequest(
            u"A&B"_qs, {{u"Bill <1>"_qs, 10}}, QDate(2024, 4, 1), u"Cash & Bank"_qs,
            u"Tom & \"Jerry\""_qs, u"P&Q"_qs, 99.999, u"Receipt"_qs);
        // 99.999 is rounded to two decimals, and the other entry gets the same figure negated.
        QVERIFY(request.contains(u"<AMOUNT>100.00</AMOUNT><BILLALLOCATIONS.LIST>"_qs));
        QVERIFY(request.contains(u"<AMOUNT>-100.00</AMOUNT></ALLLEDGERENTRIES.LIST>"_qs));
        QVERIFY(request.contains(u"<NARRATION>Tom &amp; &quot;Jerry&quot;</NARRATION>"_qs));
        QVERIFY(request.contains(u"<PARTYLEDGERNAME>P&amp;Q</PARTYLEDGERNAME>"_qs));
        QVERIFY(request.contains(u"<LEDGERNAME>Cash &amp; Bank</LEDGERNAME>"_qs));
        QVERIFY(request.contains(u"<NAME>Bill &lt;1&gt;</NAME>"_qs));
        // The remainder after the bill of 10 is 89.999, written as 90.00.
        QVERIFY(request.contains(u"<AMOUNT>90.00</AMOUNT></BILLALLOCATIONS.LIST>"_qs));
        QVERIFY(wellFormed(request));
    }

    // The ledger's name is written twice, as an attribute and as an element, and must be escaped
    // in both. The arguments run company, email, name, parent, mobile, which is not the order of
    // the elements.
    void ledgerRequest()
    {
        QCOMPARE(
            createLedgerRequest(u"Acme & Co"_qs, u"a&b@example.in"_qs, u"Rao \"Traders\""_qs,
                                u"Sundry Debtors"_qs, u"+91 98200 00001"_qs),
            u"<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER><BODY>"
            "<IMPORTDATA><REQUESTDESC><REPORTNAME>All Masters</REPORTNAME><STATICVARIABLES>"
            "<SVCURRENTCOMPANY>Acme &amp; Co</SVCURRENTCOMPANY><IMPORTDUPS>@@DUPIGNORE"
            "</IMPORTDUPS></STATICVARIABLES></REQUESTDESC><REQUESTDATA><TALLYMESSAGE "
            "xmlns:UDF=\"TallyUDF\"><LEDGER NAME=\"Rao &quot;Traders&quot;\" ACTION=\"Create\">"
            "<NAME>Rao &quot;Traders&quot;</NAME><PARENT>Sundry Debtors</PARENT>"
            "<LEDGERMOBILE>+91 98200 00001</LEDGERMOBILE><EMAIL>a&amp;b@example.in</EMAIL>"
            "</LEDGER></TALLYMESSAGE></REQUESTDATA></IMPORTDATA></BODY></ENVELOPE>"_qs);

        // std::nullopt leaves the element out altogether instead of writing an empty one, so
        // PARENT is followed directly by the closing LEDGER tag.
        const QString bare = createLedgerRequest(u"Acme"_qs, std::nullopt, u"Rao"_qs,
                                                 u"Sundry Creditors"_qs, std::nullopt);
        QVERIFY(!bare.contains(u"LEDGERMOBILE"_qs));
        QVERIFY(!bare.contains(u"EMAIL"_qs));
        QVERIFY(bare.contains(u"<PARENT>Sundry Creditors</PARENT></LEDGER>"_qs));
    }
};

FENBRIDGE_TEST(TallyRequestsTest);
#include "tally_requests_test.moc"
