// Pellora failing outside a run, as the user meets it on the status screen: the sync card
// says it was Pellora, at which address, and that Tally is fine; nothing goes under the Tally
// address; the next call that Pellora answers, or a sign-out, takes it away.

#include "app/app_controller.h"
#include "run_task.h"
#include "test_main.h"
#include "test_world.h"
#include "ui/approvals_screen.h"
#include "ui/fenbridge_app.h"
#include "ui/status_screen.h"
#include "ui/widgets.h"

#include <QDialog>

#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

using fenbridge::ApprovalsScreen;
using fenbridge::StatusScreen;
using fenbridge::testing::TestWorld;
using fenbridge::testing::waitUntil;
using fenbridge::testing::withScreens;

namespace {

// Presses one of three status-screen controls while the simulated Pellora drops its reply or
// answers 502, and checks the banner in the sync card together with the controller's copy of the
// problem. A data row names the control, the path to break, the kind of failure and the expected
// words. The test arms the failure, lets act press the control, turns the failure off and presses
// again to see the banner go, then fails once more and signs out. act learns how most calls ended
// from the controller's log, so the wording of those log lines matters here as much as the
// banner's.
const QString registerPath = QStringLiteral("/account/tally/company/register");
const QString twoWaySetPath = QStringLiteral("/account/tally/two-way/set");
const QString scanPath = QStringLiteral("/account/tally/stage/scan");

// Entries before index `from` are ignored, so a line left by an earlier press of the same control
// cannot end a later wait.
bool logHas(TestWorld &world, const QString &start, qsizetype from)
{
    const QStringList &log = world.controller().log();
    // The first ten characters of an entry are skipped, so `start` has to match from the eleventh
    // on; an entry of ten characters or fewer leaves an empty text and matches none of the
    // prefixes used here.
    for (qsizetype i = from; i < log.size(); ++i)
        if (log[i].mid(10).startsWith(start))
            return true;
    return false;
}

// Presses the source's control as a user would (answering its confirmation) and waits until
// its call to Pellora has ended, with `fails` telling which way it is meant to end. Whatever
// the success opens (the approvals page, the results dialog) is closed again.
bool act(TestWorld &world, const QString &source, bool fails)
{
    StatusScreen *status = world.statusScreen();
    if (!status)
        return false;
    // Taken before the click: act runs three times in one world, and without this mark the first
    // failure's line would satisfy the third wait at once.
    const qsizetype from = world.controller().log().size();
    if (source == QLatin1String("approvals")) {
        QTest::mouseClick(status->approvalsButton(), Qt::LeftButton);
        if (fails)
            return waitUntil([&] { return logHas(world, QStringLiteral("Approvals: "), from); });
        // On success no log line is awaited; the page itself must be visible and done loading
        // before Back is pressed.
        ApprovalsScreen *page = nullptr;
        if (!waitUntil([&] {
                page = status->findChild<ApprovalsScreen *>();
                return page && page->isVisible() && !page->busy();
            }))
            return false;
        QTest::mouseClick(page->backButton(), Qt::LeftButton);
        // Waits until the page has left the status screen's children, not just until it is hidden,
        // so that the next findChild cannot return the old page.
        return waitUntil([&] { return !status->findChild<ApprovalsScreen *>(); }) &&
               world.waitUntilIdle();
    }
    if (source == QLatin1String("two-way switch")) {
        QTest::mouseClick(status->twoWaySwitch(), Qt::LeftButton);
        QDialog *dialog = world.waitForDialog();
        if (!dialog)
            return false;
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("confirm")),
                          Qt::LeftButton);
        // Both outcomes are told apart by the start of the log line alone; the success prefix ends
        // after "switched ", so whatever follows does not matter.
        return waitUntil([&] {
            return logHas(world,
                          fails ? QStringLiteral("Two-way sync not changed: ")
                                : QStringLiteral("Two-way sync switched "),
                          from);
        });
    }
    // Reached for any other source, which in the data table is "write-back".
    QTest::mouseClick(status->writeApprovedButton(), Qt::LeftButton);
    if (fails)
        return waitUntil([&] {
                   return logHas(world, QStringLiteral("Get from Pellora stopped: "), from);
               }) &&
               world.waitUntilIdle();
    QDialog *dialog = nullptr;
    if (!waitUntil([&] {
            dialog = world.app().findChild<QDialog *>(QStringLiteral("pullDialog"));
            return dialog && dialog->isVisible();
        }))
        return false;
    // The guard turns null when the dialog is deleted, so the wait below covers its destruction;
    // the raw pointer would dangle by then.
    QPointer<QDialog> guard(dialog);
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("cancel")), Qt::LeftButton);
    return waitUntil([&] { return guard.isNull(); }) && world.waitUntilIdle();
}

} // namespace

