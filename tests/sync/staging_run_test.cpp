// Receipts, payments and party details through a whole run of the engine as it is built.

#include "api/json_values.h"
#include "run_task.h"
#include "sync_fixture.h"
#include "test_main.h"

#include <QtTest>
#include <algorithm>
#include <array>

using namespace synctest;
using fenbridge::Json;
using fenbridge::testing::runTask;

namespace {
// A coroutine with nothing to wait for, so its task is already finished when the caller gets it.
// It lets a saveMemories callback stay an ordinary lambda that does its recording and then returns
// something the engine can await.
QCoro::Task<void> saved()
{
    co_return;
}
} // namespace

// Each test sets up a fake Tally and a simulated Pellora, hands the engine pointers to them and to
// the screen memories through SyncInputs, and drives whole runs with runTask. Results are read
// from what the runs leave behind: staged proposals, plainly stored vouchers, memories and log
// lines. Because SyncInputs holds addresses, the memories must outlive the engines using them, and
// reusing the same inputs is what carries one run's memory into the next.
class StagingRunTest : public QObject {
    Q_OBJECT

private slots:
    // The first run learns and proposes nothing; the second proposes the new receipt with its
    // allocation, sends the rent payment plain, and offers the party's details.
    void aSecondRunProposesTheNewReceipt()
    {
        FakeTally tally = FakeTally::standard();
        // The loop takes a reference because the details have to change in the fake Tally's own
        // list, which is what the engine reads; a copy would leave the ledger without them.
        for (TallyLedger &l : tally.ledgerList)
            if (l.name == "Acme Traders") {
                l.gstin = "27aapfu0939f1zv";
                l.pinCode = "411 001";
            }
        const QDate d(2024, 5, 6);
        // Both numbers are 10 here, and 10 is what the first run has to put into receipts.old
        // below.
        tally.voucherList.append(voucher("V-old", 10, 10, d, "Receipt", "R-0",
                                         {{"Acme Traders", 100}, {"HDFC Bank", -100}}));
        Cloud cloud;
        // Two-way sync is on from the start, so the empty staged list after the first run shows
        // that learning held the proposals back, not the switch.
        cloud.sim.state().twoWayEnabled = true;
        ScreenMemory receipts;
        ScreenMemory payments;
        QStringList log;
        SyncInputs in = inputs(tally, cloud, &log);
        in.receipts = &receipts;
        in.payments = &payments;
        {
            // The first engine is gone before the second is built, so whatever the second run
            // knows comes from the memories, the simulator and the inputs.
            SyncEngine first(in);
            QCOMPARE(runTask(first.run(company())).status, QString("success"));
        }
        QVERIFY(cloud.sim.state().staged.isEmpty());
        QVERIFY(log.contains("Acme Traders: details saved"));
        // The set inside old is optional: unset means nothing has been learned yet. The test for a
        // value has to come before the look inside it.
        QVERIFY(receipts.old && receipts.old->contains(10));

        // Pellora now holds an invoice of 1000 to the customer, 600 of it applied.
        pellorasim::State &s = cloud.sim.state();
        // The simulator hands out account ids, so the customer's id is looked up by name. The
        // account is there because the first run sent the ledgers, which is why the invoice is set
        // up between the two runs.
        qint64 acme = 0;
        for (const pellorasim::Account &a : s.accounts)
            if (a.name == "Acme Traders")
                acme = a.id;
        pellorasim::Invoice bill;
        bill.journalType = "SalesInvoice";
        bill.partyId = acme;
        bill.invoiceNo = "INV-1";
        bill.lines = {{acme, 1000, 0}};
        const qint64 invoiceId = s.addInvoice(bill);
        pellorasim::MoneyEntry older;
        older.kind = "receipt";
        older.partyId = acme;
        older.notes = {{"allocations", {{{"invoiceId", invoiceId}, {"amount", 600}}}}};
        s.addMoneyEntry(older);

        TallyVoucher receipt = voucher("V-new", 20, 20, d, "Receipt", "R-1",
                                       {{"Acme Traders", 700}, {"HDFC Bank", -700}});
        // The receipt claims the whole 700 against INV-1, more than is still open on it, so the
        // allocation checked below has to be cut down.
        receipt.againstBills.set("INV-1", 700);
        tally.voucherList.append(receipt);
        tally.voucherList.append(payment("V-rent", 21, d, 50));
        // Both engines write to this one list; clearing it makes the checks below speak for the
        // second run alone.
        log.clear();
        SyncEngine second(in);
        const SyncSummary summary = runTask(second.run(company()));

        // The count of 2 vouchers takes in both the proposed receipt and the rent payment sent
        // plain. The payment's log line is a notice and adds no error, and the ledgers have not
        // changed since the first run, hence 0.
        QCOMPARE(summary.text(), QString("success: 11 groups, 0 ledgers, 2 vouchers, 0 errors"));
        QCOMPARE(s.staged.size(), 1);
        const Json &a = s.staged[0].payload["notes"]["allocations"][0];
        // The bill was 1000 with 600 applied, so 400 is open. Of the 700 received 400 goes to the
        // bill, leaving it a balance of 1000 - 600 - 400 = 0; the other 300 is not part of this
        // allocation.
        QCOMPARE(a["amount"].get<double>(), 400.0);
        QCOMPARE(a["balance"].get<double>(), 0.0);
        QVERIFY(log.contains("Receipt R-1: sent for approval"));
        QVERIFY(log.contains("Payment V-rent: not between a vendor and cash or bank; not sent for "
                             "approval"));
        QVERIFY(cloud.company()->vouchers.contains("V-rent"));
        // A proposed voucher must not be stored plainly as well, or the same receipt would be on
        // Pellora twice once approved.
        QVERIFY(!cloud.company()->vouchers.contains("V-new"));
        // The memory keeps the party's Pellora id under the voucher's guid.
        QCOMPARE(receipts.sent.value("V-new"), acme);
    }

