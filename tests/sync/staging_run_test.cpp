// Receipts, payments and party details through a whole run, with the handlers and party steps
// plugged into the engine the way it is meant to take them.

#include "api/json_values.h"
#include "run_task.h"
#include "sync/staging_sync.h"
#include "sync/vendor_contacts.h"
#include "sync_fixture.h"
#include "test_main.h"

#include <QtTest>

using namespace synctest;
using fenbridge::Json;
using fenbridge::Screen;
using fenbridge::StagingSync;
using fenbridge::testing::runTask;

namespace {

class MoneyEngine : public TestEngine {
public:
    using TestEngine::TestEngine;

protected:
    std::vector<std::unique_ptr<VoucherHandler>> _makeHandlers(const HandlerTools &t) override
    {
        std::vector<std::unique_ptr<VoucherHandler>> handlers;
        if (_in.receipts)
            handlers.push_back(std::make_unique<StagingSync>(Screen::receipt, t.api, t.companyId,
                                                             *_in.receipts, t.tap, t.isMoney,
                                                             t.isDebtorLedger));
        if (_in.payments)
            handlers.push_back(std::make_unique<StagingSync>(Screen::payment, t.api, t.companyId,
                                                             *_in.payments, t.tap, t.isMoney,
                                                             t.isCreditorLedger));
        return handlers;
    }
    QCoro::Task<int> _stageContacts(qint64 companyId, QList<TallyLedger> ledgers) override
    {
        const fenbridge::LineFunction log = [this](const QString &line) { _log(line); };
        const fenbridge::LineFunction problem = [this](const QString &line) { _problem(line); };
        co_return co_await fenbridge::stageContacts(_in.api, companyId, std::move(ledgers), log,
                                                    problem);
    }
    QCoro::Task<int> _stageDetails(qint64 companyId, QList<TallyLedger> ledgers) override
    {
        const fenbridge::LineFunction log = [this](const QString &line) { _log(line); };
        const fenbridge::LineFunction problem = [this](const QString &line) { _problem(line); };
        co_return co_await fenbridge::stageDetails(_in.api, companyId, std::move(ledgers), log,
                                                   problem);
    }
};

} // namespace

class StagingRunTest : public QObject {
    Q_OBJECT

private slots:
    // The first run learns and proposes nothing; the second proposes the new receipt with its
    // allocation, sends the rent payment plain, and offers the party's details.
    void aSecondRunProposesTheNewReceipt()
    {
        FakeTally tally = FakeTally::standard();
        for (TallyLedger &l : tally.ledgerList)
            if (l.name == "Acme Traders") {
                l.gstin = "27aapfu0939f1zv";
                l.pinCode = "411 001";
            }
        const QDate d(2024, 5, 6);
        tally.voucherList.append(voucher("V-old", 10, 10, d, "Receipt", "R-0",
                                         {{"Acme Traders", 100}, {"HDFC Bank", -100}}));
        Cloud cloud;
        cloud.sim.state().twoWayEnabled = true;
        ScreenMemory receipts;
        ScreenMemory payments;
        QStringList log;
        SyncInputs in = inputs(tally, cloud, &log);
        in.receipts = &receipts;
        in.payments = &payments;
        {
            MoneyEngine first(in);
            QCOMPARE(runTask(first.run(company())).status, QString("success"));
        }
        QVERIFY(cloud.sim.state().staged.isEmpty());
        QVERIFY(log.contains("Acme Traders: details saved"));
        QVERIFY(receipts.old && receipts.old->contains(10));

        // Pellora now holds an invoice of 1000 to the customer, 600 of it applied.
        pellorasim::State &s = cloud.sim.state();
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
        receipt.againstBills.set("INV-1", 700);
        tally.voucherList.append(receipt);
        tally.voucherList.append(payment("V-rent", 21, d, 50));
        log.clear();
        MoneyEngine second(in);
        const SyncSummary summary = runTask(second.run(company()));

        QCOMPARE(summary.text(), QString("success: 11 groups, 0 ledgers, 2 vouchers, 0 errors"));
        QCOMPARE(s.staged.size(), 1);
        const Json &a = s.staged[0].payload["notes"]["allocations"][0];
        QCOMPARE(a["amount"].get<double>(), 400.0);
        QCOMPARE(a["balance"].get<double>(), 0.0);
        QVERIFY(log.contains("Receipt R-1: sent for approval"));
        QVERIFY(log.contains("Payment V-rent: not between a vendor and cash or bank; not sent for "
                             "approval"));
        QVERIFY(cloud.company()->vouchers.contains("V-rent"));
        QVERIFY(!cloud.company()->vouchers.contains("V-new"));
        QCOMPARE(receipts.sent.value("V-new"), acme);
    }
};

FENBRIDGE_TEST(StagingRunTest);
#include "staging_run_test.moc"
