// The Pellora simulator's receipts and payments against the firm's invoices: what it lists of
// a party's entries, and the proposals it refuses for claiming more than is open.

#include "pellora_sim_http.h"
#include "run_task.h"
#include "test_main.h"

using namespace pellorasimtest;

namespace {
// Gives Acme an invoice of 1000 and an older receipt that allocates 600 to it, so each test starts
// with 400 open on INV-1. Zed has no invoice of its own and serves as the wrong client. The
// refusal messages below quote these figures, so a change of either amount changes them too.
struct Fixture : SignedInFirm {
    qint64 acme = 0;
    qint64 zed = 0;
    qint64 bank = 0;
    qint64 invoiceId = 0;

    // The base class signs in and registers the company first; the books are then filled straight
    // through the simulator's state, without calls to the service.
    Fixture() : SignedInFirm(registration("c0ffee-02"))
    {
        pellorasim::State &s = sim.state();
        acme = s.addAccount("Client", "Acme Ltd", "client");
        zed = s.addAccount("Client", "Zed Stores", "client");
        bank = s.addAccount("Bank Accounts", "HDFC Bank");
        const qint64 sales = s.addAccount("Sales Accounts", "Sales", "ledger", "Income");
        pellorasim::Invoice bill;
        bill.journalType = "SalesInvoice";
        bill.partyId = acme;
        bill.invoiceNo = "INV-1";
        // The two sides must match: 1000 against Acme in the second field, 1000 against Sales in
        // the third.
        bill.lines = {{acme, 1000, 0}, {sales, 0, 1000}};
        invoiceId = s.addInvoice(bill);
        pellorasim::MoneyEntry older;
        // The same guid returns in the "proposed again" row, which depends on this entry being
        // recognised as that voucher's own.
        older.tallyGuid = "T-old";
        older.kind = "receipt";
        older.partyId = acme;
        older.moneyId = bank;
        older.amount = 600;
        older.description = "Receipt 3 from Tally [TLY:old]";
        // Needs the id that addInvoice gave, so the invoice has to be added before this receipt.
        older.notes = {{"allocations", {{{"invoiceId", invoiceId}, {"amount", 600}}}}};
        // Makes the listing give the notes as a string under "notes" in place of an object under
        // "json_notes".
        older.notesAsText = true;
        s.addMoneyEntry(older);
    }
};
} // namespace

class PelloraSimAllocationTest : public QObject {
    Q_OBJECT

private slots:
    void olderEntriesListTheirNotesAsText()
    {
        Fixture f;
        const HttpReply reply =
            f.client->post("/account/receipt/list", Json{{"idClient", f.acme}, {"date", nullptr}});
        QCOMPARE(reply.rs().size(), 1u);
        const Json &row = reply.rs()[0];
        QVERIFY(!row.contains("json_notes"));
        // The value is a string that itself holds JSON, so it takes a second parse to reach the
        // allocations.
        const Json notes = Json::parse(row["notes"].get<std::string>());
        JCOMPARE(notes["allocations"][0]["amount"], Json(600));
    }

    void allocationsBeyondWhatIsOpen_data()
    {
        QTest::addColumn<QString>("guid");
        QTest::addColumn<qint64>("party"); // 0: Acme
        QTest::addColumn<QList<double>>("amounts");
        QTest::addColumn<bool>("unknownInvoice");
        QTest::addColumn<QString>("message"); // "" when accepted
        QTest::newRow("what is open")
            << "T-new" << qint64(0) << QList<double>{400} << false << QString();
        // One cent over is refused: 600 + 400.01 = 1000.01 against an invoice of 1000, so the
        // comparison allows no rounding slack of a cent.
        QTest::newRow("a cent more")
            << "T-new" << qint64(0) << QList<double>{400.01} << false
            << "Allocations to invoice INV-1 come to 400.01, more than the 400.00 open on it";
        // Each amount would fit by itself; 300 + 200 = 500 does not, so allocations to one invoice
        // are summed before they are compared with the 400.
        QTest::newRow("two allocations together more")
            << "T-new" << qint64(0) << QList<double>{300, 200} << false
            << "Allocations to invoice INV-1 come to 500.00, more than the 400.00 open on it";
        // Accepted because the 600 already posted from T-old is not counted against T-old itself:
        // the full 1000 is open to it again.
        QTest::newRow("the voucher that posted the older entry, proposed again")
            << "T-old" << qint64(0) << QList<double>{1000} << false << QString();
        // The message is left empty here because it quotes the invoice's id, which exists only
        // once the test has built its fixture.
        QTest::newRow("another client's invoice")
            << "T-new" << qint64(1) << QList<double>{10} << false << "";
        QTest::newRow("an invoice it does not know is taken on trust")
            << "T-new" << qint64(0) << QList<double>{5000} << true << QString();
    }
    void allocationsBeyondWhatIsOpen()
    {
        QFETCH(QString, guid);
        QFETCH(qint64, party);
        QFETCH(QList<double>, amounts);
        QFETCH(bool, unknownInvoice);
        QFETCH(QString, message);
        Fixture f;
        // Must come before the status check, which takes an empty message to mean that the
        // proposal is accepted.
        if (party == 1)
            message = QStringLiteral("Invoice %1 is not a bill of this client").arg(f.invoiceId);
        Json allocations = Json::array();
        for (const double amount : amounts)
            allocations.push_back(
                {{"invoiceId", unknownInvoice ? 999999 : f.invoiceId}, {"amount", amount}});
        // The receipt's amount stays at 1000.00 in each row while the allocations vary, so the
        // rows differ in what they claim from the invoice and not in the money received.
        const Json receipt = {{"companyId", f.companyId},
                              {"kind", "Receipt"},
                              {"guid", guid.toStdString()},
                              {"alterId", 12},
                              {"date", "2024-05-02"},
                              {"number", "R-1"},
                              {"action", "post"},
                              {"partyId", party == 1 ? f.zed : f.acme},
                              {"moneyId", f.bank},
                              {"amount", "1000.00"},
                              {"narration", ""},
                              {"notes", {{"allocations", allocations}}}};
        const HttpReply reply = f.client->post("/account/tally/stage/add", receipt);
        QCOMPARE(reply.status(), message.isEmpty() ? 1 : 0);
        if (!message.isEmpty())
            QCOMPARE(reply.message(), message);
    }
};

FENBRIDGE_TEST(PelloraSimAllocationTest);
#include "pellora_sim_allocation_test.moc"
