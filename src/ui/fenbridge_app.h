#pragma once

// The root view (the window that holds it is AppWindow, in app_window): the application's
// title, theme and locale, and a home that follows
// the controller: the status screen while signed in, the sign-in screen otherwise. A
// new screen is built each time `signedIn` flips, so a screen's own view state (typed
// texts, whether the log is shown) starts afresh.

#include <QPointer>
#include <QWidget>

namespace fenbridge {

class AppController;

class FenbridgeApp : public QWidget {
    Q_OBJECT
public:
    static inline const QString title = QStringLiteral("The Pellora - Fenbridge");

    explicit FenbridgeApp(AppController *controller, QWidget *parent = nullptr);

    AppController *controller() const { return _controller; }
    // The screen shown now: a SignInScreen or a StatusScreen.
    QWidget *screen() const { return _screen; }

signals:
    // After a new screen has taken the place of the old one.
    void screenChanged(QWidget *screen);

private:
    void _follow();

    AppController *_controller;
    QPointer<QWidget> _screen;
    bool _showingStatus = false;
};

} // namespace fenbridge
