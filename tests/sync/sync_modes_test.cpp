// The sync run with two-way sync on: how handler outcomes are counted, the learning and
// recheck modes, the functions the handlers are given, and the master push in batches.

#include "run_task.h"
#include "sync_fixture.h"
#include "test_main.h"

#include <QtTest>

using namespace synctest;
using fenbridge::Json;
using fenbridge::JsonRows;
using fenbridge::MasterIdSet;
using fenbridge::PushResult;
using fenbridge::UpsertKind;
using fenbridge::testing::runTask;

namespace {

using Handlers = std::vector<std::unique_ptr<VoucherHandler>>;

// Rows as the run writes them, from trees that a test can change member by member.
fenbridge::Rows rowsOf(const JsonRows &trees)
{
    // The GUID and AlterID beside each dumped text are read from the same tree, so a member that a
    // test erases or changes before this call is gone or changed in both.
    fenbridge::Rows rows;
    for (const Json &tree : trees)
        rows.append({QByteArray::fromStdString(tree.dump()),
                     fenbridge::jsonText(fenbridge::jsonMember(tree, "guid")),
                     fenbridge::jsonWholeNumber(fenbridge::jsonMember(tree, "alterId"))});
    return rows;
}

// Handlers made by the engine are owned by it; tests keep a plain pointer to look at them.
template <typename... Memories>
std::function<Handlers(const HandlerTools &)>
fakeHandlers(QList<FakeHandler *> *made,
             std::function<ScreenOutcome(int, const TallyVoucher &, const HandlerTools &)> decide,
             Memories *...memories)
{
    // The factory copies all it captures, but the copies of `made` and of the memories are still
    // pointers: the list and the memories must live as long as the engine that calls it. At least
    // one memory is needed, since the loop's braced list has no type when it is empty.
    return [=](const HandlerTools &tools) {
        Handlers out;
        int index = 0;
        for (ScreenMemory *memory : {memories...}) {
            // A handler's index is its memory's place in the argument list, so one `decide` can
            // answer differently for the first handler and the second. The inner lambda keeps its
            // own copy of the tools, so it does not depend on the reference passed to the factory.
            const int i = index++;
            auto h = std::make_unique<FakeHandler>(
                *memory, [=](const TallyVoucher &v) { return decide(i, v, tools); });
            // Taken before the move, which leaves `h` null. The pointer is good only while the
            // engine that owns the handler lives, so tests read `made` with that engine still in
            // scope.
            made->append(h.get());
            out.push_back(std::move(h));
        }
        return out;
    };
}

ScreenMemory learned()
{
    // An empty set is not the same as no set: it counts as having learned, with nothing old. A run
    // given this memory therefore does not go into learning mode, which would read each month
    // whole.
    ScreenMemory m;
    m.old = MasterIdSet{};
    return m;
}

} // namespace

