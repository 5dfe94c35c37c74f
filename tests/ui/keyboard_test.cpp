// The screens from the keyboard: Enter and Space on a confirmation press its primary button,
// the sign-in screen starts in the first empty field, Tab reaches the company cards and
// Space chooses one, Enter in the Tally address loads the companies, and the control with
// the focus shows a ring.

#include "app/app_controller.h"
#include "run_task.h"
#include "test_main.h"
#include "test_world.h"
#include "ui/company_card.h"
#include "ui/fenbridge_app.h"
#include "ui/sign_in_screen.h"
#include "ui/status_screen.h"
#include "ui/theme.h"
#include "ui/widgets.h"

#include <QDialog>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using fenbridge::testing::TestWorld;
using fenbridge::testing::waitUntil;
using fenbridge::testing::withScreens;
using fenbridge::testing::WorldOptions;

namespace {

// Pixels of exactly the ring's colour in the widget as drawn.
int ringPixels(QWidget *widget)
{
    const QImage image = widget->grab().toImage();
    const QRgb ring = fenbridge::theme::focusRing;
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += (image.pixel(x, y) | 0xFF000000) == ring && qAlpha(image.pixel(x, y)) == 255;
    return n;
}

bool activate(QWidget *window)
{
    window->activateWindow();
    return QTest::qWaitForWindowActive(window);
}

int logCount(TestWorld &world, const QString &text)
{
    return int(world.controller().log().filter(text).size());
}

} // namespace

class KeyboardTest : public QObject {
    Q_OBJECT

private slots:
    // The keys a user presses on "Confirm Tally to Pellora", and whether the run starts.
    void confirmationKeys_data()
    {
        QTest::addColumn<QList<int>>("keys");
        QTest::addColumn<bool>("syncs");
        QTest::newRow("Enter") << QList<int>{Qt::Key_Return} << true;
        QTest::newRow("keypad Enter") << QList<int>{Qt::Key_Enter} << true;
        QTest::newRow("Space") << QList<int>{Qt::Key_Space} << true;
        QTest::newRow("Tab to Cancel, Enter") << QList<int>{Qt::Key_Tab, Qt::Key_Return} << false;
        QTest::newRow("Escape") << QList<int>{Qt::Key_Escape} << false;
    }
    void confirmationKeys()
    {
        QFETCH(QList<int>, keys);
        QFETCH(bool, syncs);
        TestWorld world{withScreens()};
        QVERIFY(world.signInAsOwner());
        QVERIFY(activate(&world.app()));
        fenbridge::StatusScreen *screen = world.statusScreen();
        QTest::mouseClick(screen->syncButton(), Qt::LeftButton);
        QDialog *dialog = world.waitForDialog();
        QVERIFY(dialog);
        QVERIFY(activate(dialog));
        QCOMPARE(dialog->focusWidget(), dialog->findChild<QPushButton *>("confirm"));
        QPointer<QDialog> guard(dialog);
        for (const int key : keys)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
        QVERIFY(waitUntil([&] { return !guard || !guard->isVisible(); }));
        if (syncs) {
            QVERIFY(waitUntil([&] { return world.controller().lastSummary().has_value(); }));
            QCOMPARE(world.controller().lastSummary()->status, QStringLiteral("success"));
        } else {
            QVERIFY(world.waitUntilIdle());
            QCOMPARE(logCount(world, "Sync started: "), 0);
        }
    }

    // The first empty field has the focus; Enter in the user name goes on or signs in.
    void signInFromTheKeyboard()
    {
        TestWorld world{withScreens()};
        fenbridge::SignInScreen *screen = world.signInScreen();
        QVERIFY(activate(&world.app()));
        QCOMPARE(QApplication::focusWidget(), screen->usernameField());
        QTest::keyClicks(screen->usernameField(), QString::fromLatin1(pellorasim::ownerUser));
        QTest::keyClick(screen->usernameField(), Qt::Key_Return);
        QCOMPARE(QApplication::focusWidget(), screen->passwordField());
        QCOMPARE(world.pellora.sim.totalCalls(), 0);

        // Signed out, the user name is kept: the password is the first empty field, and
        // Enter in the user name now signs in.
        QVERIFY(world.signInAsOwner());
        world.controller().signOut();
        QVERIFY(waitUntil([&] { return world.signInScreen() != nullptr; }));
        screen = world.signInScreen();
        QVERIFY(activate(&world.app()));
        QVERIFY(waitUntil([&] { return QApplication::focusWidget() == screen->passwordField(); }));
        QTest::keyClicks(screen->passwordField(), QString::fromLatin1(pellorasim::ownerPassword));
        QTest::keyClick(screen->usernameField(), Qt::Key_Return);
        QVERIFY(waitUntil([&] { return world.statusScreen() != nullptr; }));
    }

