// What the screens say when something fails, where the user looks: Tally's problems under
// the Tally address (and gone with a sign-out), the sign-in's empty fields refused without a
// call, a run's stop named by its side and stage, a company name Tally sent broken.

#include "app/app_controller.h"
#include "run_task.h"
#include "tally/tally_errors.h"
#include "test_main.h"
#include "test_world.h"
#include "ui/company_card.h"
#include "ui/fenbridge_app.h"
#include "ui/sign_in_screen.h"
#include "ui/status_screen.h"
#include "ui/widgets.h"

#include <QDialog>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using fenbridge::StatusScreen;
using fenbridge::testing::plainBook;
using fenbridge::testing::TestWorld;
using fenbridge::testing::waitUntil;
using fenbridge::testing::withScreens;
using fenbridge::testing::WorldOptions;

// Breaks the typed address, the simulated Tally or the simulated Pellora, and checks the exact
// words and the place on the screen where they appear. Address problems are set off by Enter in
// the Tally address field, run stops by a whole sync through the screen, and both are read once
// the controller is idle. The sign-in tests press the button and check that no login call went
// out. Each row builds its own TestWorld after reading its data, so a failure set on a simulator
// ends with that row.
class ScreenErrorsTest : public QObject {
    Q_OBJECT

private slots:
    void tallyProblemsUnderTheAddress_data()
    {
        QTest::addColumn<QString>("address"); // typed into the field; "" keeps Tally's
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("words"); // %TALLY: Tally's address
        QTest::addColumn<bool>("sent");     // a request reached Tally
        QTest::newRow("not a web address")
            << "localhost:9000"
            << ""
            << "The Tally address \"localhost:9000\" is not a web address. Enter it as "
               "http://computer:port, such as http://localhost:9000."
            << false;
        // A single space, because an empty string in this column means that the field is left as
        // it is. Typed over the selected address, it leaves a field holding nothing but a blank.
        QTest::newRow("no address")
            << " "
            << ""
            << "Enter the Tally address, such as http://localhost:9000." << false;
        QTest::newRow("Tally refuses with HTTP 500")
            << ""
            << "500"
            << "Tally at %TALLY answered but refused the request (HTTP 500). Check Tally for an "
               "error message or an open dialog, then load the companies again."
            << true;
        // The expected words say 15 seconds although the test shortens the limit to 500 ms: the
        // text does not follow setTallyLimit.
        QTest::newRow("Tally does not answer")
            << ""
            << "silent"
            << "Tally did not reply within 15 seconds. Tally may be busy with a report or a large "
               "export: wait until it is done, then press \"Tally to Pellora\" again, and check "
               "that Tally is still open."
            << true;
    }
    void tallyProblemsUnderTheAddress()
    {
        QFETCH(QString, address);
        QFETCH(QString, fault);
        QFETCH(QString, words);
        QFETCH(bool, sent);
        TestWorld world{withScreens()};
        QVERIFY(world.signInAsOwner());
        // Rows without %TALLY pass through unchanged.
        words.replace("%TALLY", world.tally.sim.url().toString());
        StatusScreen *status = world.statusScreen();
        // The starting point for the checks at the end: one company, marked as active. Without it,
        // the loss of the mark could not be told from a mark that never showed.
        QCOMPARE(status->companyCards().size(), 1);
        QVERIFY(status->companyCards().first()->yearLine().endsWith("  -  active in Tally"));

        // Set only after the sign-in, since the company list above has to load from a Tally that
        // still answers.
        if (fault == QLatin1String("500")) {
            world.tally.sim.faults().httpStatus = 500;
        } else if (fault == QLatin1String("silent")) {
            // Half a second keeps the row short; the silent Tally would otherwise hold the test
            // for the usual limit.
            world.controller().setTallyLimit(std::chrono::milliseconds(500));
            world.tally.sim.faults().neverAnswer = true;
        }
        QLineEdit *field = status->tallyAddressField();
        if (!address.isEmpty()) {
            // The selection makes the typed keys replace the present address; without it they
            // would be added to it.
            field->selectAll();
            QTest::keyClicks(field, address);
        }
        // Counted just before Enter, as loading the companies after the sign-in has already sent
        // requests.
        const qsizetype requests = world.tally.sim.requests().size();
        // Enter in the address loads the companies.
        QTest::keyClick(field, Qt::Key_Return);
        QVERIFY(waitUntil([&] { return world.controller().message().has_value(); }));
        // The message can appear before the controller has finished, so the checks wait for both.
        QVERIFY(world.waitUntilIdle());

        QVERIFY(status->messageBanner()->isVisible());
        QCOMPARE(status->messageBanner()->text(), words);
        // Tally's words stand outside the sync card, which is where Pellora's problems are shown.
        QVERIFY(!status->syncCard()->isAncestorOf(status->messageBanner()));
        QVERIFY(!status->cloudProblemBanner()->isVisible());
        // Compares whether a request arrived, not how many: an address that is refused must be
        // stopped before the network, while HTTP 500 and silence both need a request that reached
        // Tally.
        QCOMPARE(world.tally.sim.requests().size() > requests, sent);
        // The list stays, but which company Tally has open is no longer known.
        QCOMPARE(status->companyCards().size(), 1);
        QVERIFY(!status->companyCards().first()->yearLine().contains("active in Tally"));
        QVERIFY(!status->companyCards().first()->isActive());

        // A problem of this sign-in is not shown to the next one.
        QTest::mouseClick(status->signOutButton(), Qt::LeftButton);
        QVERIFY(waitUntil([&] { return world.signInScreen() != nullptr; }));
        // Checked while signed out, before another sign-in could replace or clear the message.
        QVERIFY(!world.controller().message());
        QVERIFY(!world.signInScreen()->banner()); // shown only with a message
    }

