#include "main.h"

#include "app_controller.h"
#include "process_tuning.h"
#include "settings_store.h"
#include "single_instance.h"
#include "ui/app_window.h"
#include "ui/fenbridge_app.h"
#include "ui/status_actions.h"
#include "ui/status_screen.h"

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <exception>
#include <memory>
#include <utility>

namespace fenbridge {

QCoro::Task<FenbridgeApp *> startApplication(QMainWindow *window)
{
    tuneAllocator();
    // The UI layer is the host's QApplication; these names fix where the settings live.
    QCoreApplication::setOrganizationName(QStringLiteral("Pellora"));
    QCoreApplication::setApplicationName(QStringLiteral("Fenbridge"));
    QCoreApplication::setApplicationVersion(QStringLiteral(FENBRIDGE_VERSION));

    // Before the settings are read: a second copy would sync the same company beside this one
    // and write its own whole file over this one's.
    const QString path = SettingsStore::defaultPath();
    // Ends with the application object: the lock and the socket go at a clean exit.
    auto instance = std::make_unique<SingleInstance>(path, QCoreApplication::instance());
    if (co_await instance->claim() == SingleInstance::Role::handedOver)
        co_return nullptr;

    // Both live for the whole process and are deliberately never deleted (see main.h).
    auto *settings = new SettingsStore(path);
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
    auto *appWindow = new AppWindow(window, controller, syncFromTray);
    // A later start comes here instead: the window is shown (also from the tray) and raised.
    SingleInstance *kept = instance.release();
    QObject::connect(kept, &SingleInstance::comeForwardRequested, appWindow,
                     &AppWindow::showWindow);
    window->show();
    co_return root;
}

QCoro::Task<void> startProgram(QMainWindow *window, std::function<void(int)> end)
{
    QString reason;
    try {
        if (!co_await startApplication(window))
            end(0);
        co_return;
    } catch (const std::exception &error) {
        reason = QString::fromUtf8(error.what());
    } catch (...) {
        reason = QStringLiteral("an unexpected error");
    }
    qCritical("Fenbridge could not start: %s", qUtf8Printable(reason));
    // The box alone decides the end (without a window nothing else would end the program).
    QApplication::setQuitOnLastWindowClosed(false);
    auto *box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Fenbridge"),
                                QStringLiteral("Fenbridge could not start: %1").arg(reason),
                                QMessageBox::Ok);
    box->setObjectName(QStringLiteral("startFailure"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box, [end = std::move(end)] { end(1); });
    // Not exec(): the program's one event loop goes on.
    box->open();
}

} // namespace fenbridge
