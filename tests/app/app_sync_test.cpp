/*
 * Checks what a signed-in controller does over time: sync runs, the timers and polls that start
 * them, the run history, the saving of settings, and the texts that tell the user about it. Tests
 * that need only a refusal or a decision use prepared company lists, while runs that must read
 * real books go to a TallySimulator, usually through signInOn. Faults are armed before the step
 * they are meant for, and counters of saves or service calls are read before and after it, so each
 * test sees only its own effect. Timer tests shorten the controller's periods instead of waiting
 * for real minutes.
 */
#include "app/app_controller.h"
#include "failing_save.h"
#include "run_task.h"
#include "sim/sample/sample_company.h"
#include "sim/tally/tally_simulator.h"
#include "tally_answers.h"
#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#ifdef Q_OS_LINUX
#include "small_disk_linux.h"
#endif

using fenbridge::AppController;
namespace Settings = fenbridge::Settings;
using fenbridge::ScreenMemory;
using fenbridge::SyncSummary;
using fenbridge::TallyCompany;
using fenbridge::testing::runTask;
using fenbridge::testing::TestWorld;
using fenbridge::testing::waitUntil;
using tallyanswers::company;
using tallyanswers::controllerWorld;
using tallyanswers::firm;
using tallyanswers::listing;
using namespace std::chrono_literals;

namespace {

// Per-company settings are keyed by this GUID. As it is fixed, a test can store such settings
// before the controller has seen the book.
const QString bookGuid = QStringLiteral("5a1e0000-0000-4000-8000-00000000c0de");

// A small company of the firm: cash sales, and with `withClient` a sale on credit to a client.
tallysim::Book smallBook(bool withClient = false)
{
    tallysim::Company co;
    co.name = firm;
    co.guid = bookGuid;
    co.startingFrom = QDate(2024, 4, 1);
    co.booksFrom = QDate(2024, 4, 1);
    for (const tallysim::Group &g : tallysim::sample::defaultGroups())
        co.addGroup(g);
    tallysim::Ledger cash;
    cash.name = QStringLiteral("Cash");
    cash.parent = QStringLiteral("Cash-in-Hand");
    co.addLedger(cash);
    tallysim::Ledger sales;
    sales.name = QStringLiteral("Sales Account");
    sales.parent = QStringLiteral("Sales Accounts");
    co.addLedger(sales);
    // Two cash sales: 100 on 10 May 2024 and 200 on 10 June 2024. The entries of a voucher add up
    // to zero, with the debit side negative.
    for (int i = 1; i <= 2; ++i) {
        tallysim::Voucher v;
        v.date = QDate(2024, 4 + i, 10);
        v.type = QStringLiteral("Sales");
        v.number = QString::number(i);
        v.entries = {{QStringLiteral("Cash"), -100.0 * i, {}},
                     {QStringLiteral("Sales Account"), 100.0 * i, {}}};
        co.addVoucher(v);
    }
    // The credit sale goes in last. The flags test relies on that when it has the service refuse
    // vouchers.last().
    if (withClient) {
        tallysim::Ledger client;
        client.name = QStringLiteral("Mehta Stores");
        client.parent = QStringLiteral("Sundry Debtors");
        client.gstin = QStringLiteral("27AAECM1234F1Z5");
        co.addLedger(client);
        tallysim::Voucher v;
        v.date = QDate(2024, 9, 2);
        v.type = QStringLiteral("Sales");
        v.number = QStringLiteral("3");
        v.entries = {{client.name, -2500.0, {}}, {QStringLiteral("Sales Account"), 2500.0, {}}};
        co.addVoucher(v);
    }
    tallysim::Book book;
    book.addCompany(co);
    book.activeCompany = firm;
    return book;
}

// One text of all lines, so that a test can search the log or count a phrase without knowing which
// line holds it.
QString logText(const AppController &c)
{
    return c.log().join(QLatin1Char('\n'));
}

} // namespace

class AppSyncTest : public QObject {
    Q_OBJECT

    // A signed-in controller on the real Tally connection test against `tally`, with the
    // book's company chosen.
    static void signInOn(TestWorld &h, tallysim::TallySimulator &tally)
    {
        QVERIFY(tally.listen());
        // The real connection test: the world is made without the fake.
        AppController &c = h.controller();
        // The address must be set before the sign-in, because the sign-in already asks Tally for
        // its companies and chooses the only one open.
        runTask(c.setTallyUrl(tally.url().toString()));
        h.signIn();
        // Choosing the company writes the settings; those saves end before a test counts.
        QVERIFY(waitUntil([&] { return c.selected().has_value() && !c.settings().saving(); }));
    }

