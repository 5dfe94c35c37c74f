// The simulator's imports over HTTP: vouchers and ledgers are created as Tally creates them
// (new GUID, higher AlterID, found by the next export), refused with a LINEERROR when Tally
// would refuse them, and a duplicate ledger under @@DUPIGNORE is not created twice.

#include "sim/tally/tally_simulator.h"
#include "tally_sim_support.h"
#include "test_main.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>
#include <nlohmann/json.hpp>

using namespace tallysimtest;
using tallysim::TallySimulator;
using tallysim::XmlNode;

namespace {

// A receipt or payment as our client writes it (one line, no breaks).
QByteArray voucherImport(const QByteArray &company, const QByteArray &type, const QByteArray &date,
                         const QByteArray &party, const QByteArray &partyAmount,
                         const QByteArray &money, const QByteArray &moneyAmount,
                         const QByteArray &allocations,
                         const QByteArray &narration = "Paid [PLR:77]")
{
    // Derives the flag from the sign as text: "-900.00" gives Yes and "900.00" gives No. Nothing
    // is parsed, so an unreadable amount such as "nine" also gives No and reaches the simulator
    // unchanged.
    auto deemed = [](const QByteArray &amount) { return amount.startsWith('-') ? "Yes" : "No"; };
    // Values are pasted in without escaping, so callers pass names such as "O&apos;Brien &amp;
    // Mehta". The party entry comes first and carries the allocations, the money entry second; the
    // tests rely on that order when they read entries[0] and entries[1].
    return "<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER><BODY><IMPORTDATA>"
           "<REQUESTDESC><REPORTNAME>Vouchers</REPORTNAME><STATICVARIABLES><SVCURRENTCOMPANY>" +
           company +
           "</SVCURRENTCOMPANY></STATICVARIABLES></REQUESTDESC><REQUESTDATA>"
           "<TALLYMESSAGE xmlns:UDF=\"TallyUDF\"><VOUCHER VCHTYPE=\"" +
           type + "\" ACTION=\"Create\"><DATE>" + date + "</DATE><VOUCHERTYPENAME>" + type +
           "</VOUCHERTYPENAME><NARRATION>" + narration + "</NARRATION><PARTYLEDGERNAME>" + party +
           "</PARTYLEDGERNAME><ALLLEDGERENTRIES.LIST><LEDGERNAME>" + party +
           "</LEDGERNAME><ISDEEMEDPOSITIVE>" + deemed(partyAmount) + "</ISDEEMEDPOSITIVE><AMOUNT>" +
           partyAmount + "</AMOUNT>" + allocations +
           "</ALLLEDGERENTRIES.LIST><ALLLEDGERENTRIES.LIST><LEDGERNAME>" + money +
           "</LEDGERNAME><ISDEEMEDPOSITIVE>" + deemed(moneyAmount) + "</ISDEEMEDPOSITIVE><AMOUNT>" +
           moneyAmount +
           "</AMOUNT></ALLLEDGERENTRIES.LIST></VOUCHER></TALLYMESSAGE></REQUESTDATA></IMPORTDATA>"
           "</BODY></ENVELOPE>";
}

// Builds one allocation for the party entry of voucherImport. Several can be joined with + and are
// read back in the same order.
QByteArray bill(const QByteArray &type, const QByteArray &name, const QByteArray &amount)
{
    QByteArray t = "<BILLALLOCATIONS.LIST>";
    // An allocation on account refers to no bill, so the NAME element is left out altogether
    // instead of being sent empty.
    if (!name.isEmpty())
        t += "<NAME>" + name + "</NAME>";
    return t + "<BILLTYPE>" + type + "</BILLTYPE><AMOUNT>" + amount +
           "</AMOUNT></BILLALLOCATIONS.LIST>";
}

// The name goes both into the attribute and into a NAME element, so quotes in it must be escaped
// as well. An empty name leaves both empty, which the "no name" case uses. The extra text lands
// inside LEDGER, after the parent.
QByteArray ledgerImport(const QByteArray &company, const QByteArray &name, const QByteArray &parent,
                        const QByteArray &extra = {})
{
    return "<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER><BODY><IMPORTDATA>"
           "<REQUESTDESC><REPORTNAME>All Masters</REPORTNAME><STATICVARIABLES><SVCURRENTCOMPANY>" +
           company +
           "</SVCURRENTCOMPANY><IMPORTDUPS>@@DUPIGNORE</IMPORTDUPS></STATICVARIABLES></REQUESTDESC>"
           "<REQUESTDATA><TALLYMESSAGE xmlns:UDF=\"TallyUDF\"><LEDGER NAME=\"" +
           name + "\" ACTION=\"Create\"><NAME>" + name + "</NAME><PARENT>" + parent + "</PARENT>" +
           extra + "</LEDGER></TALLYMESSAGE></REQUESTDATA></IMPORTDATA></BODY></ENVELOPE>";
}

// Kept as strings so that a tag missing from the reply, which gives an empty string, differs from
// a reported "0".
struct Outcome {
    QString created, ignored, errors, lineError, lastVoucherId;
};

// Picks the counters and the message out of an import reply. Only the first occurrence of a tag is
// taken, so with several refused objects lineError holds the first message.
Outcome outcome(const QByteArray &reply)
{
    const XmlNode root = tree(reply);
    auto first = [&](const char *tag) {
        const auto found = all(root, tag);
        return found.empty() ? QString() : found[0]->text.trimmed();
    };
    // The values fill the struct by position and must follow the order in which its fields are
    // declared.
    return {first("CREATED"), first("IGNORED"), first("ERRORS"), first("LINEERROR"),
            first("LASTVCHID")};
}

} // namespace