    // Empty fields are refused on the screen, with no call to the service.
    void signInEmptyFields()
    {
        TestWorld world{withScreens()};
        fenbridge::SignInScreen *screen = world.signInScreen();
        QTest::keyClicks(screen->usernameField(), QString::fromLatin1(pellorasim::ownerUser));
        QTest::mouseClick(screen->signInButton(), Qt::LeftButton);
        QVERIFY(waitUntil([&] { return screen->banner() != nullptr; }));
        QCOMPARE(screen->banner()->text(), QStringLiteral("Enter your password."));
        QCOMPARE(world.pellora.sim.totalCalls(), 0);
    }

    // Tab goes from the Tally address through "Load companies" to the company cards; Space
    // on a card chooses it; Enter in the address loads the companies.
    void companiesFromTheKeyboard()
    {
        WorldOptions options;
        options.moreCompanies = {QStringLiteral("Sharma & Rao Associates - (from 1-Apr-2023)")};
        TestWorld world{withScreens(options)};
        QVERIFY(world.signInAsOwner());
        QVERIFY(world.waitUntilIdle());
        fenbridge::StatusScreen *screen = world.statusScreen();
        QVERIFY(activate(&world.app()));
        const QList<fenbridge::CompanyCard *> cards = screen->companyCards();
        QCOMPARE(cards.size(), 2);
        QCOMPARE(world.controller().companyGuid(), std::optional(cards[0]->guid()));

        screen->tallyAddressField()->setFocus(Qt::TabFocusReason);
        QVERIFY(waitUntil([&] { return screen->tallyAddressField()->hasFocus(); }));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), screen->loadCompaniesButton());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), cards[0]);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), cards[1]);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QVERIFY(waitUntil(
            [&] { return world.controller().companyGuid() == std::optional(cards[1]->guid()); }));

        const int loads = logCount(world, "Tally: ");
        screen->tallyAddressField()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(screen->tallyAddressField(), Qt::Key_Return);
        QVERIFY(waitUntil([&] { return logCount(world, "Tally: ") == loads + 1; }));
    }

    // Every focusable control of the screens shows a ring while it has the focus, and none
    // without it.
    void focusRingPainted_data()
    {
        QTest::addColumn<QString>("control");
        for (const char *control : {"syncButton", "loadCompanies", "signOut", "twoWaySwitch",
                                    "companyCard", "details", "serverToggle", "signIn"})
            QTest::newRow(control) << QString::fromLatin1(control);
    }
    void focusRingPainted()
    {
        QFETCH(QString, control);
        TestWorld world{withScreens()};
        const bool onSignIn = control == "serverToggle" || control == "signIn";
        if (!onSignIn)
            QVERIFY(world.signInAsOwner() && world.waitUntilIdle());
        QVERIFY(activate(&world.app()));
        QWidget *widget = nullptr;
        QVERIFY(waitUntil([&] {
            widget = world.app().findChild<QWidget *>(control);
            return widget && widget->isVisible();
        }));
        // Somewhere else first, so that the control starts without the focus.
        QLineEdit *elsewhere = world.app().findChild<QLineEdit *>(
            onSignIn ? QStringLiteral("username") : QStringLiteral("tallyAddress"));
        elsewhere->setFocus(Qt::TabFocusReason);
        QVERIFY(waitUntil([&] { return elsewhere->hasFocus(); }));
        const int before = ringPixels(widget);
        widget->setFocus(Qt::TabFocusReason);
        QVERIFY(waitUntil([&] { return widget->hasFocus(); }));
        const int after = ringPixels(widget);
        QCOMPARE(before, 0);
        QVERIFY2(after >= 20, qPrintable(QString::number(after)));
    }

    // From the top of the window, Tab stops only where a ring shows (the scrolling page is
    // no stop of its own): "Sign out", the address, "Load companies", the card, then
    // "Tally to Pellora"; Enter presses it, and Enter again confirms: the run starts.
    void tabFromTheTop()
    {
        TestWorld world{withScreens()};
        QVERIFY(world.signInAsOwner() && world.waitUntilIdle());
        QVERIFY(activate(&world.app()));
        fenbridge::StatusScreen *screen = world.statusScreen();
        screen->signOutButton()->setFocus(Qt::TabFocusReason);
        QVERIFY(waitUntil([&] { return screen->signOutButton()->hasFocus(); }));
        const QList<QWidget *> stops{screen->tallyAddressField(), screen->loadCompaniesButton(),
                                     screen->companyCards().first(), screen->syncButton()};
        for (QWidget *stop : stops) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), stop);
        }
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QDialog *dialog = world.waitForDialog();
        QVERIFY(dialog);
        bool started = false;
        const QMetaObject::Connection watch =
            connect(&world.controller(), &fenbridge::AppController::changed,
                    [&] { started = started || world.controller().syncing(); });
        QVERIFY(waitUntil([&] { return QApplication::focusWidget() != screen->syncButton(); }));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        const bool ran = waitUntil([&] { return started; });
        disconnect(watch);
        QVERIFY(ran);
        QVERIFY(world.waitUntilIdle());
    }
};

FENBRIDGE_TEST(KeyboardTest);
#include "keyboard_test.moc"
