// The simulator's exports over HTTP: company list, current company, the four collections
// with SVCURRENTCOMPANY and the Altered/From/To filters, and the oddities of real replies.

#include "sim/sample/sample_company.h"
#include "sim/tally/tally_reply_writer.h"
#include "sim/tally/tally_simulator.h"
#include "tally_sim_support.h"
#include "test_main.h"

#include <QTest>

using namespace tallysimtest;
using tallysim::TallySimulator;
using tallysim::XmlNode;

// Posts export requests to a running simulator over HTTP, parses the replies into XML trees and
// compares names, fields or raw bytes with the fixture book. A new simulator is started before
// each test function and data row and dropped afterwards, so closing a company or altering a
// ledger has no effect on the next one. Tests that change the book do so through the simulator
// while it is listening and then post again. Quirks are on unless a test restarts the simulator
// without them, so most checks on values also show that the parsing helpers cope with the odd
// replies.
class TallySimExportTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TallySimulator> _sim;

    // Replaces a simulator that is already there, so a test can call this again after init() has
    // run. The old one is destroyed by the assignment, before the new one starts to listen. When
    // listen() fails inside init(), Qt Test records it and doesn't run the test function.
    void start(bool quirks = true)
    {
        _sim = std::make_unique<TallySimulator>(
            tallysim::Book::fromFile(fixture("two_companies.json")));
        _sim->setQuirks(quirks);
        QVERIFY(_sim->listen());
    }

