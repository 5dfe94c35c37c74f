/*
 * Shows one child screen at a time and swaps it when the controller's signed-in state no longer
 * matches the screen on view. The constructor sets the locale and theme before the first screen is
 * built, then calls the same method that later answers the controller's change signal.
 */
#include "ui/fenbridge_app.h"

#include "app/app_controller.h"
#include "ui/sign_in_screen.h"
#include "ui/status_screen.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLocale>
#include <QVBoxLayout>

namespace fenbridge {

FenbridgeApp::FenbridgeApp(AppController *controller, QWidget *parent)
    : QWidget(parent), _controller(controller)
{
    setObjectName(QStringLiteral("fenbridgeApp"));
    setWindowTitle(title);
    // One locale for every date the screens format.
    QLocale::setDefault(theme::locale());
    if (auto *app = qobject_cast<QApplication *>(QCoreApplication::instance()))
        theme::apply(*app);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    connect(_controller, &AppController::changed, this, &FenbridgeApp::_follow);
    _follow();
}

void FenbridgeApp::_follow()
{
    const bool signedIn = _controller->signedIn();
    // The null check lets the first call build a screen even when signedIn equals the initial
    // false of _showingStatus.
    if (_screen && signedIn == _showingStatus)
        return;
    if (_screen) {
        // Later, because the old screen may be the one whose click led here.
        _screen->hide();
        // Until the event loop deletes it, the old screen stays in the layout, where a hidden
        // widget takes no room.
        _screen->deleteLater();
    }
    _showingStatus = signedIn;
    QWidget *screen = signedIn ? static_cast<QWidget *>(new StatusScreen(_controller, this))
                               : static_cast<QWidget *>(new SignInScreen(_controller, this));
    _screen = screen;
    layout()->addWidget(screen);
    screen->show();
    emit screenChanged(screen);
}

} // namespace fenbridge