    // What the staging handlers do when something stands in their way, seen from the run: the
    // line through tap, whether the voucher was proposed, sent plain or neither, and the
    // run's status and error count (a ledger Pellora refused counts as an error of its own).
    void refusals_data()
    {
        // Qt Test calls this function before refusals() because of the _data suffix. The columns
        // are fetched there by name and type, and each row must give its values in the order
        // declared here. The fault is matched as text: a value that fits no branch falls through
        // to the last one and runs as an ordinary receipt, so a new row needs its branch too.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("line"); // the handler's line in the log; "" for none
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("errors");
        const QString ok = QStringLiteral("success");
        // In these rows partial goes with an error count above zero and success with a count of
        // zero.
        const QString partial = QStringLiteral("partial");
        QTest::newRow("a bill that does not split") << "bill without party"
                                                    << ""
                                                    << "plain" << ok << 0;
        QTest::newRow("a journal of 61 lines") << "long journal"
                                               << ""
                                               << "plain" << ok << 0;
        QTest::newRow("a contra with a party") << "contra with party"
                                               << ""
                                               << "plain" << ok << 0;
        // Two errors come from one cause: the refused ledger counts one, and the sale that needs
        // it counts another.
        QTest::newRow("a customer Pellora does not have")
            << "unknown customer"
            << "Sales S-1: pellora has no client \"Zed Stores\""
            << "neither" << partial << 2;
        QTest::newRow("a ledger Pellora does not have")
            << "unknown ledger"
            << "Journal J-1: pellora has no account \"Mystery\""
            << "neither" << partial << 2;
        QTest::newRow("an item that clashes")
            << "item clash"
            << "Sales S-1: \"Cement\": CLASH: an account named \"Cement\" already exists in "
               "\"Sales Accounts\"; not sent"
            << "neither" << partial << 1;
        QTest::newRow("several branches, none chosen")
            << "branches"
            << "Sales S-1: choose a branch for this company; not sent"
            << "neither" << partial << 1;
        QTest::newRow("a bill refused") << "bill refused"
                                        << "Sales S-1: Locked period"
                                        << "neither" << partial << 1;
        QTest::newRow("a removal naming nothing") << "journal nolink"
                                                  << ""
                                                  << "neither" << ok << 0;
        QTest::newRow("a journal accepted") << "journal"
                                            << "Journal J-1: sent for approval"
                                            << "proposed" << ok << 0;
        // Unlike the receipt in the next row, this one is not sent plain either. It is logged and
        // left out, yet the run still counts as a success without errors.
        QTest::newRow("a receipt of three lines")
            << "receipt three lines"
            << "Receipt R-1: receipt with several ledger lines is not handled; not sent"
            << "neither" << ok << 0;
        QTest::newRow("a receipt not from a customer")
            << "receipt from rent"
            << "Receipt R-1: not between a customer and cash or bank; not sent for approval"
            << "plain" << ok << 0;
        // Pellora refuses the plain voucher too, for its unknown ledger.
        QTest::newRow("a receipt from a customer Pellora does not have")
            << "receipt unknown customer"
            << "Receipt R-1: pellora has no account \"Zed Stores\""
            << "neither" << partial << 2;
        // A bill that cannot be matched does not stop the receipt: it is still proposed, with the
        // amount kept on account, and the log line is not counted as an error.
        QTest::newRow("a settled bill Pellora does not have")
            << "receipt unknown bill"
            << "Receipt R-1: pellora has no bill \"NOPE\" for this client; kept on account"
            << "proposed" << ok << 0;
        QTest::newRow("a settled bill already paid")
            << "receipt paid bill"
            << "Receipt R-1: bill \"inv9\" is already paid; kept on account"
            << "proposed" << ok << 0;
        QTest::newRow("a receipt refused") << "receipt refused"
                                           << "Receipt R-1: Locked period"
                                           << "neither" << partial << 1;
        QTest::newRow("a receipt's removal naming nothing") << "receipt nolink"
                                                            << ""
                                                            << "neither" << ok << 0;
        QTest::newRow("a receipt accepted") << "receipt"
                                            << "Receipt R-1: sent for approval"
                                            << "proposed" << ok << 0;
    }
    // Each row puts its obstacle in one of three places: the simulator's faults or state, the fake
    // Tally's lists, or the voucher itself. One run follows, and the checks after it are the same
    // for every row.
    void refusals()
    {
        QFETCH(QString, fault);
        QFETCH(QString, line);
        QFETCH(QString, outcome);
        QFETCH(QString, status);
        QFETCH(int, errors);

        FakeTally tally = FakeTally::standard();
        // These two ledgers are in Tally for every row; they become unknown to Pellora just in the
        // rows that have them refused below.
        tally.ledgerList.append(ledger("Zed Stores", "Sundry Debtors"));
        tally.ledgerList.append(ledger("Mystery", "Indirect Expenses"));
        Cloud cloud;
        pellorasim::State &s = cloud.sim.state();
        s.twoWayEnabled = true;
        // This is a substring test because two rows need it, the sale and the receipt from the
        // unknown customer. The key is the ledger's guid, which is its name after "L-".
        if (fault.contains("unknown customer"))
            cloud.sim.faults().rejectGuids.insert("L-Zed Stores", "Not a customer of ours");
        if (fault == "unknown ledger")
            cloud.sim.faults().rejectGuids.insert("L-Mystery", "Not in the chart");
        // Every memory has learned, with nothing old: every voucher is new.
        std::array<ScreenMemory, 6> memories;
        for (ScreenMemory &m : memories)
            m.old = fenbridge::MasterIdSet{};
        QStringList log;
        SyncInputs in = inputs(tally, cloud, &log);
        in.receipts = &memories[0];
        in.payments = &memories[1];
        in.contras = &memories[2];
        in.journals = &memories[3];
        in.sales = &memories[4];
        in.purchases = &memories[5];

        const QDate d(2024, 5, 6);
        // Debits are negative: a sale debits the party and a receipt credits it, and the two lines
        // sum to zero. Both helpers use the guid V-1, which the checks at the end look for.
        const auto sale = [&](const QString &party) {
            return voucher("V-1", 20, 20, d, "Sales", "S-1", {{party, -100}, {"Sales", 100}});
        };
        const auto receipt = [&](const QString &party) {
            return voucher("V-1", 20, 20, d, "Receipt", "R-1", {{party, 100}, {"HDFC Bank", -100}});
        };
        TallyVoucher v;
        if (fault == "bill without party") {
            // With Cash in the party's place the bill has no customer to be split on, so it goes
            // plain.
            v = sale("Cash");
        } else if (fault == "long journal") {
            // Sixty lines of -1 and one of 60 balance to zero and make 61 lines, so the length is
            // what sets this journal apart.
            QList<QPair<QString, double>> lines;
            for (int i = 0; i < 60; ++i)
                lines.append({"Rent", -1});
            lines.append({"Cash", 60});
            v = voucher("V-1", 20, 20, d, "Journal", "J-1", lines);
        } else if (fault == "contra with party") {
            // The second line is a customer, not cash or a bank, which is what keeps this contra
            // from being proposed.
            v = voucher("V-1", 20, 20, d, "Contra", "C-1",
                        {{"HDFC Bank", -5}, {"Acme Traders", 5}});
        } else if (fault == "unknown customer") {
            v = sale("Zed Stores");
        } else if (fault == "unknown ledger" || fault == "journal" || fault == "journal nolink") {
            v = voucher("V-1", 20, 20, d, "Journal", "J-1",
                        {{fault == "unknown ledger" ? "Mystery" : "Rent", -5}, {"Cash", 5}});
            // A cancelled voucher is a removal, and V-1 was neither proposed nor stored before, so
            // there is nothing to remove and nothing to log.
            v.isCancelled = fault == "journal nolink";
        } else if (fault == "item clash") {
            // The account has to be in Pellora before the run, so that the stock item of the same
            // name arriving from Tally meets it.
            s.addAccount("Sales Accounts", "Cement", "ledger", "Income");
            tally.stockList.append(ledger("Cement", "Building Material"));
            v = sale("Acme Traders");
            // Two bags at 50 make 100, the same as the sale's ledger lines, so the clash over the
            // name is the one thing in the way.
            v.stock.append({"Cement", "Sales", 2, "Bags", 50, 100});
        } else if (fault == "branches") {
            pellorasim::Branch second;
            second.id = 2;
            second.name = "Pune";
            s.branches.append(second);
            v = sale("Acme Traders");
        } else if (fault == "bill refused" || fault == "receipt refused") {
            // Refusals of proposals are keyed by the voucher's guid, so one entry serves both the
            // bill and the receipt.
            cloud.sim.faults().rejectStage.insert("V-1", "Locked period");
            v = fault == "bill refused" ? sale("Acme Traders") : receipt("Acme Traders");
        } else if (fault == "receipt three lines") {
            // The amounts still balance, 100 - 90 - 10 = 0; the third line alone makes the receipt
            // one that is not handled.
            v = voucher("V-1", 20, 20, d, "Receipt", "R-1",
                        {{"Acme Traders", 100}, {"HDFC Bank", -90}, {"Rent", -10}});
        } else if (fault == "receipt from rent") {
            v = receipt("Rent");
        } else if (fault == "receipt unknown customer") {
            v = receipt("Zed Stores");
        } else if (fault == "receipt unknown bill") {
            v = receipt("Acme Traders");
            v.againstBills.set("NOPE", 100);
        } else if (fault == "receipt paid bill") {
            // Pellora's bill inv9 of the customer, paid in full on the web.
            connect(&cloud.sim, &pellorasim::PelloraSimulator::requestHandled, this,
                    [&s](const QString &path) {
                        // The bill needs the customer's account id, which does not exist until the
                        // run has sent the ledgers, so it is planted from inside the run, after an
                        // upsert and before the receipt is handled. The check for existing
                        // invoices keeps a later upsert from adding it again.
                        if (path != "/account/tally/ledger/upsert" || !s.invoices.isEmpty())
                            return;
                        qint64 acme = 0;
                        for (const pellorasim::Account &a : s.accounts)
                            if (a.name == "Acme Traders")
                                acme = a.id;
                        pellorasim::Invoice bill;
                        bill.journalType = "SalesInvoice";
                        bill.partyId = acme;
                        bill.invoiceNo = "inv9";
                        bill.lines = {{acme, 300, 0}};
                        const qint64 id = s.addInvoice(bill);
                        pellorasim::MoneyEntry paid;
                        paid.kind = "receipt";
                        paid.partyId = acme;
                        // The payment of 300 covers the whole invoice of 300, leaving nothing open
                        // for the receipt to settle.
                        paid.notes = {{"allocations", {{{"invoiceId", id}, {"amount", 300}}}}};
                        s.addMoneyEntry(paid);
                    });
            v = receipt("Acme Traders");
            // The number is written differently from Pellora's "inv9" on purpose: the match has to
            // get past case and the space. The expected log line quotes Pellora's spelling.
            v.againstBills.set("INV 9", 100);
        } else if (fault == "receipt nolink") {
            v = receipt("Acme Traders");
            // An optional voucher is treated as a removal, like a cancelled one, and here too
            // there is nothing to remove.
            v.isOptional = true;
        } else {
            v = receipt("Acme Traders");
        }
        tally.voucherList.append(v);

        SyncEngine engine(in);
        const SyncSummary summary = runTask(engine.run(company()));
        // Drops the connection made for the paid bill, whose lambda refers to this row's simulator
        // state. In the other rows nothing is connected and the call does nothing.
        disconnect(&cloud.sim, nullptr, this, nullptr);

        const QString label = v.type + ' ' + v.number + ": ";
        // Keeps the lines about this voucher, for example those with "Sales S-1: ", so that the
        // engine's other messages cannot upset a row that expects none. The later contains()
        // compares whole lines, not parts of them.
        const QStringList said = log.filter(label);
        if (line.isEmpty())
            QVERIFY2(said.isEmpty(), qPrintable(said.join('\n')));
        else
            QVERIFY2(said.contains(line), qPrintable(said.join('\n')));
        const bool plain = cloud.company()->vouchers.contains("V-1");
        const bool proposed =
            std::any_of(s.staged.cbegin(), s.staged.cend(),
                        [](const pellorasim::StagedEntry &e) { return e.guid == "V-1"; });
        // Plain is tested first, so a voucher that was both stored and proposed would pass here as
        // plain; the next check rules that out.
        QCOMPARE(plain ? "plain" : proposed ? "proposed" : "neither", outcome);
        QVERIFY(!(plain && proposed));
        QCOMPARE(summary.status, status);
        QCOMPARE(summary.errors, errors);
        // A refused proposal leaves the memory as it was, so the next run tries again.
        const bool sent = std::any_of(memories.cbegin(), memories.cend(),
                                      [](const ScreenMemory &m) { return m.sent.contains("V-1"); });
        // All six memories are searched, since the voucher's type decides which of them would hold
        // it.
        QCOMPARE(sent, outcome == "proposed");
    }

