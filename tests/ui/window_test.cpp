// The window around the screens: a first size that fits the screen, its place kept for the
// next start, the tray's state and menu, and closing that asks while a sync is under way.

#include "app/app_controller.h"
#include "app/settings_store.h"
#include "app/start_detached.h"
#include "run_task.h"
#include "test_main.h"
#include "test_world.h"
#include "ui/app_icon.h"
#include "ui/app_window.h"
#include "ui/fenbridge_app.h"
#include "ui/theme.h"
#include "ui/tray.h"

#include <QDialog>

#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

using fenbridge::AppController;
using fenbridge::AppWindow;
using fenbridge::SettingsStore;
using fenbridge::Tray;
using fenbridge::testing::runTask;
using fenbridge::testing::TestWorld;
using fenbridge::testing::waitUntil;
using fenbridge::testing::withScreens;
using namespace std::chrono_literals;

// Checks the window keeper, the tray and the painted icon, partly through tables of inputs and
// expected answers and partly with live windows. An AppWindow is attached to a plain QMainWindow
// and a controller; the tests then move, close or reopen that window and look at what the keeper
// did. Tests that close a window put a counter in endProgram, so quitting can be counted while the
// test program goes on. Where a run has to stay open, the Tally simulator withholds one reply, and
// the controller's Tally limit decides how long that lasts.
Q_DECLARE_METATYPE(AppWindow::CloseAction)

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    // Sizes in device-independent pixels: 683x384 is a 1366x768 screen at 200 %.
    void firstSize_data()
    {
        // The expected sizes fit 92 % of the available width up to 1120 and 90 % of its height up
        // to 800, rounded down: 728 gives 655, and 1040 would give 936, so 800 holds. The least
        // size is 640x520, cut down to the first size where that is smaller.
        QTest::addColumn<QSize>("available");
        QTest::addColumn<QSize>("first");
        QTest::addColumn<QSize>("least");
        QTest::newRow("1366x768 laptop, panel at the bottom")
            << QSize(1366, 728) << QSize(1120, 655) << QSize(640, 520);
        QTest::newRow("full HD") << QSize(1920, 1040) << QSize(1120, 800) << QSize(640, 520);
        // Both least measures give way here: 628 is under 640 and 309 is under 520, so the window
        // starts at its minimum size.
        QTest::newRow("1366x768 at 200 %") << QSize(683, 344) << QSize(628, 309) << QSize(628, 309);
        // Only the height gives way: 479 is under 520, while the width of 784 leaves room for the
        // usual 640.
        QTest::newRow("1280x800 at 150 %") << QSize(853, 533) << QSize(784, 479) << QSize(640, 479);
    }
    void firstSize()
    {
        QFETCH(QSize, available);
        QFETCH(QSize, first);
        QFETCH(QSize, least);
        QCOMPARE(AppWindow::firstSize(available), first);
        QCOMPARE(AppWindow::leastSize(available), least);
        // These two relations hold whatever the exact figures are, so they also catch a new row
        // whose expected sizes contradict each other.
        QVERIFY(first.width() <= available.width() && first.height() <= available.height());
        QVERIFY(least.width() <= first.width() && least.height() <= first.height());
    }

    void closeAction_data()
    {
        QTest::addColumn<bool>("syncing");
        QTest::addColumn<bool>("runInTray");
        QTest::addColumn<bool>("trayShown");
        QTest::addColumn<AppWindow::CloseAction>("action");
        QTest::newRow("idle") << false << false << false << AppWindow::CloseAction::quit;
        QTest::newRow("syncing") << true << false << true << AppWindow::CloseAction::askThenQuit;
        // Hiding comes before asking: the program lives on in the tray, so the sync is not cut
        // short and there is nothing to confirm.
        QTest::newRow("to the tray, syncing")
            << true << true << true << AppWindow::CloseAction::hide;
        // Without a tray icon a hidden window could not be brought back from there, so the wish to
        // run in the tray is passed over and the sync decides.
        QTest::newRow("tray wanted, none there")
            << true << true << false << AppWindow::CloseAction::askThenQuit;
    }
    void closeAction()
    {
        QFETCH(bool, syncing);
        QFETCH(bool, runInTray);
        QFETCH(bool, trayShown);
        QFETCH(AppWindow::CloseAction, action);
        QCOMPARE(AppWindow::closeAction(syncing, runInTray, trayShown), action);
    }

    // The first start fits the screen; a later start opens where the window was left.
    void placeKept()
    {
        QTemporaryDir dir;
        // Set before the store and the controller exist, so that a config path Qt looks up on
        // Linux falls inside the temporary directory.
        qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
        SettingsStore store(dir.filePath(QStringLiteral("settings.json")));
        runTask(store.open());
        AppController controller(store);
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        {
            // The inner scope destroys the first window and its keeper before the second pair is
            // made. Only the store and the controller live on, so the place can reach the second
            // window through them alone.
            QMainWindow window;
            AppWindow keeper(&window, &controller, {}, false);
            QCOMPARE(window.size(), AppWindow::firstSize(area.size()));
            QVERIFY(area.contains(window.frameGeometry()));
            QCOMPARE(window.minimumSize(), AppWindow::leastSize(area.size()));
            QVERIFY(!window.windowIcon().isNull());
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            // Neither the position nor the size is a first-start value, so a second window that
            // ignored the stored place would be noticed. The size stays above the minimum, which
            // Qt would otherwise enforce: 640x520 becomes 650x532.
            window.setGeometry(QRect(QPoint(20, 30), window.minimumSize() + QSize(10, 12)));
            // Stored once moving and resizing pause.
            QVERIFY(waitUntil([&] { return store.getString("windowGeometry").has_value(); }));
        }
        QMainWindow again;
        AppWindow keeper(&again, &controller, {}, false);
        // The place is checked without showing the window, so it has to be restored by the time
        // the keeper is constructed.
        QCOMPARE(again.size(), again.minimumSize() + QSize(10, 12));
        QCOMPARE(again.geometry().topLeft(), QPoint(20, 30));
    }

    // The state in the tooltip and the dot, through a day: signed out, idle, syncing, failed.
    void trayState()
    {
        TestWorld world{withScreens()};
        Tray tray(&world.controller(), false);
        QCOMPARE(tray.state(), Tray::State::signedOut);
        QCOMPARE(tray.toolTip(), QStringLiteral("Fenbridge: signed out"));
        QVERIFY(!tray.syncAction()->isEnabled());
        QStringList entries;
        // Separators are left out, so the comparison fixes the entries and their order but not the
        // grouping.
        for (const QAction *action : tray.menu()->actions())
            if (!action->isSeparator())
                entries.append(action->text());
        QCOMPARE(entries, (QStringList{"Open Fenbridge", "Tally to Pellora", "Quit"}));

        QVERIFY(world.signInAsOwner());
        QCOMPARE(tray.state(), Tray::State::idle);
        // Only the beginning is compared, because the time of the next sync depends on when the
        // test runs.
        QVERIFY(tray.toolTip().startsWith("Fenbridge: no sync yet\nNext sync "));
        QVERIFY(tray.syncAction()->isEnabled());
        // The dot tells more than the state: idle is muted before the first sync and has the
        // success colour after a good one, as checked below.
        QCOMPARE(tray.badge(), QColor::fromRgba(fenbridge::theme::mutedText));

        QStringList stages;
        // runTask returns only when the run is over, so the tooltips shown on the way are
        // collected from the controller's signal. Naming the tray as context ends the connection
        // when the tray is destroyed.
        connect(&world.controller(), &AppController::changed, &tray, [&] {
            if (tray.state() == Tray::State::syncing)
                stages.append(tray.toolTip());
        });
        runTask(world.controller().syncNow());
        QVERIFY(stages.contains("Fenbridge: syncing, sending the entries of Apr 2024"));
        QCOMPARE(tray.state(), Tray::State::idle);
        QCOMPARE(tray.badge(), QColor::fromRgba(fenbridge::theme::success));
        QVERIFY2(tray.toolTip().startsWith("Fenbridge: last sync " +
                                           fenbridge::theme::locale().toString(
                                               *world.controller().lastSyncAt(), "dd MMM HH:mm") +
                                           ": success: "),
                 qPrintable(tray.toolTip()));

        // A single refused company registration is enough to make the next run fail and turn the
        // state from idle to failed.
        world.pellora.sim.faults().refuse.next(1, "/account/tally/company/register");
        runTask(world.controller().syncNow());
        QCOMPARE(tray.state(), Tray::State::failed);
        QCOMPARE(tray.badge(), QColor::fromRgba(fenbridge::theme::error));
    }

    // Closing while a sync is under way asks; "Cancel" keeps the program, "Quit" ends it.
    void closeWhileSyncingAsks()
    {
        TestWorld world{withScreens()};
        QVERIFY(world.signInAsOwner());
        int ended = 0;
        {
            // Idle: closing quits at once.
            QMainWindow idle;
            AppWindow keeper(&idle, &world.controller(), {}, false);
            // Counts the request to quit instead of carrying it out. The counter is declared
            // before the keepers, so it outlives them.
            keeper.endProgram = [&] { ++ended; };
            idle.show();
            QVERIFY(QTest::qWaitForWindowExposed(&idle));
            idle.close();
            QVERIFY(waitUntil([&] { return ended == 1; }));
        }
        QMainWindow window;
        window.setCentralWidget(new QLabel(QStringLiteral("screens")));
        AppWindow keeper(&window, &world.controller(), {}, false);
        keeper.endProgram = [&] { ++ended; };
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // A Tally that holds the groups' reply keeps the run going.
        world.controller().setTallyLimit(3s);
        // Only the request with this id goes unanswered; the run gets as far as the groups and
        // waits there. The 3 s limit has to outlast both questions below, because the dialog
        // changes its text once the run ends.
        world.tally.sim.faults().neverAnswer = true;
        world.tally.sim.faults().onlyId = QStringLiteral("PLRGroups");
        // Started detached, since runTask would block here until the run was over.
        fenbridge::startDetached(world.controller().syncNow(), [](const QString &) {});
        // Closing before the run has started would count as idle and quit without a question.
        QVERIFY(waitUntil([&] { return world.controller().syncing(); }));
        // The answers double as the buttons' object names. Cancel must come first: it leaves the
        // count at 1 from the idle window, and confirm then raises it to 2.
        for (const char *answer : {"cancel", "confirm"}) {
            // The close is queued, so it happens on a later turn of the event loop, while
            // waitUntil below is already looking for the dialog.
            QMainWindow *w = &window;
            QMetaObject::invokeMethod(
                w, [w] { w->close(); }, Qt::QueuedConnection);
            QDialog *dialog = nullptr;
            QVERIFY(waitUntil([&] {
                dialog = window.findChild<QDialog *>(QStringLiteral("confirmDialog"));
                return dialog && dialog->isVisible();
            }));
            QCOMPARE(dialog->findChild<QLabel *>("dialogTitle")->text(), AppWindow::quitTitle());
            QCOMPARE(dialog->findChild<QLabel *>("dialogText")->text(),
                     AppWindow::quitText(world.companyName()));
            QTest::mouseClick(dialog->findChild<QPushButton *>(answer), Qt::LeftButton);
            // The old dialog has to be gone before the next round, or the search by name could
            // find it again.
            QVERIFY(waitUntil([&] { return !window.findChild<QDialog *>("confirmDialog"); }));
            QCOMPARE(ended, answer == QLatin1String("cancel") ? 1 : 2);
        }
        QVERIFY(window.isVisible() || ended == 2);
        // The detached run has to end while the world it works on still exists, so the test waits
        // for it before leaving.
        world.tally.sim.faults().neverAnswer = false;
        QVERIFY(world.waitUntilIdle());
    }

    // The run ends while the question is open: it stops saying the run is under way.
    void quitQuestionFollowsTheRun()
    {
        TestWorld world{withScreens()};
        QVERIFY(world.signInAsOwner());
        QMainWindow window;
        AppWindow keeper(&window, &world.controller(), {}, false);
        int ended = 0;
        keeper.endProgram = [&] { ++ended; };
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // A short limit lets the run end by itself while the question is open, but it must leave
        // time to see the dialog and check its first text.
        world.controller().setTallyLimit(1s);
        world.tally.sim.faults().neverAnswer = true;
        world.tally.sim.faults().onlyId = QStringLiteral("PLRGroups");
        fenbridge::startDetached(world.controller().syncNow(), [](const QString &) {});
        QVERIFY(waitUntil([&] { return world.controller().syncing(); }));
        window.close();
        QDialog *dialog = nullptr;
        QVERIFY(waitUntil([&] {
            dialog = window.findChild<QDialog *>(QStringLiteral("confirmDialog"));
            return dialog && dialog->isVisible();
        }));
        QCOMPARE(dialog->findChild<QLabel *>("dialogText")->text(),
                 AppWindow::quitText(world.companyName()));
        // Tally's silence ends the run.
        QVERIFY(waitUntil([&] { return !world.controller().syncing(); }));
        // The same dialog object is read again: the question is reworded in place, and the end of
        // the run neither closes it nor quits the program.
        QCOMPARE(dialog->findChild<QLabel *>("dialogTitle")->text(),
                 QStringLiteral("Quit Fenbridge?"));
        QCOMPARE(dialog->findChild<QLabel *>("dialogText")->text(),
                 AppWindow::quitAfterSyncText(world.companyName()));
        QTest::mouseClick(dialog->findChild<QPushButton *>("cancel"), Qt::LeftButton);
        QVERIFY(waitUntil([&] { return !window.findChild<QDialog *>("confirmDialog"); }));
        QCOMPARE(ended, 0);
        world.tally.sim.faults().neverAnswer = false;
    }

    void iconPainted()
    {
        // The sample points belong to a 64 pixel icon: (4, 32) lies at the left edge halfway down,
        // where the background shows beside the arrows, and the dot is sampled at (50, 50), in the
        // lower right quarter. Another size needs other points.
        const QImage plain = fenbridge::appIconPixmap(64).toImage();
        QCOMPARE(plain.pixelColor(4, 32), QColor::fromRgba(fenbridge::theme::accent));
        QCOMPARE(plain.pixelColor(28, 24), QColor(Qt::white)); // the upper arrow
        QCOMPARE(plain.pixelColor(0, 0).alpha(), 0);           // round corners
        const QImage dotted = fenbridge::appIconPixmap(64, Qt::red).toImage();
        QCOMPARE(dotted.pixelColor(50, 50), QColor(Qt::red));
    }
};

FENBRIDGE_TEST(WindowTest);
#include "window_test.moc"