private slots:
    void init() { start(); }
    void cleanup() { _sim.reset(); }

    void companyListNamesEveryOpenCompany()
    {
        Http r = post(_sim->url(), companyListRequest);
        QCOMPARE(r.status, 200);
        QCOMPARE(names(r.body, "COMPANY"), (QStringList{"Acme & Sons", "Beta Traders"}));
        // The node pointers found below point into this tree, so it needs a name that outlives
        // them; a temporary would leave them dangling.
        const XmlNode root = tree(r.body);
        const XmlNode *acme = nullptr;
        for (const auto *c : all(root, "COMPANY"))
            if (nameOf(*c) == QLatin1String("Acme & Sons"))
                acme = c;
        QVERIFY(acme);
        QCOMPARE(acme->childText("GUID"), QStringLiteral("a0c1e5f0-1111-4222-8333-944455556666"));
        // Dates go out as YYYYMMDD without dashes, while the book's JSON has them as YYYY-MM-DD.
        QCOMPARE(acme->childText("STARTINGFROM"), QStringLiteral("20240401"));
        QCOMPARE(acme->childText("BOOKSFROM"), QStringLiteral("20240401"));
        QCOMPARE(acme->childText("ENDINGAT"), QStringLiteral("20250331"));

        // Closing takes effect on the next request, without a restart.
        _sim->closeCompany("Beta Traders");
        r = post(_sim->url(), companyListRequest);
        QCOMPARE(names(r.body, "COMPANY"), QStringList{"Acme & Sons"});
    }

    void currentCompanyFollowsTheActiveOne()
    {
        // Asks again at each call, so the answer reflects the simulator's state at that moment.
        // The text is returned by value because the tree is gone when the lambda ends.
        auto current = [&] {
            const XmlNode root = tree(post(_sim->url(), currentCompanyRequest).body);
            return all(root, "RESULT").at(0)->text.trimmed();
        };
        QCOMPARE(current(), QStringLiteral("Acme & Sons"));
        _sim->setActiveCompany("beta traders");
        QCOMPARE(current(), QStringLiteral("Beta Traders"));
        // A closed company is not current; the first open one is.
        _sim->closeCompany("Beta Traders");
        QCOMPARE(current(), QStringLiteral("Acme & Sons"));
        _sim->closeCompany("Acme & Sons");
        // With no company open the RESULT element is still sent, but empty; at(0) above relies on
        // its being there.
        QCOMPARE(current(), QString());
    }

    void collections_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("tag");
        QTest::addColumn<QStringList>("expected");
        // The name goes into the request as XML text, so the ampersand has to be escaped here. The
        // simulator decodes it back to the name in the book.
        const QByteArray acme = "Acme &amp; Sons";
        QTest::newRow("groups") << groupsRequest(acme) << QByteArray("GROUP")
                                << QStringList{"Current Assets", "Current Liabilities",
                                               "Sales Accounts", "Sundry Debtors",
                                               "Bank Accounts",  "Duties & Taxes"};
        QTest::newRow("ledgers") << ledgersRequest(acme) << QByteArray("LEDGER")
                                 << QStringList{"HDFC Bank",   "O'Brien & Mehta",
                                                "Rao Stores",  "Sales @ 18%",
                                                "Output IGST", "Profit & Loss A/c"};
        QTest::newRow("stock items")
            << stockItemsRequest(acme) << QByteArray("STOCKITEM") << QStringList{"LED Bulb 9W"};
        QTest::newRow("the other company") << ledgersRequest("Beta Traders") << QByteArray("LEDGER")
                                           << QStringList{"Cash", "Sales"};
        QTest::newRow("names compare without case")
            << stockItemsRequest("BETA TRADERS") << QByteArray("STOCKITEM") << QStringList{"Rice"};
        // An unknown company gives status 200 and an empty list, not an error. The name used is
        // also the start of a real one, which shows that part of a name doesn't match.
        QTest::newRow("unknown company: empty")
            << ledgersRequest("Acme") << QByteArray("LEDGER") << QStringList{};
        // Decoded once, this reads "Acme &amp; Sons", which isn't the company's name. A second
        // decoding on the simulator's side would wrongly find the company.
        QTest::newRow("unescaped name is another name")
            << groupsRequest("Acme &amp;amp; Sons") << QByteArray("GROUP") << QStringList{};
    }
    void collections()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, tag);
        QFETCH(QStringList, expected);
        const Http r = post(_sim->url(), request);
        QCOMPARE(r.status, 200);
        // The lists are compared in order, so objects must come out in the sequence given in the
        // rows.
        QCOMPARE(names(r.body, tag.constData()), expected);
    }

    void closedCompanyAnswersEmpty()
    {
        // The company stays in the book but is treated like an unknown one: its ledgers and
        // vouchers both come back empty.
        _sim->closeCompany("Acme & Sons");
        QVERIFY(
            names(post(_sim->url(), ledgersRequest("Acme &amp; Sons")).body, "LEDGER").isEmpty());
        QVERIFY(guids(post(_sim->url(), vouchersRequest("Acme &amp; Sons", "20240401", "20250331",
                                                        "1-Apr-2024", "1-Apr-2025"))
                          .body,
                      "VOUCHER")
                    .isEmpty());
    }

    // Each period is given twice: as YYYYMMDD with its last day, and as d-Mmm-yyyy with the day
    // after the last. April is thus 20240401 to 20240430 and also 1-Apr-2024 to 1-May-2024. The
    // two forms have to be kept in step when a row is added. Voucher numbers aren't unique here,
    // so "1" may stand for different vouchers.
    void voucherFilters_data()
    {
        QTest::addColumn<QByteArray>("fromYmd");
        QTest::addColumn<QByteArray>("toYmd");
        QTest::addColumn<QByteArray>("fromTdl");
        QTest::addColumn<QByteArray>("dayAfterTdl");
        QTest::addColumn<qint64>("afterAlter");
        QTest::addColumn<QStringList>("numbers");
        QTest::newRow("April") << QByteArray("20240401") << QByteArray("20240430")
                               << QByteArray("1-Apr-2024") << QByteArray("1-May-2024") << qint64(0)
                               << QStringList{"INV-1", "1"};
        // Voucher 1 is also in the April row and voucher 2 isn't, so they fall on 30 April and 1
        // May, the two ends of this period. Leaving out either end would lose one of them.
        QTest::newRow("both ends included")
            << QByteArray("20240430") << QByteArray("20240501") << QByteArray("30-Apr-2024")
            << QByteArray("2-May-2024") << qint64(0) << QStringList{"1", "2"};
        // The same day as start and end is a valid period and finds that day's voucher.
        QTest::newRow("one day") << QByteArray("20241231") << QByteArray("20241231")
                                 << QByteArray("31-Dec-2024") << QByteArray("1-Jan-2025")
                                 << qint64(0) << QStringList{"1"};
        QTest::newRow("whole year, cancelled included")
            << QByteArray("20240401") << QByteArray("20250331") << QByteArray("1-Apr-2024")
            << QByteArray("1-Apr-2025") << qint64(0)
            << QStringList{"INV-1", "1", "2", "1", "INV-2"};
        // INV-1 (AlterID 101) and voucher 2 drop out. The April voucher 1 stays although it is
        // dated before voucher 2, since the filter goes by AlterID and not by date.
        QTest::newRow("altered after 104")
            << QByteArray("20240401") << QByteArray("20250331") << QByteArray("1-Apr-2024")
            << QByteArray("1-Apr-2025") << qint64(104) << QStringList{"1", "1", "INV-2"};
        QTest::newRow("altered after the last")
            << QByteArray("20240401") << QByteArray("20250331") << QByteArray("1-Apr-2024")
            << QByteArray("1-Apr-2025") << qint64(120) << QStringList{};
        QTest::newRow("a month without vouchers")
            << QByteArray("20240601") << QByteArray("20240630") << QByteArray("1-Jun-2024")
            << QByteArray("1-Jul-2024") << qint64(0) << QStringList{};
    }
    void voucherFilters()
    {
        QFETCH(QByteArray, fromYmd);
        QFETCH(QByteArray, toYmd);
        QFETCH(QByteArray, fromTdl);
        QFETCH(QByteArray, dayAfterTdl);
        QFETCH(qint64, afterAlter);
        QFETCH(QStringList, numbers);
        const Http r = post(_sim->url(), vouchersRequest("Acme &amp; Sons", fromYmd, toYmd, fromTdl,
                                                         dayAfterTdl, afterAlter));
        QCOMPARE(r.status, 200);
        QStringList got;
        const XmlNode root = tree(r.body);
        // A VOUCHER node counts only if it has a GUID; one without would add an empty number to
        // the list.
        for (const auto *v : all(root, "VOUCHER"))
            if (v->hasChild("GUID"))
                got << v->childText("VOUCHERNUMBER");
        QCOMPARE(got, numbers);
    }

    void ledgersAlteredAfter()
    {
        const tallysim::Company &acme = _sim->company("Acme & Sons");
        // The highest AlterID over the masters is copied before the change. Asking for ledgers
        // above it must give nothing, which also shows that the filter is strictly greater.
        const qint64 last = acme.maxMasterAlterId();
        QVERIFY(names(post(_sim->url(), ledgersRequest("Acme &amp; Sons", last)).body, "LEDGER")
                    .isEmpty());
        // The change is made inside the callback, and the simulator then gives the ledger a new
        // AlterID. That number is above last, so this ledger alone passes the same filter.
        _sim->alterLedger("Acme & Sons", "Rao Stores",
                          [](tallysim::Ledger &l) { l.email = "rao@x.in"; });
        QCOMPARE(names(post(_sim->url(), ledgersRequest("Acme &amp; Sons", last)).body, "LEDGER"),
                 QStringList{"Rao Stores"});
    }

    void voucherCarriesItsLinesStockAndBills()
    {
        const Http r = post(_sim->url(), vouchersRequest("Acme &amp; Sons", "20240405", "20240405",
                                                         "5-Apr-2024", "6-Apr-2024"));
        const XmlNode root = tree(r.body);
        std::vector<const XmlNode *> vouchers;
        for (const auto *v : all(root, "VOUCHER"))
            if (v->hasChild("GUID"))
                vouchers.push_back(v);
        QCOMPARE(vouchers.size(), std::size_t(1));
        const XmlNode &v = *vouchers[0];
        // GUID and MasterID are compared with the simulator's own book, because IDs missing from
        // the fixture are assigned on loading.
        const tallysim::Voucher &book = _sim->company("Acme & Sons").vouchers[0];
        QCOMPARE(v.childText("GUID"), book.guid);
        QCOMPARE(v.childText("DATE"), QStringLiteral("20240405"));
        QCOMPARE(v.childText("ALTERID"), QStringLiteral("101"));
        QCOMPARE(v.childText("MASTERID"), QString::number(book.masterId));
        QCOMPARE(v.childText("VOUCHERTYPENAME"), QStringLiteral("Sales"));
        // The markup characters and quotes must come back as plain text, so they have to be
        // escaped once in the reply and decoded once here.
        QCOMPARE(v.childText("NARRATION"), QStringLiteral("Goods <urgent> & \"fragile\""));
        QCOMPARE(v.childText("ISCANCELLED"), QStringLiteral("No"));
        const auto entries = v.childrenNamed("ALLLEDGERENTRIES.LIST");
        QCOMPARE(entries.size(), std::size_t(2));
        QCOMPARE(entries[0]->childText("LEDGERNAME"), QStringLiteral("O'Brien & Mehta"));
        // This amount may arrive grouped, as -1,18,000.00, so the commas are taken out first. The
        // bill amount below is compared as it stands and has to be ungrouped.
        QCOMPARE(QString(entries[0]->childText("AMOUNT")).remove(','),
                 QStringLiteral("-118000.00"));
        // A debit has a negative amount and Yes here, so the two must agree.
        QCOMPARE(entries[0]->childText("ISDEEMEDPOSITIVE"), QStringLiteral("Yes"));
        const auto bills = entries[0]->childrenNamed("BILLALLOCATIONS.LIST");
        QCOMPARE(bills.at(0)->childText("NAME"), QStringLiteral("INV-1"));
        QCOMPARE(bills.at(0)->childText("BILLTYPE"), QStringLiteral("New Ref"));
        QCOMPARE(bills.at(0)->childText("AMOUNT"), QStringLiteral("-118000.00"));
        const auto inventory = v.childrenNamed("ALLINVENTORYENTRIES.LIST");
        QCOMPARE(inventory.size(), std::size_t(1));
        QCOMPARE(inventory[0]->childText("STOCKITEMNAME"), QStringLiteral("LED Bulb 9W"));
        QCOMPARE(inventory[0]->childText("BILLEDQTY"), QStringLiteral("1000 Nos"));
        // The rate is per unit and carries the unit after a slash. 1000 Nos at 100.00 make
        // 100000.00, and the party's 118000.00 is that plus 18%.
        QCOMPARE(inventory[0]->childText("RATE"), QStringLiteral("100.00/Nos"));
        // The sales ledger hangs under the stock line it belongs to, so a reader that looks at the
        // voucher's ledger entries alone would not find it here.
        const auto allocations = inventory[0]->childrenNamed("ACCOUNTINGALLOCATIONS.LIST");
        QCOMPARE(allocations.size(), std::size_t(1));
        QCOMPARE(allocations[0]->childText("LEDGERNAME"), QStringLiteral("Sales @ 18%"));
    }

    void ledgerCarriesItsDetails()
    {
        const XmlNode root = tree(post(_sim->url(), ledgersRequest("Acme &amp; Sons")).body);
        // The map holds pointers into root, which has to stay alive as long as they are used.
        QHash<QString, const XmlNode *> byName;
        for (const auto *l : all(root, "LEDGER"))
            if (l->hasChild("GUID"))
                byName.insert(nameOf(*l), l);
        const XmlNode *obrien = byName.value("O'Brien & Mehta");
        QVERIFY(obrien);
        QCOMPARE(obrien->childText("PARENT"), QStringLiteral("Sundry Debtors"));
        QCOMPARE(obrien->childText("PARTYGSTIN"), QStringLiteral("27AAAPO1234C1Z5"));
        // This is the PAN, which a GSTIN contains after its first two digits: 27, AAAPO1234C, 1Z5.
        QCOMPARE(obrien->childText("INCOMETAXNUMBER"), QStringLiteral("AAAPO1234C"));
        QCOMPARE(obrien->childText("LEDGERMOBILE"), QStringLiteral("98200 12345"));
        QCOMPARE(obrien->childText("EMAIL"), QStringLiteral("accounts@obrien.in"));
        // Digits are grouped the Indian way, three at the end and then in twos, and a credit is
        // positive with Cr after it.
        QCOMPARE(obrien->childText("OPENINGBALANCE"), QStringLiteral("12,34,567.25 Cr"));
        const auto blocks = obrien->childrenNamed("LEDMAILINGDETAILS.LIST");
        QCOMPARE(blocks.size(), std::size_t(2));
        std::vector<const XmlNode *> lines;
        blocks[1]->findAll("ADDRESS", lines);
        QStringList address;
        for (const auto *line : lines)
            address << line->text.trimmed();
        // The empty middle line is kept as an entry of its own; dropping it would move Mumbai up
        // from the third place to the second.
        QCOMPARE(address, (QStringList{"Office 304, Crystal Plaza", "", "Mumbai"}));
        QCOMPARE(blocks[1]->childText("PINCODE"), QStringLiteral("400069"));

        // A debit shows its side twice, by the minus sign and by Dr, so a reader must not negate
        // it again because of the suffix.
        QCOMPARE(byName.value("HDFC Bank")->childText("OPENINGBALANCE"),
                 QStringLiteral("-2,50,000.50 Dr"));
        // A landline only: the mobile is there but empty, as real replies have it.
        const XmlNode *rao = byName.value("Rao Stores");
        QVERIFY(rao->hasChild("LEDGERMOBILE"));
        QCOMPARE(rao->childText("LEDGERMOBILE"), QString());
        QCOMPARE(rao->childText("LEDGERPHONE"), QStringLiteral("022-2634 5678"));
        // Tally's own ledger at the top level.
        QCOMPARE(byName.value("Profit & Loss A/c")->childText("PARENT"), QStringLiteral("Primary"));
    }

    void repliesCarryTheQuirksOfRealOnes()
    {
        const QByteArray groups = post(_sim->url(), groupsRequest("Acme &amp; Sons")).body;
        QVERIFY(groups.contains("\r\n"));
        // XML 1.0 doesn't allow the character U+0004 even as a reference, so a strict parser
        // refuses this reply until the reference is removed. The space left before Primary then
        // has to be trimmed.
        QVERIFY(groups.contains("<PARENT TYPE=\"String\">&#4; Primary</PARENT>"));
        QVERIFY(groups.contains("<ALTERID TYPE=\"Number\"> "));
        QVERIFY(groups.contains("<CMPINFO>"));

        // Some names carry &#4; or a raw U+0004 after them, wherever they are written.
        TallySimulator big(tallysim::sample::generate(5, 300));
        // This second simulator runs beside the one from init(). Its quirks are never set, so the
        // checks below also rely on their being on by default.
        QVERIFY(big.listen());
        const QByteArray company = QByteArray("Sharma Hardware &amp; Electricals");
        const QByteArray ledgers = post(big.url(), ledgersRequest(company)).body;
        // The same character is looked for in two forms, as a reference and as the raw byte,
        // because a reader that strips one form would still fail on the other.
        QVERIFY(ledgers.contains("&#4;\" RESERVEDNAME"));
        QVERIFY(ledgers.contains("\x04\" RESERVEDNAME"));
        const QByteArray vouchers = post(big.url(), vouchersRequest(company, "20240401", "20250331",
                                                                    "1-Apr-2024", "1-Apr-2025"))
                                        .body;
        // Matches one or two digits, groups of two, then a last group of three: 12,500.00 and
        // 1,25,000.00 fit, while 125,000.00 doesn't.
        static const QRegularExpression grouped(
            QStringLiteral("<AMOUNT TYPE=\"Amount\">-?\\d{1,2}(,\\d\\d)*,\\d{3}\\.\\d\\d"));
        QVERIFY(grouped.match(QString::fromUtf8(vouchers)).hasMatch());
        QVERIFY(vouchers.contains(" Dr</AMOUNT>"));
        QVERIFY(vouchers.contains("/Nos</RATE>"));
        QVERIFY(vouchers.contains("<UDF:VCHREMARKS"));
        // Every name still reads back whole once the references are gone.
        QStringList fromReply = names(ledgers, "LEDGER");
        QStringList fromBook;
        for (const auto &l : big.currentCompany().ledgers)
            fromBook << l.name;
        QCOMPARE(fromReply, fromBook);
    }

    void plainRepliesWithoutQuirks()
    {
        // Replaces the simulator that init() started with quirks on.
        start(false);
        const QByteArray groups = post(_sim->url(), groupsRequest("Acme &amp; Sons")).body;
        QVERIFY(!groups.contains('\r'));
        QVERIFY(!groups.contains("&#"));
        QVERIFY(!groups.contains("CMPINFO"));
        QVERIFY(groups.contains("<PARENT>Primary</PARENT>"));
        // The same group and number as with quirks, but without the TYPE attribute and the space
        // before the digits.
        QVERIFY(groups.contains("<ALTERID>121</ALTERID>"));
        const QByteArray ledgers = post(_sim->url(), ledgersRequest("Acme &amp; Sons")).body;
        // The balance that reads -2,50,000.50 Dr with quirks: ungrouped and without the suffix, so
        // the sign alone marks the debit.
        QVERIFY(ledgers.contains("<OPENINGBALANCE>-250000.50</OPENINGBALANCE>"));
    }

    void olderRepliesUseLedgerEntriesList()
    {
        // Beta Traders is the fixture company with legacyEntries set, and that flag decides which
        // element names its vouchers use.
        const Http r = post(_sim->url(), vouchersRequest("Beta Traders", "20240101", "20241231",
                                                         "1-Jan-2024", "1-Jan-2025"));
        // The opening bracket matters: the newer name ALLLEDGERENTRIES.LIST contains the older one
        // and would match without it.
        QVERIFY(r.body.contains("<LEDGERENTRIES.LIST>"));
        QVERIFY(r.body.contains("<INVENTORYENTRIES.LIST>"));
        QVERIFY(!r.body.contains("ALLLEDGERENTRIES"));
        QVERIFY(!r.body.contains("ALLINVENTORYENTRIES"));
        const XmlNode root = tree(r.body);
        const XmlNode *inv = all(root, "INVENTORYENTRIES.LIST").at(0);
        // A quantity is written with the decimals it needs, 2.5 here and 1000 in the Acme voucher,
        // while the rate keeps two.
        QCOMPARE(inv->childText("BILLEDQTY"), QStringLiteral("2.5 Kgs"));
        QCOMPARE(inv->childText("RATE"), QStringLiteral("100.00/Kgs"));
    }

    void requestsTallyCannotRead_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("answer");
        QTest::newRow("not XML") << QByteArray("<ENVELOPE><HEADER>")
                                 << QStringLiteral("Unknown Request");
        QTest::newRow("neither export nor import")
            << QByteArray(
                   "<ENVELOPE><HEADER><TALLYREQUEST>Print</TALLYREQUEST></HEADER></ENVELOPE>")
            << QStringLiteral("Unknown Request");
        QByteArray undefined = groupsRequest("Acme");
        // The request stays valid XML but now defines a collection under another name than the one
        // it asks for. replace() does nothing when the text isn't found, so these patterns must
        // follow the request helpers exactly.
        undefined.replace("<COLLECTION NAME=\"PLRGroups\"", "<COLLECTION NAME=\"Other\"");
        QTest::newRow("collection not defined")
            << undefined << QStringLiteral("Could not find Collection 'PLRGroups'");
        QByteArray formula = ledgersRequest("Acme", 5);
        // The 5 passed to ledgersRequest puts the AlterID filter into the request; its formula is
        // then swapped for one on a method the simulator doesn't know.
        formula.replace("$AlterID &gt; 5", "$Name = \"Cash\"");
        QTest::newRow("formula not understood")
            << formula << QStringLiteral("Unknown method '$Name'");
        QByteArray missing = ledgersRequest("Acme", 5);
        // The filter still refers to PLRLedgersAltered, but the block that holds it no longer
        // counts as formulae.
        missing.replace("<SYSTEM TYPE=\"Formulae\"", "<SYSTEM TYPE=\"Other\"");
        QTest::newRow("formula not defined")
            << missing << QStringLiteral("Could not find Formula 'PLRLedgersAltered'");
        QByteArray function = currentCompanyRequest;
        function.replace("$$CurrentCompany", "$$Nothing");
        QTest::newRow("unknown function")
            << function << QStringLiteral("Could not find Function '$$Nothing'");
    }
    void requestsTallyCannotRead()
    {
        QFETCH(QByteArray, request);
        QFETCH(QString, answer);
        const Http r = post(_sim->url(), request);
        // Errors come with status 200 too, so a client has to look into the body to notice them.
        QCOMPARE(r.status, 200);
        const XmlNode root = tree(r.body);
        const auto errors = all(root, "LINEERROR");
        // An error is either in a LINEERROR element or, when there is none, directly in the text
        // of the root element. Both forms are accepted here.
        const QString text = errors.empty() ? root.text : errors[0]->text;
        QVERIFY2(text.contains(answer), r.body.constData());
    }

    void amountTexts_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<bool>("grouping");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("zero") << 0.0 << true << QByteArray("0.00");
        QTest::newRow("hundreds") << 999.5 << true << QByteArray("999.50");
        QTest::newRow("thousand") << 1000.0 << true << QByteArray("1,000.00");
        QTest::newRow("lakh") << -125000.0 << true << QByteArray("-1,25,000.00");
        // The last three digits, 678, form one group and the rest go in twos from the right: 45,
        // 23, 1.
        QTest::newRow("crore") << 12345678.9 << true << QByteArray("1,23,45,678.90");
        QTest::newRow("plain") << -12345678.9 << false << QByteArray("-12345678.90");
        // Rounding to two decimals leaves zero, and the minus sign must go with it; plain number
        // formatting would give -0.00.
        QTest::newRow("tiny rounds to nothing") << -0.004 << true << QByteArray("0.00");
    }
    void amountTexts()
    {
        QFETCH(double, value);
        QFETCH(bool, grouping);
        QFETCH(QByteArray, text);
        QCOMPARE(tallysim::amountText(value, grouping), text);
    }
};

FENBRIDGE_TEST(TallySimExportTest);
#include "tally_sim_export_test.moc"
