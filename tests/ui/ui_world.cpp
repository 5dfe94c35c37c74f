/*
 * Builds a complete running program for screen tests and drives it with clicks and keys. The
 * options become a Tally book, the book goes into the test world with its simulators, and the
 * controller and the shown view are set up on top of that world's store. The helpers act on
 * widgets and then poll the controller, the store or the view until the expected state is reached,
 * giving false if it is not. Signing in has to come before a sync, since the sync button is on the
 * status screen.
 */
#include "ui_world.h"

#include "run_task.h"
#include "sim/sample/sample_company.h"
#include "ui/sign_in_screen.h"
#include "ui/status_screen.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <tuple>

using fenbridge::testing::runTask;
using fenbridge::testing::waitUntil;

namespace {

// The first company is taken from options.company if set, else built from companyName, else named
// after the default firm so that the two sides match.
fenbridge::testing::WorldOptions uiWorld(const UiWorldOptions &options)
{
    fenbridge::testing::WorldOptions world;
    tallysim::Book book;
    book.addCompany(options.company ? *options.company
                                    : fenbridge::testing::plainCompany(options.companyName.isEmpty()
                                                                           ? world.pellora.firmName
                                                                           : options.companyName));
    // Set before the loop, so the first company stays the active one whatever else is open.
    book.activeCompany = book.companies.first().name;
    // Raised before use: the first extra company gets seed 101 and the guid more-company-101, the
    // second 102, so no two of them share a guid.
    quint32 seed = 100;
    for (const QString &name : options.moreCompanies) {
        tallysim::sample::Options more;
        more.seed = ++seed;
        more.vouchers = 5;
        more.companyName = name;
        tallysim::Company company = tallysim::sample::generateCompany(more);
        company.guid = QStringLiteral("more-company-%1").arg(seed);
        book.addCompany(std::move(company));
    }
    world.tally = std::move(book);
    return world;
}

} // namespace

// The world is the first member, so the simulator and store pointers declared after it are already
// valid when this body runs.
UiWorld::UiWorld(UiWorldOptions options) : world(uiWorld(options))
{
    controller = std::make_unique<fenbridge::AppController>(*store);
    controller->setTallyLimit(std::chrono::seconds(5));
    controller->setApiLimits(std::chrono::seconds(10), std::chrono::seconds(10));

    app = std::make_unique<fenbridge::FenbridgeApp>(controller.get());
    app->resize(1000, 900);
    app->show();
    fenbridge::testing::requireSetup(QTest::qWaitForWindowExposed(app.get()),
                                     "the root view was not shown");
}

// Lets running work end before anything is taken apart. The result of the wait is not checked, so
// teardown goes on even if the wait gives up.
UiWorld::~UiWorld()
{
    waitUntil([this] { return !controller->busy() && !controller->syncing(); });
    if (controller->signedIn())
        controller->signOut(); // stops the timers
    // The view holds a plain pointer to the controller, so it goes first.
    app.reset();
    // As in the program, the controller and its store are never torn down: work that the
    // controller started without waiting (company loading, branches) may still be under
    // way, and it must not resume into a deleted controller.
    std::ignore = controller.release();
}

QString UiWorld::firm() const
{
    return pellora->state().firmName;
}

// Needs at least one company in the simulator's book; uiWorld puts one there.
QString UiWorld::companyName() const
{
    return tally->book().companies.first().name;
}

// Gives nullptr while another screen is showing, so it also serves as the test for which screen is
// up.
fenbridge::SignInScreen *UiWorld::signInScreen() const
{
    return qobject_cast<fenbridge::SignInScreen *>(app->screen());
}

fenbridge::StatusScreen *UiWorld::statusScreen() const
{
    return qobject_cast<fenbridge::StatusScreen *>(app->screen());
}

// A refused login also gives true, because the screens did finish their work. A caller that needs
// a session must check signedIn() or statusScreen() as well.
bool UiWorld::signIn(const QString &user, const QString &password)
{
    fenbridge::SignInScreen *screen = signInScreen();
    if (!screen)
        return false;
    // Key clicks add to what is in the field, so text from an earlier attempt has to go first.
    screen->usernameField()->clear();
    QTest::keyClicks(screen->usernameField(), user);
    screen->passwordField()->clear();
    QTest::keyClicks(screen->passwordField(), password);
    QTest::mouseClick(screen->signInButton(), Qt::LeftButton);
    if (!waitUntil([this] { return !controller->busy(); }))
        return false;
    if (!controller->signedIn())
        return true;
    return waitUntil([this] {
        return statusScreen() && !controller->busy() && controller->twoWay().has_value();
    });
}

// The statusScreen() check after signIn is what turns a refused login into false.
bool UiWorld::signInAsOwner()
{
    return signIn(QString::fromLatin1(pellorasim::ownerUser),
                  QString::fromLatin1(pellorasim::ownerPassword)) &&
           statusScreen() && waitUntil([this] {
               // Choosing the company ends once its settings are saved (on the thread pool).
               return controller->selected().has_value() && !store->saving();
           });
}

// The last line checks again because the wait may end with no dialog, or with one found but still
// hidden.
QDialog *UiWorld::waitForDialog() const
{
    QDialog *dialog = nullptr;
    waitUntil([&] {
        dialog = app->findChild<QDialog *>(QStringLiteral("confirmDialog"));
        return dialog && dialog->isVisible();
    });
    return dialog && dialog->isVisible() ? dialog : nullptr;
}

// With confirm, true means the run has begun, not that it is over; waitUntilIdle covers the rest.
// Without it, true means the dialog is gone.
bool UiWorld::syncThroughTheScreen(bool confirm)
{
    fenbridge::StatusScreen *screen = statusScreen();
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
    bool started = false;
    // Connected before the click so that a run which starts and ends between two polls is still
    // noticed.
    const QMetaObject::Connection watch =
        QObject::connect(controller.get(), &fenbridge::AppController::changed,
                         [&] { started = started || controller->syncing(); });
    QTest::mouseClick(button, Qt::LeftButton);
    const bool ok = confirm ? waitUntil([&] { return started; })
                            : waitUntil([this] { return !app->findChild<QDialog *>(); });
    // The lambda writes to a local variable and the connection has no context object, so it must
    // be cut before returning.
    QObject::disconnect(watch);
    return ok;
}

bool UiWorld::waitUntilIdle() const
{
    return waitUntil(
        [this] { return !controller->busy() && !controller->syncing() && !store->saving(); });
}
