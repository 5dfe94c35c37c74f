/*
 * Drives the sign-in screen with simulated clicks and key presses against a simulated Pellora
 * service, then checks what the screen, the controller and the settings store hold. The first test
 * wires store, controller and app by hand so that no Tally answers; the others get them from a
 * TestWorld. Signing in and syncing finish asynchronously, so the tests act, wait for a condition
 * and only then check the outcome. After a switch between screens the pointer is fetched again
 * from the app or the world.
 */
#include "run_task.h"
#include "test_main.h"
#include "test_world.h"
#include "ui/fenbridge_app.h"
#include "ui/sign_in_screen.h"
#include "ui/status_screen.h"
#include "ui/theme.h"
#include "ui/widgets.h"

#include <QDialog>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using fenbridge::SettingsStore;
using fenbridge::SignInScreen;
using fenbridge::testing::TestWorld;
using fenbridge::testing::withScreens;
namespace Settings = fenbridge::Settings;
using fenbridge::StatusScreen;
using fenbridge::testing::runTask;
using fenbridge::testing::waitUntil;

// Qt Test runs each private slot as a separate test function. QVERIFY and QCOMPARE return from the
// slot on failure, so a null check placed before a pointer is used also guards the lines after it.
class SignInScreenTest : public QObject {
    Q_OBJECT

private slots:
    void firstStartWithAnEmptyStore()
    {
        // Only Pellora is simulated: nothing answers at the default Tally address.
        QTemporaryDir dir;
        // Set before the store and the controller exist, so a lookup of the XDG config directory
        // made by them lands in the temporary one.
        qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
        pellorasim::PelloraSimulator pellora(pellorasim::defaultState());
        QVERIFY(pellora.listen());
        SettingsStore store(dir.filePath(QStringLiteral("settings.json")));
        runTask(store.open());
        // The controller refers to the store and the app to the controller. Locals are destroyed
        // in reverse order, so this order of declaration lets each outlive its user.
        fenbridge::AppController controller(store);
        // Keeps the attempt to reach the absent Tally short, as the last wait of this test needs
        // it to end with a message.
        controller.setTallyLimit(std::chrono::seconds(2));
        fenbridge::FenbridgeApp app(&controller);
        app.show();

        auto *screen = qobject_cast<SignInScreen *>(app.screen());
        QVERIFY(screen);
        QCOMPARE(screen->usernameField()->text(), QString());
        QCOMPARE(screen->passwordField()->text(), QString());
        QCOMPARE(screen->passwordField()->echoMode(), QLineEdit::Password);
        QCOMPARE(screen->apiAddressField()->text(), Settings::defaultApiUrl());
        // The "Server" section starts collapsed.
        QVERIFY(!screen->apiAddressField()->isVisible());
        QVERIFY(!screen->banner());
        QCOMPARE(screen->signInButton()->text(), QStringLiteral("Sign in"));

        // Another address, typed in the "Server" section, is used for this attempt only ...
        QTest::mouseClick(screen->serverToggle(), Qt::LeftButton);
        QVERIFY(screen->apiAddressField()->isVisible());
        // keyClicks inserts into the text already there, so without this the simulator's address
        // would be joined to the default one.
        screen->apiAddressField()->clear();
        QTest::keyClicks(screen->apiAddressField(), pellora.url().toString());
        QTest::keyClicks(screen->usernameField(), QString::fromLatin1(pellorasim::ownerUser));
        // This text has 16 characters (3 + 1 + 3 + 1 + 8), the number of bullets expected below.
        QTest::keyClicks(screen->passwordField(), QStringLiteral("not-the-password"));
        // Shown as one "•" per character.
        QCOMPARE(screen->passwordField()->displayText(), QString(16, u'•'));
        QTest::mouseClick(screen->signInButton(), Qt::LeftButton);
        // Being idle is not enough: the message shows that the attempt has ended in a refusal.
        QVERIFY(waitUntil([&] { return !controller.busy() && controller.message(); }));
        QVERIFY(!store.getString(QStringLiteral("apiUrl")));

        // ... until a sign-in there succeeds.
        screen->passwordField()->clear();
        // Only the password is typed again; the address and user name must still be in their
        // fields from the refused attempt.
        QTest::keyClicks(screen->passwordField(), QString::fromLatin1(pellorasim::ownerPassword));
        QTest::keyClick(screen->passwordField(), Qt::Key_Return);
        QVERIFY(waitUntil([&] { return qobject_cast<StatusScreen *>(app.screen()); }));
        QCOMPARE(store.getString(QStringLiteral("apiUrl")), pellora.url().toString());
        auto *status = qobject_cast<StatusScreen *>(app.screen());
        // The store began empty and the test sets neither value, so both fields show defaults.
        QCOMPARE(status->tallyAddressField()->text(), QStringLiteral("http://localhost:9000"));
        QCOMPARE(status->intervalBox()->currentText(), QStringLiteral("30 min"));
        // The company loading started by the sign-in must end before the controller goes:
        // nothing answers at the default Tally address, so it ends with a message.
        QVERIFY(waitUntil(
            [&] { return !controller.busy() && controller.twoWay() && controller.message(); }));
        controller.signOut();
    }

