// The sync run against the Pellora simulator, with Tally's books held in memory so that
// each edge case (month bounds, balances, stops at every stage) is set up exactly. Every
// scenario ends by comparing what the service received with the books.

#include "api/cloud_transport_error.h"
#include "run_task.h"
#include "sync_fixture.h"
#include "tally/tally_client.h"
#include "test_main.h"

#include <QRegularExpression>
#include <QtTest>

using namespace synctest;
using fenbridge::SyncProgress;
using fenbridge::testing::runTask;

using Setup = std::function<void(FakeTally &, Cloud &)>;
using GroupList = QList<TallyGroup>;
using VoucherList = QList<TallyVoucher>;
// A Setup lets a data row carry the steps that bend the books or the simulator. The row is built
// before either exists, so the test calls the function once it has made both.
Q_DECLARE_METATYPE(Setup)
Q_DECLARE_METATYPE(TallyVoucher)

namespace {

// Runs one sync to its end with a new engine, so whatever a second run knows of the first has to
// come from the books, the service or the inputs. The inputs are taken by value, so a test can use
// the same ones again.
SyncSummary syncOnce(
    SyncInputs in, TallyCompany c = company(),
    std::function<std::vector<std::unique_ptr<VoucherHandler>>(const HandlerTools &)> handlers = {})
{
    TestEngine engine(std::move(in));
    engine.makeHandlers = std::move(handlers);
    return runTask(engine.run(std::move(c)));
}

qint64 maxMasterAlter(const FakeTally &t)
{
    // Groups and ledgers share one watermark, so the highest AlterID is taken over both lists;
    // empty books give 0.
    qint64 m = 0;
    for (const TallyGroup &g : t.groupList)
        m = qMax(m, g.alterId);
    for (const TallyLedger &l : t.ledgerList)
        m = qMax(m, l.alterId);
    return m;
}

// What the service holds matches the books: every expected GUID once (or `times`), and
// nothing else.
void expectReceived(const QHash<QString, pellorasim::ReceivedVoucher> &received,
                    const QStringList &guids, int times = 1)
{
    // Equal sizes and every GUID found together rule out extras, as long as the list has no
    // duplicates. A failed check returns from this helper only: the test is marked as failed, but
    // its caller goes on.
    QCOMPARE(received.size(), guids.size());
    for (const QString &guid : guids) {
        QVERIFY2(received.contains(guid), qPrintable(guid));
        QCOMPARE(received.value(guid).upserts, times);
    }
}

QStringList guidsOf(const VoucherList &vouchers)
{
    QStringList out;
    for (const TallyVoucher &v : vouchers)
        out.append(v.guid);
    return out;
}

} // namespace

// A scenario shapes the books, syncs once or more, and then looks at three records: the summary,
// the calls the fake Tally noted, and the simulator's state. Faults are armed by path or by GUID,
// and those armed with next(1, ...) are spent after one call, so the later calls of the same run
// go through.
class SyncRunTest : public QObject {
    Q_OBJECT

private slots:
    void noFinancialYearSendsNothing()
    {
        FakeTally tally = FakeTally::standard();
        Cloud cloud;
        QStringList log;
        // Counted before the run, so that calls made while the Cloud was set up are not held
        // against it.
        const int callsBefore = cloud.sim.totalCalls();
        TallyCompany c = company();
        // Without a starting date there are no months to read, so the run has to end before it
        // touches either side.
        c.startingFrom.reset();
        const SyncSummary s = syncOnce(inputs(tally, cloud, &log), c);
        QCOMPARE(s.text(), QStringLiteral("failed: 0 groups, 0 ledgers, 0 vouchers, 0 errors "
                                          "(Tally did not report the company's financial year)"));
        // The reason stands in the summary's text alone: this stop is neither a problem nor an
        // error.
        QVERIFY(!s.clientsSent && !s.cancelledRechecked && s.problems.isEmpty());
        QCOMPARE(cloud.sim.totalCalls(), callsBefore);
        QVERIFY(tally.calls.isEmpty());
        // Not even the check that the company is open in Tally is made.
        QCOMPARE(tally.openChecks, 0);
        QVERIFY(log.isEmpty());
    }

