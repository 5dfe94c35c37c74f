#pragma once

// The tray icon, where the desktop has a tray: the agent's state in its icon and tooltip
// (signed out, idle with the last sync's result and time, syncing with the stage and month,
// failed), and a menu with "Open Fenbridge", "Tally to Pellora" and "Quit". The menu and the
// texts exist without a tray too, so that they can be shown and tested anywhere.

#include <QColor>
#include <QObject>
#include <QString>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace fenbridge {

class AppController;

class Tray : public QObject {
    Q_OBJECT
public:
    enum class State { signedOut, idle, syncing, failed };

    // Makes the tray icon only when `withIcon` and the desktop has a tray.
    Tray(AppController *controller, bool withIcon, QObject *parent = nullptr);
    ~Tray() override;

    static bool available();

    State state() const;
    QString toolTip() const;
    // The dot on the icon for the state.
    QColor badge() const;

    QMenu *menu() const { return _menu.get(); }
    QAction *openAction() const { return _open; }
    QAction *syncAction() const { return _sync; }
    QAction *quitAction() const { return _quit; }
    // Null without a tray.
    QSystemTrayIcon *icon() const { return _icon; }

    // A desktop notification through the tray icon (nothing without one).
    void notify(const QString &title, const QString &text);

signals:
    void openRequested();
    void syncRequested();
    void quitRequested();

private:
    void _refresh();

    AppController *_controller;
    std::unique_ptr<QMenu> _menu;
    QAction *_open = nullptr;
    QAction *_sync = nullptr;
    QAction *_quit = nullptr;
    QSystemTrayIcon *_icon = nullptr;
    QColor _shownBadge;
};

} // namespace fenbridge