// The tests post an import and then check it from several sides: the counters in the reply through
// outcome, the objects held by the simulator in this process, and what a following export or the
// book's JSON shows. For refusals and duplicates the JSON taken before and after must be equal,
// which catches side effects no single field check would.
class TallySimImportTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TallySimulator> _sim;
    // The form for request XML; company() is given the unescaped name.
    const QByteArray acme = "Acme &amp; Sons";

private slots:
    void init()
    {
        // A new book for every test and data row, so no test sees vouchers or ledgers another one
        // created.
        _sim = std::make_unique<TallySimulator>(
            tallysim::Book::fromFile(fixture("two_companies.json")));
        QVERIFY(_sim->listen());
    }
    void cleanup() { _sim.reset(); }

    void receiptIsCreatedAndFoundByTheNextExport()
    {
        // A reference to the simulator's own company, so the import shows through it without
        // asking again.
        tallysim::Company &company = _sim->company("Acme & Sons");
        // Serves twice: as the floor for the new voucher's AlterID and as the starting point of
        // the incremental export below.
        const qint64 before = company.lastAlterId;
        const int count = int(company.vouchers.size());

        // The two parts add up to the party amount: 500.00 against INV-1 and 400.00 on account
        // make 900.00.
        const QByteArray allocations =
            bill("Agst Ref", "INV-1", "500.00") + bill("On Account", {}, "400.00");
        const Http r =
            post(_sim->url(), voucherImport(acme, "Receipt", "20240615", "O&apos;Brien &amp; Mehta",
                                            "900.00", "HDFC Bank", "-900.00", allocations));
        // Says only that the request was handled. Refused imports are answered with 200 too, so
        // the counters below decide.
        QCOMPARE(r.status, 200);
        const Outcome o = outcome(r.body);
        QCOMPARE(o.created, QStringLiteral("1"));
        QCOMPARE(o.errors, QStringLiteral("0"));

        QCOMPARE(int(company.vouchers.size()), count + 1);
        // Points into the company's list, so no further import may be made while v is in use. What
        // follows are exports and reads.
        const tallysim::Voucher &v = company.vouchers.last();
        // The id in the reply is the voucher's masterId, not its AlterID or GUID.
        QCOMPARE(o.lastVoucherId, QString::number(v.masterId));
        QVERIFY(v.alterId > before);
        // The voucher's GUID is built on the company's, with a dash between.
        QVERIFY(v.guid.startsWith(company.guid + '-'));
        QCOMPARE(v.narration, QStringLiteral("Paid [PLR:77]"));
        QCOMPARE(v.entries.size(), 2);
        QCOMPARE(v.entries[0].bills.size(), 2);
        // The second allocation came without a name and is still kept, under its type.
        QCOMPARE(v.entries[0].bills[1].type, QStringLiteral("On Account"));

        // The client's incremental read finds exactly the new voucher.
        const Http next = post(_sim->url(), vouchersRequest(acme, "20240601", "20240630",
                                                            "1-Jun-2024", "1-Jul-2024", before));
        QCOMPARE(guids(next.body, "VOUCHER"), QStringList{v.guid});

        // And the book shows it.
        const QByteArray json = get(QUrl(_sim->url().toString() + "/_sim/book")).body;
        const auto book = nlohmann::ordered_json::parse(json.toStdString());
        // Takes the first company of the fixture, "Acme & Sons", and the voucher added last.
        const auto &last = book["companies"][0]["vouchers"].back();
        QCOMPARE(QString::fromStdString(last["guid"].get<std::string>()), v.guid);
        // The money entry is second, and its sign survives the way through XML into the JSON
        // number.
        QCOMPARE(last["entries"][1]["amount"].get<double>(), -900.0);
        // The entities sent in the request are resolved: the book holds a plain apostrophe and
        // ampersand.
        QCOMPARE(QString::fromStdString(last["entries"][0]["ledger"].get<std::string>()),
                 QStringLiteral("O'Brien & Mehta"));
    }

    void voucherNamesLedgersWithoutRegardToCase()
    {
        // A payment has the signs of a receipt turned round: the party is negative and the bank
        // positive, and they still add up to zero.
        const Http r = post(_sim->url(), voucherImport(acme, "Payment", "20240615", "rao stores",
                                                       "-50.00", "HDFC BANK", "50.00", {}));
        QCOMPARE(outcome(r.body).created, QStringLiteral("1"));
        // Tally holds its own spelling of the names.
        const tallysim::Voucher &v = _sim->company("Acme & Sons").vouchers.last();
        QCOMPARE(v.entries[0].ledger, QStringLiteral("Rao Stores"));
        QCOMPARE(v.partyLedger, QStringLiteral("Rao Stores"));
        QCOMPARE(v.entries[1].ledger, QStringLiteral("HDFC Bank"));
    }

    // Each row spoils one thing in an otherwise acceptable voucher, so the message expected can
    // have only that cause.
    void refusedVoucher_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("lineError");
        const QByteArray acmeName = "Acme &amp; Sons";
        QTest::newRow("party ledger unknown")
            << voucherImport(acmeName, "Receipt", "20240615", "Nobody", "900.00", "HDFC Bank",
                             "-900.00", {})
            << QStringLiteral("Ledger 'Nobody' does not exist!");
        QTest::newRow("money ledger unknown")
            << voucherImport(acmeName, "Receipt", "20240615", "Rao Stores", "900.00", "Kotak",
                             "-900.00", {})
            << QStringLiteral("Ledger 'Kotak' does not exist!");
        // A positive amount is counted as credit and a negative one as debit, so 900.00 against
        // -800.00 is reported as 800.00 Dr and 900.00 Cr.
        QTest::newRow("debits and credits differ")
            << voucherImport(acmeName, "Receipt", "20240615", "Rao Stores", "900.00", "HDFC Bank",
                             "-800.00", {})
            << QStringLiteral("Voucher totals do not match! Dr: 800.00 Dr Cr: 900.00 Cr");
        QTest::newRow("voucher type unknown")
            << voucherImport(acmeName, "Refund", "20240615", "Rao Stores", "900.00", "HDFC Bank",
                             "-900.00", {})
            << QStringLiteral("Voucher Type 'Refund' does not exist!");
        // The simulator reads dates as eight digits, as in 20240615; the dashes make this one
        // unreadable.
        QTest::newRow("date unreadable")
            << voucherImport(acmeName, "Receipt", "2024-06-15", "Rao Stores", "900.00", "HDFC Bank",
                             "-900.00", {})
            << QStringLiteral("Invalid date '2024-06-15' in Voucher");
        // Readable as a date, so it gets past the format check and is refused by the comparison
        // with the start of the books.
        QTest::newRow("before the books begin")
            << voucherImport(acmeName, "Receipt", "20240331", "Rao Stores", "900.00", "HDFC Bank",
                             "-900.00", {})
            << QStringLiteral("Voucher date is before the Books Beginning date");
        QTest::newRow("amount unreadable")
            << voucherImport(acmeName, "Receipt", "20240615", "Rao Stores", "nine", "HDFC Bank",
                             "-900.00", {})
            << QStringLiteral("Invalid amount 'nine' for Ledger 'Rao Stores'");
        // The ledger is the one whose INV-1 is accepted in the receipt test; only the bill number
        // is wrong here.
        QTest::newRow("bill unknown")
            << voucherImport(acmeName, "Receipt", "20240615", "O&apos;Brien &amp; Mehta", "900.00",
                             "HDFC Bank", "-900.00", bill("Agst Ref", "INV-9", "900.00"))
            << QStringLiteral("Bill 'INV-9' of Ledger 'O'Brien & Mehta' does not exist!");
        // INV-1 does exist, but under "O'Brien & Mehta". Bills are looked up within the ledger of
        // the entry and not across the company.
        QTest::newRow("bill of another ledger")
            << voucherImport(acmeName, "Receipt", "20240615", "Rao Stores", "900.00", "HDFC Bank",
                             "-900.00", bill("Agst Ref", "INV-1", "900.00"))
            << QStringLiteral("Bill 'INV-1' of Ledger 'Rao Stores' does not exist!");
        // "Acme" is the beginning of an open company's name, so this also shows that a partial
        // name does not match.
        QTest::newRow("company not open")
            << voucherImport("Acme", "Receipt", "20240615", "Rao Stores", "900.00", "HDFC Bank",
                             "-900.00", {})
            << QStringLiteral("Could not find Company 'Acme'");
    }
    // The import is made, and the connection closes without a reply.
    void replyLostAfterTheImport()
    {
        _sim->faults().dropReply = true;
        // Limits the fault to requests with this report name, the one voucherImport sends. The
        // ledger export at the end is answered although the switch is still on.
        _sim->faults().onlyId = QStringLiteral("Vouchers");
        const qsizetype count = _sim->company("Acme & Sons").vouchers.size();
        const QByteArray body = voucherImport(acme, "Payment", "20240615", "Rao Stores", "-50.00",
                                              "HDFC Bank", "50.00", {});
        // A plain socket makes it possible to see that not a single byte came back, not even a
        // status line.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, _sim->port());
        QVERIFY(fenbridge::testing::waitUntil(
            [&] { return socket.state() == QAbstractSocket::ConnectedState; }));
        socket.write("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: " +
                     QByteArray::number(body.size()) + "\r\n\r\n" + body);
        // The closing is the only thing to wait for, since no reply is coming.
        QVERIFY(fenbridge::testing::waitUntil(
            [&] { return socket.state() == QAbstractSocket::UnconnectedState; }));
        QCOMPARE(socket.readAll(), QByteArray());
        // From the client's side this looks like a failure, yet the voucher is there. The
        // narration compared next is the default of voucherImport and identifies it as the one
        // just sent.
        QCOMPARE(_sim->company("Acme & Sons").vouchers.size(), count + 1);
        QCOMPARE(_sim->company("Acme & Sons").vouchers.last().narration,
                 QStringLiteral("Paid [PLR:77]"));
        // Exports are answered as usual.
        QCOMPARE(post(_sim->url(), ledgersRequest(acme)).status, 200);
    }

    void refusedVoucher()
    {
        QFETCH(QByteArray, request);
        QFETCH(QString, lineError);
        // Taken before the import and compared at the end, when the reply has reported the
        // refusal.
        const QByteArray before = _sim->bookJson();
        const Http r = post(_sim->url(), request);
        // A refusal is part of the import's result and not an HTTP failure.
        QCOMPARE(r.status, 200);
        const Outcome o = outcome(r.body);
        QCOMPARE(o.created, QStringLiteral("0"));
        QCOMPARE(o.errors, QStringLiteral("1"));
        QCOMPARE(o.lineError, lineError);
        // Nothing of it is kept, not even a spent AlterID.
        QCOMPARE(_sim->bookJson(), before);
    }

    void ledgerIsCreatedOnceUnderDupIgnore()
    {
        tallysim::Company &company = _sim->company("Acme & Sons");
        const qint64 before = company.lastAlterId;
        // Quotes and an ampersand in the name test both places it is written to, the attribute and
        // the element.
        const QByteArray request =
            ledgerImport(acme, "Shree &quot;Ganesh&quot; &amp; Co.", "Sundry Debtors",
                         "<LEDGERMOBILE>+91 98200 11111</LEDGERMOBILE><EMAIL>a@b.in</EMAIL>");
        Outcome o = outcome(post(_sim->url(), request).body);
        QCOMPARE(o.created, QStringLiteral("1"));
        // Looked up by the unescaped name. The pointer is into the company's list and is not used
        // again once further imports are sent.
        const tallysim::Ledger *l = company.ledger("Shree \"Ganesh\" & Co.");
        QVERIFY(l);
        QCOMPARE(l->parent, QStringLiteral("Sundry Debtors"));
        QCOMPARE(l->mobile, QStringLiteral("+91 98200 11111"));
        QCOMPARE(l->email, QStringLiteral("a@b.in"));
        QVERIFY(l->alterId > before);
        // Counted after the first import, so the repeats below must leave it exactly as it is.
        const int count = int(company.ledgers.size());

        // The incremental read of ledgers finds it.
        const Http next = post(_sim->url(), ledgersRequest(acme, before));
        QCOMPARE(names(next.body, "LEDGER"), QStringList{"Shree \"Ganesh\" & Co."});

        // The same name again, in any letter case: ignored, not created twice.
        const QByteArray json = _sim->bookJson();
        // The second form differs in letter case and carries no mobile or email. The equal JSON
        // afterwards shows that it did not blank or rename what is stored.
        for (const QByteArray &again :
             {request,
              ledgerImport(acme, "SHREE &quot;GANESH&quot; &amp; CO.", "Sundry Debtors")}) {
            o = outcome(post(_sim->url(), again).body);
            QCOMPARE(o.created, QStringLiteral("0"));
            // A duplicate has its own counter: it is neither created nor an error, so a client can
            // send the same ledger again without being told it failed.
            QCOMPARE(o.ignored, QStringLiteral("1"));
            QCOMPARE(o.errors, QStringLiteral("0"));
        }
        QCOMPARE(int(company.ledgers.size()), count);
        QCOMPARE(_sim->bookJson(), json);
    }

    void refusedLedger_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("lineError");
        // "Debtors" is the tail of the existing group "Sundry Debtors"; group names have to match
        // as a whole.
        QTest::newRow("parent group unknown")
            << ledgerImport("Acme &amp; Sons", "New Party", "Debtors")
            << QStringLiteral("Group 'Debtors' does not exist!");
        QTest::newRow("no name") << ledgerImport("Acme &amp; Sons", "", "Sundry Debtors")
                                 << QStringLiteral("Ledger has no name");
        QByteArray alter = ledgerImport("Acme &amp; Sons", "Rao Stores", "Sundry Debtors");
        // Turns the request into an alteration of a ledger that already exists. It must be refused
        // for its action and not pass quietly as an ignored duplicate.
        alter.replace("ACTION=\"Create\"", "ACTION=\"Alter\"");
        QTest::newRow("alteration")
            << alter << QStringLiteral("The simulator only creates objects, not ACTION \"Alter\"");
    }
    void refusedLedger()
    {
        QFETCH(QByteArray, request);
        QFETCH(QString, lineError);
        const QByteArray before = _sim->bookJson();
        const Outcome o = outcome(post(_sim->url(), request).body);
        QCOMPARE(o.created, QStringLiteral("0"));
        QCOMPARE(o.lineError, lineError);
        // Here too the whole book is compared, so a ledger stored before its parent or name was
        // checked would be noticed.
        QCOMPARE(_sim->bookJson(), before);
    }

    void eachObjectOfAMessageStandsAlone()
    {
        // Two ledgers in one message, the second refused: the first is still created.
        QByteArray request = ledgerImport(acme, "First Party", "Sundry Debtors");
        // Splices a second ledger in before the message ends. If the text searched for stopped
        // matching, replace would change nothing, one ledger would be sent and the count of errors
        // below would fail.
        request.replace(
            "</LEDGER></TALLYMESSAGE>",
            "</LEDGER><LEDGER NAME=\"Second\" ACTION=\"Create\"><PARENT>Nowhere</PARENT>"
            "</LEDGER></TALLYMESSAGE>");
        const Outcome o = outcome(post(_sim->url(), request).body);
        // The counters add up over the message: one created and one error in the same reply.
        QCOMPARE(o.created, QStringLiteral("1"));
        QCOMPARE(o.errors, QStringLiteral("1"));
        QVERIFY(_sim->company("Acme & Sons").ledger("First Party"));
        // The lookup gives a null pointer for a ledger that was not stored.
        QVERIFY(!_sim->company("Acme & Sons").ledger("Second"));
    }
};

// As the test class lives in this .cpp file, its moc output has to be included below.
FENBRIDGE_TEST(TallySimImportTest);
#include "tally_sim_import_test.moc"