    // The memories are saved as the proposals go out: once before the first voucher is
    // offered to the handlers, marking them as proposing, then after each month whose
    // proposals changed one, with only those; the mark is cleared when the run ends. A month
    // with nothing proposed, and a run with two-way sync off, save nothing.
    void proposalsAreSavedAsTheyGoOut()
    {
        FakeTally tally = FakeTally::standard();
        // Assigning replaces the standard vouchers, so these four are all the run sees. V-old is
        // in receipts.old and is not proposed, which leaves one proposal in April, none in May and
        // one in June.
        tally.voucherList = {
            voucher("V-old", 10, 10, QDate(2024, 4, 2), "Receipt", "R-0",
                    {{"Acme Traders", 100}, {"HDFC Bank", -100}}),
            voucher("V-apr", 20, 20, QDate(2024, 4, 5), "Receipt", "R-1",
                    {{"Acme Traders", 100}, {"HDFC Bank", -100}}),
            payment("V-rent", 21, QDate(2024, 5, 6), 50),
            voucher("V-jun", 22, 22, QDate(2024, 6, 7), "Receipt", "R-2",
                    {{"Acme Traders", 70}, {"HDFC Bank", -70}}),
        };
        Cloud cloud;
        cloud.sim.state().twoWayEnabled = true;
        ScreenMemory receipts;
        receipts.old = fenbridge::MasterIdSet{10};
        ScreenMemory payments;
        payments.old = fenbridge::MasterIdSet{};
        // A snapshot of one call. The flag and the guids are copied because the receipts memory
        // goes on changing during the run; the pointers serve to show which memories were handed
        // over.
        struct Save {
            QList<const ScreenMemory *> memories;
            bool proposing = false;
            QStringList proposed;
        };
        QList<Save> saves;
        SyncInputs in = inputs(tally, cloud, nullptr);
        in.receipts = &receipts;
        in.payments = &payments;
        in.saveMemories = [&](QList<const ScreenMemory *> changed) {
            saves.append({changed, receipts.proposing, receipts.sentAt.keys()});
            return saved();
        };
        {
            SyncEngine engine(in);
            QCOMPARE(runTask(engine.run(company())).status, QString("success"));
        }
        QCOMPARE(cloud.sim.state().staged.size(), 2);
        // One save for the mark, one for April and one for June. May's payment goes plain and
        // causes none, and clearing the mark at the end does not call the callback again.
        QCOMPARE(saves.size(), 3);
        // The first save names both memories, as both are marked before it is known which of them
        // will get a proposal.
        QCOMPARE(saves[0].memories, (QList<const ScreenMemory *>{&receipts, &payments}));
        QVERIFY(saves[0].proposing);
        QCOMPARE(saves[0].proposed, QStringList());
        QCOMPARE(saves[1].memories, QList<const ScreenMemory *>{&receipts});
        QCOMPARE(saves[1].proposed, QStringList{"V-apr"});
        QCOMPARE(saves[2].memories, QList<const ScreenMemory *>{&receipts});
        QCOMPARE(saves[2].proposed, (QStringList{"V-apr", "V-jun"}));
        QVERIFY(!receipts.proposing && !payments.proposing);

        saves.clear();
        cloud.sim.state().twoWayEnabled = false;
        // The receipt is new and would be proposed with two-way sync on; with it off it must
        // arrive as a plain voucher and leave the memories unsaved.
        tally.voucherList.append(voucher("V-jul", 23, 23, QDate(2024, 7, 1), "Receipt", "R-3",
                                         {{"Acme Traders", 10}, {"HDFC Bank", -10}}));
        SyncEngine oneWay(in);
        QCOMPARE(runTask(oneWay.run(company())).status, QString("success"));
        QVERIFY(cloud.company()->vouchers.contains("V-jul"));
        QCOMPARE(saves.size(), 0);
    }