    // A flag that was not written reads as false, the same as one stored as false.
    static bool flag(TestWorld &h, const QString &prefix, const QString &guid)
    {
        return h.store().getBool(Settings::perCompany(prefix, guid)).value_or(false);
    }

private slots:
    void timers_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("interval");
        QTest::addColumn<bool>("syncTimer");
        QTest::addColumn<bool>("pollTimer");
        // Interval 0 switches off only the timed sync. The poll for requests from the web page
        // goes on.
        QTest::newRow("owner, never")
            << pellorasim::ownerUser << pellorasim::ownerPassword << 0 << false << true;
        QTest::newRow("owner, 30 min")
            << pellorasim::ownerUser << pellorasim::ownerPassword << 30 << true << true;
        QTest::newRow("partner, 2 min")
            << pellorasim::partnerUser << pellorasim::partnerPassword << 2 << true << true;
        // The stored interval of 30 changes nothing for a manager: this role gets neither timer.
        QTest::newRow("manager: no timer at all")
            << pellorasim::managerUser << pellorasim::managerPassword << 30 << false << false;
    }
    void timers()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(int, interval);
        QFETCH(bool, syncTimer);
        QFETCH(bool, pollTimer);
        TestWorld h{controllerWorld()};
        runTask(h.store().setInt("interval", interval));
        AppController &c = h.controller();
        // The first period is the length of one "minute" of the interval, the second is the time
        // between polls. An interval of 30 thus becomes a timer of 30 seconds, and 2 becomes 2
        // seconds.
        c.setTimerPeriods(1000ms, 7000ms);
        QVERIFY(!c.syncTimer() && !c.pollTimer()); // nothing before sign-in
        h.signIn(user, password);
        QCOMPARE(c.syncTimer() != nullptr, syncTimer);
        QCOMPARE(c.pollTimer() != nullptr, pollTimer);
        if (syncTimer) {
            QVERIFY(c.syncTimer()->isActive());
            QCOMPARE(c.syncTimer()->intervalAsDuration(), 1000ms * interval);
        }
        if (pollTimer)
            QCOMPARE(c.pollTimer()->intervalAsDuration(), 7000ms);
        c.signOut();
        QVERIFY(!c.syncTimer() && !c.pollTimer());
    }

    // A new interval restarts both timers: the next tick is one full new period away.
    void intervalChangeRestarts()
    {
        TestWorld h{controllerWorld()};
        AppController &c = h.controller();
        // With a minute of 2000 ms, an interval of 2 gives 4000 ms, the same as the poll period,
        // so one limit of 3500 ms serves both timers. After the wait of a second about 3000 ms are
        // left, which is below it; after a restart nearly 4000 ms are, which is above it.
        c.setTimerPeriods(2000ms, 4000ms);
        h.signIn();
        // Coarse timers may be off by 5% (200 ms here): a second is well clear of that.
        QTest::qWait(1000);
        QVERIFY(c.pollTimer()->remainingTimeAsDuration() < 3500ms);
        runTask(c.setInterval(2));
        QCOMPARE(c.syncTimer()->intervalAsDuration(), 4000ms);
        QVERIFY(c.syncTimer()->remainingTimeAsDuration() > 3500ms);
        QVERIFY(c.pollTimer()->remainingTimeAsDuration() > 3500ms);
        runTask(c.setInterval(0));
        QVERIFY(!c.syncTimer());
        QVERIFY(c.pollTimer());
        // Zero is stored as a value of its own. The fallback of -1 would show that the key is
        // missing.
        QCOMPARE(h.store().getInt("interval").value_or(-1), 0);
    }

    // The sync timer's tick runs syncNow (here skipped: nothing is chosen).
    void tickRunsSync()
    {
        TestWorld h{controllerWorld()};
        AppController &c = h.controller();
        // A minute of 30 ms and an interval of 2 make a tick every 60 ms. The poll, a minute away,
        // stays out of the test.
        c.setTimerPeriods(30ms, 60000ms);
        runTask(c.setInterval(2));
        h.signIn();
        QVERIFY(waitUntil(
            [&] { return logText(c).contains("Sync skipped: Pick a Tally company first"); }));
        // Signing out removes the timers, so no further tick starts a sync while the world is
        // taken down.
        c.signOut();
    }

    // A spell of failing timed syncs is told once; a sync that runs ends the spell.
    void timedFailureToldOnce()
    {
        TestWorld h{controllerWorld()};
        AppController &c = h.controller();
        // A tick comes every 40 ms, so a spell of several failures passes quickly.
        c.setTimerPeriods(20ms, 60000ms);
        runTask(c.setInterval(2));
        QStringList told;
        connect(&c, &AppController::timedSyncFailed, this,
                [&](const QString &text) { told.append(text); });
        h.signIn(); // nothing chosen: every tick is skipped
        // Three skipped syncs are in the log, but the signal must have come only once.
        QVERIFY(waitUntil([&] { return logText(c).count("Sync skipped: ") >= 3; }));
        QCOMPARE(told, QStringList{"Sync skipped: Pick a Tally company first"});

        // A run that starts (here with the book's company) ends the spell.
        tallysim::TallySimulator tally(smallBook());
        QVERIFY(tally.listen());
        // The world was built with prepared company answers. From here on the company check has to
        // ask the simulator at the address it is given, so the tester is replaced by the real
        // client.
        c.connectionTester = [](QString url) {
            return fenbridge::TallyClient(std::move(url)).test();
        };
        runTask(c.setTallyUrl(tally.url().toString()));
        runTask(c.select(bookGuid));
        QVERIFY(waitUntil([&] { return logText(c).contains("Sync finished: success"); }));
        QCOMPARE(told.size(), 1);
        // An address without a scheme makes the next timed sync fail. The success before it ended
        // the first spell, so this failure is new and is told as the second one.
        runTask(c.setTallyUrl(QStringLiteral("localhost:9000")));
        QVERIFY(waitUntil([&] { return told.size() == 2; }));
        // Skipped, or failed when a run had already passed its check.
        QVERIFY2(told[1].contains("The Tally address \"localhost:9000\" is not a web address"),
                 qPrintable(told[1]));
        c.signOut();
    }

    // The last runs outlive the controller: a new one on the same settings shows them, and
    // the signed-in firm sees only its own.
    void historyAfterRestart()
    {
        TestWorld h{controllerWorld(false)};
        tallysim::TallySimulator tally(smallBook());
        // The service refuses one voucher, which makes the first run "partial". With the refusal
        // cleared the second run succeeds, so the two records can be told apart.
        h.pellora.faults().rejectGuids.insert(tally.book().companies.first().vouchers.first().guid,
                                              "Not today");
        signInOn(h, tally);
        AppController &c = h.controller();
        runTask(c.syncNow());
        h.pellora.faults().rejectGuids.clear();
        runTask(c.syncNow());
        const QList<AppController::RunRecord> runs = c.recentRuns();
        // The newest run comes first: runs[0] is the successful second run and runs[1] the partial
        // first one.
        QCOMPARE(runs.size(), 2);
        QCOMPARE(runs[0].at, *c.lastSyncAt());
        QCOMPARE(runs[0].summary, c.lastSummary()->text());
        QCOMPARE(runs[0].counts, c.lastSummary()->countsText());
        QCOMPARE(runs[0].status, QStringLiteral("success"));
        QCOMPARE(runs[1].status, QStringLiteral("partial"));
        QCOMPARE(runs[0].company, firm);
        QCOMPARE(runs[0].firm, firm);

        c.signOut();
        h.restart();
        AppController again(h.store());
        QCOMPARE(again.recentRuns(), runs);
        QVERIFY(!again.lastSummary()); // only the history outlives a start

        // Another firm's login on this machine sees none of them.
        TestWorld other{controllerWorld()};
        // The same stored history is given to a world whose firm has another name. The records
        // carry the firm they belong to, so after the sign-in none of them may show.
        runTask(other.store().setString("history", h.store().getString("history").value()));
        other.pellora.state().firmName = QStringLiteral("Verma Textiles");
        other.signIn();
        QVERIFY(other.controller().recentRuns().isEmpty());
    }

    // A history that cannot be read, whole or in part, costs only what is unreadable.
    void historyUnreadable_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("kept");
        QTest::newRow("not JSON") << "[{" << 0;
        QTest::newRow("not a list") << "{\"at\": 1}" << 0;
        // Three entries: an object whose time is not a date, a bare number, and an object with a
        // valid time. Only the third is kept.
        QTest::newRow("one bad record")
            << "[{\"at\": \"yesterday\", \"status\": \"success\"}, 7, {\"at\": "
               "\"2026-01-02T10:00:00.000\", \"status\": \"failed\", \"summary\": 3}]"
            << 1;
    }
    void historyUnreadable()
    {
        QFETCH(QString, stored);
        QFETCH(int, kept);
        TestWorld h{controllerWorld()};
        runTask(h.store().setString("history", stored));
        AppController &c = h.controller();
        QCOMPARE(c.recentRuns().size(), kept);
        // The kept record has the number 3 where a text belongs. It is read as "3" and does not
        // cost the record.
        if (kept)
            QCOMPARE(c.recentRuns()[0].summary, QStringLiteral("3"));
    }

    void nextSyncTime()
    {
        TestWorld h{controllerWorld()};
        AppController &c = h.controller();
        c.setTimerPeriods(60000ms, 60000ms);
        runTask(c.setInterval(5));
        // Before the sign-in there is no sync timer, and so no next time, although an interval is
        // set.
        QVERIFY(!c.nextSyncAt());
        h.signIn();
        const QDateTime at = c.nextSyncAt().value_or(QDateTime());
        // Five minutes are 300000 ms. The upper limit of 5 * 63000 = 315000 ms adds the 5 %, and
        // the lower one of 240000 ms leaves a minute for a slow machine.
        const qint64 ahead = QDateTime::currentDateTime().msecsTo(at);
        // A coarse timer may fire up to 5 % late, and says so in its remaining time.
        QVERIFY2(ahead > 4 * 60000 && ahead <= 5 * 63000, qPrintable(QString::number(ahead)));
        runTask(c.setInterval(0));
        QVERIFY(!c.nextSyncAt());
    }

    void skipped_data()
    {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QList<TallyCompany>>("open");
        QTest::addColumn<QString>("line");
        QTest::newRow("nothing chosen")
            << "" << QList<TallyCompany>{} << "Sync skipped: Pick a Tally company first";
        QTest::newRow("closed")
            << "g1" << QList<TallyCompany>{}
            << "Sync skipped: The selected company is not open in Tally. Open it in Tally, or "
               "pick another company.";
        QTest::newRow("another firm")
            << "g2" << QList<TallyCompany>{company("Verma Textiles", "g2")}
            << "Sync skipped: Tally company \"Verma Textiles\" does not match your Pellora firm "
               "\"" +
                   firm + "\".";
    }
    void skipped()
    {
        QFETCH(QString, chosen);
        QFETCH(QList<TallyCompany>, open);
        QFETCH(QString, line);
        TestWorld h{controllerWorld()};
        if (!chosen.isEmpty())
            runTask(h.store().setString("company", chosen));
        // The list is in place before the sign-in here. In the row "nothing chosen" it is empty,
        // so the sign-in still has nothing to choose.
        h.connection.answer = listing(open);
        h.signIn();
        AppController &c = h.controller();
        runTask(c.syncNow());
        QVERIFY2(c.log().last().endsWith("  " + line), qPrintable(c.log().last()));
        QVERIFY(!c.syncing());
        // A skipped sync is not a run. It leaves no summary and starts nothing at the service, but
        // the reason is both logged and shown as the message.
        QVERIFY(!c.lastSummary());
        QVERIFY(c.message());
        QCOMPARE(h.pellora.sim.calls("/account/tally/run/start"), 0);
    }

    // A poll while a run is busy does nothing; a later poll picks the request up.
    void pollDuringRun()
    {
        TestWorld h{controllerWorld()};
        runTask(h.store().setString("company", "g1"));
        // The company check is answered by the prepared list, but the books would have to come
        // from this port, where nothing listens. The run therefore gets past its check, starts,
        // and then fails.
        runTask(h.store().setString(
            "tallyUrl", QStringLiteral("http://127.0.0.1:%1").arg(tallyanswers::closedPort())));
        h.connection.answer = listing({company(firm, "g1")});
        h.signIn();
        AppController &c = h.controller();
        // The delay holds the run at its company check long enough for a poll to fall into it.
        h.connection.delay = 200ms;
        h.pellora.sim.raiseSyncRequest();

        auto run = c.syncNow();
        QVERIFY(c.syncing());
        runTask(c._scheduler._poll());
        // The poll must not even ask the service. Asking takes the request, and with a run already
        // busy it would be lost.
        QCOMPARE(h.pellora.sim.calls("/account/tally/sync-request/poll"), 0);
        runTask(std::move(run));
        QVERIFY(!c.syncing());
        QCOMPARE(c.lastSummary()->status, QStringLiteral("failed")); // Tally was not there

        h.connection.delay = 0ms;
        // The failed run above has already been counted as a start, so the polls are measured from
        // here.
        const int runs = h.pellora.sim.calls("/account/tally/run/start");
        runTask(c._scheduler._poll());
        QCOMPARE(h.pellora.sim.calls("/account/tally/sync-request/poll"), 1);
        QVERIFY(logText(c).contains("  Sync requested from the web page"));
        QCOMPARE(h.pellora.sim.calls("/account/tally/run/start"), runs + 1);
        runTask(c._scheduler._poll()); // the request was taken: nothing more
        QCOMPARE(h.pellora.sim.calls("/account/tally/run/start"), runs + 1);
    }

    void pollSessionExpired()
    {
        TestWorld h{controllerWorld()};
        h.signIn();
        AppController &c = h.controller();
        // The session ends on the service's side only; the controller learns of it from its next
        // call.
        h.pellora.sim.expireSessions();
        runTask(c._scheduler._poll());
        QVERIFY(!c.signedIn());
        QCOMPARE(c.message().value_or(QString()),
                 QStringLiteral("Your session has expired. Sign in again."));
        QVERIFY(!c.pollTimer() && !c.syncTimer());
        runTask(c._scheduler._poll()); // no session: nothing is sent
        // The one call is the poll that found the session over. The second poll added none.
        QCOMPARE(h.pellora.sim.calls("/account/tally/sync-request/poll"), 1);
    }

    void pollOtherFailureIgnored()
    {
        TestWorld h{controllerWorld()};
        h.signIn();
        AppController &c = h.controller();
        // A single 502 on a poll is no reason to bother the user: no message, and the session
        // stays.
        h.pellora.faults().badGateway.next(1, "/account/tally/sync-request/poll");
        runTask(c._scheduler._poll());
        QVERIFY(c.signedIn());
        QVERIFY(!c.message());
    }

    // Which per-company flags a run sets: only after "success", each as its summary says.
    void flags_data()
    {
        QTest::addColumn<bool>("withClient");
        QTest::addColumn<bool>("rejectOne");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("clientsSent");
        // The book has no client, so a successful run sends none and leaves `clientsSent` unset. A
        // client added later will still be sent.
        QTest::newRow("success without clients") << false << false << "success" << false;
        QTest::newRow("success with clients") << true << false << "success" << true;
        // The refused voucher makes the run partial, and then no flag is set, so that the next run
        // does this work again.
        QTest::newRow("partial") << true << true << "partial" << false;
    }
    void flags()
    {
        QFETCH(bool, withClient);
        QFETCH(bool, rejectOne);
        QFETCH(QString, status);
        QFETCH(bool, clientsSent);
        TestWorld h{controllerWorld(false)};
        tallysim::TallySimulator tally(smallBook(withClient));
        const tallysim::Company &book = tally.book().companies.first();
        if (rejectOne)
            h.pellora.faults().rejectGuids.insert(book.vouchers.last().guid, "Not today");
        signInOn(h, tally);
        AppController &c = h.controller();
        const QString guid = book.guid;

        runTask(c.syncNow());
        QVERIFY(c.lastSummary());
        QVERIFY2(c.lastSummary()->status == status,
                 qPrintable(c.lastSummary()->problems.join('\n')));
        QVERIFY(c.lastSyncAt());
        QVERIFY(!c.syncing());
        QVERIFY(c.log().last().contains("  Sync finished: " + status + ": "));
        const bool success = status == "success";
        QCOMPARE(flag(h, "clientsSent", guid), clientsSent);
        // This flag follows success alone. It is set even though the small book has no vendor.
        QCOMPARE(flag(h, "vendorContactsSent", guid), success);
        QCOMPARE(flag(h, "cancelledRechecked", guid),
                 success && c.lastSummary()->cancelledRechecked);
        // The memories are written whatever the status.
        for (const char *kind :
             {"receipts", "payments", "contras", "journals", "sales", "purchases"})
            QVERIFY2(h.store().getString(Settings::perCompany(kind, guid)), kind);
        // A run ends by reading the two-way state and the waiting counts, so both are known after
        // it.
        QVERIFY(c.twoWay());
        QVERIFY(c.waiting());
    }

    // A run saves the settings file once, with its record in the history; what it did not
    // change stays as it was.
    void oneSavePerRun()
    {
        TestWorld h{controllerWorld(false)};
        tallysim::TallySimulator tally(smallBook(true));
        signInOn(h, tally);
        AppController &c = h.controller();
        const QString guid = tally.book().companies.first().guid;
        const QString sales = Settings::perCompany("sales", guid);

        // The number can be trusted as a starting point because signInOn waits until the saves
        // caused by choosing the company have ended.
        int saves = h.store().saves();
        runTask(c.syncNow());
        QCOMPARE(c.lastSummary()->status, QStringLiteral("success"));
        QCOMPARE(h.store().saves(), saves + 1);
        QVERIFY(flag(h, "clientsSent", guid));
        const std::optional<QString> memory = h.store().getString(sales);
        QVERIFY(memory);
        QCOMPARE(c.recentRuns().size(), 1);

        saves = h.store().saves();
        runTask(c.syncNow());
        QCOMPARE(c.lastSummary()->status, QStringLiteral("success"));
        // The second run finds an unchanged book, but it still saves once, because its own record
        // joins the history. The memory of sales must come out identical.
        QCOMPARE(h.store().saves(), saves + 1);
        QCOMPARE(h.store().getString(sales), memory);
        QCOMPARE(c.recentRuns().size(), 2);
        // A second store reads the file afresh, which shows that the history is on disk and not
        // only in the first store's memory.
        fenbridge::SettingsStore again(h.store().path());
        runTask(again.open());
        QCOMPARE(again.getString(QString::fromLatin1(Settings::historyKey)),
                 h.store().getString(QString::fromLatin1(Settings::historyKey)));
    }

    // A run whose settings cannot be saved (a full disk, a read-only folder) leaves the file
    // as it was, shows why, and says in its result what a restart would make the next run do
    // again; the first later save that succeeds clears the message.
    void runNotSaved_data()
    {
        // `words` is the system's reason for the failed save. `again` is what the next run would
        // repeat after a restart, because the file still holds the state from before this run.
        QTest::addColumn<fenbridge::testing::SaveFault>("fault");
        QTest::addColumn<bool>("twoWay");
        QTest::addColumn<QString>("words");
        QTest::addColumn<QString>("again");
        using fenbridge::testing::SaveFault;
        const QString full = QStringLiteral("No space left on device");
        QTest::newRow("full disk, first run")
            << SaveFault::diskFull << false << full
            << "the next run sends every client again and sends every vendor's contacts again; "
               "the recent runs lose the runs since the last save";
        QTest::newRow("read-only folder, first run")
            << SaveFault::readOnly << false << QStringLiteral("Permission denied")
            << "the next run sends every client again and sends every vendor's contacts again; "
               "the recent runs lose the runs since the last save";
        // Vendor contacts are not named here: the first run succeeded and its flag was saved. That
        // run had no client to send, so the client flag dates from the second, unsaved run and
        // would be lost, as would the memory of the one proposal.
        QTest::newRow("full disk, a proposal")
            << SaveFault::diskFull << true << full
            << "the next run proposes again the 1 entry proposed since the settings were last "
               "saved and sends every client again; the recent runs lose the runs since the last "
               "save";
    }
    void runNotSaved()
    {
        QFETCH(fenbridge::testing::SaveFault, fault);
        QFETCH(bool, twoWay);
        QFETCH(QString, words);
        QFETCH(QString, again);
        TestWorld h{controllerWorld(false)};
        // Set before the sign-in, because the controller reads the two-way state right after it.
        h.pellora.state().twoWayEnabled = twoWay;
        // The first-run rows need a client in the book from the start. The proposal row starts
        // without one and adds it after the first run.
        tallysim::TallySimulator tally(smallBook(!twoWay));
        signInOn(h, tally);
        AppController &c = h.controller();
        if (twoWay) {
            // A first run learns the book; a sale on credit made after it is proposed.
            runTask(c.syncNow());
            QCOMPARE(c.lastSummary()->status, QStringLiteral("success"));
            tallysim::Ledger client;
            client.name = QStringLiteral("Mehta Stores");
            client.parent = QStringLiteral("Sundry Debtors");
            // The ledger goes in before the voucher that names it.
            tally.addLedger(firm, client);
            tallysim::Voucher v;
            v.date = QDate(2024, 9, 2);
            v.type = QStringLiteral("Sales");
            v.number = QStringLiteral("3");
            v.entries = {{client.name, -2500.0, {}}, {QStringLiteral("Sales Account"), 2500.0, {}}};
            tally.addVoucher(firm, v);
        }
        // Taken after the last good save and before the fault is set, so that the end of the test
        // can show that the failed save left every byte alone.
        const QByteArray before = [&] {
            QFile file(h.store().path());
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();
        // From here on each save fails. The sign-in, and in the proposal row the first run, have
        // saved normally.
        h.store().setDeviceMaker(fenbridge::testing::failingSave(fault));

        runTask(c.syncNow());
        QVERIFY(c.lastSummary());
        // A failed save does not change the status, because the service did take the data. The
        // trouble goes into the note that follows the counts in brackets.
        QCOMPARE(c.lastSummary()->status, QStringLiteral("success"));
        // The counts are taken from the summary, so this pins the wording around them and not the
        // size of the book.
        const QString result = "success: " + QString::number(c.lastSummary()->groups) +
                               " groups, " + QString::number(c.lastSummary()->ledgers) +
                               " ledgers, " + QString::number(c.lastSummary()->vouchers) +
                               " vouchers, 0 errors (the settings could not be saved: " + words +
                               "; if Fenbridge closes before a later save succeeds, " + again + ")";
        QCOMPARE(c.lastSummary()->text(), result);
        QVERIFY(c.log().last().endsWith("  Sync finished: " + result));
        QVERIFY(logText(c).contains("Settings: could not save " + h.store().path() + ": " + words));
        const QString folder = QDir::toNativeSeparators(QFileInfo(h.store().path()).absolutePath());
        QCOMPARE(c.message(),
                 "Fenbridge could not save its settings: " + words +
                     ". The settings of this session are kept until Fenbridge closes, and it "
                     "tries to save them again at the next change or sync: free some space on "
                     "the disk, or make " +
                     folder + " writable, and keep Fenbridge open until then.");
        // A timed run would tell it in the same words.
        QCOMPARE(c._scheduler._lastRunFailure, c.message());
        QFile file(h.store().path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
        // Windows does not replace a file that is still open.
        file.close();

        // An empty maker brings back normal saving. Changing the interval then triggers a save,
        // and that save must also write what the failed run left unsaved.
        h.store().setDeviceMaker({});
        runTask(c.setInterval(5));
        QVERIFY(!c.message());
        QVERIFY(c.log().last().endsWith("  Settings: saved again"));
        fenbridge::SettingsStore reopened(h.store().path());
        runTask(reopened.open());
        // This flag was not part of the change just made. Finding it in the file proves that the
        // earlier state was kept and written along with the interval.
        QCOMPARE(reopened.getBool(Settings::perCompany("vendorContactsSent", bookGuid)), true);
        QCOMPARE(reopened.getInt(QString::fromLatin1(Settings::intervalKey)), qint64(5));
    }

    // The same on a real full disk (a small tmpfs; root): runs until the disk is full, then
    // more runs; the file stays the last complete one and the failure is shown.
    void runOnAFullDisk()
    {
#ifdef Q_OS_LINUX
        TestWorld h{controllerWorld(false)};
        const QString folder = h.dir.filePath(QStringLiteral("small"));
        // The order of declarations matters, since locals are destroyed in reverse: first the
        // file, then the guard that moves the controller off this store, then the store, and the
        // disk of 65536 bytes last, when nothing uses it any more.
        fenbridge::testing::SmallDisk disk(folder, 64 * 1024);
        // Where the disk cannot be mounted, the test is skipped with the reason instead of
        // failing.
        if (!disk.mounted())
            QSKIP(qPrintable(disk.why));
        tallysim::TallySimulator tally(smallBook(true));
        fenbridge::SettingsStore store(folder + QStringLiteral("/settings.json"));
        runTask(store.open());
        // The world's controller is made again, now on the store that lies on the small disk.
        h.restart(&store);
        // The controller is done with the store it was made on before that goes, whatever
        // the test's end.
        const auto leave = qScopeGuard([&] { h.restart(); });
        signInOn(h, tally);
        AppController &c = h.controller();
        runTask(c.syncNow());
        QCOMPARE(c.lastSummary()->status, QStringLiteral("success"));
        QVERIFY(!c.lastSummary()->note);
        QFile file(store.path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file as the last successful run left it, read before the disk is filled.
        const QByteArray before = file.readAll();
        file.close();
        QVERIFY(disk.fill());
        // Several runs, because each one must report the failure again, and none of the repeated
        // attempts may damage the file.
        for (int run = 0; run < 3; ++run) {
            runTask(c.syncNow());
            QVERIFY(c.lastSummary()->note);
            QVERIFY2(c.lastSummary()->note->startsWith(
                         "the settings could not be saved: No space left on device"),
                     qPrintable(*c.lastSummary()->note));
            QVERIFY(c.message());
            QVERIFY(c.message()->startsWith(
                "Fenbridge could not save its settings: No space left on device."));
        }
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
#else
        QSKIP("a small disk to fill is mounted on Linux only");
#endif
    }

    // One unreadable memory is kept aside and starts afresh; the other five and the run go on.
    void unreadableMemory()
    {
        TestWorld h{controllerWorld(false)};
        tallysim::TallySimulator tally(smallBook());
        const QString sales = Settings::perCompany("sales", bookGuid);
        const QString receipts = Settings::perCompany("receipts", bookGuid);
        // A readable memory, to be found unchanged after the run although its neighbour was lost.
        const QString salesText = "{\"cutoff\":7,\"old\":[3,5],\"sent\":{\"g-1\":5}}";
        // The closing brace is missing, so this is not valid JSON.
        runTask(h.store().setString(receipts, "{\"cutoff\": \"seven\""));
        runTask(h.store().setString(sales, salesText));
        signInOn(h, tally);
        AppController &c = h.controller();

        const int saves = h.store().saves();
        runTask(c.syncNow());
        QCOMPARE(c.lastSummary()->status, QStringLiteral("success"));
        QCOMPARE(h.store().saves(), saves + 1); // the copy kept aside goes with the rest
        // The unreadable text is kept word for word under a key of its own, so starting afresh
        // does not destroy it.
        QCOMPARE(h.store().getString(AppController::unreadableKey(receipts)).value_or(QString()),
                 QStringLiteral("{\"cutoff\": \"seven\""));
        // The small book has no receipts, so the memory begun afresh is still equal to an empty
        // one after the run.
        QCOMPARE(h.store().getString(receipts).value_or(QString()), ScreenMemory{}.toJson());
        // Both sides are parsed before they are compared, so a difference in how the JSON is
        // written does not count.
        QCOMPARE(ScreenMemory::fromJson(h.store().getString(sales).value_or(QString())),
                 ScreenMemory::fromJson(salesText));
        QVERIFY(logText(c).contains("Settings: " + receipts + " could not be read"));
    }

    // The run's progress is state while it runs, and gone when it ends.
    void progressWhileSyncing()
    {
        TestWorld h{controllerWorld(false)};
        tallysim::TallySimulator tally(smallBook());
        signInOn(h, tally);
        AppController &c = h.controller();
        QList<fenbridge::SyncProgress> seen;
        bool withoutSyncing = false;
        connect(&c, &AppController::changed, this, [&] {
            if (c.syncProgress()) {
                seen.append(*c.syncProgress());
                // Once set this stays set, so a single moment with progress but no running sync is
                // enough to fail the test.
                withoutSyncing = withoutSyncing || !c.syncing();
            }
        });
        runTask(c.syncNow());
        QVERIFY(!c.syncProgress());
        QVERIFY(!withoutSyncing);
        QVERIFY(!seen.isEmpty());
        QCOMPARE(seen.first().stage, QStringLiteral("registering the company"));
        // The total counts the months to be read, not those with vouchers: this book has sales in
        // only two.
        QCOMPARE(seen.last().monthsTotal, 12);
        // The lambda holds references to `seen` and `withoutSyncing`. They are destroyed before
        // the world with its controller, so the connection has to end first.
        c.disconnect(this);
    }

    // A time-out while the counts are read after a run is logged; the run's result stands.
    void countsTimeOutAfterRun()
    {
        TestWorld h{controllerWorld(false)};
        tallysim::TallySimulator tally(smallBook());
        signInOn(h, tally);
        AppController &c = h.controller();
        // The service is made to take 1000 ms for one answer, well over this limit of 300 ms, so
        // that read times out. Both are set after the sign-in, to leave its own reads alone.
        c.setApiLimits(300ms, 300ms);
        h.pellora.faults().slowMs = 1000;
        h.pellora.faults().slow.next(1, "/account/tally/stage/list");
        runTask(c.syncNow());
        QCOMPARE(c.lastSummary()->status, QStringLiteral("success"));
        QVERIFY(!c.syncing());
        // Counts that could not be read are shown as unknown, not as the numbers from before.
        QVERIFY(!c.waiting());
        QVERIFY(logText(c).contains("  Waiting counts: not read ("));
        // The line about the counts comes before the closing one, so the run's result is still the
        // last thing in the log.
        QVERIFY(c.log().last().contains("  Sync finished: success: "));
        // A time-out says nothing about the session, so the user stays signed in.
        QVERIFY(c.signedIn());
    }

    void reportBeforeSync()
    {
        TestWorld h{controllerWorld()};
        AppController &c = h.controller();
        // Gives the report's log part one line to show. In the expected text "-" stands for each
        // value that is not known yet.
        c._addLog("first");
        QCOMPARE(c.report(),
                 QStringLiteral("Fenbridge " FENBRIDGE_VERSION "\nCompany: -\nFirm: -\nLast sync: "
                                "-\nResult: none yet\n\nLog:\n") +
                     c.log().first());
    }

    void reportAfterSync()
    {
        TestWorld h{controllerWorld(false)};
        tallysim::TallySimulator tally(smallBook());
        // One refused voucher gives the report a problem to list and the counts something that was
        // not sent.
        h.pellora.faults().rejectGuids.insert(tally.book().companies.first().vouchers.first().guid,
                                              "Not today");
        signInOn(h, tally);
        AppController &c = h.controller();
        runTask(c.syncNow());
        // The order is fixed: title, company, firm, last sync, result, counts, a blank line, then
        // the problems. value() gives empty text for a missing line, so a short report fails a
        // comparison instead of stopping the program.
        const QStringList lines = c.report().split('\n');
        QCOMPARE(lines.value(1), "Company: " + firm);
        QCOMPARE(lines.value(2), "Firm: " + firm);
        // ISO 8601, local time with milliseconds and no zone.
        QVERIFY2(
            QRegularExpression("^Last sync: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}$")
                .match(lines.value(3))
                .hasMatch(),
            qPrintable(lines.value(3)));
        // "Last sync: " is 11 characters long; what follows must read back as exactly the time the
        // controller holds.
        QCOMPARE(QDateTime::fromString(lines.value(3).mid(11), Qt::ISODateWithMs), *c.lastSyncAt());
        QCOMPARE(lines.value(4), "Result: " + c.lastSummary()->text());
        // The one refused voucher is what the counts miss.
        QVERIFY2(lines.value(5).startsWith("Counts: Tally returned ") &&
                     lines.value(5).endsWith(", 1 not sent (see the problems)"),
                 qPrintable(lines.value(5)));
        QCOMPARE(lines.value(6), QString());
        QCOMPARE(lines.value(7), QStringLiteral("Problems:"));
        QCOMPARE(lines.value(8), "- " + c.lastSummary()->problems.first());
        // With a single problem the list is complete, so the line about unlisted ones must not
        // appear.
        QVERIFY(!c.report().contains("more not listed"));
        QVERIFY(c.report().endsWith("\n\nLog:\n" + c.log().join('\n')));
    }

    void twoWaySwitch_data()
    {
        QTest::addColumn<QString>("fault"); // "", "refuse", "expire"
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("line");
        // `result` is the text that setTwoWay gives back. Empty means that the switch was made.
        QTest::newRow("switched") << ""
                                  << ""
                                  << "Two-way sync switched on";
        QTest::newRow("refused") << "refuse"
                                 << "Refused by the simulator"
                                 << "Two-way sync not changed: Refused by the simulator";
        QTest::newRow("session over")
            << "expire"
            << "Your session has expired. Sign in again."
            << "Two-way sync not changed: Your session has expired. Sign in again.";
    }
    void twoWaySwitch()
    {
        QFETCH(QString, fault);
        QFETCH(QString, result);
        QFETCH(QString, line);
        TestWorld h{controllerWorld()};
        h.signIn();
        AppController &c = h.controller();
        // The switch must be off at the start, or a refused change could not be told from a
        // successful one.
        QVERIFY(!c.twoWay()->enabled);
        if (fault == "refuse")
            h.pellora.faults().refuse.next(1, "/account/tally/two-way/set");
        if (fault == "expire")
            h.pellora.sim.expireSessions();
        const auto got = runTask(c.setTwoWay(true));
        QCOMPARE(got.value_or(QString()), result);
        QVERIFY(logText(c).contains("  " + line));
        // Ending the session also clears the two-way state, so it has to be checked for presence
        // first. After a refusal it is still there, and still off.
        QCOMPARE(c.twoWay() && c.twoWay()->enabled, fault.isEmpty());
        // Only the expired session signs the user out. After a plain refusal the reason is
        // returned and logged, and the session goes on.
        QCOMPARE(c.signedIn(), fault != "expire");
        if (fault == "expire")
            QCOMPARE(c.message().value_or(QString()), result);
    }

    // The run's own look at the company list: an answer that cannot be read, or that lacks
    // the company where malformed bytes stand, stops the run without saying the company
    // closed; malformed bytes elsewhere in the list do not; a company really closed does.
    void openCheck_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("note");
        const QString garbled = "Tally's answer to the company check was garbled (%1); the "
                                "company may still be open. Press \"Tally to Pellora\" to try "
                                "again";
        // "failed" goes with an answer that proves nothing about the company, and the note says
        // that it may still be open.
        QTest::newRow("not well-formed") << "malformed XML"
                                         << "failed" << garbled.arg("Premature end of document.");
        QTest::newRow("bytes in its name") << "bad bytes in its name"
                                           << "failed" << garbled.arg("4 malformed byte(s)");
        QTest::newRow("bytes in its GUID") << "bad bytes in its GUID"
                                           << "failed" << garbled.arg("1 malformed byte(s)");
        // The company itself can be found in this list, so damage to another entry must not stop
        // the run.
        QTest::newRow("bytes in another company's name") << "bad bytes in another name"
                                                         << "success" << QString();
        // A readable list without the company is proof that it was closed. The run then ends as
        // "partial" and says so.
        QTest::newRow("closed") << "closed"
                                << "partial" << firm + " is no longer open in Tally";
    }
    void openCheck()
    {
        QFETCH(QString, fault);
        QFETCH(QString, status);
        QFETCH(QString, note);
        fenbridge::testing::WorldOptions options;
        tallysim::Book book = fenbridge::testing::plainBook(firm);
        tallysim::Company other = fenbridge::testing::plainCompany("Other Traders");
        other.guid = "5f0c8e2a-0000-4c1d-9b7e-0000000000aa";
        // A second company is needed for the row that damages a name other than the firm's. It
        // must be in the book before the book is copied into the options.
        book.addCompany(other);
        options.tally = book;
        fenbridge::testing::TestWorld world(std::move(options));
        world.signIn();
        // With two companies open, this makes sure that the sign-in has settled on the firm's own
        // before the faults are aimed at it.
        QCOMPARE(world.companyName(), firm);

        // The run's check before the groups is the second company list; the first is the
        // look before the run.
        tallysim::Faults &f = world.tally.faults();
        if (fault == "closed") {
            f.closeAtId = "PLRCompanies";
            f.closeAtSkip = 1;
            f.closeCompany = firm;
        } else {
            // Only requests with this id are damaged, and the first of them is let through. The
            // look before the run gets a good answer, and the run's own check gets the bad one.
            f.onlyId = "PLRCompanies";
            f.skipRequests = 1;
            f.malformedXml = fault == "malformed XML";
            // Exactly one of the two kinds of damage is on: either the XML is cut short, or it is
            // whole but holds bytes that are not UTF-8.
            f.invalidUtf8 = !f.malformedXml;
            f.invalidUtf8After = fault == "bad bytes in its GUID"       ? world.companyGuid()
                                 : fault == "bad bytes in another name" ? other.name
                                                                        : QString();
        }
        const std::optional<SyncSummary> summary = world.syncOnce();
        QVERIFY(summary);
        QVERIFY2(summary->status == status, qPrintable(summary->text()));
        QCOMPARE(summary->note.value_or(QString()), note);
        // A run that was stopped lists the reason among its problems too, together with the stage
        // it had reached.
        if (!note.isEmpty())
            QVERIFY(summary->problems.contains(
                "Stopped while " + fenbridge::SyncEngine::readingGroupsStage() + ": " + note));
    }

    void waitingNotRead()
    {
        TestWorld h{controllerWorld()};
        h.signIn();
        AppController &c = h.controller();
        // One refused read leaves the counts unknown and puts the service's own reason in the log.
        h.pellora.faults().refuse.next(1, "/account/tally/stage/list");
        runTask(c.readWaiting(1));
        QVERIFY(!c.waiting());
        QVERIFY(c.log().last().endsWith("  Waiting counts: not read: Refused by the simulator"));
    }
};

FENBRIDGE_TEST(AppSyncTest);
#include "app_sync_test.moc"