class CloudProblemTest : public QObject {
    Q_OBJECT

private slots:
    void shownInTheSyncCard_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("words"); // %PELLORA: Pellora's address
        // Only this text has a "*": a dropped connection brings its own error words, while the 502
        // text below is known in full.
        const QString dropped = QStringLiteral(
            "Pellora at %PELLORA could not be reached (*). Tally is fine; check the internet "
            "connection and try again");
        const QString page = QStringLiteral(
            "Pellora at %PELLORA: Unexpected reply from the server (HTTP 502). Tally is fine; try "
            "again in a while");
        QTest::newRow("Approvals, no reply") << "approvals" << registerPath << "drop" << dropped;
        QTest::newRow("Approvals, a gateway page") << "approvals" << registerPath << "502" << page;
        QTest::newRow("two-way switch, no reply")
            << "two-way switch" << twoWaySetPath << "drop" << dropped;
        QTest::newRow("two-way switch, a gateway page")
            << "two-way switch" << twoWaySetPath << "502" << page;
        // The write-back rows expect the same two sentences behind the prefix "Get from Pellora
        // stopped: "; the other controls show them bare.
        QTest::newRow("Pellora to Tally, no reply") << "write-back" << scanPath << "drop"
                                                    << "Get from Pellora stopped: " + dropped;
        QTest::newRow("Pellora to Tally, a gateway page") << "write-back" << scanPath << "502"
                                                          << "Get from Pellora stopped: " + page;
    }
    void shownInTheSyncCard()
    {
        QFETCH(QString, source);
        QFETCH(QString, path);
        QFETCH(QString, fault);
        QFETCH(QString, words);
        TestWorld world{withScreens()};
        // Two-way sync starts switched on for the write-back rows alone; the switch rows begin
        // with it off, so their first press asks to turn it on.
        world.pellora.sim.state().twoWayEnabled = source == QLatin1String("write-back");
        QVERIFY(world.signInAsOwner());
        // The address is known only once this world's simulator exists, so it is filled in here
        // and not in the table.
        words.replace("%PELLORA", world.pellora.sim.url().toString());
        pellorasim::Faults &faults = world.pellora.sim.faults();
        // The failure stays on for this path until off() is called; a single press may therefore
        // call the path more than once and still fail.
        const auto arm = [&] {
            (fault == QLatin1String("drop") ? faults.dropReply : faults.badGateway).always(path);
        };
        StatusScreen *status = world.statusScreen();
        fenbridge::StatusBanner *banner = status->cloudProblemBanner();
        QVERIFY(!banner->isVisible());

        arm();
        QVERIFY(act(world, source, true));
        // Both kinds are turned off without asking which one was armed.
        faults.dropReply.off();
        faults.badGateway.off();
        QVERIFY(banner->isVisible());
        QVERIFY(status->syncCard()->isAncestorOf(banner));
        // "*" stands for the connection's own error text.
        const QString pattern =
            "^" + QRegularExpression::escape(words).replace(QStringLiteral("\\*"), ".*") + "$";
        // Escaping turns "(*)" into "\(\*\)", and the replacement makes that "\(.*\)": any error
        // text fits between the brackets while the rest must match literally. The 502 words have
        // no "*", so there the whole text has to be equal.
        QVERIFY2(QRegularExpression(pattern).match(banner->text()).hasMatch(),
                 qPrintable(banner->text()));
        // The banner shows the controller's string unchanged, with nothing added by the screen.
        QCOMPARE(world.controller().cloudProblem(), std::optional(banner->text()));
        // Not a Tally problem: nothing under the Tally address.
        QVERIFY(!status->messageBanner()->isVisible());
        QVERIFY(!world.controller().message());

        // Pellora answers the next call: the problem is gone.
        QVERIFY(act(world, source, false));
        QVERIFY(!banner->isVisible());
        QVERIFY(!world.controller().cloudProblem());

        // Failing again, then signing out: the next sign-in starts without it.
        arm();
        QVERIFY(act(world, source, true));
        // Turned off before the sign-out, so that the next sign-in meets a Pellora that answers.
        faults.dropReply.off();
        faults.badGateway.off();
        QVERIFY(banner->isVisible());
        QTest::mouseClick(status->signOutButton(), Qt::LeftButton);
        QVERIFY(waitUntil([&] { return world.signInScreen() != nullptr; }));
        // Checked before signing in again: the calls of a new sign-in are answered and could clear
        // the problem themselves, which would hide a sign-out that failed to.
        QVERIFY(!world.controller().cloudProblem());
        QVERIFY(world.signInAsOwner());
        // The screen is fetched anew, because `status` was taken from the sign-in that has just
        // ended.
        QVERIFY(!world.statusScreen()->cloudProblemBanner()->isVisible());
    }
};

FENBRIDGE_TEST(CloudProblemTest);
#include "cloud_problem_test.moc"