    void signInRefusesEmptyFields_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("words");
        QTest::newRow("no user name") << ""
                                      << "secret"
                                      << "Enter your user name.";
        // Three blanks count as no user name, with the same words as an empty field.
        QTest::newRow("blank user name") << "   "
                                         << "secret"
                                         << "Enter your user name.";
        QTest::newRow("no password") << "owner@sharmarao.in"
                                     << ""
                                     << "Enter your password.";
        // With both fields empty one sentence names the two, instead of one complaint after the
        // other.
        QTest::newRow("neither") << ""
                                 << ""
                                 << "Enter your user name and password.";
    }
    void signInRefusesEmptyFields()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, words);
        TestWorld world{withScreens()};
        fenbridge::SignInScreen *screen = world.signInScreen();
        QVERIFY(screen);
        screen->usernameField()->setText(user);
        screen->passwordField()->setText(password);
        QTest::mouseClick(screen->signInButton(), Qt::LeftButton);
        QVERIFY(waitUntil([&] { return screen->banner() != nullptr; }));
        QCOMPARE(screen->banner()->text(), words);
        // Counts the login path alone, so other calls to the simulator would not upset this check.
        QCOMPARE(world.pellora.sim.calls(QStringLiteral("/ca/login")), 0);
        QVERIFY(!world.controller().signedIn());
        // Still the same screen object: a refusal must not rebuild the screen under the user.
        QCOMPARE(world.signInScreen(), screen);
    }

    // A run that stops says at which stage and on which side.
    void runStopNamesItsSide_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("problem");
        // The advice comes from the application's own function, so a change to its wording does
        // not break this row; the stage and the month are spelled out here.
        QTest::newRow("Tally silent while the entries are read")
            << "tally silent"
            << "Stopped while reading the entries of Apr 2024 from Tally: Tally did not answer in "
               "time. " +
                   fenbridge::tallyBusyAdvice();
        // The reason after the colon is the simulator's own refusal text, which the run has to
        // pass on behind the name of the stage.
        QTest::newRow("Pellora refuses to close the run")
            << "finish refused"
            << "Stopped while closing the run on Pellora: Refused by the simulator";
    }
    void runStopNamesItsSide()
    {
        QFETCH(QString, fault);
        QFETCH(QString, problem);
        TestWorld world{withScreens()};
        QVERIFY(world.signInAsOwner());
        if (fault == QLatin1String("tally silent")) {
            world.controller().setTallyLimit(std::chrono::milliseconds(500));
            world.tally.sim.faults().neverAnswer = true;
            // The silence is limited to the request with this id. The reads before it are
            // answered, so the run gets as far as the entries of the first month before it stops.
            world.tally.sim.faults().onlyId = QStringLiteral("PLRVouchers");
        } else {
            // One refusal, on the closing call alone: the run does all its other work first and
            // then fails at its last stage.
            world.pellora.sim.faults().refuse.next(1, QStringLiteral("/account/tally/run/finish"));
        }
        QVERIFY(world.syncThroughTheScreen());
        QVERIFY(world.waitUntilIdle());
        StatusScreen *status = world.statusScreen();
        QVERIFY(status->lastSyncBanner()->text().contains(": failed: "));
        // On a list, contains compares whole elements, so one line must equal "- " and the problem
        // exactly; a longer line that merely includes it does not pass. The joined lines are
        // printed on failure.
        QVERIFY2(status->problemLines().contains("- " + problem),
                 qPrintable(status->problemLines().join('\n')));
        // A run's stop belongs to the run's result, even when Tally caused it; nothing is put
        // under the Tally address.
        QVERIFY(!status->messageBanner()->isVisible());
    }

    // Bytes that were not UTF-8 in the company's name: said as such, not as another firm's.
    void brokenNameIsNotAnotherFirm()
    {
        WorldOptions options;
        // U+FFFD is the character a decoder puts in place of bytes that are not valid UTF-8, so a
        // name holding it looks as a broken one does after reading.
        options.tally = plainBook(QStringLiteral("Sharma %1 Rao Associates").arg(QChar(0xFFFD)));
        TestWorld world{withScreens(options)};
        QVERIFY(world.signInAsOwner());
        StatusScreen *status = world.statusScreen();
        QVERIFY(status->nameProblemBanner()->isVisible());
        // The words quote both names, the broken one from Tally and the firm's, so the user can
        // see which to correct.
        QCOMPARE(status->nameProblemBanner()->text(),
                 QStringLiteral("Tally sent the name of company \"%1\" in a broken encoding "
                                "(bytes that are not UTF-8), so it cannot be checked against "
                                "your Pellora firm \"%2\". Correct the name in Tally, then load "
                                "the companies again.")
                     .arg(world.companyName(), world.firm()));
        // A name that cannot be compared with the firm's must not be synced, so the button is not
        // offered.
        QVERIFY(!status->syncButton()->isVisible());
    }
};

FENBRIDGE_TEST(ScreenErrorsTest);
#include "screen_errors_test.moc"
