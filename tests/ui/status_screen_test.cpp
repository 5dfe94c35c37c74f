/*
 * Drives the status screen as a user would, with mouse clicks and key strokes, against a TestWorld
 * that joins a simulated Tally, a simulated Pellora, a settings store and the controller. Apart
 * from the check of one text function, a test builds its own world, signs in, acts on the widgets
 * and then compares what the screen shows with what the controller, the store or the simulators
 * hold. Faults are planted in the simulators or the store before the action that has to meet them.
 * The work runs asynchronously, so results are read after waitUntil, waitUntilIdle or
 * waitForDialog; a few checks read at once on purpose, to prove that something has already
 * happened.
 */
#include "run_task.h"
#include "test_main.h"
#include "test_world.h"
#include "tests/common/failing_save.h"
#include "ui/company_card.h"
#include "ui/fenbridge_app.h"
#include "ui/status_actions.h"
#include "ui/status_screen.h"
#include "ui/theme.h"
#include "ui/widgets.h"

#include <QDialog>

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using fenbridge::CompanyCard;
using fenbridge::StatusScreen;
using fenbridge::testing::plainBook;
using fenbridge::testing::runTask;
using fenbridge::testing::TestWorld;
using fenbridge::testing::waitUntil;
using fenbridge::testing::withScreens;
using fenbridge::testing::WorldOptions;
namespace theme = fenbridge::theme;

namespace {

// Looks among the direct children alone, so a label named "note" inside a nested widget is not
// taken for the screen's own. Gives null while no note is there, which the tests use to wait for
// one.
QLabel *note(QWidget *screen)
{
    return screen->findChild<QLabel *>(QStringLiteral("note"), Qt::FindDirectChildrenOnly);
}

// A dialog without the label gives an empty string, so the comparison in the test fails with
// readable text instead of a crash on null.
QString dialogText(QDialog *dialog)
{
    auto *label = dialog->findChild<QLabel *>(QStringLiteral("dialogText"));
    return label ? label->text() : QString();
}

QString dialogTitle(QDialog *dialog)
{
    auto *label = dialog->findChild<QLabel *>(QStringLiteral("dialogTitle"));
    return label ? label->text() : QString();
}

// Takes the button's object name ("confirm", "cancel"), not the text on it. QVERIFY returns from
// this helper only: with the button missing, the test counts as failed but its body runs on after
// the call.
void click(QDialog *dialog, const char *button)
{
    auto *b = dialog->findChild<QPushButton *>(QString::fromLatin1(button));
    QVERIFY(b);
    QTest::mouseClick(b, Qt::LeftButton);
}

// How typing the Tally address comes to an end.
enum class AddressEnding { enter, loadCompanies, sync, screenGoes };

} // namespace

// Qt Test runs the private slots one by one as tests. A slot whose name ends in _data is no test
// itself: it fills the table of rows for the slot of the same name without the ending, which then
// runs once per row.
class StatusScreenTest : public QObject {
    Q_OBJECT

private slots:
    void managerSeesOnlyTheSentence()
    {
        TestWorld world{withScreens()};
        QVERIFY(world.signInThroughTheScreen(QString::fromLatin1(pellorasim::managerUser),
                                             QString::fromLatin1(pellorasim::managerPassword)));
        StatusScreen *status = world.statusScreen();
        QVERIFY(status);
        // The card shows that the companies have been read. Checked before that, the controls
        // below could be hidden merely because nothing has arrived yet, and the test would prove
        // nothing about the role.
        QVERIFY(waitUntil([&] { return status->companyCards().size() == 1; }));
        QVERIFY(status->mayNotApproveLabel()->isVisible());
        QCOMPARE(status->mayNotApproveLabel()->text(),
                 QStringLiteral("Only an Owner or Partner can use Fenbridge. Sign out and sign in "
                                "with such a login."));
        QVERIFY(!status->syncButton()->isVisible());
        QVERIFY(!status->writeApprovedButton()->isVisible());
        QVERIFY(!status->intervalBox()->isVisible());
        QVERIFY(!status->twoWaySwitch()->isVisible());
        // The address stays in reach of a manager: the role hides the controls that sync or write,
        // not the connection to Tally.
        QVERIFY(status->tallyAddressField()->isVisible());
    }

