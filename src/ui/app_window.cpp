#include "ui/app_window.h"

#include "app/app_controller.h"
#include "ui/app_icon.h"
#include "ui/status_actions.h"
#include "ui/tray.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QScreen>
#include <QSystemTrayIcon>

namespace fenbridge {

// On a free area of 1366 x 768 the room is 1256 x 691, so 1120 x 800 becomes 1120 x 691. The least
// size is bounded by the same room, so expanding to it does not go past the margin.
QSize AppWindow::firstSize(QSize available)
{
    // A margin for the window's frame and a panel the free area may not have counted.
    const QSize room(available.width() * 92 / 100, available.height() * 90 / 100);
    return preferredSize.boundedTo(room).expandedTo(leastSize(available));
}

QSize AppWindow::leastSize(QSize available)
{
    // A free area of 640 x 480 gives 588 x 432, below smallestSize both ways, so the window still
    // fits.
    return smallestSize.boundedTo(
        QSize(available.width() * 92 / 100, available.height() * 90 / 100));
}

// Without a visible tray icon a hidden window could not be brought back, so runInTray alone does
// not hide it.
AppWindow::CloseAction AppWindow::closeAction(bool syncing, bool runInTray, bool trayShown)
{
    // Hidden in the tray the run goes on: nothing to ask.
    if (runInTray && trayShown)
        return CloseAction::hide;
    return syncing ? CloseAction::askThenQuit : CloseAction::quit;
}

QString AppWindow::quitTitle()
{
    return QStringLiteral("Quit while syncing?");
}

QString AppWindow::quitText(const QString &company)
{
    return QStringLiteral("A sync of %1 is under way. Quitting stops it; what was sent so far "
                          "is kept, and the next sync goes on from there.")
        .arg(company);
}

QString AppWindow::quitAfterSyncText(const QString &company)
{
    return QStringLiteral("The sync of %1 has ended meanwhile: quitting stops nothing now.")
        .arg(company);
}

AppWindow::AppWindow(QMainWindow *window, AppController *controller,
                     std::function<void()> syncFromTray, bool withTray)
    : QObject(window), _window(window), _controller(controller),
      _syncFromTray(std::move(syncFromTray))
{
    endProgram = [] { QCoreApplication::quit(); };
    // Closing the window decides for itself whether the program ends (the tray may keep it).
    QApplication::setQuitOnLastWindowClosed(false);
    _window->setWindowIcon(appIcon());
    QApplication::setWindowIcon(appIcon());
    // Placed before the event filter goes on, so these first resizes do not start a save.
    _place();
    _watched = _window;
    _window->installEventFilter(this);

    // Each start() restarts the single shot, so a long drag leads to one save, 600 ms after its
    // last event.
    _saveTimer.setSingleShot(true);
    _saveTimer.setInterval(savePause);
    connect(&_saveTimer, &QTimer::timeout, this, &AppWindow::saveGeometry);

    _tray = new Tray(_controller, withTray, this);
    connect(_tray, &Tray::openRequested, this, &AppWindow::showWindow);
    connect(_tray, &Tray::syncRequested, this, [this] {
        showWindow();
        if (_syncFromTray)
            _syncFromTray();
    });
    connect(_tray, &Tray::quitRequested, this,
            [this] { _controller->startTask(quit(), QStringLiteral("Quit")); });
    connect(_controller, &AppController::timedSyncFailed, this, [this](const QString &text) {
        _tray->notify(QStringLiteral("Fenbridge: a timed sync failed"), text);
    });
}

AppWindow::~AppWindow() = default;

void AppWindow::_place()
{
    const std::optional<QString> stored =
        _controller->settings().getString(QString::fromLatin1(Settings::windowGeometryKey));
    QScreen *screen = _window->screen() ? _window->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1366, 768);
    _window->setMinimumSize(leastSize(area.size()));
    // restoreGeometry brings a window whose screen is gone back onto one that is there.
    if (stored && _window->restoreGeometry(QByteArray::fromBase64(stored->toLatin1())))
        return;
    const QSize size = firstSize(area.size());
    _window->resize(size);
    _window->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
}

void AppWindow::saveGeometry()
{
    if (!_window)
        return;
    // A save made now covers whatever the pending timer would have stored.
    _saveTimer.stop();
    _controller->startTask(
        _controller->settings().setString(QString::fromLatin1(Settings::windowGeometryKey),
                                          QString::fromLatin1(_window->saveGeometry().toBase64())),
        QStringLiteral("Window"));
}

void AppWindow::showWindow()
{
    if (!_window)
        return;
    _window->show();
    // Clears just the minimised bit, so a maximised window comes back maximised.
    _window->setWindowState(_window->windowState() & ~Qt::WindowMinimized);
    _window->raise();
    _window->activateWindow();
}

bool AppWindow::eventFilter(QObject *watched, QEvent *event)
{
    // Compared as a plain object: the window may be half destroyed when its last events come.
    if (watched != _watched)
        return false;
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
        if (_window->isVisible())
            _saveTimer.start();
        return false;
    case QEvent::Close:
        if (_ending)
            return false;
        // The answer comes later (a dialog, without a nested event loop): the window stays
        // until then.
        event->ignore();
        _controller->startTask(_close(), QStringLiteral("Close"));
        return true;
    default:
        return false;
    }
}

QCoro::Task<void> AppWindow::_close()
{
    saveGeometry();
    const bool trayShown = _tray && _tray->icon() && _tray->icon()->isVisible();
    switch (closeAction(_controller->syncing(), _controller->runInTray(), trayShown)) {
    case CloseAction::hide:
        _window->hide();
        co_return;
    case CloseAction::quit:
        _end();
        co_return;
    case CloseAction::askThenQuit:
        co_await quit();
        co_return;
    }
}

QCoro::Task<void> AppWindow::quit()
{
    if (_asking)
        co_return;
    if (_controller->syncing() && _window) {
        showWindow();
        _asking = true;
        QString company = QStringLiteral("the company");
        if (const std::optional<TallyCompany> chosen = _controller->selected())
            company = chosen->name;
        QPointer<AppWindow> self(this);
        // Named first: g++ 12 may destroy temporaries of a co_await's full-expression twice.
        QDialog *dialog =
            confirmDialog(_window, quitTitle(), quitText(company), QStringLiteral("Quit"));
        // The question must not go on saying the run is under way once it has ended.
        AppController *controller = _controller; // lives as long as the process
        connect(controller, &AppController::changed, dialog, [controller, dialog, company] {
            if (controller->syncing())
                return;
            if (auto *title = dialog->findChild<QLabel *>(QStringLiteral("dialogTitle")))
                title->setText(QStringLiteral("Quit Fenbridge?"));
            if (auto *text = dialog->findChild<QLabel *>(QStringLiteral("dialogText")))
                text->setText(quitAfterSyncText(company));
        });
        const bool yes = co_await ask(dialog);
        if (!self)
            co_return;
        _asking = false;
        if (!yes)
            co_return;
    }
    _end();
}

void AppWindow::_end()
{
    // Set before endProgram, since quitting can send the window a close event; eventFilter then
    // lets it through instead of ignoring it and asking again.
    _ending = true;
    saveGeometry();
    if (endProgram)
        endProgram();
}

} // namespace fenbridge
