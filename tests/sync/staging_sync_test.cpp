// Receipts and payments proposed for approval against the Pellora simulator: the two-line
// rule, the cloud accounts, the bills they settle, and every refusal with its line.

#include "api/json_values.h"
#include "run_task.h"
#include "sync/staging_sync.h"
#include "sync_fixture.h"
#include "test_main.h"

#include <QtTest>

using namespace synctest;
using fenbridge::Json;
using fenbridge::Screen;
using fenbridge::StagingSync;
using fenbridge::testing::runTask;

namespace {

// A registered company on the simulator with a customer, a vendor, a bank and cash, an
// invoice of 1000 to the customer of which an older receipt applied 600, and a handler per
// screen whose memory has learned (every voucher below is new).
struct World {
    // The handlers below get a bare pointer to this cloud's api and go on using the memories, so
    // members are destroyed in the order needed only because the two handlers are declared last.
    Cloud cloud;
    qint64 companyId = 0;
    qint64 acme = 0;   // the customer's account
    qint64 bharat = 0; // the vendor's
    qint64 bank = 0;
    qint64 invoiceId = 0;
    qint64 purchaseId = 0;
    ScreenMemory receipts;
    ScreenMemory payments;
    // Both handlers write here through one callback that holds the address of this World, so a
    // World has to stay where it was built and must not be moved.
    QStringList tapped;
    std::unique_ptr<StagingSync> receipt;
    std::unique_ptr<StagingSync> payment;

    // The order matters: registering yields the company id the handlers are built with, and the
    // accounts have to exist before the invoices and the older receipt can name their ids.
    World()
    {
        companyId = runTask(cloud.api->registerCompany(company())).companyId;
        pellorasim::State &s = cloud.sim.state();
        acme = s.addAccount("Client", "Acme Traders", "client");
        s.addAccount("Client", "Zed Stores", "client", "Assets");
        bharat = s.addAccount("Vendor", "Bharat Supplies", "vendor", "Liabilities");
        bank = s.addAccount("Bank Accounts", "HDFC Bank");
        s.addAccount("Cash-in-Hand", "Cash");
        const qint64 sales = s.addAccount("Sales Accounts", "Sales", "ledger", "Income");

        // A sale debits the customer, so each line reads account, debit, credit. With the 600 of
        // the older receipt below, 1000 - 600 = 400 stays open on INV-1, the figure the tests rely
        // on.
        pellorasim::Invoice bill;
        bill.journalType = "SalesInvoice";
        bill.partyId = acme;
        bill.invoiceNo = "INV-1";
        bill.date = QDate(2024, 4, 2);
        bill.lines = {{acme, 1000, 0}, {sales, 0, 1000}};
        invoiceId = s.addInvoice(bill);

        // The vendor is credited here, the other way round from the sale. Nothing has been paid
        // against PB-7, so all 250 is open.
        pellorasim::Invoice purchase;
        purchase.journalType = "Purchase";
        purchase.partyId = bharat;
        purchase.invoiceNo = "PB-7";
        purchase.lines = {{bharat, 0, 250}, {sales, 250, 0}};
        purchaseId = s.addInvoice(purchase);

        pellorasim::MoneyEntry older;
        older.kind = "receipt";
        older.partyId = acme;
        older.moneyId = bank;
        older.amount = 600;
        older.date = QDate(2024, 4, 3);
        older.description = "Receipt 3 from Tally [TLY:older-3]";
        // The innermost pairs form one object and the braces around them make a list of it, so
        // allocations stays a list even with a single entry.
        older.notes = {{"allocations", {{{"invoiceId", invoiceId}, {"amount", 600}}}}};
        older.notesAsText = true;
        s.addMoneyEntry(older);

        // An empty set means no master id counts as old. Tests that need an old voucher put 50 in
        // it, the master id that the vouchers here carry.
        receipts.old = fenbridge::MasterIdSet{};
        payments.old = fenbridge::MasterIdSet{};
        const auto tap = [this](const QString &line) { tapped.append(line); };
        const auto isMoney = [](const QString &l) { return l == "HDFC Bank" || l == "Cash"; };
        // Ghost Traders passes as a customer in Tally but was given no account above. That gap is
        // what lets a test reach the missing account refusal instead of stopping at the party
        // check.
        receipt = std::make_unique<StagingSync>(
            Screen::receipt, cloud.api.get(), companyId, receipts, tap, isMoney,
            [](const QString &l) { return l == "Acme Traders" || l == "Ghost Traders"; });
        payment = std::make_unique<StagingSync>(
            Screen::payment, cloud.api.get(), companyId, payments, tap, isMoney,
            [](const QString &l) { return l == "Bharat Supplies"; });
    }