    void firstThenIncrementalRun()
    {
        FakeTally tally = FakeTally::standard();
        // One voucher falls in each month of the year: V1 on 27 April 2024, V2 on 26 May, and so
        // on to V12 on 16 March 2025. Their AlterIDs run from 11 to 22.
        for (int i = 1; i <= 12; ++i)
            tally.voucherList.append(payment(QStringLiteral("V%1").arg(i), 10 + i,
                                             QDate(2024, 4, 28 - i).addMonths(i - 1)));
        Cloud cloud;
        QStringList log;
        QList<SyncProgress> progress;
        SyncInputs in = inputs(tally, cloud, &log);
        in.progress = [&](const SyncProgress &p) { progress.append(p); };

        const SyncSummary first = syncOnce(in);
        // The eleventh group is the Vendor group, which the run adds for the creditors; the books
        // themselves hold ten.
        QCOMPARE(first.text(),
                 QStringLiteral("success: 11 groups, 8 ledgers, 12 vouchers, 0 errors"));
        QVERIFY(first.clientsSent); // Acme Traders made a client on the service
        QVERIFY(first.problems.isEmpty());
        // The pointer is used again after the second run, so this relies on the simulator keeping
        // one record for a company that registers twice.
        pellorasim::Company *co = cloud.company();
        QVERIFY(co);
        QCOMPARE(co->groups.size(), 11);
        QCOMPARE(co->ledgers.size(), 8);
        expectReceived(co->vouchers, guidsOf(tally.voucherList));
        // value() returns a copy, and binding it to a const reference keeps that copy alive to the
        // end of the function. It shows V1 as the first run sent it and does not follow later
        // changes.
        const pellorasim::ReceivedVoucher &v1 = co->vouchers.value(QStringLiteral("V1"));
        QCOMPARE(v1.date, QDate(2024, 4, 27));
        QCOMPARE(v1.type, QStringLiteral("Payment"));
        QCOMPARE(v1.lines.size(), 2);
        QCOMPARE(v1.lines[0].ledger, QStringLiteral("Rent"));
        QCOMPARE(v1.lines[0].debit, 100.0);
        QCOMPARE(v1.lines[1].credit, 100.0);
        // The three kinds of ledger: a debtor is marked as a client, a creditor is moved to
        // Vendor, and any other keeps its group from Tally.
        QCOMPARE(co->ledgers.value(QStringLiteral("L-Acme Traders")).isClient, true);
        QCOMPARE(co->ledgers.value(QStringLiteral("L-Bharat Supplies")).group,
                 QStringLiteral("Vendor"));
        QCOMPARE(co->ledgers.value(QStringLiteral("L-Rent")).group,
                 QStringLiteral("Indirect Expenses"));
        QCOMPARE(cloud.lastRun().status, QStringLiteral("success"));
        QCOMPARE(cloud.lastRun().masterAlterId, maxMasterAlter(tally));
        // V12 has the highest AlterID, 10 + 12 = 22, and the next run must ask for changes after
        // it.
        QCOMPARE(cloud.lastRun().voucherAlterId, qint64(22));
        QCOMPARE(cloud.lastRun().vouchers, qint64(12));

        QCOMPARE(tally.count("ledgers"), 1);
        // Vouchers are read once a month, twelve times for the year, and on a first run each read
        // asks for changes after 0.
        QCOMPARE(tally.voucherReads.size(), 12);
        for (const FakeTally::Range &r : tally.voucherReads)
            QCOMPARE(r.afterAlter, qint64(0));
        // A choice of lines that must be in the log, in no fixed order. The line itself is the
        // failure message, so a missing one is named.
        for (const char *line :
             {"Registering Acme Trading Co",
              "Two-way sync is off (Two-way sync is switched off for the firm); nothing is sent "
              "for approval",
              "Groups: 11 ok, 0 failed", "Ledgers: 8 ok, 0 failed", "Client Acme Traders: created",
              "Vouchers: reading changes after AlterID 0", "Vouchers 2024-04: 1 ok, 0 failed",
              "Vouchers 2025-03: 1 ok, 0 failed", "Vouchers: Tally returned 12"})
            QVERIFY2(log.contains(QString::fromUtf8(line)), line);

        // The number of months is known from the first report, before anything has been read, so a
        // progress bar can be scaled at once.
        QCOMPARE(progress.first().stage, QStringLiteral("registering the company"));
        QCOMPARE(progress.first().monthsTotal, 12);
        // A stage may report several times as its counts rise, so repeats in a row are folded into
        // one before the order is compared.
        QStringList stages;
        for (const SyncProgress &p : progress)
            if (stages.isEmpty() || stages.last() != p.stage)
                stages.append(p.stage);
        QCOMPARE(stages.mid(0, 7),
                 (QStringList{"registering the company", "reading the groups from Tally",
                              "sending the groups to Pellora", "reading the ledgers from Tally",
                              "sending the ledgers to Pellora",
                              "reading the entries of Apr 2024 from Tally",
                              "sending the entries of Apr 2024"}));
        QCOMPARE(stages.mid(stages.size() - 2),
                 (QStringList{"sending the entries of Mar 2025", "closing the run on Pellora"}));
        QCOMPARE(progress.last().monthsDone, 12);

        // Tally changes a ledger and a voucher and gains a voucher; the next run sends those
        // (and, while clients are still to be sent, every debtor again).
        tally.ledgerList[4].alterId = 50; // Rent
        // 60 is above the stored mark of 22, which is what makes Tally return V2 again; its GUID
        // stays, so the service updates the entry it has.
        tally.voucherList[1].alterId = 60;
        // This payment is built only to borrow its lines of 250, so its date may be null.
        tally.voucherList[1].lines = payment("V2", 60, QDate(), 250.0).lines;
        // With V2 in May and V13 in September, two months have changes, and these are the two
        // month lines expected in the log below.
        tally.voucherList.append(payment(QStringLiteral("V13"), 61, QDate(2024, 9, 3)));
        // The fake goes on noting calls across runs, so its records are emptied to show the second
        // run alone.
        tally.calls.clear();
        tally.voucherReads.clear();
        log.clear();
        in.clientsToSend = true;
        const SyncSummary second = syncOnce(in);
        // The groups are sent again in full. The two ledgers are Rent, which changed, and Acme
        // Traders, the debtor; the two vouchers are V2 and V13.
        QCOMPARE(second.text(),
                 QStringLiteral("success: 11 groups, 2 ledgers, 2 vouchers, 0 errors"));
        // The ledgers are read twice. The first read returns what changed, and the second starts
        // from 0, because a debtor that did not change would be missing from the first.
        QCOMPARE(tally.calls.mid(0, 3), (QStringList{"groups", "ledgers(1)", "ledgers(0)"}));
        for (const FakeTally::Range &r : tally.voucherReads)
            QCOMPARE(r.afterAlter, qint64(22));
        QCOMPARE(co->ledgers.value(QStringLiteral("L-Rent")).upserts, 2);
        QCOMPARE(co->ledgers.value(QStringLiteral("L-Acme Traders")).upserts, 2);
        // Cash was in the full read too but is no debtor and did not change, so it is not sent
        // again.
        QCOMPARE(co->ledgers.value(QStringLiteral("L-Cash")).upserts, 1);
        QCOMPARE(co->vouchers.size(), 13);
        QCOMPARE(co->vouchers.value(QStringLiteral("V2")).upserts, 2);
        QCOMPARE(co->vouchers.value(QStringLiteral("V2")).lines[0].debit, 250.0);
        QCOMPARE(co->vouchers.value(QStringLiteral("V13")).upserts, 1);
        QCOMPARE(co->vouchers.value(QStringLiteral("V3")).upserts, 1);
        QCOMPARE(cloud.lastRun().masterAlterId, qint64(50));
        QCOMPARE(cloud.lastRun().voucherAlterId, qint64(61));
        QVERIFY(log.contains(QStringLiteral("Vouchers: reading changes after AlterID 22")));
        QVERIFY(log.contains(QStringLiteral("Vouchers: Tally returned 2")));
        // Months without changes log nothing.
        QCOMPARE(log.filter(QRegularExpression("^Vouchers 20")).size(), 2);
    }

    void monthBounds_data()
    {
        QTest::addColumn<QDate>("start");
        // A null date here stands for a company that reports no end; the test turns it into an
        // empty optional.
        QTest::addColumn<QDate>("endingAt");
        QTest::addColumn<int>("months");
        QTest::addColumn<QDate>("firstFrom");
        QTest::addColumn<QDate>("firstTo");
        QTest::addColumn<QDate>("lastFrom");
        QTest::addColumn<QDate>("lastTo");
        QTest::newRow("April year")
            << QDate(2024, 4, 1) << QDate() << 12 << QDate(2024, 4, 1) << QDate(2024, 4, 30)
            << QDate(2025, 3, 1) << QDate(2025, 3, 31);
        // April 2024 to March 2025 is twelve months, and the later end adds April and May 2025.
        // The first and the last are cut to the 15th and the 20th.
        QTest::newRow("mid-month start, later end")
            << QDate(2024, 4, 15) << QDate(2025, 5, 20) << 14 << QDate(2024, 4, 15)
            << QDate(2024, 4, 30) << QDate(2025, 5, 1) << QDate(2025, 5, 20);
        // The period is at least a full year from its start, so an end in December still leaves it
        // running to 31 March.
        QTest::newRow("earlier end does not shorten the year")
            << QDate(2024, 4, 1) << QDate(2024, 12, 31) << 12 << QDate(2024, 4, 1)
            << QDate(2024, 4, 30) << QDate(2025, 3, 1) << QDate(2025, 3, 31);
        QTest::newRow("calendar year")
            << QDate(2024, 1, 1) << QDate() << 12 << QDate(2024, 1, 1) << QDate(2024, 1, 31)
            << QDate(2024, 12, 1) << QDate(2024, 12, 31);
        // The year from 29 February 2024 ends on 28 February 2025. That makes a first month of one
        // day, eleven full months and the last February, 13 reads in all.
        QTest::newRow("leap day") << QDate(2024, 2, 29) << QDate() << 13 << QDate(2024, 2, 29)
                                  << QDate(2024, 2, 29) << QDate(2025, 2, 1) << QDate(2025, 2, 28);
    }
    void monthBounds()
    {
        QFETCH(QDate, start);
        QFETCH(QDate, endingAt);
        QFETCH(int, months);
        QFETCH(QDate, firstFrom);
        QFETCH(QDate, firstTo);
        QFETCH(QDate, lastFrom);
        QFETCH(QDate, lastTo);
        FakeTally tally = FakeTally::standard();
        Cloud cloud;
        const SyncSummary s = syncOnce(
            inputs(tally, cloud, nullptr),
            company(start, endingAt.isValid() ? std::optional<QDate>(endingAt) : std::nullopt));
        // The lists below are read with first() and last(), which need at least one read, so the
        // status and the count are checked before them.
        QCOMPARE(s.status, QStringLiteral("success"));
        QCOMPARE(tally.voucherReads.size(), months);
        QCOMPARE(tally.voucherReads.first().from, firstFrom);
        QCOMPARE(tally.voucherReads.first().to, firstTo);
        QCOMPARE(tally.voucherReads.last().from, lastFrom);
        QCOMPARE(tally.voucherReads.last().to, lastTo);
        // The months tile the period: each starts the day after the one before ends.
        for (qsizetype i = 1; i < tally.voucherReads.size(); ++i)
            QCOMPARE(tally.voucherReads[i].from, tally.voucherReads[i - 1].to.addDays(1));
    }

