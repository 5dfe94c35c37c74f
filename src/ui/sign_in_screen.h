#pragma once

// The sign-in screen: user name, password and, in the collapsible "Server" section, the
// address of the Pellora service, handed as typed to AppController::signIn. The texts
// live only as long as the screen, so the password is never kept.

#include <QPointer>
#include <QWidget>

class QLabel;
class QLineEdit;
class QVBoxLayout;
class QPushButton;
class QToolButton;

namespace fenbridge {

class AppController;
class StatusBanner;

class SignInScreen : public QWidget {
    Q_OBJECT
public:
    explicit SignInScreen(AppController *controller, QWidget *parent = nullptr);

    // Widgets that tests and the screenshots reach (also by object name: "username",
    // "password", "apiAddress", "serverToggle", "signIn", "banner").
    QLineEdit *usernameField() const { return _username; }
    QLineEdit *passwordField() const { return _password; }
    QLineEdit *apiAddressField() const { return _apiAddress; }
    QToolButton *serverToggle() const { return _serverToggle; }
    QPushButton *signInButton() const { return _signInButton; }
    // The banner of the controller's message, or nullptr while there is none.
    StatusBanner *banner() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void _refresh();
    QVBoxLayout *_centredCard();
    void _addTitle(QVBoxLayout *layout);
    void _addFields(QVBoxLayout *layout);
    void _addServer(QVBoxLayout *layout);
    void _signIn();
    // The focus to the first field still empty.
    void _focusFirstEmpty();

    AppController *_controller;
    QLineEdit *_username;
    QLineEdit *_password;
    QLineEdit *_apiAddress;
    QToolButton *_serverToggle;
    QWidget *_serverSection;
    StatusBanner *_banner;
    QPushButton *_signInButton;
    bool _shown = false;
};

} // namespace fenbridge