    // Finds the first entry with this guid, whatever its company, kind or status, or returns null.
    // The result points into the simulator's own list, so use it before anything else is staged.
    const pellorasim::StagedEntry *staged(const QString &guid) const
    {
        for (const pellorasim::StagedEntry &e : cloud.sim.state().staged)
            if (e.guid == guid)
                return &e;
        return nullptr;
    }
};

// A receipt of `amount` from `party` into `money`, settling `bills`.
TallyVoucher receiptOf(const QString &guid, double amount, const QString &party = "Acme Traders",
                       const QString &money = "HDFC Bank")
{
    TallyVoucher v = voucher(guid, 50, 50, QDate(2024, 5, 6), "Receipt", "R-1",
                             {{party, amount}, {money, -amount}});
    v.narration = "May collection";
    return v;
}

} // namespace

// Each test builds its own World, so no staged entry, memory or tapped line passes from one to the
// next. Qt Test runs outcomes() once per row of outcomes_data().
class StagingSyncTest : public QObject {
    Q_OBJECT

private slots:
    // A receipt of 700 against an invoice of 1000 on which 600 is already applied claims the
    // 400 left, with nothing open afterwards.
    void aReceiptSettlesWhatIsStillOpen()
    {
        World w;
        TallyVoucher v = receiptOf("V-r1", 700);
        // The bill is in lower case while the invoice is INV-1: the match ignores case, and the
        // payload below carries Pellora's spelling. Of the 700, only 400 can be allocated, yet the
        // proposal's own amount stays 700.00.
        v.againstBills.set("inv-1", 700);
        QCOMPARE(runTask(w.receipt->handle(v)), ScreenOutcome::done);

        const pellorasim::StagedEntry *e = w.staged("V-r1");
        QVERIFY(e);
        // The voucher's amount travels as text with two decimals, while the figures inside notes
        // are numbers. Keep the .0 on those, as the comparison is on the dumped text.
        const Json expected = {{"companyId", w.companyId},
                               {"kind", "Receipt"},
                               {"guid", "V-r1"},
                               {"alterId", 50},
                               {"date", "2024-05-06"},
                               {"number", "R-1"},
                               {"action", "post"},
                               {"partyId", w.acme},
                               {"moneyId", w.bank},
                               {"amount", "700.00"},
                               {"narration", "May collection"},
                               {"notes",
                                {{"allocations",
                                  {{{"invoiceId", w.invoiceId},
                                    {"invoiceNumber", "INV-1"},
                                    {"invoiceTotal", 1000.0},
                                    {"amount", 400.0},
                                    {"balance", 0.0}}}}}}};
        // Comparing dumps is stricter than comparing values, since 400 and 400.0 are equal as
        // numbers but print differently. A failure also shows both payloads in full.
        QCOMPARE(QString::fromStdString(e->payload.dump()),
                 QString::fromStdString(expected.dump()));
        // The memory maps the voucher's guid to the party's account id, and not merely to a mark
        // that it was sent.
        QCOMPARE(w.receipts.sent.value("V-r1"), w.acme);
        QCOMPARE(w.tapped, QStringList{"Receipt R-1: sent for approval"});
    }