    void noCompanyOfTheFirmShowsTheWarningAndNoCard()
    {
        WorldOptions options;
        // Tally holds just this one company, whose name differs from the firm's, so that both the
        // "no match" banner and the name problem have a cause.
        options.tally = plainBook(QStringLiteral("Gupta Textiles Pvt Ltd"));
        TestWorld world{withScreens(options)};
        QVERIFY(world.signInThroughTheScreen(QString::fromLatin1(pellorasim::ownerUser),
                                             QString::fromLatin1(pellorasim::ownerPassword)));
        StatusScreen *status = world.statusScreen();
        QVERIFY(status);
        // Waits on the controller, not on the cards: the controller does list the other firm's
        // company, while the screen makes no card for it, so a wait for a card would run out.
        QVERIFY(waitUntil([&] { return !world.controller().companies().isEmpty(); }));
        // The choice of the company is shown once its settings are saved.
        QVERIFY(world.waitUntilIdle());
        QVERIFY(status->noMatchBanner()->isVisible());
        QCOMPARE(status->noMatchBanner()->text(),
                 QStringLiteral("No open Tally company matches your Pellora firm \"%1\".")
                     .arg(world.firm()));
        QCOMPARE(status->noMatchBanner()->colour(), QColor::fromRgba(theme::warning));
        QVERIFY(status->companyCards().isEmpty());
        // The one company was chosen, but it is another firm's: no sync, the reason instead.
        QVERIFY(!status->syncButton()->isVisible());
        QVERIFY(!status->approvalsButton()->isVisible());
        QVERIFY(!status->writeApprovedButton()->isVisible());
        QVERIFY(!status->linkOldButton()->isVisible());
        QVERIFY(status->nameProblemBanner()->isVisible());
        QCOMPARE(status->nameProblemBanner()->text(),
                 QStringLiteral("Tally company \"Gupta Textiles Pvt Ltd\" does not match your "
                                "Pellora firm \"%1\".")
                     .arg(world.firm()));
    }

    void companyCardsShowTheFirmsCompanies()
    {
        WorldOptions options;
        // With the default company Tally now holds three. The first name added still counts as the
        // firm's despite its "(from ...)" ending, the second does not, so 3 - 1 = 2 cards are
        // expected below.
        options.moreCompanies = {QStringLiteral("Sharma & Rao Associates - (from 1-Apr-2023)"),
                                 QStringLiteral("Gupta Textiles")};
        TestWorld world{withScreens(options)};
        QVERIFY(world.signInAsOwner());
        StatusScreen *status = world.statusScreen();
        // The other firm's company is not listed.
        QCOMPARE(status->companyCards().size(), 2);
        CompanyCard *active = status->companyCards().at(0);
        // "Active" and "chosen" are separate marks. Active tells which company is in front in
        // Tally and brings the chip and the ending of the year line; chosen tells which one the
        // controller works with and follows the click further down.
        CompanyCard *other = status->companyCards().at(1);
        QVERIFY(active->isActive());
        QVERIFY(active->chip());
        QCOMPARE(active->chip()->text(), QStringLiteral("Active"));
        QCOMPARE(active->yearLine(),
                 QStringLiteral("Financial year 2024-25  (01 Apr 2024 to 31 Mar 2025)  -  active "
                                "in Tally"));
        QVERIFY(active->isChosen());
        QVERIFY(!other->isActive());
        QVERIFY(!other->chip());
        QVERIFY(!other->yearLine().contains(QStringLiteral("active in Tally")));

        QTest::mouseClick(other, Qt::LeftButton);
        QVERIFY(waitUntil([&] { return world.controller().companyGuid() == other->guid(); }));
        // The controller can name the new company while its settings are still being saved. The
        // marks on the cards and the stored guid are therefore read once the world is idle.
        QVERIFY(world.waitUntilIdle());
        QVERIFY(other->isChosen());
        QVERIFY(!active->isChosen());
        QCOMPARE(world.store().getString(QStringLiteral("company")), other->guid());
    }