    void refusedSignInKeepsThePasswordAndShowsTheBanner()
    {
        TestWorld world{withScreens()};
        // The helper returns true although the password is wrong, so its result does not mean
        // signed in; signedIn() is checked separately below.
        QVERIFY(world.signInThroughTheScreen(QString::fromLatin1(pellorasim::ownerUser),
                                             QStringLiteral("wrong-pass")));
        SignInScreen *screen = world.signInScreen();
        QVERIFY(screen);
        QVERIFY(!world.controller().signedIn());
        QVERIFY(world.controller().message());
        QVERIFY(screen->banner());
        QCOMPARE(screen->banner()->text(), *world.controller().message());
        QCOMPARE(screen->banner()->colour(), QColor::fromRgba(fenbridge::theme::error));
        QCOMPARE(screen->passwordField()->text(), QStringLiteral("wrong-pass"));
        QCOMPARE(screen->usernameField()->text(), QString::fromLatin1(pellorasim::ownerUser));
        // The refusal is the service's own text; the password appears nowhere.
        QVERIFY(!world.controller().report().contains(QStringLiteral("wrong-pass")));
    }

    void goodSignInShowsTheStatusScreen()
    {
        TestWorld world{withScreens()};
        QVERIFY(world.signInAsOwner());
        StatusScreen *status = world.statusScreen();
        QVERIFY(status);
        // The label has the form "firm (user)".
        QCOMPARE(status->userLabel()->text(),
                 QStringLiteral("%1 (%2)").arg(world.firm(),
                                               QString::fromLatin1(pellorasim::ownerUser)));
        QCOMPARE(world.store().getString(QStringLiteral("username")),
                 QString::fromLatin1(pellorasim::ownerUser));

        // Sign out: the sign-in screen comes back with the user name, not the password.
        QTest::mouseClick(status->signOutButton(), Qt::LeftButton);
        QVERIFY(waitUntil([&] { return world.signInScreen(); }));
        QCOMPARE(world.signInScreen()->usernameField()->text(),
                 QString::fromLatin1(pellorasim::ownerUser));
        QCOMPARE(world.signInScreen()->passwordField()->text(), QString());
    }

    void expiredSessionReturnsToSignIn()
    {
        TestWorld world{withScreens()};
        QVERIFY(world.signInAsOwner());
        // Sessions end on the simulator's side only; the sync that follows makes the app find out.
        world.pellora.sim.expireSessions();
        QVERIFY(world.syncThroughTheScreen());
        QVERIFY(waitUntil([&] { return world.signInScreen() != nullptr; }));
        // The sign-in screen can appear before the controller has finished, so the banner is read
        // only once it is idle.
        QVERIFY(world.waitUntilIdle());
        SignInScreen *screen = world.signInScreen();
        QVERIFY(screen->banner());
        QCOMPARE(screen->banner()->text(),
                 QStringLiteral("Your session has expired. Sign in again."));
        QCOMPARE(screen->usernameField()->text(), QString::fromLatin1(pellorasim::ownerUser));
        QCOMPARE(screen->passwordField()->text(), QString());
    }

    void enterSignsInAlsoWhileSigningIn()
    {
        TestWorld world{withScreens()};
        world.pellora.sim.faults().slowMs = 400;
        // Two logins are slowed because Return is pressed twice; the first must still be pending
        // when the busy state is checked.
        world.pellora.sim.faults().slow.next(2, QStringLiteral("/ca/login"));
        SignInScreen *screen = world.signInScreen();
        QTest::keyClicks(screen->usernameField(), QString::fromLatin1(pellorasim::ownerUser));
        QTest::keyClicks(screen->passwordField(), QString::fromLatin1(pellorasim::ownerPassword));
        QTest::keyClick(screen->passwordField(), Qt::Key_Return);
        // Checked without waiting, so the key press itself must have started the sign-in.
        QVERIFY(world.controller().busy());
        QCOMPARE(screen->signInButton()->text(), QStringLiteral("Signing in..."));
        QVERIFY(!screen->signInButton()->isEnabled());
        // The button is disabled now, yet Return in the field must still send a second login,
        // which the call count of 2 confirms.
        QTest::keyClick(screen->passwordField(), Qt::Key_Return);
        QVERIFY(
            waitUntil([&] { return world.pellora.sim.calls(QStringLiteral("/ca/login")) == 2; }));
        QVERIFY(waitUntil([&] { return world.statusScreen() != nullptr; }));
        // Lets the work that follows the sign-in end before the world is destroyed.
        QVERIFY(world.waitUntilIdle());
    }
};

// The Q_OBJECT class is defined in a .cpp file, so its moc output has to be included here, after
// the class.
FENBRIDGE_TEST(SignInScreenTest);
#include "sign_in_screen_test.moc"
