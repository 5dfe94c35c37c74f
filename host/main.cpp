// The `fenbridge` program: starts the application, opens the one window and hands it to
// the library's entry, which places the root view in it and decides what closing it does
// (quit, after asking while a sync is under way, or keep running in the tray). The entry
// also ends the program where there is nothing to show: another copy already runs on the
// same settings, or the start failed (after the user has read why).

#include "app/main.h"

#include <QApplication>
#include <QMainWindow>
#include <QMetaObject>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(true);
    // Names the desktop entry (fenbridge.desktop) the windows belong to.
    QGuiApplication::setDesktopFileName(QStringLiteral("fenbridge"));

    QMainWindow window;
    // The entry runs on the event loop; it shows the window once the root view is in it.
    auto started = fenbridge::startProgram(&window, [](int code) {
        // Queued, so that it also ends the program when the end came before exec().
        QMetaObject::invokeMethod(
            qApp, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
    });
    return app.exec();
}
