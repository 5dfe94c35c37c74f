#include "main.h"

#include "app_controller.h"
#include "settings_store.h"
#include "ui/app_window.h"
#include "ui/fenbridge_app.h"
#include "ui/status_actions.h"
#include "ui/status_screen.h"

#include <QCoreApplication>
#include <QMainWindow>

namespace fenbridge {

QCoro::Task<FenbridgeApp *> startApplication(QMainWindow *window)
{
    // The UI layer is the host's QApplication; these names fix where the settings live.
    QCoreApplication::setOrganizationName(QStringLiteral("Pellora"));
    QCoreApplication::setApplicationName(QStringLiteral("Fenbridge"));
    QCoreApplication::setApplicationVersion(QStringLiteral(FENBRIDGE_VERSION));

    // Both live for the whole process and are deliberately never deleted (see main.h).
    auto *settings = new SettingsStore();
    co_await settings->open();
    auto *controller = new AppController(*settings);

    auto *root = new FenbridgeApp(controller);
    window->setCentralWidget(root);
    window->setWindowTitle(FenbridgeApp::title);
    // The tray's "Tally to Pellora" asks as the screen's button does.
    const auto syncFromTray = [root, controller] {
        if (auto *status = qobject_cast<StatusScreen *>(root->screen()))
            controller->startTask(status->actions()->confirmAndSync(), QStringLiteral("Sync"));
    };
    new AppWindow(window, controller, syncFromTray);
    window->show();
    co_return root;
}

} // namespace fenbridge