    // The firm's invoices are read once per run; the party's entries for every voucher.
    void invoicesAreReadOncePerRun()
    {
        World w;
        for (const QString &guid : {QStringLiteral("V-a"), QStringLiteral("V-b")}) {
            TallyVoucher v = receiptOf(guid, 100);
            v.againstBills.set("INV-1", 100);
            QCOMPARE(runTask(w.receipt->handle(v)), ScreenOutcome::done);
        }
        // This third receipt settles no bill, so it adds no read of the party's receipts: three
        // vouchers give two calls to the receipt list. The group calls also stay at six for all
        // three.
        QCOMPARE(runTask(w.receipt->handle(receiptOf("V-c", 100))), ScreenOutcome::done);
        QCOMPARE(w.cloud.sim.calls("/account/sales/transaction/list"), 1);
        QCOMPARE(w.cloud.sim.calls("/account/receipt/list"), 2);
        QCOMPARE(w.cloud.sim.calls("/account/master/group/list"), 6); // 1 + 5 group names
    }

    void outcomes_data()
    {
        // The change column picks the branch that outcomes() applies to a plain receipt of 500.
        // The taps column is the whole list of lines expected, in order, so an empty list means
        // the voucher is passed over silently.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QStringList>("taps");
        QTest::addColumn<bool>("proposed");

        // No branch in outcomes() answers to "plain", so this row sends the receipt untouched and
        // serves as the baseline for the others.
        QTest::newRow("a receipt without bills")
            << "plain"
            << "done" << QStringList{"Receipt R-1: sent for approval"} << true;
        QTest::newRow("a payment to a vendor, settling its bill")
            << "payment"
            << "done" << QStringList{"Payment P-1: sent for approval"} << true;
        QTest::newRow("another voucher type") << "journal"
                                              << "other" << QStringList() << false;
        QTest::newRow("an old voucher never proposed") << "old"
                                                       << "other" << QStringList() << false;
        QTest::newRow("more than two ledger lines")
            << "three lines"
            << "skipped"
            << QStringList{"Receipt R-1: receipt with several ledger lines is not handled; not "
                           "sent"}
            << false;
        QTest::newRow("not from a customer")
            << "not a party"
            << "other"
            << QStringList{"Receipt R-1: not between a customer and cash or bank; not sent for "
                           "approval"}
            << false;
        QTest::newRow("a payment not to a vendor")
            << "payment not a party"
            << "other"
            << QStringList{"Payment P-1: not between a vendor and cash or bank; not sent for "
                           "approval"}
            << false;
        QTest::newRow("unbalanced lines")
            << "unbalanced"
            << "other"
            << QStringList{"Receipt R-1: not between a customer and cash or bank; not sent for "
                           "approval"}
            << false;
        QTest::newRow("a party without a cloud account")
            << "no account"
            << "other" << QStringList{"Receipt R-1: pellora has no account \"Ghost Traders\""}
            << false;
        // A bill that cannot be matched does not stop the receipt: the line about the bill comes
        // first, then the whole amount is still proposed, without an allocation.
        QTest::newRow("a settled bill unknown on Pellora")
            << "no bill"
            << "done"
            << QStringList{"Receipt R-1: pellora has no bill \"X-9\" for this client; kept on "
                           "account",
                           "Receipt R-1: sent for approval"}
            << true;
        QTest::newRow("a settled bill already paid")
            << "paid"
            << "done"
            << QStringList{"Receipt R-1: bill \"INV-1\" is already paid; kept on account",
                           "Receipt R-1: sent for approval"}
            << true;
        // The simulator's reason is passed on in the line after the voucher's number. Nothing is
        // staged, and the guid must stay out of the sent memory.
        QTest::newRow("the proposal refused")
            << "refused"
            << "failed" << QStringList{"Receipt R-1: CLASH: the period is locked"} << false;
        QTest::newRow("a cancelled voucher")
            << "cancelled"
            << "done" << QStringList{"Receipt R-1: removal sent for approval"} << true;
        // This differs from the cancelled row only in that no earlier entry is planted for the
        // voucher. The removal then has nothing to undo and is skipped without a line.
        QTest::newRow("a removal with nothing linked") << "nolink"
                                                       << "skipped" << QStringList() << false;
    }
    void outcomes()
    {
        QFETCH(QString, change);
        QFETCH(QString, outcome);
        QFETCH(QStringList, taps);
        QFETCH(bool, proposed);
        World w;
        TallyVoucher v = receiptOf("V-1", 500);
        StagingSync *handler = w.receipt.get();
        if (change == "payment" || change == "payment not a party") {
            handler = w.payment.get();
            // The signs are reversed from a receipt: -250 debits the party and 250 credits Cash.
            // Acme Traders is a customer, which the payment handler does not accept as its party.
            v = voucher(
                "V-1", 50, 50, QDate(2024, 5, 6), "Payment", "P-1",
                {{change == "payment" ? "Bharat Supplies" : "Acme Traders", -250}, {"Cash", 250}});
            v.againstBills.set("PB-7", 250);
        } else if (change == "journal") {
            v.type = "Journal";
        } else if (change == "old") {
            w.receipts.old = fenbridge::MasterIdSet{50};
        } else if (change == "three lines") {
            // The charge takes 10 and the bank 490, which still balances the 500 credited to the
            // party. The voucher is therefore refused for its number of lines and not for its
            // sums.
            v.lines.append(VoucherLine{"Bank Charges", 0.0, 0.0});
            v.lines[1].debit = 490;
            v.lines[2].debit = 10;
        } else if (change == "not a party") {
            // Rent is neither a customer nor a money ledger to the handler, so only one of the two
            // lines can be placed.
            v.lines[0].ledger = "Rent";
        } else if (change == "unbalanced") {
            // A debit of 499 faces a credit of 500. Both ledgers are acceptable, so the difference
            // of 1 alone causes the refusal, reported with the same line as a wrong party.
            v.lines[1].debit = 499;
        } else if (change == "no account") {
            v.lines[0].ledger = "Ghost Traders";
        } else if (change == "no bill") {
            v.againstBills.set("X-9", 500);
        } else if (change == "paid") {
            v.againstBills.set("INV-1", 400);
            // Another receipt of the customer settled the other 400.
            pellorasim::MoneyEntry other;
            other.kind = "receipt";
            other.partyId = w.acme;
            other.notes = {{"allocations", {{{"invoiceId", w.invoiceId}, {"amount", 400}}}}};
            w.cloud.sim.state().addMoneyEntry(other);
        } else if (change == "refused") {
            w.cloud.sim.faults().rejectStage.insert("V-1", "CLASH: the period is locked");
        } else if (change == "cancelled" || change == "nolink") {
            v.isCancelled = true;
            w.receipts.old = fenbridge::MasterIdSet{50}; // removals are proposed even for old ones
            if (change == "cancelled") {
                // Stands for the proposal that was already applied, giving the removal something
                // to refer to. It has to match the voucher's guid.
                pellorasim::StagedEntry sent;
                sent.companyId = w.companyId;
                sent.kind = "Receipt";
                sent.guid = "V-1";
                sent.status = "Applied";
                w.cloud.sim.state().addStaged(sent);
            }
        }
        // Counted after the branches above because the cancelled case plants an entry of its own:
        // there the count goes from 1 to 2, and the difference is still the one proposal.
        const int before = int(w.cloud.sim.state().staged.size());

        QCOMPARE(fenbridge::outcomeText(runTask(handler->handle(v))), outcome);
        QCOMPARE(w.tapped, taps);
        QCOMPARE(int(w.cloud.sim.state().staged.size()) - before, proposed ? 1 : 0);
        // A removal is staged like any proposal but must not leave the guid in the sent memory, so
        // the cancelled row expects one new entry and no record.
        const bool post = proposed && change != "cancelled";
        QCOMPARE(handler->memory().sent.contains("V-1"), post);
        if (change == "payment") {
            const Json &a = w.staged("V-1")->payload["notes"]["allocations"];
            QCOMPARE(a.size(), 1u);
            QCOMPARE(a[0]["invoiceId"].get<qint64>(), w.purchaseId);
            QCOMPARE(a[0]["balance"].get<double>(), 0.0);
            QCOMPARE(w.staged("V-1")->payload["partyId"].get<qint64>(), w.bharat);
        }
        // With no bill allocated the notes key is left out altogether, not sent with an empty
        // list. For "paid", 600 + 400 already fills the 1000 of the invoice.
        if (change == "no bill" || change == "paid" || change == "plain")
            QVERIFY(!w.staged("V-1")->payload.contains("notes"));
    }