    void partialMonthsSendTheirVouchers()
    {
        FakeTally tally = FakeTally::standard();
        // One voucher on each edge of the period and one a day beyond each edge. The AlterIDs rise
        // with the dates, so the mark shows which was the last one taken.
        tally.voucherList = {
            payment("before", 1, QDate(2024, 4, 14)), payment("first day", 2, QDate(2024, 4, 15)),
            payment("last day", 3, QDate(2025, 5, 20)), payment("after", 4, QDate(2025, 5, 21))};
        Cloud cloud;
        QStringList log;
        const SyncSummary s =
            syncOnce(inputs(tally, cloud, &log), company(QDate(2024, 4, 15), QDate(2025, 5, 20)));
        QCOMPARE(s.vouchers, 2);
        expectReceived(cloud.company()->vouchers, {"first day", "last day"});
        QCOMPARE(
            log.filter(QRegularExpression("^Vouchers 20")),
            (QStringList{"Vouchers 2024-04: 1 ok, 0 failed", "Vouchers 2025-05: 1 ok, 0 failed"}));
        // The run reports the highest AlterID it processed, not the highest in Tally.
        QCOMPARE(cloud.lastRun().voucherAlterId, qint64(3));
    }

    // Text mended on the way (U+FFFD for malformed bytes) is sent as read, but the run is
    // partial and the watermark stays below the entry, so that it goes again; U+FFFD that
    // Tally really sent is data like any other.
    void mendedTextHoldsTheWatermark()
    {
        FakeTally tally = FakeTally::standard();
        // This U+FFFD counts as Tally's own: no malformed bytes have been counted yet when the
        // ledgers are read, so the ledger raises no problem.
        tally.ledgerList[2].name += QChar(0xFFFD);
        TallyVoucher mended = payment("V1", 11, QDate(2024, 4, 5));
        mended.number = QStringLiteral("1") + QChar(0xFFFD);
        // The AlterIDs do not follow the dates: V2 in April has 13 and V3 in May has 12. Holding
        // the mark must therefore go by the lowest AlterID at fault, not by the last month read.
        tally.voucherList = {mended, payment("V2", 13, QDate(2024, 4, 9)),
                             payment("V3", 12, QDate(2024, 5, 2))};
        Cloud cloud;
        QStringList log;
        SyncInputs in = inputs(tally, cloud, &log);
        // Two bytes were mended in the reply of the first month.
        in.malformedBytes = [&tally] { return tally.voucherReads.isEmpty() ? 0 : 2; };
        // The counter is a running total: it stays at 2 after April. The run has to look at the
        // rise during one reply, or May and the months after it would be blamed as well.
        const SyncSummary s = syncOnce(std::move(in));
        QCOMPARE(s.status, QStringLiteral("partial"));
        QCOMPARE(s.vouchers, 3);
        QCOMPARE(s.errors, 1);
        // V2 came in the same reply but has no U+FFFD in it, so the message names V1 alone.
        QCOMPARE(s.problems, QStringList{"Tally's reply for the entries of Apr 2024 had 2 "
                                         "malformed byte(s), read as U+FFFD in: Payment 1\uFFFD "
                                         "(2024-04-05)"});
        QCOMPARE(cloud.lastRun().status, QStringLiteral("partial"));
        // One below V1's 11, although entries up to 13 were sent. The next run therefore gets all
        // three again, and the service updates them by GUID.
        QCOMPARE(cloud.lastRun().voucherAlterId, qint64(10));
        QCOMPARE(cloud.lastRun().masterAlterId, maxMasterAlter(tally));
    }

    // An entry the readers could not read (an amount Tally does not write) is not sent: the
    // run names it, is partial, and keeps the watermark below it so that it goes once fixed.
    void unreadableEntriesAreNamedAndHeld()
    {
        FakeTally tally = FakeTally::standard();
        // A reference into the list: its name and AlterID are used in the checks below, so the
        // list must not grow or shrink in between.
        TallyLedger &ledger = tally.ledgerList[2];
        ledger.unreadable =
            QStringLiteral("its opening balance: the amount \"1e400\" cannot be read");
        TallyVoucher unreadable = payment("V1", 11, QDate(2024, 4, 5));
        // With no lines the voucher would also be refused for having fewer than two. The problem
        // expected below is the reading failure, so that has to be looked at first.
        unreadable.lines.clear();
        unreadable.unreadable = QStringLiteral("the amount \"1,000.00-\" cannot be read");
        tally.voucherList = {unreadable, payment("V2", 13, QDate(2024, 4, 9)),
                             payment("V3", 12, QDate(2024, 5, 2))};
        Cloud cloud;
        QStringList log;
        const SyncSummary s = syncOnce(inputs(tally, cloud, &log));
        QCOMPARE(s.status, QStringLiteral("partial"));
        QCOMPARE(s.vouchers, 2);
        // The ledger and V1 count as one error each. The ledger's problem comes first because
        // masters are handled before vouchers.
        QCOMPARE(s.errors, 2);
        QCOMPARE(s.problems,
                 (QStringList{u"Ledger \"%1\" could not be read from Tally: its opening balance: "
                              "the amount \"1e400\" cannot be read"_qs.arg(ledger.name),
                              u"Payment V1 (2024-04-05) could not be read from Tally: the amount "
                              "\"1,000.00-\" cannot be read"_qs}));
        expectReceived(cloud.company()->vouchers, {"V2", "V3"});
        QCOMPARE(cloud.errorsOf(QStringLiteral("voucher")).size(), 1);
        QCOMPARE(cloud.lastRun().voucherAlterId, qint64(10));
        // The mark for masters stays one below the unreadable ledger's own AlterID. The smaller of
        // the two is taken, so the mark never passes the highest AlterID in the books.
        QCOMPARE(cloud.lastRun().masterAlterId, qMin(maxMasterAlter(tally), ledger.alterId - 1));
    }

