// The `fenbridge` program: starts the application, opens the one window and hands it to
// the library's entry, which places the root view in it and decides what closing it does
// (quit, after asking while a sync is under way, or keep running in the tray).

#include "main.h"

#include <QApplication>
#include <QMainWindow>
#include <QMetaObject>
#include <exception>

namespace {

void quitWithFailure()
{
    // Queued, so that it also ends the program when the failure came before exec().
    QMetaObject::invokeMethod(
        qApp, [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
}

QCoro::Task<void> start(QMainWindow *window)
{
    try {
        co_await fenbridge::startApplication(window);
    } catch (const std::exception &error) {
        qCritical("Fenbridge could not start: %s", error.what());
        quitWithFailure();
    } catch (...) {
        // Without a window nothing would ever end the program.
        qCritical("Fenbridge could not start");
        quitWithFailure();
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(true);
    // Names the desktop entry (fenbridge.desktop) the windows belong to.
    QGuiApplication::setDesktopFileName(QStringLiteral("fenbridge"));

    QMainWindow window;
    // The entry runs on the event loop; it shows the window once the root view is in it.
    auto started = start(&window);
    return app.exec();
}
