// A user's day, end to end: the controller against both simulators, in-process. Sign in,
// load the companies, sync, change the books in Tally, sync again, and runs that meet faults,
// each followed by one clean run after which Pellora must hold exactly what Tally holds.

#include "day.h"
#include "test_main.h"

using namespace e2e;
using namespace std::chrono_literals;

// Compares the two simulators' holdings after each sync, so a lost, doubled or altered entry shows
// up as a difference. Each test and each data row builds its own TestWorld, so no books, sessions
// or stored settings pass from one to the next. The two fault tests take the same path: a clean
// first run, changes to the books, one fault armed, the faulty run and its checks, faults off, a
// new sign-in if the session is gone, then the clean run. The order matters: a fault armed before
// the first run would spoil the common starting point, and one left armed would reach the last
// run.
class UserDayTest : public QObject {
    Q_OBJECT

private slots:
    void firstAndSecondRun()
    {
        TestWorld day(dayWorld());
        startTheDay(day);
        AppController &c = day.controller();
        QCOMPARE(c.companies().size(), 2);
        QCOMPARE(c.selected()->guid,
                 day.tally.company(companyName).guid); // the active one, of our firm
        // The name check must tell the two companies apart: the selected one passes, while the
        // first in the list has a problem and so must not be the one chosen.
        QVERIFY(!c.nameProblem(*c.selected()));
        QVERIFY(c.nameProblem(c.companies().first()));
        QVERIFY(c.log().join('\n').contains("  Tally: 2 company(ies) found"));

        // First run: both watermarks 0, so every group, ledger and voucher arrives.
        const SyncSummary first = syncRun(day);
        QCOMPARE(first.status, QStringLiteral("success"));
        QCOMPARE(first.errors, 0);
        QCOMPARE(day.pellora.lastRun().status, QStringLiteral("success"));
        QCOMPARE(day.pelloraHolds(), day.tallyHolds());
        QVERIFY(c.log().join('\n').contains("  Sync started: " + companyName));
        QVERIFY(c.log().last().endsWith("  Sync finished: " + first.text()));
        // Kept before the books change, so that the second run's mark can be shown to be strictly
        // higher.
        const qint64 voucherMark = received(day)["lastVoucherAlterId"].get<qint64>();

        // Second run: only the new and altered vouchers arrive, and the watermarks rise.
        const QSet<QString> changed = addAndAlterVouchers(day, 1);
        // The counts are taken after the changes in Tally but before the run, so any difference
        // afterwards comes from this run alone.
        const QHash<QString, int> before = upserts(day);
        const SyncSummary second = syncRun(day);
        QCOMPARE(second.status, QStringLiteral("success"));
        QCOMPARE(second.vouchers, 3);
        QCOMPARE(second.ledgers, 0);
        QSet<QString> arrived;
        const QHash<QString, int> after = upserts(day);
        // A key missing from `before` reads as 0, so a new voucher (0 to 1) and one sent again (1
        // to 2) both count as arrived, while an equal count does not. Comparing whole sets then
        // catches an unchanged voucher sent needlessly as well as a changed one left out.
        for (auto it = after.begin(); it != after.end(); ++it)
            if (it.value() != before.value(it.key()))
                arrived.insert(it.key());
        QCOMPARE(arrived, changed);
        QVERIFY(received(day)["lastVoucherAlterId"].get<qint64>() > voucherMark);
        QCOMPARE(day.pelloraHolds(), day.tallyHolds());
    }