    void vendorGroup_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<bool>("made");
        QTest::newRow("creditors without vendor") << Setup([](FakeTally &, Cloud &) {}) << true;
        // Names are matched without regard to case, so this group already serves as Vendor and a
        // second one must not be added beside it.
        QTest::newRow("a VENDOR group of Tally's") << Setup([](FakeTally &t, Cloud &) {
            t.groupList.append(group("VENDOR", "Sundry Creditors"));
        }) << false;
        // The group lies outside the creditors here, and its name alone is enough to keep the run
        // from adding its own.
        QTest::newRow("a vendor group in lower case") << Setup([](FakeTally &t, Cloud &) {
            t.groupList.append(group("vendor", "Current Liabilities"));
        }) << false;
        // The ledgers have to go together with their groups; left behind, they would point to a
        // parent that is not in the books. With no creditors, there is nothing a Vendor group
        // would be needed for.
        QTest::newRow("no sundry creditors") << Setup([](FakeTally &t, Cloud &) {
            t.groupList.removeIf([](const TallyGroup &g) {
                return g.name == "Sundry Creditors" || g.name == "Local Suppliers";
            });
            t.ledgerList.removeIf([](const TallyLedger &l) {
                return l.parent == "Sundry Creditors" || l.parent == "Local Suppliers";
            });
        }) << false;
    }
    void vendorGroup()
    {
        QFETCH(Setup, setup);
        QFETCH(bool, made);
        FakeTally tally = FakeTally::standard();
        // A group below Sundry Creditors with a ledger of its own shows that creditors are found
        // through the chain of parents, not only directly below.
        tally.groupList.append(group("Local Suppliers", "Sundry Creditors"));
        tally.ledgerList.append(ledger("Kiran Steel", "Local Suppliers"));
        Cloud cloud;
        // The setup runs after the additions above, because one of the rows removes Local
        // Suppliers and Kiran Steel again.
        setup(tally, cloud);
        const SyncSummary s = syncOnce(inputs(tally, cloud, nullptr));
        QCOMPARE(s.status, QStringLiteral("success"));
        const pellorasim::Company *co = cloud.company();
        QCOMPARE(co->groups.size(), tally.groupList.size() + (made ? 1 : 0));
        QCOMPARE(co->ledgers.size(), tally.ledgerList.size());
        // The GUID comes from the company's, CO-1, so a later run updates the same group and does
        // not add another.
        QCOMPARE(co->groups.contains(QStringLiteral("CO-1-vendor-group")), made);
        if (made) {
            const pellorasim::ReceivedGroup &vendor = co->groups.value("CO-1-vendor-group");
            QCOMPARE(vendor.name, QStringLiteral("Vendor"));
            QCOMPARE(vendor.nature, QStringLiteral("Liabilities"));
            QCOMPARE(vendor.parent, std::optional<QString>());
            QCOMPARE(vendor.alterId, qint64(0));
        }
        // Ledgers under sundry creditors, at any depth, go to "Vendor"; the vendor group
        // does not move the master watermark.
        for (const TallyLedger &l : tally.ledgerList)
            if (l.name == "Bharat Supplies" || l.name == "Kiran Steel")
                QCOMPARE(co->ledgers.value(l.guid).group, QStringLiteral("Vendor"));
        QCOMPARE(cloud.lastRun().masterAlterId, maxMasterAlter(tally));
    }

    void plainVoucher_data()
    {
        QTest::addColumn<TallyVoucher>("v");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<QString>("problem");
        const QDate d(2024, 4, 10);
        // Amounts are signed as Tally has them: a negative one is a debit and a positive one a
        // credit. {"Rent", -100} becomes a debit of 100.
        const auto pay = [&](QList<QPair<QString, double>> lines) {
            return voucher("P1", 5, 5, d, "Payment", "7", lines);
        };
        // An invoice: party and tax as lines, the goods only as stock lines.
        const auto bill = [&](QList<QPair<QString, double>> lines, const QString &goodsLedger,
                              double goods) {
            TallyVoucher v = voucher("P1", 5, 5, d, "Payment", "7", lines);
            // Two units at half the amount, so quantity times rate gives the amount again. With
            // goods of 100 the rate is 50.
            v.stock.append(fenbridge::StockLine{"Widget", goodsLedger, 2, "Nos", goods / 2, goods});
            return v;
        };
        QTest::newRow("balanced") << pay({{"Rent", -100}, {"Cash", 100}}) << true << QString();
        QTest::newRow("0.005 apart")
            << pay({{"Rent", -100.005}, {"Cash", 100}}) << true << QString();
        // Just over the half cent that the row above still allows. The message rounds to two
        // decimals, so 100.006 reads as 100.01.
        QTest::newRow("0.006 apart") << pay({{"Rent", -100.006}, {"Cash", 100}}) << false
                                     << "Payment 7: debits 100.01 do not equal credits 100.00";
        // 0.1 + 0.2 is not exactly 0.3 in binary, and the difference must not count as a gap.
        QTest::newRow("binary noise")
            << pay({{"Rent", -0.1}, {"Rent", -0.2}, {"Cash", 0.3}}) << true << QString();
        // Half a cent on more than a million, where the difference of the two doubles is no longer
        // exactly 0.005.
        QTest::newRow("large, half a cent")
            << pay({{"Rent", -1234567.885}, {"Cash", 1234567.88}}) << true << QString();
        // A check that scales the gap and rounds it to a whole number could overflow on such a
        // sum. Whatever the method, the answer has to be the ordinary refusal with both totals.
        QTest::newRow("gap too large to round")
            << pay({{"Rent", -2e13}, {"Cash", 100}}) << false
            << "Payment 7: debits 20000000000000.00 do not equal credits 100.00";
        QTest::newRow("three lines off by one")
            << pay({{"Rent", -50}, {"Rent", -50}, {"Cash", 99}}) << false
            << "Payment 7: debits 100.00 do not equal credits 99.00";
        QTest::newRow("one line") << pay({{"Cash", 100}}) << false
                                  << "Payment 7: fewer than two ledger lines with an amount";
        QTest::newRow("no lines") << pay({}) << false
                                  << "Payment 7: fewer than two ledger lines with an amount";
        // Debits of 118 against a credit of 18 leave 100 for the goods, which go in as a credit to
        // Sales.
        QTest::newRow("sales invoice")
            << bill({{"Acme Traders", -118}, {"Output GST", 18}}, "Sales", 100) << true
            << QString();
        // Credits of 59 against a debit of 9 leave 50, so these goods go in as a debit to
        // Purchases.
        QTest::newRow("purchase invoice")
            << bill({{"Bharat Supplies", 59}, {"Output GST", -9}}, "Purchases", 50) << true
            << QString();
        // The rule of two lines is applied after the goods are added, otherwise this sale would be
        // refused.
        QTest::newRow("cash sale, one line and goods")
            << bill({{"Cash", -100}}, "Sales", 100) << true << QString();
        // Goods of 90 do not fill the gap of 100 and are left out, so the message gives the totals
        // of the ledger lines alone.
        QTest::newRow("goods that do not make up the gap")
            << bill({{"Acme Traders", -118}, {"Output GST", 18}}, "Sales", 90) << false
            << "Payment 7: debits 118.00 do not equal credits 18.00";
        QTest::newRow("balanced lines leave the goods out")
            << bill({{"Acme Traders", -100}, {"Sales", 100}}, "Sales", 100) << true << QString();
        // The lines balance, so the cancellation is the only thing that keeps the voucher back,
        // and that is no problem to report.
        TallyVoucher cancelled = pay({{"Rent", -100}, {"Cash", 100}});
        cancelled.isCancelled = true;
        QTest::newRow("cancelled") << cancelled << false << QString();
        // One line would be refused if it were judged. Optional vouchers are set aside before
        // that, so no problem appears.
        TallyVoucher optional = pay({{"Cash", 100}});
        optional.isOptional = true;
        QTest::newRow("optional, one line") << optional << false << QString();
    }
    void plainVoucher()
    {
        QFETCH(TallyVoucher, v);
        QFETCH(bool, sent);
        QFETCH(QString, problem);
        FakeTally tally = FakeTally::standard();
        tally.voucherList = {v};
        Cloud cloud;
        QStringList log;
        const SyncSummary s = syncOnce(inputs(tally, cloud, &log));
        QCOMPARE(s.vouchers, sent ? 1 : 0);
        QCOMPARE(cloud.company()->vouchers.contains("P1"), sent);
        QCOMPARE(s.problems, problem.isEmpty() ? QStringList() : QStringList{problem});
        QCOMPARE(s.errors, problem.isEmpty() ? 0 : 1);
        QCOMPARE(s.status,
                 problem.isEmpty() ? QStringLiteral("success") : QStringLiteral("partial"));
        const auto errors = cloud.errorsOf("voucher");
        QCOMPARE(errors.size(), problem.isEmpty() ? 0 : 1);
        // The same words must reach the summary, the service and the log, and the service also
        // gets the GUID, so that the entry can be found again.
        if (!problem.isEmpty()) {
            QCOMPARE(errors[0].guid, std::optional<QString>("P1"));
            QCOMPARE(errors[0].message, problem);
            QVERIFY(log.contains("Skipped voucher P1: " + problem));
            QCOMPARE(cloud.lastRun().status, QStringLiteral("partial"));
            QCOMPARE(cloud.lastRun().errors, qint64(1));
        }
        if (sent) {
            // The row carries the voucher's lines, and the goods of an invoice whose lines
            // alone do not balance.
            const pellorasim::ReceivedVoucher &got = cloud.company()->vouchers.value("P1");
            QCOMPARE(got.date, QDate(2024, 4, 10));
            QCOMPARE(got.number, QStringLiteral("7"));
            // Tells the two forms a voucher can be sent in apart by the count of its lines: with
            // its goods, or its own lines only. A voucher without stock lines counts as completed
            // too, hence the second test further down.
            const bool completed = v.lines.size() + v.stock.size() == got.lines.size();
            QCOMPARE(got.lines.size(),
                     completed ? v.lines.size() + v.stock.size() : v.lines.size());
            // The voucher's own lines come first and unchanged. A difference within the half cent
            // is sent as it is and not evened out.
            for (qsizetype i = 0; i < v.lines.size(); ++i) {
                QCOMPARE(got.lines[i].ledger, v.lines[i].ledger);
                QCOMPARE(got.lines[i].debit, v.lines[i].debit);
                QCOMPARE(got.lines[i].credit, v.lines[i].credit);
            }
            if (completed && !v.stock.isEmpty()) {
                const pellorasim::ReceivedLine &goods = got.lines.last();
                QCOMPARE(goods.ledger, v.stock[0].ledger);
                // One side of a line is zero, so the sum is the amount whichever side the goods
                // went to.
                QCOMPARE(goods.debit + goods.credit, v.stock[0].amount);
                // The goods are a credit exactly when the debits were larger, which is the short
                // side.
                QCOMPARE(goods.credit > 0, v.totalDebit() > v.totalCredit());
            }
        }
        // Skipped or not, the voucher was processed: the watermark passes it.
        QCOMPARE(cloud.lastRun().voucherAlterId, qint64(5));
    }

    // A voucher sent plainly and cancelled or made optional in Tally afterwards: Pellora must
    // not keep it silently. Its removal is proposed where the service can remove it.
    void voidedAfterPlainSync_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("cancelled");  // else made optional
        QTest::addColumn<QString>("refusal"); // the service refuses the removal with this
        QTest::addColumn<QString>("problem");
        QTest::addColumn<bool>("staged");
        const QString name = QStringLiteral(" 7 (2024-04-10): ");
        QTest::newRow("cancelled payment")
            << "Payment" << true << ""
            << "Payment" + name +
                   "cancelled in Tally after it was sent to Pellora; its removal waits for "
                   "approval on Pellora"
            << true;
        // A voucher made optional takes the same path as a cancelled one; only the wording and the
        // reason sent with the removal differ.
        QTest::newRow("journal made optional")
            << "Journal" << false << ""
            << "Journal" + name +
                   "made optional in Tally after it was sent to Pellora; its removal waits for "
                   "approval on Pellora"
            << true;
        // The service says no, so this is an error, the run is partial and nothing is staged.
        QTest::newRow("removal refused")
            << "Payment" << true << "Removal refused by the test"
            << "Payment" + name +
                   "cancelled in Tally, but Pellora still holds it and refused its removal: "
                   "Removal refused by the test"
            << false;
        // The user is told, but it is not an error and the run is a success. Asking again could
        // not help, so the watermark moves past the voucher.
        QTest::newRow("a kind the service cannot remove")
            << "Credit Note" << true << ""
            << "Credit Note" + name +
                   "cancelled in Tally; if an earlier run sent it, Pellora still holds it and "
                   "offers no removal for this kind: remove it there"
            << false;
    }
    void voidedAfterPlainSync()
    {
        QFETCH(QString, type);
        QFETCH(bool, cancelled);
        QFETCH(QString, refusal);
        QFETCH(QString, problem);
        QFETCH(bool, staged);
        FakeTally tally = FakeTally::standard();
        // P2 is left alone throughout, to show that removing P1 takes nothing else with it.
        tally.voucherList = {
            voucher("P1", 5, 5, QDate(2024, 4, 10), type, "7", {{"Rent", -100}, {"Cash", 100}}),
            payment("P2", 6, QDate(2024, 4, 11))};
        Cloud cloud;
        QStringList log;
        // The first run has to send P1 plainly, otherwise there would be nothing on Pellora to
        // remove.
        QCOMPARE(syncOnce(inputs(tally, cloud, &log)).status, QStringLiteral("success"));
        QVERIFY(cloud.company()->vouchers.contains("P1"));

        TallyVoucher &voided = tally.voucherList[0];
        (cancelled ? voided.isCancelled : voided.isOptional) = true;
        // The first run left the mark at 6. Tally returns only what has a higher AlterID, so
        // without this the second run would never see the change.
        voided.alterId = 9;
        // The refusal is tied to P1's GUID, not to a number of calls, so it holds for as long as
        // the fault is set.
        if (!refusal.isEmpty())
            cloud.sim.faults().rejectStage.insert("P1", refusal);
        const SyncSummary s = syncOnce(inputs(tally, cloud, &log));
        // A removal that waits for approval is listed under the problems although the run
        // succeeds: someone still has to act on it.
        QCOMPARE(s.problems, QStringList{problem});
        const bool refused = !refusal.isEmpty();
        QCOMPARE(s.errors, refused ? 1 : 0);
        QCOMPARE(s.status, refused ? QStringLiteral("partial") : QStringLiteral("success"));
        // A staged removal counts as a voucher handled; a refused or impossible one does not.
        QCOMPARE(s.vouchers, staged ? 1 : 0);
        QCOMPARE(cloud.errorsOf("voucher").size(), refused ? 1 : 0);
        // A refused removal is asked for again: the watermark stays below the voucher.
        QCOMPARE(cloud.lastRun().voucherAlterId, refused ? qint64(8) : qint64(9));

        // The ids of the removals are gathered for the approval below. The status must be Pending:
        // the run proposes and does not remove anything by itself.
        QList<qint64> voids;
        for (const pellorasim::StagedEntry &e : cloud.sim.state().staged) {
            if (e.guid == "P1" && e.action == "void") {
                voids.append(e.id);
                QCOMPARE(e.kind, type);
                QCOMPARE(e.status, QStringLiteral("Pending"));
                QCOMPARE(QString::fromStdString(e.payload["reason"].get<std::string>()),
                         cancelled ? QStringLiteral("Cancelled") : QStringLiteral("Optional"));
            }
        }
        QCOMPARE(voids.size(), staged ? 1 : 0);
        if (!staged)
            return;
        // Approved on Pellora, the entry goes; the next run finds nothing left to remove.
        runTask(cloud.api->stageDecide(cloud.company()->id, voids, true, QString()));
        QVERIFY(!cloud.company()->vouchers.contains("P1"));
        // A higher AlterID brings P1 back to the third run. It is still void in Tally, but Pellora
        // no longer holds it, so nothing is proposed or reported.
        voided.alterId = 10;
        const SyncSummary after = syncOnce(inputs(tally, cloud, &log));
        QCOMPARE(after.status, QStringLiteral("success"));
        QVERIFY(after.problems.isEmpty());
        // P2 was sent once over three runs, since its AlterID never passed the mark again.
        expectReceived(cloud.company()->vouchers, {"P2"});
    }

    void pelloraMarkers_data()
    {
        QTest::addColumn<QString>("narration");
        QTest::addColumn<bool>("sent");
        // The marker may stand anywhere in the narration, but it has to match exactly: the opening
        // bracket, capitals and the colon. The last two rows miss by one detail each and are sent.
        QTest::newRow("receipt written back") << "Advance [PLR:17]" << false;
        QTest::newRow("bill written back") << "[PLRB:3] from the web" << false;
        QTest::newRow("no colon") << "see [PLR 17]" << true;
        QTest::newRow("lower case") << "[plr:17]" << true;
    }
    void pelloraMarkers()
    {
        QFETCH(QString, narration);
        QFETCH(bool, sent);
        FakeTally tally = FakeTally::standard();
        // The receipt balances and would be sent if not for its narration. Its AlterID of 99 is
        // far above P1's 3, so the mark shows whether it was passed.
        TallyVoucher marked = voucher("R1", 99, 9, QDate(2024, 6, 1), "Receipt", "R-5",
                                      {{"Cash", -10}, {"Acme Traders", 10}});
        marked.narration = narration;
        tally.voucherList = {payment("P1", 3, QDate(2024, 6, 2)), marked};
        Cloud cloud;
        QStringList log;
        const SyncSummary s = syncOnce(inputs(tally, cloud, &log));
        // Leaving out Pellora's own entries is normal, so the run is a full success.
        QCOMPARE(s.status, QStringLiteral("success"));
        expectReceived(cloud.company()->vouchers,
                       sent ? QStringList{"P1", "R1"} : QStringList{"P1"});
        QCOMPARE(log.contains("Receipt R-5: came from pellora; not sent back"), !sent);
        // The mark passes the entry that was left out, otherwise each later run would read it
        // again.
        QCOMPARE(cloud.lastRun().voucherAlterId, qint64(99));
        QCOMPARE(cloud.company()->lastVoucherAlterId, qint64(99));
    }

    // Where every voucher Tally returned went, month by month: the parts add up.
    void voucherCountsAddUp()
    {
        FakeTally tally = FakeTally::standard();
        TallyVoucher cancelled = payment("C", 3, QDate(2024, 4, 3));
        cancelled.isCancelled = true;
        TallyVoucher optional = payment("O", 4, QDate(2024, 5, 3));
        optional.isOptional = true;
        TallyVoucher fromPellora = payment("M", 5, QDate(2024, 5, 4));
        fromPellora.narration = "[PLR:12]";
        // One voucher for each way out, with P1 and P2 sent: C is cancelled, O optional, M written
        // by Pellora, U has a single line, and R is turned down by the service.
        tally.voucherList = {payment("P1", 1, QDate(2024, 4, 1)),
                             payment("P2", 2, QDate(2024, 5, 1)),
                             cancelled,
                             optional,
                             fromPellora,
                             voucher("U", 6, 6, QDate(2024, 5, 5), "Journal", "J1", {{"Rent", -5}}),
                             payment("R", 7, QDate(2024, 6, 1))};
        Cloud cloud;
        cloud.sim.faults().rejectGuids.insert("R", "Not today");
        const SyncSummary s = syncOnce(inputs(tally, cloud, nullptr));
        // The two errors are U, refused before sending, and R, refused by the service.
        QCOMPARE(s.text(), QStringLiteral("partial: 11 groups, 8 ledgers, 2 vouchers, 2 errors"));
        fenbridge::VoucherCounts expected;
        // 2 synced + 2 cancelled or optional + 1 from Pellora + 2 not sent = 7 returned.
        expected.returned = 7;
        expected.synced = 2;
        expected.cancelledOrOptional = 2;
        expected.fromPellora = 1;
        expected.notSent = 2;
        QCOMPARE(s.voucherCounts, std::optional(expected));
        QCOMPARE(s.countsText(),
                 QStringLiteral("Tally returned 7 vouchers: 2 synced, 2 left out as cancelled or "
                                "optional, 1 written from Pellora, not sent back, 2 not sent (see "
                                "the problems)"));

        // A run that stops before the vouchers has no counts to give.
        tally.closeAtCheck = tally.openChecks + 2;
        // The fake counts its open checks on across runs, so adding 2 to the count so far closes
        // the company at the second check of this run.
        const SyncSummary stopped = syncOnce(inputs(tally, cloud, nullptr));
        QVERIFY(stopped.note);
        // Empty and not zeros, because a run that never got to the vouchers cannot say that Tally
        // returned none.
        QCOMPARE(stopped.voucherCounts, std::optional<fenbridge::VoucherCounts>());
        QCOMPARE(stopped.countsText(), QString());
    }

    void problemListHoldsTwoHundred()
    {
        FakeTally tally = FakeTally::standard();
        // The parent is in none of the books, so the nature of these groups cannot be found. Each
        // is skipped with a problem of its own and the run goes on.
        for (int i = 1; i <= 205; ++i)
            tally.groupList.append(group(QStringLiteral("Lost %1").arg(i), "Not In Tally"));
        tally.closeAtCheck = 3; // stops the run while it reads the ledgers
        Cloud cloud;
        const SyncSummary s = syncOnce(inputs(tally, cloud, nullptr));
        QCOMPARE(s.status, QStringLiteral("partial"));
        // 205 skipped groups and the stop itself. The errors are counted in full, while the list
        // of problems is cut.
        QCOMPARE(s.errors, 206);
        QCOMPARE(s.groups, 11);
        // The first 200 are kept and later ones are only counted: 206 - 200 = 6 dropped. The stop
        // is among those, so on a long list the summary's note is where to look for it.
        QCOMPARE(s.problems.size(), 200);
        QCOMPARE(s.problems.first(),
                 QStringLiteral("Cannot tell the nature of group \"Lost 1\": its parent chain does "
                                "not end in a Tally primary group"));
        QVERIFY(s.problems.last().contains("\"Lost 200\""));
        QCOMPARE(s.problemsDropped, 6); // five groups and the stop
        // Every skip still reached the service, and so did the stop.
        QCOMPARE(cloud.errorsOf("group").size(), 205);
        QCOMPARE(cloud.errorsOf("run").size(), 1);
        QCOMPARE(cloud.errorsOf("group").last().guid, std::optional<QString>("G-Lost 205"));
    }

    void stopAtEachStage_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("note");
        QTest::addColumn<int>("groups");
        QTest::addColumn<int>("ledgers");
        QTest::addColumn<int>("vouchers");
        QTest::addColumn<int>("errors");
        QTest::addColumn<bool>("recorded"); // the run record was closed on the service

        // No run has been started on the service when registering fails, so there is no record to
        // close, and the last column is false.
        QTest::newRow("registration refused") << Setup([](FakeTally &, Cloud &c) {
            c.sim.faults().refuseMessage = "Company limit reached";
            c.sim.faults().refuse.next(1, "/account/tally/company/register");
        }) << "registering the company"
                                              << "failed"
                                              << "Company limit reached" << 0 << 0 << 0 << 1
                                              << false;
        // A garbled id must stop the run before anything is filed under company or run 0.
        for (const char *id : {R"("abc")", "5.0", "1e20"})
            QTest::addRow("registration with company id %s", id)
                << Setup([id](FakeTally &, Cloud &c) {
                       // The id goes into the body as it stands: a text, a fraction and a number
                       // beyond 64 bits. None may be turned into a usable id or into 0. The lambda
                       // keeps only a pointer, which works because it points to a string literal.
                       c.sim.faults().cannedBody =
                           R"({"status": 1, "data": {"rs0": [{"tally_company_id": )" +
                           QByteArray(id) + R"(, "last_master_alter_id": 0}]}})";
                       c.sim.faults().canned.next(1, "/account/tally/company/register");
                   })
                << "registering the company"
                << "failed"
                << "Pellora at %PELLORA: The server did not return a company id" << 0 << 0 << 0 << 1
                << false;
        QTest::newRow("run start with run id 0")
            << Setup([](FakeTally &, Cloud &c) {
                   // The number is well formed here, but 0 is not a run id, so it is treated as if
                   // none had come.
                   c.sim.faults().cannedBody = R"({"status": 1, "data": {"rs0": [{"run_id": 0}]}})";
                   c.sim.faults().canned.next(1, "/account/tally/run/start");
               })
            << "registering the company"
            << "failed"
            << "Pellora at %PELLORA: The server did not return a run id" << 0 << 0 << 0 << 1
            << false;
        QTest::newRow("session over at the two-way check")
            << Setup([](FakeTally &, Cloud &c) {
                   // A session that is over has to stop the run at this check. Taken as two-way
                   // sync being off, it would let the run go on with calls that are bound to fail.
                   c.sim.faults().invalidSession.next(1, "/account/tally/two-way/get");
               })
            << "registering the company"
            << "failed"
            << "Your session has expired. Sign in again." << 0 << 0 << 0 << 1 << false;
        QTest::newRow("Tally answers 500 for the groups")
            << Setup([](FakeTally &t, Cloud &) {
                   // failOn picks the calls by their text. The plain word meets the first call of
                   // its kind, while the later rows add a month to choose one read.
                   t.failOn = "groups";
                   t.failure = [] {
                       throw fenbridge::TallyTransportError("Tally replied HTTP 500");
                   };
               })
            << "reading the groups from Tally"
            << "failed"
            << "the connection failed (Tally replied HTTP 500)" << 0 << 0 << 0 << 1 << true;
        QTest::newRow("group batch refused") << Setup([](FakeTally &, Cloud &c) {
            c.sim.faults().refuseMessage = "Groups are locked";
            // The groups were read but not taken, so the count of groups stays at 0: it counts
            // what was sent, not what was read.
            c.sim.faults().refuse.next(1, "/account/tally/group/upsert");
        }) << "sending the groups to Pellora"
                                             << "failed"
                                             << "Groups are locked" << 0 << 0 << 0 << 1 << true;
        // A company closed by its user makes the run partial; the other stops in this table make
        // it failed. The third open check comes after the groups have gone out.
        QTest::newRow("company closed before the ledgers")
            << Setup([](FakeTally &t, Cloud &) { t.closeAtCheck = 3; })
            << "reading the ledgers from Tally"
            << "partial"
            << "Acme Trading Co is no longer open in Tally" << 11 << 0 << 0 << 1 << true;
        QTest::newRow("ledger batch meets a gateway page")
            << Setup([](FakeTally &, Cloud &c) {
                   // The reply is a web page and not JSON. The message must give the HTTP status
                   // and not complain of the page's text.
                   c.sim.faults().badGateway.next(1, "/account/tally/ledger/upsert");
               })
            << "sending the ledgers to Pellora"
            << "failed"
            << "Pellora at %PELLORA: Unexpected reply from the server (HTTP 502)" << 11 << 0 << 0
            << 1 << true;
        QTest::newRow("April's reply unreadable")
            << Setup([](FakeTally &t, Cloud &) {
                   // With no month given, the first voucher read fails, which is April's, so no
                   // voucher has been sent.
                   t.failOn = "vouchers";
                   t.failure = [] {
                       throw fenbridge::TallyFormatError("Premature end of document");
                   };
               })
            << "reading the entries of Apr 2024 from Tally"
            << "failed"
            << "a reply could not be read (Premature end of document)" << 11 << 8 << 0 << 1 << true;
        QTest::newRow("May's read times out")
            << Setup([](FakeTally &t, Cloud &) {
                   // April was sent before May's read failed, which is the one voucher in the
                   // count.
                   t.failOn = "vouchers(2024-05";
                   t.failure = [] { throw fenbridge::TallyTimeoutError("Tally did not answer"); };
               })
            << "reading the entries of May 2024 from Tally"
            << "failed"
            << "Tally did not answer in time. " + fenbridge::tallyBusyAdvice() << 11 << 8 << 1 << 1
            << true;
        QTest::newRow("June's batch times out") << Setup([](FakeTally &t, Cloud &c) {
            // The reply is held back for 5 seconds against a limit of 300 milliseconds, so the
            // request times out without making the test slow.
            c.api->setRequestLimit(std::chrono::milliseconds(300));
            c.sim.faults().slowMs = 5000;
            t.failOn = "vouchers(2024-06";
            // The slow reply is armed only when June is read. Armed in the setup, it would hit
            // April's batch, the first to use that path. The function throws nothing, so the read
            // itself goes through.
            t.failure = [&c] { c.sim.faults().slow.next(1, "/account/tally/voucher/upsert"); };
        }) << "sending the entries of Jun 2024"
                                                << "failed"
                                                << "Pellora at %PELLORA did not answer in time. "
                                                   "Tally is fine; sync again in a while"
                                                << 11 << 8 << 2 << 1 << true;
        // All four vouchers were sent, yet the run failed because its marks were not stored. Only
        // the first attempt to close is refused, so the one that records the stop is taken.
        QTest::newRow("closing the run refused") << Setup([](FakeTally &, Cloud &c) {
            c.sim.faults().refuseMessage = "Runs are read-only today";
            c.sim.faults().refuse.next(1, "/account/tally/run/finish");
        }) << "closing the run on Pellora"
                                                 << "failed"
                                                 << "Runs are read-only today" << 11 << 8 << 4 << 1
                                                 << true;
        // The single line is skipped and reporting it is refused, which stops the run before
        // July's batch goes out. That leaves three vouchers, and two errors: the skip and the
        // stop.
        QTest::newRow("error report refused while skipping") << Setup([](FakeTally &t, Cloud &c) {
            t.voucherList.append(
                voucher("ONE", 40, 40, QDate(2024, 7, 9), "Journal", "J1", {{"Rent", -5}}));
            c.sim.faults().refuseMessage = "Errors are switched off";
            c.sim.faults().refuse.next(1, "/account/tally/error/add");
        }) << "sending the entries of Jul 2024"
                                                             << "failed"
                                                             << "Errors are switched off" << 11 << 8
                                                             << 3 << 2 << true;
    }
    void stopAtEachStage()
    {
        QFETCH(Setup, setup);
        QFETCH(QString, stage);
        QFETCH(QString, status);
        QFETCH(QString, note);
        QFETCH(int, groups);
        QFETCH(int, ledgers);
        QFETCH(int, vouchers);
        QFETCH(int, errors);
        QFETCH(bool, recorded);
        FakeTally tally = FakeTally::standard();
        // One voucher a month from April to July, so the number sent tells how far the run got.
        tally.voucherList = {
            payment("APR", 11, QDate(2024, 4, 5)), payment("MAY", 12, QDate(2024, 5, 5)),
            payment("JUN", 13, QDate(2024, 6, 5)), payment("JUL", 14, QDate(2024, 7, 5))};
        Cloud cloud;
        // The simulator's address is known only once the Cloud exists, so the rows hold a
        // placeholder that is filled in here.
        note.replace("%PELLORA", cloud.api->baseUrl());
        setup(tally, cloud);
        QStringList log;
        const SyncSummary s = syncOnce(inputs(tally, cloud, &log));
        QCOMPARE(s.status, status);
        QCOMPARE(s.note, std::optional<QString>(note));
        QCOMPARE(s.groups, groups);
        QCOMPARE(s.ledgers, ledgers);
        QCOMPARE(s.vouchers, vouchers);
        QCOMPARE(s.errors, errors);
        // A stopped run must not claim the work of a whole one, or the next run would leave out
        // the clients and the cancelled entries.
        QVERIFY(!s.clientsSent && !s.cancelledRechecked);
        const QString stopped = "Stopped while " + stage + ": " + note;
        QCOMPARE(s.problems.last(), stopped);
        QCOMPARE(log.filter("Sync stopped: ").size(), 1);

        const auto &runs = cloud.sim.state().runs;
        // Not recorded covers both a run that was never started and one left open. The count is
        // tested first, so that an empty list is not indexed.
        QCOMPARE(runs.size() == 1 && runs[0].finished, recorded);
        if (recorded) {
            QCOMPARE(runs[0].status, status);
            QCOMPARE(runs[0].errors, qint64(errors));
            QCOMPARE(runs[0].vouchers, qint64(vouchers));
            // The record is closed with marks of 0 even if vouchers were sent, so nothing after
            // the stop can be taken as seen.
            QCOMPARE(runs[0].masterAlterId, qint64(0));
            QCOMPARE(runs[0].voucherAlterId, qint64(0));
            const auto runErrors = cloud.errorsOf("run");
            QCOMPARE(runErrors.size(), 1);
            // The stop concerns the run as a whole, so it is reported without a GUID.
            QCOMPARE(runErrors[0].guid, std::optional<QString>());
            QCOMPARE(runErrors[0].message, stopped);
        }
        // Nothing new is recorded as seen, so the next run starts from the old marks.
        if (const pellorasim::Company *co = cloud.company()) {
            QCOMPARE(co->lastMasterAlterId, qint64(0));
            QCOMPARE(co->lastVoucherAlterId, qint64(0));
            for (const auto &v : co->vouchers)
                QCOMPARE(v.upserts, 1);
        }
    }

    // A stopped run whose stop Pellora does not take says so in the log; an ended session
    // leaves the record open, to be closed at the next start.
    void stopNotRecorded_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QString>("failure"); // empty: any words of the transport's
        QTest::addColumn<bool>("closed");

        // Only the report of the stop is refused. Closing the run is a call of its own and still
        // goes through, so the record is closed.
        QTest::newRow("error report refused") << Setup([](FakeTally &t, Cloud &c) {
            t.closeAtCheck = 3;
            c.sim.faults().refuseMessage = "Reports are off";
            c.sim.faults().refuse.next(1, "/account/tally/error/add");
        }) << "Reports are off" << true;
        QTest::newRow("Pellora unreachable") << Setup([](FakeTally &t, Cloud &c) {
            t.failOn = "ledgers";
            // The service goes away while Tally is being read, so both the report and the closing
            // fail. The wording then depends on the network layer, and the row leaves it open.
            t.failure = [&c] {
                c.sim.close();
                throw fenbridge::TallyTransportError("Tally replied HTTP 500");
            };
        }) << QString() << false;
        // Once the session is over, closing cannot succeed either, so the run stays open.
        QTest::newRow("session over") << Setup([](FakeTally &t, Cloud &c) {
            t.closeAtCheck = 3;
            c.sim.faults().invalidSession.next(1, "/account/tally/error/add");
        }) << "Your session has expired. Sign in again."
                                      << false;
    }
    void stopNotRecorded()
    {
        QFETCH(Setup, setup);
        QFETCH(QString, failure);
        QFETCH(bool, closed);
        FakeTally tally = FakeTally::standard();
        Cloud cloud;
        setup(tally, cloud);
        QStringList log;
        const SyncSummary s = syncOnce(inputs(tally, cloud, &log));

        const pellorasim::Run &run = cloud.lastRun();
        const QString prefix =
            QStringLiteral("Run %1: the stop was not recorded on Pellora: ").arg(run.id);
        const QStringList said = log.filter(prefix);
        // One line, even when both the report and the closing have failed.
        QCOMPARE(said.size(), 1);
        if (failure.isEmpty())
            QVERIFY(said[0].size() > prefix.size());
        else
            QCOMPARE(said[0], prefix + failure);
        QCOMPARE(run.finished, closed);
        // The id of the open run is handed back in the summary, which lets the next start close
        // it; a closed run gives none.
        QCOMPARE(s.openRun, closed ? std::optional<qint64>() : std::optional<qint64>(run.id));
    }

    void rerunAfterStopLosesNothing()
    {
        FakeTally tally = FakeTally::standard();
        // The vouchers are nine days apart, from 10 April to 27 December 2024, with AlterIDs from
        // 101 to 130, so a stop in between leaves some sent and some not.
        for (int i = 1; i <= 30; ++i)
            tally.voucherList.append(
                payment(QStringLiteral("V%1").arg(i), 100 + i, QDate(2024, 4, 1).addDays(i * 9)));
        tally.closeAtCheck = 12; // somewhere in the autumn
        Cloud cloud;
        const SyncSummary stopped = syncOnce(inputs(tally, cloud, nullptr));
        QCOMPARE(stopped.status, QStringLiteral("partial"));
        // The exact number depends on how many open checks a run makes, so the test asks only that
        // the stop came somewhere in the middle.
        QVERIFY(stopped.vouchers > 0 && stopped.vouchers < 30);
        // The summary of a stopped run has to count exactly what the service took.
        QCOMPARE(cloud.company()->vouchers.size(), stopped.vouchers);

        tally.closeAtCheck.reset();
        const SyncSummary again = syncOnce(inputs(tally, cloud, nullptr));
        // The stopped run moved no marks, so all 30 go out again, including those already there.
        // The service keeps them by GUID, so none is doubled.
        QCOMPARE(again.text(),
                 QStringLiteral("success: 11 groups, 8 ledgers, 30 vouchers, 0 errors"));
        QCOMPARE(cloud.company()->vouchers.size(), 30);
        // Only now, after a complete run, does the mark move to the highest AlterID, 100 + 30.
        QCOMPARE(cloud.company()->lastVoucherAlterId, qint64(130));
    }
};

FENBRIDGE_TEST(SyncRunTest);
#include "sync_run_test.moc"