    void syncShowsProgressAndDisablesTheIdleControls()
    {
        WorldOptions options;
        // The same firm in capitals and with a full stop at the end: both are ignored when names
        // are matched, so this gives a second card to click on during the run.
        options.moreCompanies = {QStringLiteral("SHARMA & RAO ASSOCIATES.")};
        TestWorld world{withScreens(options)};
        QVERIFY(world.signInAsOwner());
        StatusScreen *status = world.statusScreen();
        QCOMPARE(status->companyCards().size(), 2);
        // Reading the guid without a check relies on the sign-in having chosen a company. It is
        // kept as a copy, to compare with after the click that must change nothing.
        const QString chosen = *world.controller().companyGuid();

        // Every month's read of Tally answers late, so the run can be watched.
        world.tally.sim.faults().onlyId = QStringLiteral("PLRVouchers");
        // The delay holds for requests with the id set above, so the other reads of Tally stay
        // quick and the run spends its time in the monthly stages that the checks below look at.
        world.tally.sim.faults().delayMs = 300;
        QVERIFY(world.syncThroughTheScreen());
        // There is no progress before the run starts, hence the test for it first. "entries of"
        // occurs in the stage text for reading as well as for sending, so the wait ends in
        // whichever of the two is seen first.
        QVERIFY(waitUntil([&] {
            const auto progress = world.controller().syncProgress();
            return progress && progress->stage.contains(QStringLiteral("entries of"));
        }));
        QVERIFY(world.controller().syncing());
        QCOMPARE(status->syncButton()->text(), QStringLiteral("Syncing..."));
        QVERIFY(!status->syncButton()->isEnabled());
        QVERIFY(!status->approvalsButton()->isEnabled());
        QVERIFY(!status->writeApprovedButton()->isEnabled());
        QVERIFY(!status->twoWaySwitch()->isEnabled());
        // Signing out would leave the run's record open on Pellora.
        QVERIFY(!status->signOutButton()->isEnabled());
        // "Load companies" depends on `busy` only.
        QVERIFY(status->loadCompaniesButton()->isEnabled());
        QVERIFY(status->progressLabel()->isVisible());
        // The wait above may have ended in either stage, so both beginnings are accepted; the
        // actual text is printed if neither fits.
        QVERIFY2(
            status->progressLabel()->text().startsWith(QStringLiteral("Reading the entries of")) ||
                status->progressLabel()->text().startsWith(
                    QStringLiteral("Sending the entries of")),
            qPrintable(status->progressLabel()->text()));
        // The bar counts months: a financial year from April to March gives 12 steps.
        QCOMPARE(status->progressBar()->maximum(), 12);

        // A click on the other company's card is ignored while the run lasts.
        CompanyCard *other = status->companyCards().at(1);
        QVERIFY(other->guid() != chosen);
        QTest::mouseClick(other, Qt::LeftButton);
        // Lets the event loop run for a moment. Without it the guid would be compared before a
        // wrongly accepted click had any chance to take effect, and the check would pass for
        // nothing.
        QTest::qWait(50);
        QCOMPARE(world.controller().companyGuid(), chosen);

        // The months still to come are then read without the delay, so the rest of the run ends
        // soon.
        world.tally.sim.faults().delayMs = 0;
        QVERIFY(world.waitUntilIdle());
        QVERIFY(!status->progressLabel()->isVisible());
        QCOMPARE(status->syncButton()->text(), QStringLiteral("Tally to Pellora"));
        QVERIFY(status->syncButton()->isEnabled());
        QVERIFY(status->approvalsButton()->isEnabled());
        QVERIFY(status->signOutButton()->isEnabled());
        QVERIFY(status->lastSyncBanner()->isVisible());
        QVERIFY2(status->lastSyncBanner()->text().startsWith(QStringLiteral("Last sync ")),
                 qPrintable(status->lastSyncBanner()->text()));
        // On a failure the whole report is printed rather than the banner, since it tells why the
        // run did not end in success.
        QVERIFY2(status->lastSyncBanner()->text().contains(QStringLiteral(": success: ")),
                 qPrintable(world.controller().report()));
        QCOMPARE(status->lastSyncBanner()->colour(), QColor::fromRgba(theme::success));
        QVERIFY(status->problemLines().isEmpty());
    }