    // A run that proposed was cut short after its proposals reached Pellora and before its
    // memories were saved, and the proposals were decided meanwhile: Pellora would take a
    // second proposal of each as a new entry, to be decided (and posted) again. The next run
    // reads them back from Pellora's list, page by page, and proposes neither again.
    void aRunCutShortIsReadBack_data()
    {
        QTest::addColumn<QString>("decision");
        QTest::newRow("approved") << "approve";
        QTest::newRow("rejected") << "reject";
    }
    // Both decisions must end the same way: an entry already decided counts as sent, whether it
    // was approved or rejected.
    void aRunCutShortIsReadBack()
    {
        QFETCH(QString, decision);
        FakeTally tally = FakeTally::standard();
        const QDate d(2024, 5, 6);
        tally.voucherList = {
            voucher("V-1", 20, 20, d, "Receipt", "R-1",
                    {{"Acme Traders", 100}, {"HDFC Bank", -100}}),
            voucher("V-2", 21, 21, d, "Journal", "J-1", {{"Rent", -5}, {"Cash", 5}}),
            voucher("V-3", 22, 22, d, "Receipt", "R-3", {{"Acme Traders", 30}, {"HDFC Bank", -30}}),
        };
        Cloud cloud;
        pellorasim::State &s = cloud.sim.state();
        s.twoWayEnabled = true;
        // Three proposals at two to a page need a second page, so a read that stopped after the
        // first would miss one.
        s.pageSize = 2;
        ScreenMemory receipts;
        receipts.old = fenbridge::MasterIdSet{};
        // Copied after old was set, so the journals count as learned too.
        ScreenMemory journals = receipts;
        QStringList log;
        SyncInputs in = inputs(tally, cloud, &log);
        in.receipts = &receipts;
        in.journals = &journals;
        {
            SyncEngine engine(in);
            QCOMPARE(runTask(engine.run(company())).status, QString("success"));
        }
        QCOMPARE(s.staged.size(), 3);
        // Kept as the measure for the read-back, and so copied before the memory is wiped below.
        const ScreenMemory done = receipts;
        // What a kill leaves: Pellora's watermark where it was before the run, and in the
        // stored memories the mark of the save before the first proposal, without the
        // proposals.
        cloud.company()->lastVoucherAlterId = 0;
        receipts = ScreenMemory{};
        receipts.old = fenbridge::MasterIdSet{};
        receipts.proposing = true;
        // Just the mark is set here; the journals memory still holds its own proposal, V-2. Of the
        // three on Pellora the two receipts are therefore the ones missing, which gives the 2 in
        // the log line checked below.
        journals.proposing = true;
        QList<qint64> ids;
        for (const pellorasim::StagedEntry &e : s.staged)
            ids.append(e.id);
        QCOMPARE(runTask(cloud.api->stageDecide(cloud.company()->id, ids, decision == "approve",
                                                QString()))
                     .size(),
                 qsizetype(3));

        log.clear();
        SyncEngine next(in);
        // All three vouchers are read again because the watermark was set back, and they count in
        // the summary although none of them is proposed anew.
        QCOMPARE(runTask(next.run(company())).text(),
                 QString("success: 11 groups, 0 ledgers, 3 vouchers, 0 errors"));
        QCOMPARE(s.staged.size(), 3);
        // The memory rebuilt from Pellora's list has to equal what the first run wrote itself, in
        // both maps, so later runs cannot tell the difference.
        QCOMPARE(receipts.sentAt, done.sentAt);
        QCOMPARE(receipts.sent, done.sent);
        QVERIFY(!receipts.proposing);
        QVERIFY2(log.contains("Proposals: 2 found on Pellora that the memories had not kept"),
                 qPrintable(log.join('\n')));
        QVERIFY(log.contains("Receipt R-1: already sent for approval"));
    }
};

// The class is declared in a source file with Q_OBJECT, so its moc output has to be included
// below, after the full definition.
FENBRIDGE_TEST(StagingRunTest);
#include "staging_run_test.moc"
