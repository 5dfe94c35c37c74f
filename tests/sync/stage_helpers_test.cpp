// The staging helpers against the Pellora simulator: proposing a removal, and reading
// cloud accounts by name.

#include "api/json_values.h"
#include "run_task.h"
#include "sync/stage_void.h"
#include "sync_fixture.h"
#include "test_main.h"

#include <QtTest>

using namespace synctest;
using fenbridge::Json;
using fenbridge::testing::runTask;

// Runs stageVoid and accountsByName to completion against the simulator inside a Cloud, which is
// made anew in each run. The tests first put entries, accounts or a refusal into the simulator,
// then make the call, then read the simulator back to see what arrived. For a removal they check
// the outcome, the line tapped and the payload; for accounts, the map from name to id.
class StageHelpersTest : public QObject {
    Q_OBJECT

private slots:
    void stageVoidOutcomes_data()
    {
        QTest::addColumn<bool>("cancelled");
        QTest::addColumn<bool>("optional");
        QTest::addColumn<bool>("linked");     // the service holds something of the voucher
        QTest::addColumn<QString>("refusal"); // the service refuses with this
        QTest::addColumn<QString>("outcome"); // or "throws"
        QTest::addColumn<QString>("reason");
        QTest::newRow("cancelled") << true << false << true << QString() << "done"
                                   << "Cancelled";
        QTest::newRow("optional") << false << true << true << QString() << "done"
                                  << "Optional";
        // A voucher can carry both flags but the removal gives one reason, and Cancelled goes
        // first.
        QTest::newRow("both: cancelled wins") << true << true << true << QString() << "done"
                                              << "Cancelled";
        // The service holds nothing of this voucher, so there is nothing to remove. That is a
        // normal outcome and not an error.
        QTest::newRow("nothing linked")
            << true << false << false << QString() << "skipped" << QString();
        QTest::newRow("other refusal") << true << false << true << "CLASH: the entry is locked"
                                       << "throws" << QString();
        // The refusal contains NOLINK, but further on in its text, so it must be thrown like any
        // other refusal and not be taken for a skip.
        QTest::newRow("NOLINK only at the start") << true << false << true << "Refused: NOLINK: no"
                                                  << "throws" << QString();
    }
    void stageVoidOutcomes()
    {
        QFETCH(bool, cancelled);
        QFETCH(bool, optional);
        QFETCH(bool, linked);
        QFETCH(QString, refusal);
        QFETCH(QString, outcome);
        QFETCH(QString, reason);
        Cloud cloud;
        const auto state = runTask(cloud.api->registerCompany(company()));
        // The entry has the same company, kind and guid as base below, which gives the removal
        // something to refer to.
        if (linked) {
            pellorasim::StagedEntry proposed;
            proposed.companyId = state.companyId;
            proposed.kind = "Journal";
            proposed.guid = "V-7";
            cloud.sim.state().addStaged(proposed);
        }
        // The refusal is stored under the guid, so it hits the staging of V-7.
        if (!refusal.isEmpty())
            cloud.sim.faults().rejectStage.insert("V-7", refusal);
        TallyVoucher v = voucher("V-7", 3, 3, QDate(2024, 4, 5), "Journal", "J-7", {});
        v.isCancelled = cancelled;
        v.isOptional = optional;
        const Json base = {
            {"companyId", state.companyId}, {"kind", "Journal"}, {"guid", "V-7"}, {"alterId", 3},
            {"date", "2024-04-05"},         {"number", "J-7"}};
        QStringList tapped;
        const auto tap = [&](const QString &line) { tapped.append(line); };
        // Counted after the linked entry was added, so that a later difference can only come from
        // stageVoid.
        const int stagedBefore = int(cloud.sim.state().staged.size());

        if (outcome == "throws") {
            try {
                runTask(fenbridge::stageVoid(cloud.api.get(), base, v, "Journal J-7", tap));
                // Reached only when stageVoid did not throw. QFAIL then ends the test as failed.
                QFAIL("no error");
            } catch (const fenbridge::ApiException &e) {
                // The service's message must come through word for word.
                QCOMPARE(e.message, refusal);
            }
            // No line may say that a removal was sent when it was refused.
            QVERIFY(tapped.isEmpty());
            return;
        }
        const ScreenOutcome got =
            runTask(fenbridge::stageVoid(cloud.api.get(), base, v, "Journal J-7", tap));
        QCOMPARE(fenbridge::outcomeText(got), outcome);
        if (outcome == "skipped") {
            QVERIFY(tapped.isEmpty());
            QCOMPARE(int(cloud.sim.state().staged.size()), stagedBefore);
            return;
        }
        QCOMPARE(tapped, QStringList{"Journal J-7: removal sent for approval"});
        const pellorasim::StagedEntry &entry = cloud.sim.state().staged.last();
        QCOMPARE(entry.action, QStringLiteral("void"));
        // The payload must be base with just action, reason and summary added, for example "Void
        // Journal J-7 of 2024-04-05 (Cancelled)".
        Json expected = base;
        expected["action"] = "void";
        expected["reason"] = reason.toStdString();
        expected["summary"] = ("Void Journal J-7 of 2024-04-05 (" + reason + ")").toStdString();
        QCOMPARE(QString::fromStdString(entry.payload.dump()),
                 QString::fromStdString(expected.dump()));
    }

    void accountsByNameReadsNamedGroups()
    {
        Cloud cloud;
        pellorasim::State &s = cloud.sim.state();
        const qint64 hdfc = s.addAccount("Bank Accounts", "  HDFC Bank ");
        const qint64 cash = s.addAccount("Bank Accounts", "Cash Box");
        s.addAccount("Client", "Acme Traders", "client");
        // Differs from the account above only in case, so both fall under the key "acme traders".
        // The map below expects the id of this later one.
        const qint64 acme = s.addAccount("Client", "ACME TRADERS", "client");
        s.addAccount("Vendor", "Bharat Supplies", "vendor");
        // Group names match whatever their case or outer spaces, and a group that does not exist
        // is passed over. Vendor is not asked for, so Bharat Supplies must be absent.
        const QHash<QString, qint64> byName = runTask(fenbridge::accountsByName(
            cloud.api.get(), {" bank accounts ", "No Such Group", "Client"}));
        // The keys are account names trimmed and in lower case: "  HDFC Bank " is found as "hdfc
        // bank".
        const QHash<QString, qint64> expected{
            {"hdfc bank", hdfc}, {"cash box", cash}, {"acme traders", acme}};
        QCOMPARE(byName, expected);
        // When no group matches at all, the result is an empty map and not an error.
        QVERIFY(runTask(fenbridge::accountsByName(cloud.api.get(), {"Nothing"})).isEmpty());
    }
};

FENBRIDGE_TEST(StageHelpersTest);
#include "stage_helpers_test.moc"