    // A run that Pellora took whole, but whose end could not be saved: a warning, with why.
    void runWhoseSettingsWereNotSavedIsAWarning()
    {
        TestWorld world{withScreens()};
        QVERIFY(world.signInAsOwner());
        // Set after the sign-in, so that the saves made while signing in go through and the disk
        // is "full" only from the run onwards.
        world.store().setDeviceMaker(
            fenbridge::testing::failingSave(fenbridge::testing::SaveFault::diskFull));
        QVERIFY(world.syncThroughTheScreen());
        QVERIFY(world.waitUntilIdle());
        StatusScreen *status = world.statusScreen();
        QVERIFY(world.controller().lastSummary());
        // The summary speaks for what Pellora took and stays "success". The failed save has to
        // show in the banner instead, through its colour and the reason appended to its text.
        QCOMPARE(world.controller().lastSummary()->status, QStringLiteral("success"));
        QCOMPARE(status->lastSyncBanner()->colour(), QColor::fromRgba(theme::warning));
        QVERIFY2(status->lastSyncBanner()->text().contains(
                     QStringLiteral("the settings could not be saved: No space left on device")),
                 qPrintable(status->lastSyncBanner()->text()));
    }

    // Sixteen is the smallest number that overflows the list on the screen: 15 lines are shown and
    // 16 - 15 = 1 is left for the "and 1 more" label. With 15 problems that label would have
    // nothing to count.
    void sixteenProblemsListFifteenAndCopyReport()
    {
        TestWorld world{withScreens()};
        int rejected = 0;
        // Marks vouchers by guid before the sign-in, so the faults are in place when the run sends
        // them. Cancelled and optional vouchers are passed over and do not count towards the 16.
        for (const tallysim::Voucher &voucher : world.tally.sim.book().companies.first().vouchers) {
            if (voucher.isCancelled || voucher.isOptional || rejected == 16)
                continue;
            world.pellora.sim.faults().rejectGuids.insert(voucher.guid,
                                                          QStringLiteral("Refused by the test"));
            ++rejected;
        }
        // Guards the setup: with a book of fewer usable vouchers the counts further down would
        // fail without showing why.
        QCOMPARE(rejected, 16);
        QVERIFY(world.signInAsOwner());
        QVERIFY(world.syncThroughTheScreen());
        QVERIFY(world.waitUntilIdle());
        StatusScreen *status = world.statusScreen();
        QVERIFY(world.controller().lastSummary());
        // Some entries were refused and the rest went through, which makes the run "partial": a
        // warning, not an error.
        QCOMPARE(world.controller().lastSummary()->status, QStringLiteral("partial"));
        QCOMPARE(world.controller().lastSummary()->problems.size(), 16);
        QCOMPARE(status->lastSyncBanner()->colour(), QColor::fromRgba(theme::warning));
        QCOMPARE(status->problemLines().size(), 15);
        QCOMPARE(status->problemLines().first(),
                 QStringLiteral("- ") + world.controller().lastSummary()->problems.first());
        QVERIFY(status->moreProblemsLabel()->isVisible());
        QCOMPARE(status->moreProblemsLabel()->text(),
                 QStringLiteral("and 1 more. Press \"Copy report\" to see all of them."));

        // Emptied first, so that text left on the clipboard from before cannot pass for the
        // report.
        QGuiApplication::clipboard()->clear();
        QTest::mouseClick(status->copyReportButton(), Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), world.controller().report());
        // The last problem is the sixteenth, the one the screen does not list. Finding it here
        // shows that the copied report is not cut at 15.
        QVERIFY(QGuiApplication::clipboard()->text().contains(
            world.controller().lastSummary()->problems.last()));
        QLabel *copied = note(status);
        QVERIFY(copied);
        QCOMPARE(copied->text(), QStringLiteral("Report copied. Paste it in a message to us."));