    void faultyRunThenClean_data()
    {
        // Qt Test pairs this function with the test by the `_data` ending and runs the test once
        // per row. `fault` must match a branch of the test word for word: an unknown word arms
        // nothing, and the run then ends without the expected fault. `note` is compared whole, not
        // as a part.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("note");
        QTest::newRow("Tally closes the company")
            << "close"
            << "partial" << companyName + " is no longer open in Tally";
        QTest::newRow("Tally does not answer")
            << "timeout"
            << "failed"
            << "Tally did not answer in time. " + fenbridge::tallyBusyAdvice();
        QTest::newRow("the cloud refuses a batch") << "refuse"
                                                   << "failed"
                                                   << "Too many vouchers at once";
        QTest::newRow("the session expires") << "expire"
                                             << "failed" << expired;
    }
    void faultyRunThenClean()
    {
        QFETCH(QString, fault);
        QFETCH(QString, status);
        QFETCH(QString, note);
        TestWorld day(dayWorld());
        startTheDay(day);
        AppController &c = day.controller();
        QCOMPARE(syncRun(day).status, QStringLiteral("success"));
        addAndAlterVouchers(day, 1);

        // The stored text is set to a bare "{}" so that the check after the run can tell a fresh
        // save from the old value. That works only while an empty ScreenMemory is written as
        // something other than "{}".
        const QString memoryKey =
            Settings::perCompany("receipts", day.tally.company(companyName).guid);
        runTask(day.store().setString(memoryKey, "{}"));
        bool expiredOnce = false;
        if (fault == "close") {
            day.tally.sim.faults().closeAfterRequests = 10;
            day.tally.sim.faults().closeCompany = companyName;
        } else if (fault == "timeout") {
            // The short limit ends the wait for a reply that never comes; with the usual limit the
            // row would take that much longer. The fault touches only voucher requests and lets
            // three pass, so the fourth one hangs and the run stops with part of its reading done.
            c.setTallyLimit(400ms);
            day.tally.sim.faults().neverAnswer = true;
            day.tally.sim.faults().onlyId = "PLRVouchers";
            day.tally.sim.faults().skipRequests = 3;
        } else if (fault == "refuse") {
            // The text must equal the `note` of this row, since the controller is expected to hand
            // the cloud's message on unchanged. The refusal is set for one voucher batch.
            day.pellora.sim.faults().refuseMessage = "Too many vouchers at once";
            day.pellora.sim.faults().refuse.next(1, "/account/tally/voucher/upsert");
        } else if (fault == "expire") {
            // The session ends when the first group batch is handled, so the loss strikes a run
            // already under way and not its start. The flag keeps a later group batch from ending
            // a session again.
            connect(&day.pellora.sim, &pellorasim::PelloraSimulator::requestHandled, this,
                    [&](const QString &path) {
                        if (path == "/account/tally/group/upsert" && !expiredOnce) {
                            expiredOnce = true;
                            day.pellora.sim.expireSessions();
                        }
                    });
        }

        const SyncSummary faulty = syncRun(day);
        QCOMPARE(faulty.status, status);
        QCOMPARE(faulty.note.value_or(QString()), note);
        QVERIFY(faulty.errors >= 1);
        // The memories were saved after the stopped run, in their written form.
        QCOMPARE(day.store().getString(memoryKey).value_or(QString()), ScreenMemory{}.toJson());
        // A run that lost its session may not have closed its record, so these checks apply only
        // to a closed one. Both AlterIDs must be 0: a stopped run that recorded new marks could
        // make the next run pass over entries that never arrived.
        if (day.pellora.lastRun().finished) {
            QCOMPARE(day.pellora.lastRun().status, status);
            QCOMPARE(day.pellora.lastRun().masterAlterId, 0);
            QCOMPARE(day.pellora.lastRun().voucherAlterId, 0);
        }
        // Losing the session must also stop both timers, or background polls and syncs would go on
        // without a sign-in. The run still has to log its end.
        if (fault == "expire") {
            QVERIFY(!c.signedIn());
            QCOMPARE(c.message().value_or(QString()), expired);
            QVERIFY(!c.pollTimer() && !c.syncTimer());
            QVERIFY(c.log().last().endsWith("  Sync finished: " + faulty.text()));
        } else {
            QVERIFY(c.signedIn());
        }

        // Faults off; one clean run brings Pellora in step: nothing lost, nothing twice.
        disconnect(&day.pellora.sim, nullptr, this, nullptr);
        day.tally.sim.faults() = tallysim::Faults{};
        // Opening the company is a separate step from clearing the faults. It is done for every
        // row, though only "close" shut it.
        day.tally.sim.openCompany(companyName);
        // Without this the clean run after "timeout" would keep the 400 ms limit and could fail on
        // a normal but slow answer.
        c.setTallyLimit(fenbridge::TallyClient::defaultLimit);
        day.pellora.sim.faults().refuse.off();
        if (!c.signedIn())
            startTheDay(day);
        const SyncSummary clean = syncRun(day);
        QCOMPARE(clean.status, QStringLiteral("success"));
        QCOMPARE(clean.errors, 0);
        QCOMPARE(day.pelloraHolds(), day.tallyHolds());
    }
    // Faults that used to lose entries for good, or leave a run record open: after each, one
    // clean run must bring Pellora in step, and no run that lost or altered an entry may
    // call itself a success.
    void nothingLostUnderFaults_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("problem"); // a problem line of the faulty run holds this
        QTest::newRow("Pellora refuses one voucher row") << "refuse voucher"
                                                         << "partial"
                                                         << "Voucher refused by the test";
        QTest::newRow("Pellora refuses one ledger row") << "refuse ledger"
                                                        << "partial"
                                                        << "Ledger refused by the test";
        QTest::newRow("malformed bytes in a ledger name")
            << "bytes ledger"
            << "partial"
            << "Tally's reply for the ledgers had 1 malformed byte(s), read as U+FFFD in: ledger ";
        // The month is fixed in the text, so this row depends on the sample books ending in March
        // 2025. The voucher damaged is the one picked from the last month in the test.
        QTest::newRow("malformed bytes in a voucher number")
            << "bytes voucher"
            << "partial"
            << "Tally's reply for the entries of Mar 2025 had 1 malformed byte(s)";
        QTest::newRow("malformed bytes in a group name") << "bytes group"
                                                         << "partial"
                                                         << "Tally's reply for the groups had";
        QTest::newRow("company closed just before the last month")
            << "close last month"
            << "partial" << companyName + " is no longer open in Tally";
        QTest::newRow("session expires on a batch") << "expire batch"
                                                    << "failed" << expired;
        QTest::newRow("session expires on closing the run") << "expire finish"
                                                            << "failed" << expired;
        // An empty `problem` means that no problem line is looked for: signing out must not
        // disturb the run.
        QTest::newRow("sign-out during a run") << "sign out"
                                               << "success"
                                               << "";
    }
    void nothingLostUnderFaults()
    {
        QFETCH(QString, fault);
        QFETCH(QString, status);
        QFETCH(QString, problem);
        TestWorld day(dayWorld());
        startTheDay(day);
        AppController &c = day.controller();
        QCOMPARE(syncRun(day).status, QStringLiteral("success"));

        // Changes whose AlterIDs lie below later ones: an entry of the last month and a
        // ledger first, then more entries and another ledger.
        const TallyCompany company = *c.selected();
        // With no end date this is an invalid QDate, whose year and month are 0. No voucher then
        // matches, and the check on `marchGuid` fails instead of the test going on without its
        // entry.
        const QDate lastMonth = company.syncTo().value_or(QDate());
        QString marchGuid;
        for (const tallysim::Voucher &v : day.tally.company(companyName).vouchers) {
            if (!v.isCancelled && !v.isOptional && v.entries.size() >= 2 &&
                v.date.year() == lastMonth.year() && v.date.month() == lastMonth.month()) {
                marchGuid = v.guid;
                break;
            }
        }
        QVERIFY(!marchGuid.isEmpty());
        // This change comes first so that it gets a lower AlterID than the later ones. Say it gets
        // 101 and the last gets 105: if Pellora refuses 101 and the mark still rises to 105, the
        // next run asks only for what lies above 105 and the entry is lost. The returned copy
        // supplies the guid and number used to aim the faults.
        const tallysim::Voucher march =
            day.tally.sim.alterVoucher(companyName, marchGuid, [](tallysim::Voucher &v) {
                v.narration = QStringLiteral("Mended at the year end");
            });
        const tallysim::Ledger ledger = day.tally.company(companyName).ledgers.at(5);
        // The callback changes nothing; the alteration itself is what makes the ledger due to be
        // sent again. The copy above keeps the guid, name and parent for the faults below.
        day.tally.sim.alterLedger(companyName, ledger.name, [](tallysim::Ledger &) {});
        addAndAlterVouchers(day, 1);
        day.tally.sim.alterLedger(companyName, day.tally.company(companyName).ledgers.at(9).name,
                                  [](tallysim::Ledger &) {});
        // The "bytes group" row places its bad bytes after this group name, so an empty one would
        // leave the fault without a target.
        QVERIFY(!ledger.parent.isEmpty());

        tallysim::Faults &tallyFaults = day.tally.sim.faults();
        pellorasim::Faults &cloudFaults = day.pellora.sim.faults();
        bool once = false;
        // Runs `act` once, at the first handled request for the path, however many batches follow.
        // `once` is held by reference and shared, so a row can use this helper for one action
        // only. The connection must be dropped before the clean run.
        const auto onCall = [&](const QString &onPath, std::function<void()> act) {
            connect(&day.pellora.sim, &pellorasim::PelloraSimulator::requestHandled, this,
                    [&once, onPath, act](const QString &path) {
                        if (path == onPath && !once) {
                            once = true;
                            act();
                        }
                    });
        };
        if (fault == "refuse voucher") {
            cloudFaults.rejectGuids.insert(march.guid, "Voucher refused by the test");
        } else if (fault == "refuse ledger") {
            cloudFaults.rejectGuids.insert(ledger.guid, "Ledger refused by the test");
        } else if (fault.startsWith("bytes ")) {
            tallyFaults.invalidUtf8 = true;
            if (fault == "bytes ledger") {
                tallyFaults.onlyId = "PLRLedgers";
                tallyFaults.invalidUtf8After = ledger.name;
            } else if (fault == "bytes voucher") {
                tallyFaults.onlyId = "PLRVouchers";
                tallyFaults.invalidUtf8After = march.number;
            } else {
                tallyFaults.onlyId = "PLRGroups";
                tallyFaults.invalidUtf8After = ledger.parent;
            }
        } else if (fault == "close last month") {
            const QDate from = *company.startingFrom;
            // Counts both end months. From April 2024 to March 2025: (2025 - 2024) * 12 + 3 - 4 +
            // 1 = 12, so 11 voucher reads pass and the company closes at the twelfth.
            // `startingFrom` must hold a date here.
            const int months =
                (lastMonth.year() - from.year()) * 12 + lastMonth.month() - from.month() + 1;
            tallyFaults.closeAtId = "PLRVouchers";
            tallyFaults.closeAtSkip = months - 1;
            tallyFaults.closeCompany = companyName;
        } else if (fault == "expire batch") {
            onCall("/account/tally/voucher/upsert", [&] { day.pellora.sim.expireSessions(); });
        } else if (fault == "expire finish") {
            // Only the closing call is turned away, so the batches have gone through and just the
            // run's record stays open.
            cloudFaults.unauthorized.next(1, "/account/tally/run/finish");
        } else if (fault == "sign out") {
            onCall("/account/tally/voucher/upsert", [&] { c.signOut(); });
        }

        // Read as it is set: a sign-out after the run forgets it.
        std::optional<SyncSummary> seen;
        // The signal can come several times during a run; each one that finds a summary replaces
        // the last, so the final one stands.
        connect(&c, &AppController::changed, this, [&] {
            if (c.lastSummary())
                seen = c.lastSummary();
        });
        runTask(c.syncNow());
        disconnect(&c, nullptr, this, nullptr);
        QVERIFY(seen);
        const SyncSummary faulty = *seen;
        // Copied now, because after the clean run `lastRun()` answers with that run, and this id
        // is needed to find the record left open.
        const pellorasim::Run faultyRun = day.pellora.lastRun();
        QCOMPARE(faulty.status, status);
        // An empty text is contained in every string, so the check would prove nothing for such a
        // row. The note is searched too, since the reason for a stop may stand there and not among
        // the problems.
        if (!problem.isEmpty()) {
            const QString all = faulty.problems.join('\n') + '\n' + faulty.note.value_or("");
            QVERIFY2(all.contains(problem), qPrintable(all));
        }
        const bool sessionLost = fault.startsWith("expire");
        // A run whose session ended could not close its record; it is remembered.
        QCOMPARE(faultyRun.finished, !sessionLost);
        // The stored id is what lets a later start find and close the open record; 0 or no value
        // means that none is open.
        QCOMPARE(day.store()
                     .getInt(AppController::openRunKey(day.tally.company(companyName).guid))
                     .value_or(0),
                 sessionLost ? faultyRun.id : 0);
        if (fault == "sign out") {
            // The run ended and closed its record first; then the session was dropped.
            QCOMPARE(faultyRun.status, QStringLiteral("success"));
            QVERIFY(!c.signedIn());
            QVERIFY(!c.api().hasSession());
        }
        QCOMPARE(c.signedIn(), !sessionLost && fault != "sign out");

        // Faults off; one clean run brings Pellora in step.
        disconnect(&day.pellora.sim, nullptr, this, nullptr);
        // `tallyFaults` is a reference, so this resets the simulator's own faults, not a local
        // copy.
        tallyFaults = tallysim::Faults{};
        day.tally.sim.openCompany(companyName);
        // Refused guids stay refused until cleared, and would keep the clean run from sending
        // those rows.
        cloudFaults.rejectGuids.clear();
        cloudFaults.unauthorized.off();
        if (!c.signedIn())
            startTheDay(day);
        const SyncSummary clean = syncRun(day);
        QCOMPARE(clean.status, QStringLiteral("success"));
        QCOMPARE(clean.errors, 0);
        QCOMPARE(day.pelloraHolds(), day.tallyHolds());
        if (sessionLost) {
            // The next start closed the record left open, and said so.
            const pellorasim::Run *left = day.pellora.sim.state().run(faultyRun.id);
            // The record must end as failed even in the "expire finish" row, where only the
            // closing call was turned away: the run never confirmed its own end.
            QVERIFY(left && left->finished);
            QCOMPARE(left->status, QStringLiteral("failed"));
            QVERIFY(c.log().join('\n').contains(
                QStringLiteral("Sync: run %1, left open, closed as failed").arg(faultyRun.id)));
            // The remembered id must be cleared as well, so that later starts do not take the
            // closed run for an open one.
            QCOMPARE(day.store()
                         .getInt(AppController::openRunKey(day.tally.company(companyName).guid))
                         .value_or(0),
                     0);
        }
    }
};

FENBRIDGE_TEST(UserDayTest);
#include "user_day_test.moc"
