// The test world's screens: the root view shown offscreen on the world's controller, and
// the helpers that drive it as a user would.

#include "test_world.h"

#include "ui/fenbridge_app.h"
#include "ui/sign_in_screen.h"
#include "ui/status_screen.h"

#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace fenbridge::testing {

void TestWorld::_showScreens()
{
    auto app = std::make_unique<FenbridgeApp>(&controller());
    app->resize(1000, 900);
    app->show();
    requireSetup(QTest::qWaitForWindowExposed(app.get()), "the root view was not shown");
    _app = std::move(app);
}

FenbridgeApp &TestWorld::app() const
{
    return *static_cast<FenbridgeApp *>(_app.get());
}

SignInScreen *TestWorld::signInScreen() const
{
    return _app ? qobject_cast<SignInScreen *>(app().screen()) : nullptr;
}

StatusScreen *TestWorld::statusScreen() const
{
    return _app ? qobject_cast<StatusScreen *>(app().screen()) : nullptr;
}

bool TestWorld::signInThroughTheScreen(const QString &user, const QString &password)
{
    SignInScreen *screen = signInScreen();
    if (!screen)
        return false;
    screen->usernameField()->clear();
    QTest::keyClicks(screen->usernameField(), user);
    screen->passwordField()->clear();
    QTest::keyClicks(screen->passwordField(), password);
    QTest::mouseClick(screen->signInButton(), Qt::LeftButton);
    AppController &c = controller();
    if (!waitUntil([&] { return !c.busy(); }))
        return false;
    if (!c.signedIn())
        return true;
    return waitUntil([&] { return statusScreen() && !c.busy() && c.twoWay().has_value(); });
}

bool TestWorld::signInAsOwner()
{
    return signInThroughTheScreen(QString::fromLatin1(pellorasim::ownerUser),
                                  QString::fromLatin1(pellorasim::ownerPassword)) &&
           statusScreen() && waitUntil([this] {
               // Choosing the company ends once its settings are saved (on the thread pool).
               return controller().selected().has_value() && !_controllerStore->saving();
           });
}

QDialog *TestWorld::waitForDialog() const
{
    QDialog *dialog = nullptr;
    waitUntil([&] {
        dialog = app().findChild<QDialog *>(QStringLiteral("confirmDialog"));
        return dialog && dialog->isVisible();
    });
    return dialog && dialog->isVisible() ? dialog : nullptr;
}

bool TestWorld::syncThroughTheScreen(bool confirm)
{
    StatusScreen *screen = statusScreen();
    if (!screen || !screen->syncButton()->isVisible() || !screen->syncButton()->isEnabled())
        return false;
    QTest::mouseClick(screen->syncButton(), Qt::LeftButton);
    QDialog *dialog = waitForDialog();
    if (!dialog)
        return false;
    auto *button = dialog->findChild<QPushButton *>(confirm ? QStringLiteral("confirm")
                                                            : QStringLiteral("cancel"));
    if (!button)
        return false;
    // The answer reaches the action on a later turn of the event loop: wait for the run to
    // begin (seen through the controller's notifications, however short the run).
    AppController &c = controller();
    bool started = false;
    const QMetaObject::Connection watch =
        QObject::connect(&c, &AppController::changed, [&] { started = started || c.syncing(); });
    QTest::mouseClick(button, Qt::LeftButton);
    const bool ok = confirm ? waitUntil([&] { return started; })
                            : waitUntil([this] { return !app().findChild<QDialog *>(); });
    QObject::disconnect(watch);
    return ok;
}

} // namespace fenbridge::testing