    // An altered voucher sent before is proposed again even though it is old, and its own
    // earlier entry on Pellora does not count as having paid the invoice.
    void anAlteredReceiptIsProposedAgainWithoutCountingItself()
    {
        World w;
        // Master id 50 is old here, which by itself would pass the voucher over as in the "old"
        // row. The entry in sent on the next line is what brings it back.
        w.receipts.old = fenbridge::MasterIdSet{50};
        w.receipts.sent.insert("C0-V-r7", w.acme);
        pellorasim::MoneyEntry itself;
        itself.kind = "receipt";
        itself.partyId = w.acme;
        itself.tallyGuid = "C0-V-r7";
        itself.description = "Receipt R-1 from Tally [TLY:V-r7]";
        // Counting this entry would give 600 + 400 = 1000 and leave nothing to claim. Leaving it
        // out puts 400 back open, which is what the checks below expect.
        itself.notes = {{"allocations", {{{"invoiceId", w.invoiceId}, {"amount", 400}}}}};
        w.cloud.sim.state().addMoneyEntry(itself);

        TallyVoucher v = receiptOf("C0-V-r7", 400);
        v.againstBills.set("INV-1", 400);
        QCOMPARE(runTask(w.receipt->handle(v)), ScreenOutcome::done);
        const Json &a = w.staged("C0-V-r7")->payload["notes"]["allocations"][0];
        QCOMPARE(a["amount"].get<double>(), 400.0);
        QCOMPARE(a["balance"].get<double>(), 0.0);
    }