// Each test builds its own Tally and cloud, so no state passes from one test to the next. Where a
// test makes several runs, they share that test's cloud, and what an earlier run sent decides what
// a later one does. Q_OBJECT in a .cpp file is why the moc output is included at the end.
class SyncModesTest : public QObject {
    Q_OBJECT

private slots:
    void handlerOutcomes()
    {
        // Six receipts of one April day get AlterIDs 10 to 15 in the order of `numbers`. The
        // number tells `decide` which outcome to give, so each voucher stands for one way through
        // the handlers.
        FakeTally tally = FakeTally::standard();
        const QDate d(2024, 4, 9);
        const QStringList numbers{"F0", "D", "F", "S", "X", "O"};
        for (int i = 0; i < numbers.size(); ++i)
            tally.voucherList.append(voucher("G-" + numbers[i], 10 + i, 10 + i, d, "Receipt",
                                             numbers[i], {{"Cash", -5}, {"Acme Traders", 5}}));
        Cloud cloud;
        // Set before the run, as the engine asks the service for the switch during the run and
        // builds no handlers when it is off.
        cloud.sim.state().twoWayEnabled = true;
        // The first failure's error report is refused; that does not stop the run.
        cloud.sim.faults().refuse.next(1, "/account/tally/error/add");
        QStringList log;
        ScreenMemory receipts = learned();
        ScreenMemory journals = learned();
        SyncInputs in = inputs(tally, cloud, &log);
        in.receipts = &receipts;
        in.journals = &journals;
        QList<FakeHandler *> made;
        // F0 fails in silence while F first says why through `tap`; the two lead to different
        // problem texts below. X and O are left by the first handler, and only O is left by the
        // second too.
        const auto decide = [](int handler, const TallyVoucher &v, const HandlerTools &tools) {
            if (handler == 0) {
                if (v.number == "D")
                    return ScreenOutcome::done;
                if (v.number == "F0")
                    return ScreenOutcome::failed;
                if (v.number == "F") {
                    tools.tap("Receipt F: no party account");
                    return ScreenOutcome::failed;
                }
                if (v.number == "S")
                    return ScreenOutcome::skipped;
                return ScreenOutcome::other;
            }
            return v.number == "X" ? ScreenOutcome::done : ScreenOutcome::other;
        };
        TestEngine engine(in);
        engine.makeHandlers = fakeHandlers(&made, decide, &receipts, &journals);
        const SyncSummary s = runTask(engine.run(company()));

        QCOMPARE(s.text(), QStringLiteral("partial: 11 groups, 8 ledgers, 3 vouchers, 2 errors"));
        // The three synced are D and X, which handlers took, and O, which was sent as usual. S is
        // the one neither proposed nor sent, and F0 and F are the two not sent: 3 + 1 + 2 = 6, so
        // each voucher is counted once.
        QCOMPARE(s.countsText(),
                 QStringLiteral("Tally returned 6 vouchers: 3 synced, 1 neither proposed nor sent "
                                "(see the log), 2 not sent (see the problems)"));
        // A failure with no tapped reason gets the general words "not sent"; a tapped reason is
        // used as it is and is not doubled by the general line.
        QCOMPARE(s.problems, (QStringList{"Receipt F0: not sent", "Receipt F: no party account"}));
        QCOMPARE(made.size(), 2);
        QCOMPARE(made[0]->offered, (QStringList{"G-F0", "G-D", "G-F", "G-S", "G-X", "G-O"}));
        // Any answer but `other` ends a voucher's way through the list, so D, F0, F and S do not
        // reach the second handler.
        QCOMPARE(made[1]->offered, (QStringList{"G-X", "G-O"}));
        expectOnly(cloud, {"G-O"});
        const auto errors = cloud.errorsOf("voucher");
        // Two vouchers failed but the service holds one report, because the report for F0, the
        // first failure, was refused. The problem list above still has both.
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors[0].guid, std::optional<QString>("G-F"));
        QCOMPARE(errors[0].message, QStringLiteral("Receipt F: no party account"));
        QVERIFY(log.contains("Receipt F: no party account"));
        QVERIFY(log.contains("Vouchers 2024-04: 3 ok, 2 failed"));
        QCOMPARE(cloud.lastRun().vouchers, qint64(3));
        // The run's watermark is 15, the highest AlterID of the six, even though F0 (10) and F
        // (12) failed: a handler's failure does not hold it back.
        QCOMPARE(cloud.lastRun().voucherAlterId, qint64(15));
        QVERIFY(!s.cancelledRechecked);
    }

    void handlersSeeVouchersInOrder()
    {
        // The list is out of order on purpose. A is listed first but lies in May, and B (2 April)
        // stands before C (1 April). The expected B, C, A therefore shows that months are sorted
        // while the vouchers inside a month are not sorted by date.
        FakeTally tally = FakeTally::standard();
        tally.voucherList = {payment("A", 3, QDate(2024, 5, 1)), payment("B", 4, QDate(2024, 4, 2)),
                             payment("C", 5, QDate(2024, 4, 1))};
        Cloud cloud;
        cloud.sim.state().twoWayEnabled = true;
        ScreenMemory payments = learned();
        ScreenMemory purchases = learned();
        SyncInputs in = inputs(tally, cloud, nullptr);
        in.payments = &payments;
        in.purchases = &purchases;
        TestEngine engine(in);
        QList<FakeHandler *> made;
        engine.makeHandlers = fakeHandlers(
            &made,
            [](int handler, const TallyVoucher &v, const HandlerTools &) {
                return handler == 0 && v.guid == "B" ? ScreenOutcome::done : ScreenOutcome::other;
            },
            &payments, &purchases);
        const SyncSummary s = runTask(engine.run(company()));
        // B counts among the three although it was not sent: the first handler took it, and `done`
        // counts as synced.
        QCOMPARE(s.vouchers, 3);
        // Months in order, Tally's order within a month; the second handler sees only what
        // the first left.
        QCOMPARE(made[0]->offered, (QStringList{"B", "C", "A"}));
        QCOMPARE(made[1]->offered, (QStringList{"C", "A"}));
        expectOnly(cloud, {"A", "C"});
        // The tools kept by the engine carry the ID that the service gave the company and the same
        // client object the run was given, not a second one.
        QCOMPARE(engine.tools->companyId, cloud.company()->id);
        QCOMPARE(engine.tools->api, cloud.api.get());
    }

    void approvalsOffOrUnknownMeansNoHandlers_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QString>("line");
        // The switch is left untouched in this row, so the service answers that it is off. In the
        // other row it is on, but the question itself is refused; the run must treat not knowing
        // like off.
        QTest::newRow("switched off")
            << false
            << "Two-way sync is off (Two-way sync is switched off for the firm); nothing is sent "
               "for approval";
        QTest::newRow("check refused")
            << true << "Two-way sync not checked: Not today; nothing is sent for approval";
    }
    void approvalsOffOrUnknownMeansNoHandlers()
    {
        QFETCH(bool, refused);
        QFETCH(QString, line);
        FakeTally tally = FakeTally::standard();
        tally.voucherList = {payment("A", 3, QDate(2024, 5, 1))};
        Cloud cloud;
        if (refused) {
            cloud.sim.state().twoWayEnabled = true;
            cloud.sim.faults().refuseMessage = "Not today";
            cloud.sim.faults().refuse.next(1, "/account/tally/two-way/get");
        }
        QStringList log;
        ScreenMemory receipts; // never learned: would force learning mode with approvals on
        SyncInputs in = inputs(tally, cloud, &log);
        in.receipts = &receipts;
        // Asks for a recheck that cannot take place without handlers. The summary must then leave
        // cancelledRechecked false, so that the caller does not take the recheck as done.
        in.recheckCancelled = true;
        TestEngine engine(in);
        bool asked = false;
        // The factory records that it was called instead of failing there, which keeps the check
        // in the test body after the run has ended.
        engine.makeHandlers = [&](const HandlerTools &) {
            asked = true;
            return Handlers{};
        };
        const SyncSummary s = runTask(engine.run(company()));
        QCOMPARE(s.status, QStringLiteral("success"));
        QVERIFY(!asked);
        QVERIFY(log.contains(line));
        QVERIFY(!s.cancelledRechecked);
        // The memory must still be blank: learning while approvals are off would mark vouchers as
        // old in a run that had no handlers.
        QCOMPARE(receipts, ScreenMemory());
        expectOnly(cloud, {"A"});
        QCOMPARE(tally.count("ledgers"), 1); // no read of all ledgers for handlers
    }

    void learningMode()
    {
        FakeTally tally = FakeTally::standard();
        // V1 to V5 get AlterIDs 1 to 5 and fall in May to September, one a month, which leaves
        // April free for the voucher added later.
        for (int i = 1; i <= 5; ++i)
            tally.voucherList.append(
                payment(QStringLiteral("V%1").arg(i), i, QDate(2024, 4 + i, 3)));
        Cloud cloud;
        // A first run with approvals off sets the voucher watermark to 5.
        QCOMPARE(syncOnce(inputs(tally, cloud, nullptr)).vouchers, 5);

        // V6 is the only voucher above the watermark of 5. Its MasterID is set to 60, apart from
        // its AlterID of 6, so that the checks below can tell which of the two numbers was
        // learned.
        tally.voucherList.append(payment("V6", 6, QDate(2024, 4, 20)));
        tally.voucherList[5].masterId = 60;
        cloud.sim.state().twoWayEnabled = true;
        ScreenMemory receipts; // learns cutoff and old
        ScreenMemory payments; // has a cutoff already: keeps it
        payments.cutoff = 3;
        ScreenMemory journals = learned(); // has learned: not a learning memory
        // The inputs hold pointers to the three memories, so what one run learns is there for the
        // next engine built from the same inputs. Each run needs an engine of its own here, but
        // not new memories.
        SyncInputs in = inputs(tally, cloud, nullptr);
        in.receipts = &receipts;
        in.payments = &payments;
        in.journals = &journals;
        // Both handler answers and memories stay the same over the three runs; only the list that
        // collects the handlers changes. As each handler answers `other`, a changed voucher goes
        // on to be sent.
        const auto handlers = [&](QList<FakeHandler *> *made) {
            return fakeHandlers(
                made,
                [](int, const TallyVoucher &, const HandlerTools &) {
                    return ScreenOutcome::other;
                },
                &receipts, &payments, &journals);
        };

        // A run that stops leaves the memories as they were.
        tally.closeAtCheck = tally.openChecks + 5; // at April's read
        {
            QList<FakeHandler *> made;
            TestEngine engine(in);
            engine.makeHandlers = handlers(&made);
            QCOMPARE(runTask(engine.run(company())).status, QStringLiteral("partial"));
        }
        // April comes first, so the run stopped before any month was finished. A memory filled
        // from only some of the months would lack the old vouchers of the rest, and these would
        // then pass for new.
        QCOMPARE(receipts, ScreenMemory());
        QCOMPARE(payments.old, std::optional<MasterIdSet>());
        // Without this reset the fake could report the company closed again in the runs that
        // follow.
        tally.closeAtCheck.reset();

        // Cleared so that the reads counted below belong to the learning run alone, not to the two
        // runs before it.
        tally.voucherReads.clear();
        QList<FakeHandler *> made;
        TestEngine engine(in);
        engine.makeHandlers = handlers(&made);
        const SyncSummary s = runTask(engine.run(company()));
        // The ledgers went up in the first run and have not changed, so 0 are sent now, while the
        // 11 groups are counted again.
        QCOMPARE(s.text(), QStringLiteral("success: 11 groups, 0 ledgers, 1 vouchers, 0 errors"));
        QCOMPARE(s.countsText(), QStringLiteral("Tally returned 6 vouchers: 1 synced, 5 unchanged "
                                                "since they were sent"));
        // Every month is read whole; only the changed voucher goes to the handlers and on.
        QCOMPARE(tally.voucherReads.size(), 12);
        for (const FakeTally::Range &r : tally.voucherReads)
            QCOMPARE(r.afterAlter, qint64(0));
        // V1 to V5 are read again for their MasterIDs, but at AlterIDs 1 to 5 they are not above
        // the watermark. They are neither offered nor sent a second time, which the single upsert
        // of V1 confirms.
        QCOMPARE(made[0]->offered, QStringList{"V6"});
        QCOMPARE(cloud.company()->vouchers.value("V6").upserts, 1);
        QCOMPARE(cloud.company()->vouchers.value("V1").upserts, 1);
        // Months in order: April holds V6, then May to September hold V1 to V5.
        QCOMPARE(receipts.cutoff, std::optional<qint64>(60));
        // The set keeps the order of reading, hence 60 before 1 to 5. The cutoff of 60 is the
        // highest MasterID among them.
        QCOMPARE(receipts.old->values(), (QList<qint64>{60, 1, 2, 3, 4, 5}));
        QCOMPARE(payments.cutoff, std::optional<qint64>(3));
        // A cutoff alone does not count as learned: the payments memory keeps its 3 but still gets
        // the whole set. The journals memory had a set, if an empty one, and must come through the
        // same run unchanged.
        QCOMPARE(payments.old, receipts.old);
        QVERIFY(journals.old->isEmpty());
        QCOMPARE(journals.cutoff, std::optional<qint64>());
        // The watermark moves from 5 to 6, the AlterID of V6. It follows AlterIDs, not the
        // MasterID of 60.
        QCOMPARE(cloud.lastRun().voucherAlterId, qint64(6));

        // Once learned, the next run reads only what changed.
        tally.voucherReads.clear();
        QList<FakeHandler *> made2;
        TestEngine next(in);
        next.makeHandlers = handlers(&made2);
        QCOMPARE(runTask(next.run(company())).vouchers, 0);
        for (const FakeTally::Range &r : tally.voucherReads)
            QCOMPARE(r.afterAlter, qint64(6));
        QVERIFY(made2[0]->offered.isEmpty());
    }

    void recheckMode()
    {
        // The cancelled and the optional voucher have AlterIDs 1 and 2, below KEEP's 3. Once the
        // watermark stands at 3, an ordinary run no longer reads them, and only a recheck can
        // bring them to a handler.
        FakeTally tally = FakeTally::standard();
        TallyVoucher cancelled = payment("CAN", 1, QDate(2024, 4, 3));
        cancelled.isCancelled = true;
        TallyVoucher optional = payment("OPT", 2, QDate(2024, 4, 4));
        optional.isOptional = true;
        tally.voucherList = {cancelled, optional, payment("KEEP", 3, QDate(2024, 4, 5))};
        Cloud cloud;
        // With approvals off, only KEEP is sent, yet the watermark rises to 3, past the two
        // vouchers that were left out.
        QCOMPARE(syncOnce(inputs(tally, cloud, nullptr)).vouchers, 1);
        QCOMPARE(cloud.company()->lastVoucherAlterId, qint64(3));

        cloud.sim.state().twoWayEnabled = true;
        // Already learned, so the whole read that follows comes from recheckCancelled and not from
        // learning mode.
        ScreenMemory contras = learned();
        SyncInputs in = inputs(tally, cloud, nullptr);
        in.contras = &contras;
        in.recheckCancelled = true;
        // Takes just the vouchers a recheck is about. Anything else offered would fall through as
        // `other` and be sent, which would show in KEEP's upsert count.
        const auto stageVoids = [](int, const TallyVoucher &v, const HandlerTools &) {
            return v.isCancelled || v.isOptional ? ScreenOutcome::done : ScreenOutcome::other;
        };
        QList<FakeHandler *> made;
        TestEngine engine(in);
        engine.makeHandlers = fakeHandlers(&made, stageVoids, &contras);
        const SyncSummary s = runTask(engine.run(company()));
        QVERIFY(s.cancelledRechecked);
        // The two are CAN and OPT, both taken by the handler. KEEP is read as well, since the read
        // starts at 0, but it is unchanged since it was sent and so is not offered.
        QCOMPARE(s.vouchers, 2);
        QCOMPARE(made[0]->offered, (QStringList{"CAN", "OPT"}));
        QCOMPARE(tally.voucherReads.first().afterAlter, qint64(0));
        QCOMPARE(cloud.company()->vouchers.value("KEEP").upserts, 1);

        // Rechecked once; the next run reads after the watermark again.
        in.recheckCancelled = false;
        tally.voucherReads.clear();
        QList<FakeHandler *> made2;
        TestEngine next(in);
        next.makeHandlers = fakeHandlers(&made2, stageVoids, &contras);
        const SyncSummary after = runTask(next.run(company()));
        QVERIFY(!after.cancelledRechecked);
        QCOMPARE(tally.voucherReads.first().afterAlter, qint64(3));
        QVERIFY(made2[0]->offered.isEmpty());
    }

    void toolsOfTheRun()
    {
        // The added groups give the lookups awkward shapes: a bank overdraft group under a
        // liability, two groups that are each other's parent, and a debtors group one level below
        // the standard one. Each ledger added below sits in one of these.
        FakeTally tally = FakeTally::standard();
        tally.groupList.append({group("Loans (Liability)", ""),
                                group("Bank OD A/c", "Loans (Liability)"),
                                group("Loop A", "Loop B"), group("Loop B", "Loop A"),
                                group("North Debtors", "Sundry Debtors")});
        tally.ledgerList.append({ledger("OD Account", "Bank OD A/c"), ledger("Stray", "Loop A"),
                                 ledger("Zenith Retail", "North Debtors")});
        // "Widget" and " widget " become the same key once trimmed and put in lower case, so S1
        // and S2 compete for one name. Bolt is kept for the cases where the account is not made at
        // first.
        tally.stockList = {ledger("Widget", "", 4, "S1"), ledger(" widget ", "", 5, "S2"),
                           ledger("Bolt", "", 6, "S3")};
        Cloud cloud;
        cloud.sim.state().twoWayEnabled = true;
        ScreenMemory sales = learned();
        SyncInputs in = inputs(tally, cloud, nullptr);
        in.sales = &sales;
        in.branch = QStringLiteral("12");
        // No makeHandlers is set, so the engine builds its own handlers and the test looks only at
        // the tools. They are used after the run has ended, and `t` refers into the engine, which
        // must therefore stay in scope.
        TestEngine engine(in);
        const SyncSummary s = runTask(engine.run(company()));
        QCOMPARE(s.errors, 3); // the two loop groups have no nature; Stray's group is unknown
        QVERIFY(engine.tools);
        const HandlerTools &t = *engine.tools;
        QCOMPARE(t.branch, std::optional<QString>("12"));

        // OD Account counts as money through its group, Bank OD A/c, though that group lies under
        // a liability.
        for (const char *money : {"Cash", "HDFC Bank", "OD Account"})
            QVERIFY2(t.isMoney(money), money);
        // Stray sits in the loop and the last name is no ledger at all. Both must simply give
        // false: the lookup has to end and must not throw.
        for (const char *other : {"Rent", "Acme Traders", "Stray", "No Such Ledger"})
            QVERIFY2(!t.isMoney(other), other);
        QVERIFY(t.isTax("Output GST"));
        QVERIFY(!t.isTax("Sales"));
        // Zenith Retail is a debtor by way of North Debtors, whose parent is Sundry Debtors, so
        // the lookup climbs the groups instead of comparing only the ledger's own group.
        QVERIFY(t.isDebtorLedger("Zenith Retail"));
        QVERIFY(!t.isDebtorLedger("Stray"));
        QVERIFY(t.isCreditorLedger("Bharat Supplies"));
        QVERIFY(!t.isCreditorLedger("Acme Traders"));
        // For a party the list holds a general word and the standard group, not the ledger's own
        // group: North Debtors does not appear.
        QCOMPARE(t.groupsOf("Zenith Retail"), (QStringList{"Client", "Sundry Debtors"}));
        QCOMPARE(t.groupsOf("Bharat Supplies"), (QStringList{"Vendor", "Sundry Creditors"}));
        // Tally's plural and the service's singular are both listed, because the two sides name
        // this group differently. Sales Accounts has the same name on both sides and so appears
        // once.
        QCOMPARE(t.groupsOf("Purchases"), (QStringList{"Purchase Accounts", "Purchase Account"}));
        QCOMPARE(t.groupsOf("Sales"), QStringList{"Sales Accounts"});

        // Stock items: read once, matched by trimmed lower-case name (the later one wins),
        // each sent once when the service takes it.
        const auto id = runTask(t.itemAccount("WIDGET", "Purchases"));
        QVERIFY(id);
        // The second spelling must give the same account without a second upsert, so the call
        // count stays at 1.
        QCOMPARE(runTask(t.itemAccount("widget", "Purchases")), id);
        QCOMPARE(cloud.sim.calls("/account/tally/item/upsert"), 1);
        const pellorasim::Account *account = cloud.sim.state().account(*id);
        QVERIFY(account);
        // S2 is the later of the two widgets. The item's account is placed by the ledger named in
        // the call: Purchases leads to the service's Purchase Account group.
        QCOMPARE(account->tallyGuid, std::optional<QString>("S2"));
        QCOMPARE(cloud.sim.state().accountGroup(account->groupId)->name,
                 QStringLiteral("Purchase Account"));
        // An unknown item and an unknown ledger both give no account and no exception, and neither
        // reaches the service, as the final count of upserts shows.
        QCOMPARE(runTask(t.itemAccount("Nut", "Purchases")), std::optional<qint64>());
        QCOMPARE(runTask(t.itemAccount("Bolt", "No Such Ledger")), std::optional<qint64>());

        // A refusal reaches the caller as an exception and is not remembered. Once the rejection
        // is lifted, the same item is sent again and gets its account.
        cloud.sim.faults().rejectGuids.insert("S3", "CLASH: an account named Bolt exists");
        QVERIFY_THROWS_EXCEPTION(fenbridge::ApiException, runTask(t.itemAccount("Bolt", "Sales")));
        cloud.sim.faults().rejectGuids.clear();
        QVERIFY(runTask(t.itemAccount("Bolt", "Sales")));
        // The three calls are one for the widget, one for Bolt refused and one for Bolt accepted.
        // The stock list was still read only once for all of them.
        QCOMPARE(cloud.sim.calls("/account/tally/item/upsert"), 3);
        QCOMPARE(tally.count("stockItems"), 1);
    }

    void pushInBatches()
    {
        FakeTally tally;
        Cloud cloud;
        QStringList log;
        TestEngine engine(inputs(tally, cloud, &log));
        // The push is called without a run around it, so the test must first register the company
        // and open a run: each push below needs both IDs.
        const auto state = runTask(cloud.api->registerCompany(company()));
        const qint64 runId = runTask(cloud.api->runStart(state.companyId));
        QStringList problems;
        const auto problem = [&](const QString &line) { problems.append(line); };

        // An empty list costs nothing: no request and no check that the company is still open in
        // Tally.
        const PushResult none =
            runTask(engine._push(UpsertKind::group, state.companyId, runId, {}, 200, problem));
        QVERIFY(!none.clientsAnswered && none.failed == 0 && none.ok == 0);
        QCOMPARE(cloud.sim.calls("/account/tally/group/upsert"), 0);
        QCOMPARE(tally.openChecks, 0);

        JsonRows groups;
        // 401 rows at 200 to a batch make batches of 200, 200 and 1. One row over the double shows
        // that a short last batch is sent as well. The AlterID equals the index, so row 5 has
        // AlterID 5.
        for (int i = 0; i < 401; ++i)
            groups.append(Json{{"guid", QStringLiteral("G%1").arg(i).toStdString()},
                               {"name", QStringLiteral("Group %1").arg(i).toStdString()},
                               {"nature", "Assets"},
                               {"parent", ""},
                               {"alterId", i}});
        // Without a name the row's problem line has only the GUID to go by, which is why G7 is
        // labelled "group G7" while G5 is labelled "group Group 5".
        groups[7].erase("name");
        cloud.sim.faults().rejectGuids.insert("G5", "bad group");
        cloud.sim.faults().rejectGuids.insert("G7", "nameless");
        const PushResult pushed = runTask(
            engine._push(UpsertKind::group, state.companyId, runId, rowsOf(groups), 200, problem));
        QCOMPARE(pushed.ok, 399);
        // The two rejected rows do not sink their batch: the other 198 rows of the first batch are
        // accepted, and 198 + 200 + 1 = 399.
        QCOMPARE(pushed.failed, 2);
        QCOMPARE(cloud.company()->groupBatches, 3);
        // One open check for each batch, so a company closed halfway can be noticed between
        // batches.
        QCOMPARE(tally.openChecks, 3);
        QCOMPARE(cloud.company()->groups.size(), 399);
        QCOMPARE(problems, (QStringList{"group Group 5: bad group", "group G7: nameless"}));
        // Rows 5 and 7 were refused, and the lower AlterID counts. A watermark set at or above 5
        // would pass over a row that the service does not have.
        QCOMPARE(pushed.lowestNotAccepted, std::optional<qint64>(5));
        QVERIFY(log.contains("group G5: bad group"));

        // Voucher rows are labelled by type, number and date; party ledgers bring client
        // answers.
        problems.clear();
        // Only Acme carries isClient, phone and email, so the two rows show that parties and plain
        // ledgers can share one batch.
        const JsonRows ledgers = {Json{{"guid", "L1"},
                                       {"name", "Acme"},
                                       {"group", "Group 1"},
                                       {"openingBalance", nullptr},
                                       {"gstin", nullptr},
                                       {"pan", nullptr},
                                       {"alterId", 3},
                                       {"isClient", true},
                                       {"phone", nullptr},
                                       {"email", nullptr}},
                                  Json{{"guid", "L2"},
                                       {"name", "Rent"},
                                       {"group", "Group 2"},
                                       {"openingBalance", 12.5},
                                       {"gstin", nullptr},
                                       {"pan", nullptr},
                                       {"alterId", 4}}};
        const PushResult parties = runTask(engine._push(UpsertKind::ledger, state.companyId, runId,
                                                        rowsOf(ledgers), 200, problem));
        QVERIFY(parties.clientsAnswered);
        QCOMPARE(parties.ok, 2);
        QCOMPARE(parties.lowestNotAccepted, std::nullopt);
        QVERIFY(log.contains("Client Acme: created"));

        // The expected problem list further down holds a single line. It was cleared before the
        // ledgers were pushed, so that push must have added no line either.
        cloud.sim.faults().rejectGuids.insert("V1", "Unknown ledger \"Ghost\"");
        const JsonRows vouchers = {Json{{"guid", "V1"},
                                        {"alterId", 9},
                                        {"date", "2024-04-05"},
                                        {"type", "Sales"},
                                        {"number", "12"},
                                        {"narration", ""},
                                        {"lines", Json::array()}}};
        const PushResult rejected = runTask(engine._push(UpsertKind::voucher, state.companyId,
                                                         runId, rowsOf(vouchers), 50, problem));
        QCOMPARE(rejected.failed, 1);
        QCOMPARE(rejected.lowestNotAccepted, std::optional<qint64>(9));
        QCOMPARE(problems, QStringList{"Sales 12 (2024-04-05): Unknown ledger \"Ghost\""});
        QVERIFY(log.contains("voucher V1: Unknown ledger \"Ghost\""));

        // A row the service does not answer for was not accepted either.
        cloud.sim.faults().rejectGuids.clear();
        // This canned answer takes the place of the service's own for one call and names only U2,
        // so U1 gets neither an acceptance nor an error.
        cloud.sim.faults().cannedBody =
            "{\"status\": 1, \"message\": \"\", \"data\": {\"results\": "
            "[{\"guid\": \"U2\", \"action\": \"updated\"}]}}";
        cloud.sim.faults().canned.next(1, "/account/tally/voucher/upsert");
        JsonRows unanswered = {vouchers[0], vouchers[0]};
        unanswered[0]["guid"] = "U1";
        unanswered[0]["alterId"] = 11;
        unanswered[1]["guid"] = "U2";
        unanswered[1]["alterId"] = 12;
        const PushResult half = runTask(engine._push(UpsertKind::voucher, state.companyId, runId,
                                                     rowsOf(unanswered), 50, problem));
        // U2 is the one accepted. U1 does not count as failed, since no result says so, yet its
        // AlterID of 11 is the lowest not accepted and can still hold the watermark back.
        QCOMPARE(half.ok, 1);
        QCOMPARE(half.failed, 0);
        QCOMPARE(half.lowestNotAccepted, std::optional<qint64>(11));
    }

    // Rows that no result answers for are counted: a result answers the rows of its GUID, and
    // one without a GUID a row left over, so a batch never counts more rows than it holds.
    void rowsWithoutAResult_data()
    {
        QTest::addColumn<QStringList>("guids");  // the batch's rows; "-" for a row without one
        QTest::addColumn<QByteArray>("results"); // in single quotes
        QTest::addColumn<int>("unanswered");
        // The order of the results does not matter, and an error is an answer too: `unanswered`
        // counts missing results, not refusals.
        QTest::newRow("every row answered")
            << QStringList{"A", "B"}
            << QByteArray("[{'guid': 'B', 'action': 'created'}, {'guid': 'A', 'action': 'error'}]")
            << 0;
        QTest::newRow("one row left out")
            << QStringList{"A", "B"} << QByteArray("[{'guid': 'B', 'action': 'created'}]") << 1;
        QTest::newRow("no results") << QStringList{"A", "B", "C"} << QByteArray("[]") << 3;
        // The second result for A finds no row left to answer and must not be set against B, so B
        // stays unanswered.
        QTest::newRow("an answer twice answers one row")
            << QStringList{"A", "B"}
            << QByteArray(
                   "[{'guid': 'A', 'action': 'created'}, {'guid': 'A', 'action': 'updated'}]")
            << 1;
        // One result answers both rows, because it stands for all rows of its GUID.
        QTest::newRow("a row twice, answered once")
            << QStringList{"A", "A"} << QByteArray("[{'guid': 'A', 'action': 'created'}]") << 0;
        // The result with a null GUID matches no row by name, so it is taken for the one row left
        // over.
        QTest::newRow("a row without a GUID, answered without one")
            << QStringList{"-", "B"}
            << QByteArray("[{'guid': null, 'action': 'error'}, {'guid': 'B', 'action': 'ok'}]")
            << 0;
        QTest::newRow("a row without a GUID, not answered")
            << QStringList{"-", "B"} << QByteArray("[{'guid': 'B', 'action': 'ok'}]") << 1;
        // A GUID outside the batch is not the same as no GUID: this result may not use up the row
        // A, which stays unanswered.
        QTest::newRow("an answer of an unknown GUID answers nothing")
            << QStringList{"A"} << QByteArray("[{'guid': 'Z', 'action': 'ok'}]") << 1;
    }

    void rowsWithoutAResult()
    {
        QFETCH(QStringList, guids);
        QFETCH(QByteArray, results);
        QFETCH(int, unanswered);
        FakeTally tally;
        Cloud cloud;
        TestEngine engine(inputs(tally, cloud, nullptr));
        const auto state = runTask(cloud.api->registerCompany(company()));
        const qint64 runId = runTask(cloud.api->runStart(state.companyId));
        JsonRows rows;
        for (const QString &guid : guids) {
            // The guid member is left out altogether for "-", not set to null or to an empty text.
            Json row{{"alterId", 3}, {"date", "2024-04-05"}, {"type", "Sales"}, {"number", "1"}};
            if (guid != "-")
                row["guid"] = guid.toStdString();
            rows.append(row);
        }
        // Written with single quotes in the table.
        QByteArray body = "{'status': 1, 'message': '', 'data': {'results': " + results + "}}";
        // The replacement changes each single quote in the body, so the results in the table
        // cannot hold an apostrophe in their text. `replace` works on `body` itself and returns
        // it.
        cloud.sim.faults().cannedBody = body.replace('\'', '"');
        cloud.sim.faults().canned.next(1, "/account/tally/voucher/upsert");
        // No problem callback is given, although some results in the table are errors; the push
        // has to manage without one.
        const PushResult pushed = runTask(
            engine._push(UpsertKind::voucher, state.companyId, runId, rowsOf(rows), 50, {}));
        QCOMPARE(pushed.unanswered, unanswered);
    }

private:
    // Comparing the sizes catches a voucher that should not have been sent, and an upsert count of
    // 1 catches one sent twice. A failed check returns from this helper only, so the calling test
    // is marked as failed but runs on. Being under plain `private`, the helper is not run as a
    // test.
    static void expectOnly(Cloud &cloud, const QStringList &guids)
    {
        const auto &received = cloud.company()->vouchers;
        QCOMPARE(received.size(), guids.size());
        for (const QString &guid : guids) {
            QVERIFY2(received.contains(guid), qPrintable(guid));
            QCOMPARE(received.value(guid).upserts, 1);
        }
    }

    // Runs with the engine's own handler list and returns just the summary. Tests use it while
    // approvals are off, to bring the cloud to a known watermark before the run they are about.
    static SyncSummary syncOnce(SyncInputs in)
    {
        TestEngine engine(std::move(in));
        return runTask(engine.run(company()));
    }
};

FENBRIDGE_TEST(SyncModesTest);
#include "sync_modes_test.moc"
