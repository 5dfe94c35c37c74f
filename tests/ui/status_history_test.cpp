// What the status screen tells about runs: the counts under the last result, the last runs
// kept across a restart, the next timed sync, the log from the first start, and a cloud
// failure in the sync card with Pellora's address.

#include "app/app_controller.h"
#include "run_task.h"
#include "test_main.h"
#include "test_world.h"
#include "ui/fenbridge_app.h"
#include "ui/status_screen.h"
#include "ui/widgets.h"

#include <QDialog>

#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using fenbridge::testing::runTask;
using fenbridge::testing::TestWorld;
using fenbridge::testing::waitUntil;
using fenbridge::testing::withScreens;

class StatusHistoryTest : public QObject {
    Q_OBJECT

private slots:
    void countsUnderTheResult()
    {
        TestWorld world{withScreens()};
        QVERIFY(world.signInAsOwner());
        QVERIFY(world.syncThroughTheScreen());
        QVERIFY(world.waitUntilIdle());
        const fenbridge::SyncSummary summary = *world.controller().lastSummary();
        QVERIFY(!summary.countsText().isEmpty());
        const QString banner = world.statusScreen()->lastSyncBanner()->text();
        QVERIFY2(banner.endsWith(": " + summary.text() + "\n" + summary.countsText() + "."),
                 qPrintable(banner));
    }

    // A new start on the same settings shows the last result and the last runs.
    void historyAfterRestart()
    {
        TestWorld world{withScreens()};
        QVERIFY(world.signInAsOwner());
        QVERIFY(world.syncThroughTheScreen());
        QVERIFY(world.waitUntilIdle());
        const QString banner = world.statusScreen()->lastSyncBanner()->text();
        const QStringList runs = world.statusScreen()->recentRunLines();
        QCOMPARE(runs.size(), 1);
        QVERIFY2(runs[0].contains("  " + world.companyName() + ": success: "), qPrintable(runs[0]));

        // A new start: the old controller goes quiet and stays, as the program's would.
        world.restart();
        QVERIFY(world.signInAsOwner());
        fenbridge::StatusScreen *screen = world.statusScreen();
        QVERIFY(!world.controller().lastSummary());
        QVERIFY(screen->lastSyncBanner()->isVisible());
        QCOMPARE(screen->lastSyncBanner()->text(), banner);
        QCOMPARE(screen->recentRunLines(), runs);
    }

    // Before any sync: no result banner, but the log opens; the next timed sync is named.
    void firstStart()
    {
        TestWorld world{withScreens()};
        QVERIFY(world.signInAsOwner());
        fenbridge::StatusScreen *screen = world.statusScreen();
        QVERIFY(!screen->lastSyncBanner()->isVisible());
        QVERIFY(screen->recentRunLines().isEmpty());
        QVERIFY(screen->detailsButton()->isVisible());
        QTest::mouseClick(screen->detailsButton(), Qt::LeftButton);
        QVERIFY(screen->logView()->isVisible());
        QVERIFY(screen->logView()->toPlainText().contains("Tally: 1 company(ies) found"));

        QVERIFY(screen->nextSyncLabel()->isVisible());
        const QDateTime next = *world.controller().nextSyncAt();
        QCOMPARE(screen->nextSyncLabel()->text(),
                 "Next automatic sync at " + next.toString(QStringLiteral("HH:mm")));
        runTask(world.controller().setInterval(0));
        QVERIFY(!screen->nextSyncLabel()->isVisible());

        // The tray setting, off by default, is kept.
        QVERIFY(!screen->runInTrayBox()->isChecked());
        runTask(world.controller().setRunInTray(true));
        QVERIFY(screen->runInTrayBox()->isChecked());
        QCOMPARE(world.store().getBool("runInTray"), std::optional(true));
    }

    // Pellora gone mid-way: the sync card says it was Pellora, where, and that Tally is fine;
    // nothing of it goes under the Tally address.
    void pelloraFailureInTheSyncCard()
    {
        TestWorld world{withScreens()};
        QVERIFY(world.signInAsOwner());
        const QString address = world.pellora.sim.url().toString();
        world.controller().setApiLimits(std::chrono::seconds(2), std::chrono::seconds(2));
        world.pellora.sim.close();
        QVERIFY(world.syncThroughTheScreen());
        QVERIFY(world.waitUntilIdle());
        fenbridge::StatusScreen *screen = world.statusScreen();
        const QString banner = screen->lastSyncBanner()->text();
        QVERIFY2(banner.contains("(Pellora at " + address + " could not be reached ("),
                 qPrintable(banner));
        QVERIFY(banner.contains("Tally is fine; check the internet connection and sync again"));
        QVERIFY(!screen->messageBanner()->isVisible());
        // Said once: the run's result tells it, the cloud problem does not repeat it.
        QVERIFY(!screen->cloudProblemBanner()->isVisible());
    }
};

FENBRIDGE_TEST(StatusHistoryTest);
#include "status_history_test.moc"