        // The log opens at its newest line.
        QVERIFY(!status->logCard()->isVisible());
        QCOMPARE(status->detailsButton()->text(), QStringLiteral("Show details"));
        QTest::mouseClick(status->detailsButton(), Qt::LeftButton);
        QCOMPARE(status->detailsButton()->text(), QStringLiteral("Hide details"));
        QVERIFY(status->logCard()->isVisible());
        // Before the view is laid out its scroll bar runs from 0 to 0, and value == maximum would
        // hold at once. Asking for a maximum above 0 makes the wait last until there is something
        // to scroll and the view stands at its end.
        QVERIFY(waitUntil([&] {
            QScrollBar *bar = status->logView()->verticalScrollBar();
            return bar->maximum() > 0 && bar->value() == bar->maximum();
        }));
        // The view holds one log entry per line, in the controller's order, so splitting at the
        // line breaks has to give back the same list.
        QCOMPARE(status->logView()->toPlainText().split(QLatin1Char('\n')),
                 world.controller().log());
        QTest::mouseClick(status->detailsButton(), Qt::LeftButton);
        QVERIFY(!status->logCard()->isVisible());
    }

    void confirmationDialogAsksBeforeTheRun()
    {
        TestWorld world{withScreens()};
        QVERIFY(world.signInAsOwner());
        StatusScreen *status = world.statusScreen();
        QTest::mouseClick(status->syncButton(), Qt::LeftButton);
        QDialog *dialog = world.waitForDialog();
        QVERIFY(dialog);
        QCOMPARE(dialogTitle(dialog), QStringLiteral("Confirm Tally to Pellora"));
        QCOMPARE(dialogText(dialog),
                 QStringLiteral("Company: %1\nFinancial year: 01 Apr 2024 to 31 Mar 2025\nPellora "
                                "account: %2")
                     .arg(world.companyName(), QString::fromLatin1(pellorasim::ownerUser)));
        QCOMPARE(dialog->findChild<QPushButton *>(QStringLiteral("confirm"))->text(),
                 QStringLiteral("Tally to Pellora"));
        click(dialog, "cancel");
        // The dialog does not have to be gone by the time the click returns, so its disappearance
        // from the app's children is waited for before the outcome is judged.
        QVERIFY(waitUntil([&] { return !world.app().findChild<QDialog *>(); }));
        QVERIFY(world.waitUntilIdle());
        QVERIFY(!world.controller().lastSummary());
        // No summary shows that the controller recorded no run; no call to this path shows that
        // none was opened on Pellora either. Either check alone would miss half of a run started
        // too early.
        QCOMPARE(world.pellora.sim.calls(QStringLiteral("/account/tally/run/start")), 0);
    }

    // Needs no world, as the function is static and works on its arguments alone. The company has
    // a name but no dates, and each missing date becomes a "-" of its own, giving "- to -".
    void confirmTextShowsDashesForAnUnknownYear()
    {
        fenbridge::TallyCompany company;
        company.name = QStringLiteral("Shah & Co");
        QCOMPARE(
            fenbridge::StatusActions::confirmText(company, QStringLiteral("asha")),
            QStringLiteral("Company: Shah & Co\nFinancial year: - to -\nPellora account: asha"));
    }

    void closedCompanyGivesNoDialog()
    {
        TestWorld world{withScreens()};
        QVERIFY(world.signInAsOwner());
        const QString company = world.companyName();
        // Closed behind the app's back after the sign-in: the company is still the chosen one on
        // the screen, so the click on sync can learn of it only by asking Tally again.
        world.tally.sim.closeCompany(company);
        StatusScreen *status = world.statusScreen();
        QTest::mouseClick(status->syncButton(), Qt::LeftButton);
        QVERIFY(world.waitUntilIdle());
        QVERIFY(waitUntil([&] { return status->messageBanner()->isVisible(); }));
        QCOMPARE(status->messageBanner()->text(),
                 QStringLiteral("%1 is not open in Tally. Open it in Tally, or pick another "
                                "company.")
                     .arg(company));
        // The message has to replace the question, not follow it. Looked up by object name, so
        // another dialog would not count here.
        QVERIFY(!world.app().findChild<QDialog *>(QStringLiteral("confirmDialog")));
    }

    void refusedTwoWaySwitchSpringsBack()
    {
        TestWorld world{withScreens()};
        QVERIFY(world.signInAsOwner());
        StatusScreen *status = world.statusScreen();
        QVERIFY(status->twoWaySwitch()->isVisible());
        QVERIFY(!status->twoWaySwitch()->isChecked());
        // While the switch is off, the label ends with the reason Pellora gave, in brackets; the
        // text is taken from the simulator so the two cannot drift apart.
        QCOMPARE(status->twoWayLabel()->text(),
                 QStringLiteral("Two-way sync: off. Nothing is sent for approval; entries are "
                                "synced one way. (%1)")
                     .arg(world.pellora.sim.state().twoWayReason));

        const QString refusal = QStringLiteral("Two-way sync needs the Practice plan");
        world.pellora.sim.faults().refuseMessage = refusal;
        // Refuses just the next call to this path. The second attempt further down therefore
        // succeeds without the fault having to be removed.
        world.pellora.sim.faults().refuse.next(1, QStringLiteral("/account/tally/two-way/set"));
        QTest::mouseClick(status->twoWaySwitch(), Qt::LeftButton);
        QDialog *dialog = world.waitForDialog();
        QVERIFY(dialog);
        QCOMPARE(dialogTitle(dialog), QStringLiteral("Switch two-way sync on?"));
        QCOMPARE(dialogText(dialog),
                 QStringLiteral("This is for the whole firm \"%1\". Entries from Tally and from "
                                "Pellora can then be proposed, and are written after an Owner or "
                                "Partner approves them (or by auto-approve, if the firm has it "
                                "on).")
                     .arg(world.firm()));
        // Asking does not move the switch.
        QVERIFY(!status->twoWaySwitch()->isChecked());
        click(dialog, "confirm");
        // The refusal arrives as a note on the screen. Waiting for it ensures that Pellora has
        // answered before the switch is checked to be off still; right after the click it would be
        // off in any case.
        QVERIFY(waitUntil([&] { return note(status) != nullptr; }));
        QCOMPARE(note(status)->text(), refusal);
        QVERIFY(!status->twoWaySwitch()->isChecked());
        QVERIFY(!world.pellora.sim.state().twoWayEnabled);

        // Accepted, it shows what the controller read back.
        QTest::mouseClick(status->twoWaySwitch(), Qt::LeftButton);
        dialog = world.waitForDialog();
        QVERIFY(dialog);
        click(dialog, "confirm");
        QVERIFY(waitUntil([&] { return status->twoWaySwitch()->isChecked(); }));
        QCOMPARE(status->twoWayLabel()->text(), QStringLiteral("Two-way sync: on"));
        QVERIFY(world.pellora.sim.state().twoWayEnabled);

        // Switching off asks with its own text; "Cancel" leaves it on.
        QTest::mouseClick(status->twoWaySwitch(), Qt::LeftButton);
        dialog = world.waitForDialog();
        QVERIFY(dialog);
        QCOMPARE(dialogTitle(dialog), QStringLiteral("Switch two-way sync off?"));
        QCOMPARE(dialog->findChild<QPushButton *>(QStringLiteral("confirm"))->text(),
                 QStringLiteral("Switch off"));
        click(dialog, "cancel");
        QVERIFY(world.waitUntilIdle());
        // One more turn of the event loop, so that a late change of the switch would be seen. The
        // state before and after "Cancel" is the same, so there is nothing to wait for.
        QTest::qWait(20);
        QVERIFY(status->twoWaySwitch()->isChecked());
        QVERIFY(world.pellora.sim.state().twoWayEnabled);
    }

    void branchAndIntervalAreStored()
    {
        TestWorld world{withScreens()};
        // With the one branch of the default firm there is no drop-down.
        QVERIFY(world.signInAsOwner());
        QVERIFY(!world.statusScreen()->branchBox()->isVisible());
        // The list of branches is changed between two sign-ins, so the second one reads it afresh.
        // The sign-in screen has to be back before signInAsOwner can be used again.
        QTest::mouseClick(world.statusScreen()->signOutButton(), Qt::LeftButton);
        QVERIFY(waitUntil([&] { return world.signInScreen(); }));

        pellorasim::Branch second;
        second.id = 42;
        second.name = QStringLiteral("Pune");
        world.pellora.sim.state().branches.append(second);
        QVERIFY(world.signInAsOwner());
        // Fetched after the second sign-in, since signing out takes the widgets of the earlier
        // session down and a pointer kept from then would dangle.
        StatusScreen *status = world.statusScreen();
        QComboBox *branch = status->branchBox();
        QVERIFY(waitUntil([&] { return branch->isVisible(); }));
        QCOMPARE(branch->count(), 2);
        // With two branches none is picked on the user's behalf: the index stays at -1 until a
        // choice is made.
        QCOMPARE(branch->currentIndex(), -1); // the hint shows
        QCOMPARE(branch->placeholderText(), QStringLiteral("Branch for sales and purchases"));
        QCOMPARE(branch->itemText(1), QStringLiteral("Pune"));
        branch->setFocus();
        // End jumps to the last entry, here index 1, "Pune". What is kept for the company is the
        // branch's id as text, "42", not its name or its place in the list.
        QTest::keyClick(branch, Qt::Key_End);
        const QString guid = *world.controller().companyGuid();
        QVERIFY(
            waitUntil([&] { return world.controller().branchFor(guid) == QStringLiteral("42"); }));
        QCOMPARE(branch->currentText(), QStringLiteral("Pune"));

        QComboBox *interval = status->intervalBox();
        // The interval in force before anything has been chosen in this world.
        QCOMPARE(interval->currentText(), QStringLiteral("30 min"));
        QStringList entries;
        for (int i = 0; i < interval->count(); ++i)
            entries << interval->itemText(i);
        QCOMPARE(entries, (QStringList{"never", "2 min", "5 min", "10 min", "30 min"}));
        interval->setFocus();
        // Home jumps to the first entry, "never", which is held as 0 minutes both in the
        // controller and in the store.
        QTest::keyClick(interval, Qt::Key_Home);
        QVERIFY(waitUntil([&] { return world.controller().intervalMinutes() == 0; }));
        QCOMPARE(world.store().getInt(QStringLiteral("interval")), 0);
        QCOMPARE(interval->currentText(), QStringLiteral("never"));
    }

    void tallyAddressIsStoredOnceTypingPauses()
    {
        TestWorld world{withScreens()};
        QVERIFY(world.signInAsOwner());
        StatusScreen *status = world.statusScreen();
        const QString tallyUrl = world.tally.sim.url().toString();
        // Reads the store anew at each call, so the same expression can be compared before and
        // after a save.
        auto stored = [&] { return world.store().getString(QStringLiteral("tallyUrl")); };
        QLineEdit *address = status->tallyAddressField();
        const QTimer *pause = status->connectionSection()->savePauseTimer();
        QCOMPARE(address->text(), tallyUrl);
        QVERIFY(!pause->isActive());

        // Not at every keystroke: nothing is stored while typing goes on ...
        address->setFocus();
        address->selectAll();
        QTest::keyClicks(address, QStringLiteral("http://tally-pc"));
        // The first keys have started the pause timer. More typing follows while it runs, and the
        // two comparisons after it show that the old address is still in force.
        QVERIFY(pause->isActive());
        QTest::keyClicks(address, QStringLiteral(":9000 "));
        QCOMPARE(world.controller().tallyUrl(), tallyUrl);
        QCOMPARE(stored(), tallyUrl);

        // ... but once it pauses, without any button, trimmed.
        QSignalSpy paused(pause, &QTimer::timeout);
        // The 30 seconds are an upper limit for slow machines; wait() returns as soon as the timer
        // fires.
        QVERIFY(paused.wait(30'000));
        QCOMPARE(paused.size(), 1);
        QCOMPARE(world.controller().tallyUrl(), QStringLiteral("http://tally-pc:9000"));
        QCOMPARE(stored(), QStringLiteral("http://tally-pc:9000"));
        // The timer does not repeat: once the address is stored it rests until the next edit.
        QVERIFY(!pause->isActive());
    }

    void tallyAddressIsStoredWhenEditingEnds_data()
    {
        // The enum travels through the table as an int and is cast back in the switch of the test.
        QTest::addColumn<int>("ending");
        QTest::newRow("Enter") << int(AddressEnding::enter);
        QTest::newRow("Load companies") << int(AddressEnding::loadCompanies);
        QTest::newRow("Tally to Pellora") << int(AddressEnding::sync);
        QTest::newRow("screen goes") << int(AddressEnding::screenGoes);
    }
    void tallyAddressIsStoredWhenEditingEnds()
    {
        QFETCH(int, ending);
        TestWorld world{withScreens()};
        QVERIFY(world.signInAsOwner());
        StatusScreen *status = world.statusScreen();
        const QString tallyUrl = world.tally.sim.url().toString();
        auto stored = [&] { return world.store().getString(QStringLiteral("tallyUrl")); };
        // Tally answers only at the address typed below, not at the one stored now.
        runTask(world.controller().setTallyUrl(QStringLiteral("http://127.0.0.1:1")));
        QLineEdit *address = status->tallyAddressField();
        address->selectAll();
        // The selected old text is replaced. The blanks around the address are there to be
        // trimmed: the comparisons below expect it without them.
        QTest::keyClicks(address, QLatin1Char(' ') + tallyUrl + QLatin1Char(' '));
        // Typing alone has stored nothing yet, so whatever is found in the store later comes from
        // the ending under test.
        QCOMPARE(stored(), QStringLiteral("http://127.0.0.1:1"));

        // Stored at once, before the pause and before anything reads Tally; the pause then
        // has nothing left to store.
        switch (AddressEnding(ending)) {
        case AddressEnding::enter:
            QTest::keyClick(address, Qt::Key_Return);
            break;
        case AddressEnding::loadCompanies:
            // Also when pressed without taking the focus from the field.
            status->loadCompaniesButton()->click();
            // Compared without any waiting in between: the address must be stored before the click
            // returns, since the loading started by it already needs the new one.
            QCOMPARE(stored(), tallyUrl);
            QVERIFY(world.waitUntilIdle());
            // A read at the old address, where nothing answers, would have left a message.
            QVERIFY(!world.controller().message());
            break;
        case AddressEnding::sync: {
            QTest::mouseClick(status->syncButton(), Qt::LeftButton);
            QCOMPARE(stored(), tallyUrl);
            // The company was read at the typed address, so the run is offered.
            QDialog *dialog = world.waitForDialog();
            QVERIFY(dialog);
            // Cancelled because the row is about the address only; the dialog and the pending work
            // are cleared before the shared checks below.
            click(dialog, "cancel");
            QVERIFY(waitUntil([&] { return !world.app().findChild<QDialog *>(); }));
            QVERIFY(world.waitUntilIdle());
            break;
        }
        case AddressEnding::screenGoes: {
            // Signed out from elsewhere before the pause: nothing typed is lost.
            QSignalSpy gone(status->connectionSection(), &QObject::destroyed);
            world.controller().signOut();
            QVERIFY(gone.wait(30'000));
            QCOMPARE(stored(), tallyUrl);
            QCOMPARE(world.controller().tallyUrl(), tallyUrl);
            // Returns instead of breaking out of the switch: the checks after it reach through
            // `status` to the section, which no longer exists in this case.
            return;
        }
        }
        QCOMPARE(world.controller().tallyUrl(), tallyUrl);
        QCOMPARE(stored(), tallyUrl);
        QVERIFY(!status->connectionSection()->savePauseTimer()->isActive());
    }
};

FENBRIDGE_TEST(StatusScreenTest);
#include "status_screen_test.moc"
