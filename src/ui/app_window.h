#pragma once

// What the one window does beyond holding the screens: it opens at a size that fits the
// screen, keeps its place and size for the next start, carries the product's icon, offers
// the tray (where the desktop has one), and asks before a close or a quit would stop a sync
// under way. Closing the window quits, unless the user chose to keep the agent running in
// the tray, where timed syncs go on.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QTimer>
#include <functional>

class QMainWindow;

namespace fenbridge {

class AppController;
class Tray;

class AppWindow : public QObject {
    Q_OBJECT
public:
    static constexpr QSize preferredSize{1120, 800};
    static constexpr QSize smallestSize{640, 520};
    // How long moving or resizing must pause before the place is stored.
    static constexpr std::chrono::milliseconds savePause{600};

    // The first size on a screen whose free area is `available` (in device-independent
    // pixels, so at any scaling): the preferred size, made smaller to leave a margin.
    static QSize firstSize(QSize available);
    // The least size the window may be made: the screens' smallest, or less on a screen
    // smaller than that.
    static QSize leastSize(QSize available);

    enum class CloseAction { quit, askThenQuit, hide };
    // What closing the window does.
    static CloseAction closeAction(bool syncing, bool runInTray, bool trayShown);
    static QString quitTitle();
    static QString quitText(const QString &company);
    // The question's text once the run has ended while it was being asked.
    static QString quitAfterSyncText(const QString &company);

    // Places `window` (the stored place, else the first size in the middle of its screen),
    // sets its icon, and takes over its closing. `syncFromTray` runs when the tray's
    // "Tally to Pellora" is chosen (the window is shown first). With `withTray` false no
    // tray icon is made (tests).
    AppWindow(QMainWindow *window, AppController *controller, std::function<void()> syncFromTray,
              bool withTray = true);
    ~AppWindow() override;

    Tray *tray() const { return _tray; }
    // Stores the window's place and size now.
    void saveGeometry();
    // Quits, asking first while a sync is under way.
    QCoro::Task<void> quit();
    // Shows the window in front (from the tray).
    void showWindow();

    // Ends the program (QCoreApplication::quit); tests put a stand-in here.
    std::function<void()> endProgram;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _place();
    QCoro::Task<void> _close();
    void _end();

    QPointer<QMainWindow> _window;
    QObject *_watched = nullptr;
    AppController *_controller;
    std::function<void()> _syncFromTray;
    Tray *_tray = nullptr;
    QTimer _saveTimer;
    bool _asking = false;
    bool _ending = false;
};

} // namespace fenbridge
