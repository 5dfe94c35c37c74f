// The test world itself: a run leaves Pellora's simulator holding what Tally's holds, the
// closing check sees each kind of difference, and a fixture that cannot be set up fails
// its own test while the rest still run.

#include "child_run.h"
#include "run_task.h"
#include "test_main.h"
#include "test_world.h"

#include <QTest>
#include <algorithm>
#include <functional>

using fenbridge::testing::Holdings;
using fenbridge::testing::requireSetup;
using fenbridge::testing::runTask;
using fenbridge::testing::TestWorld;
using fenbridge::testing::WorldOptions;

using Change = std::function<void(TestWorld &)>;
Q_DECLARE_METATYPE(Change)

// Run only as a child of the test below: its first test cannot be set up.
class UnbuildableSample : public QObject {
    Q_OBJECT
private slots:
    void cannotBeSetUp()
    {
        requireSetup(false, "the port is taken");
        QFAIL("went on after its setup failed");
    }
    void after() {}
};
FENBRIDGE_TEST_ON_REQUEST(UnbuildableSample);

class TestWorldTest : public QObject {
    Q_OBJECT
private slots:
    void aRunLeavesPelloraHoldingWhatTallyHolds()
    {
        TestWorld world;
        world.signIn();
        QVERIFY(world.controller().selected());
        const auto summary = world.syncOnce();
        QVERIFY(summary);
        const Holdings tally = world.tallyHolds();
        QCOMPARE(tally.vouchers.size(), 24);
        QCOMPARE(world.pelloraHolds(), tally);
    }

    // Sign-in ends once Tally's companies are read, also when none is there to choose.
    void signInWithNoCompanyToChoose()
    {
        WorldOptions options;
        options.fakeConnection = true; // Tally reached, no company open
        TestWorld world(options);
        world.signIn();
        QVERIFY(world.controller().signedIn());
        QVERIFY(world.controller().companies().isEmpty());
        QVERIFY(!world.controller().selected());
    }

    void theCheckSeesEachDifference_data()
    {
        QTest::addColumn<Change>("change");
        auto firstVoucher = [](TestWorld &w) {
            return w.tally.company(w.companyName()).vouchers[0].guid;
        };
        auto received = [](TestWorld &w) { return w.pellora.company(w.companyGuid()); };
        QTest::newRow("altered in Tally") << Change([=](TestWorld &w) {
            w.tally.sim.alterVoucher(w.companyName(), firstVoucher(w),
                                     [](tallysim::Voucher &v) { v.narration = "Corrected"; });
        });
        QTest::newRow("added in Tally") << Change([](TestWorld &w) {
            tallysim::Voucher v = w.tally.company(w.companyName()).vouchers[1];
            v.guid.clear();
            v.number = QStringLiteral("N-1");
            w.tally.sim.addVoucher(w.companyName(), v);
        });
        QTest::newRow("lost by Pellora")
            << Change([=](TestWorld &w) { received(w)->vouchers.remove(firstVoucher(w)); });
        QTest::newRow("received on another day") << Change([=](TestWorld &w) {
            QDate &date = received(w)->vouchers[firstVoucher(w)].date;
            date = date.addDays(1);
        });
        QTest::newRow("ledger under an old name") << Change(
            [=](TestWorld &w) { received(w)->ledgers.begin()->name += QStringLiteral(" (old)"); });
        QTest::newRow("group missing") << Change([=](TestWorld &w) {
            // The group the agent makes up for vendors is not in Tally's book, and the check
            // leaves it out: one that Tally gave must go, whatever the hash's order.
            auto &groups = received(w)->groups;
            const auto fromTally = std::find_if(groups.begin(), groups.end(), [](const auto &g) {
                return !g.guid.endsWith(QStringLiteral("-vendor-group"));
            });
            QVERIFY(fromTally != groups.end());
            groups.erase(fromTally);
        });
        QTest::newRow("voucher watermark behind")
            << Change([=](TestWorld &w) { --received(w)->lastVoucherAlterId; });
        QTest::newRow("master watermark behind")
            << Change([=](TestWorld &w) { --received(w)->lastMasterAlterId; });
    }
    void theCheckSeesEachDifference()
    {
        QFETCH(Change, change);
        TestWorld world;
        world.signIn();
        QVERIFY(world.syncOnce());
        QCOMPARE(world.pelloraHolds(), world.tallyHolds());
        change(world);
        QVERIFY(!(world.pelloraHolds() == world.tallyHolds()));
    }

    void aFixtureThatCannotBeSetUpFailsItsTest()
    {
        const worldtest::Child child = runTask(worldtest::runChild({"UnbuildableSample"}));
        QCOMPARE(child.exitCode, 1);
        QCOMPARE(worldtest::results(child.output, "UnbuildableSample", "PASS"),
                 QStringList{"after()"});
        QCOMPARE(worldtest::results(child.output, "UnbuildableSample", "FAIL!").first(),
                 QStringLiteral("cannotBeSetUp()"));
        QVERIFY(child.output.contains("could not set up the test: the port is taken"));
        QVERIFY(!child.output.contains("went on after its setup failed"));
    }
};
FENBRIDGE_TEST(TestWorldTest);

#include "test_world_test.moc"