    // An expired session must leave the handler as an exception, unlike a refused proposal, which
    // becomes a failed outcome. The voucher is neither reported nor remembered.
    void aSessionExpiryReachesTheRun()
    {
        World w;
        w.cloud.sim.expireSessions();
        try {
            runTask(w.receipt->handle(receiptOf("V-1", 500)));
            QFAIL("no error");
        } catch (const fenbridge::ApiException &e) {
            QVERIFY(e.sessionExpired);
        }
        QVERIFY(w.tapped.isEmpty());
        QVERIFY(w.receipts.sent.isEmpty());
    }

    // Two bills of one voucher naming the same invoice claim together only what is open on
    // it (the simulator, like the service, refuses a receipt that claims more).
    void twoBillsOnOneInvoiceClaimOnlyWhatIsOpen()
    {
        World w;
        TallyVoucher v = receiptOf("V-2", 700);
        v.againstBills.set("INV-1", 350);
        v.againstBills.set("inv 1", 350); // no match: the hyphen is not white space
        // Spaces are dropped before comparing, so this names INV-1 again. The first bill takes 350
        // of the 400 open and this one gets the remaining 50. Judging each bill against the full
        // 400 would claim 700.
        v.againstBills.set("INV - 1", 350);
        QCOMPARE(runTask(w.receipt->handle(v)), ScreenOutcome::done);
        const Json &a = w.staged("V-2")->payload["notes"]["allocations"];
        // Three bills give two allocations, as the unmatched one adds none and is only reported.
        QCOMPARE(a.size(), 2u);
        QCOMPARE(a[0]["amount"].get<double>(), 350.0);
        QCOMPARE(a[1]["amount"].get<double>(), 50.0);
        QCOMPARE(a[1]["balance"].get<double>(), 0.0);
        QCOMPARE(w.tapped.first(),
                 "Receipt R-1: pellora has no bill \"inv 1\" for this client; kept on account");
    }
};

// The class with Q_OBJECT lives in a .cpp file, so its generated moc code has to be included here,
// after the class.
FENBRIDGE_TEST(StagingSyncTest);
#include "staging_sync_test.moc"
