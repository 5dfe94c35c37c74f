/*
 * Builds the sign-in form inside a scrolling, centred card and passes what is typed to the
 * controller. The constructor adds the parts from top to bottom into one layout, then wires the
 * button and the Enter key to one sign-in method. The outcome is not awaited here: the
 * controller's change signal leads to a refresh that rereads its message and busy state. The
 * fields are filled once, while building, so a refresh leaves typed text alone.
 */
#include "ui/sign_in_screen.h"

#include "app/app_controller.h"
#include "ui/theme.h"
#include "ui/widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>

namespace fenbridge {

namespace {

QLabel *fieldLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setFont(theme::textFont(12, true));
    return label;
}

QLineEdit *field(const QString &name, const QString &text, QWidget *parent)
{
    auto *edit = new QLineEdit(text, parent);
    edit->setObjectName(name);
    edit->setMinimumHeight(34);
    return edit;
}

} // namespace

SignInScreen::SignInScreen(AppController *controller, QWidget *parent)
    : QWidget(parent), _controller(controller)
{
    setObjectName(QStringLiteral("signInScreen"));
    setAutoFillBackground(true);

    // The builders create the fields that the connections and the focus call below use, so they
    // run first. Each adds to the end of this layout, which makes the call order the order on
    // screen.
    QVBoxLayout *layout = _centredCard();
    _addTitle(layout);
    _addFields(layout);
    _addServer(layout);

    // The layout was installed on the card, so its parentWidget() is the card and the banner
    // becomes the card's child.
    _banner = new StatusBanner(QString(), QColor::fromRgba(theme::error), layout->parentWidget());
    _banner->setVisible(false);
    layout->addWidget(_banner);

    layout->addSpacing(4);
    _signInButton = theme::button(QStringLiteral("Sign in"), theme::ButtonKind::primary,
                                  layout->parentWidget());
    _signInButton->setObjectName(QStringLiteral("signIn"));
    _signInButton->setMinimumHeight(38);
    layout->addWidget(_signInButton);

    connect(_signInButton, &QPushButton::clicked, this, &SignInScreen::_signIn);
    // Enter signs in as the button does, also while a sign-in is under way.
    connect(_password, &QLineEdit::returnPressed, this, &SignInScreen::_signIn);
    // Enter in the user name goes on to the password, or signs in when there is one.
    connect(_username, &QLineEdit::returnPressed, this, [this] {
        if (_password->text().isEmpty())
            _password->setFocus(Qt::OtherFocusReason);
        else
            _signIn();
    });
    _focusFirstEmpty();
    connect(_controller, &AppController::changed, this, &SignInScreen::_refresh);
    // Brings the banner and button in line with the controller at once, since a message may
    // already be waiting. It needs both widgets, so it comes after they are built.
    _refresh();
}

// The card in the middle of a page that scrolls when the window is small; answers its layout.
QVBoxLayout *SignInScreen::_centredCard()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    // Lets the page grow with the viewport, which gives the stretches around the card spare room
    // to share; scroll bars appear once the page's minimum size no longer fits.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);

    auto *page = new QWidget;
    scroll->setWidget(page);
    auto *pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(24, 24, 24, 24);
    pageLayout->addStretch(1);
    auto *row = new QHBoxLayout;
    pageLayout->addLayout(row);
    pageLayout->addStretch(1);

    auto *card = new Card(page);
    card->setObjectName(QStringLiteral("signInCard"));
    card->setMaximumWidth(400);
    // Vertically the size hint is the upper limit, so spare height goes to the stretches above and
    // below and not into the card.
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    row->addStretch(1);
    // The weight of 100 against 1 on each side gives the card nearly all of a narrow row. In a
    // wide one its maximum width takes over: of 800 pixels the card gets 400 and each side about
    // 200.
    row->addWidget(card, 100);
    row->addStretch(1);

    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(10);
    return layout;
}

void SignInScreen::_addTitle(QVBoxLayout *layout)
{
    QWidget *card = layout->parentWidget();
    auto *title = new QLabel(card);
    title->setObjectName(QStringLiteral("title"));
    title->setTextFormat(Qt::RichText);
    title->setText(QStringLiteral("The Pellora <span style=\"color:%1\">Fenbridge</span>")
                       .arg(QColor::fromRgba(theme::accent).name()));
    title->setFont(theme::textFont(theme::titleSize, true));
    layout->addWidget(title);

    auto *subtitle = new QLabel(QStringLiteral("Sign in as an Owner or Partner."), card);
    subtitle->setObjectName(QStringLiteral("subtitle"));
    QPalette muted = subtitle->palette();
    muted.setColor(QPalette::WindowText, QColor::fromRgba(theme::mutedText));
    subtitle->setPalette(muted);
    layout->addWidget(subtitle);
    layout->addSpacing(8);
}

void SignInScreen::_addFields(QVBoxLayout *layout)
{
    QWidget *card = layout->parentWidget();
    layout->addWidget(fieldLabel(QStringLiteral("Username"), card));
    // The user name starts with the one the controller holds, while the password below starts
    // empty.
    _username = field(QStringLiteral("username"), _controller->username(), card);
    layout->addWidget(_username);

    layout->addWidget(fieldLabel(QStringLiteral("Password"), card));
    _password = field(QStringLiteral("password"), QString(), card);
    _password->setEchoMode(QLineEdit::Password);
    layout->addWidget(_password);
}

// "Server", folded until opened: the service's address.
void SignInScreen::_addServer(QVBoxLayout *layout)
{
    QWidget *card = layout->parentWidget();
    _serverToggle = new QToolButton(card);
    _serverToggle->setObjectName(QStringLiteral("serverToggle"));
    _serverToggle->setText(QStringLiteral("Server"));
    _serverToggle->setCheckable(true);
    _serverToggle->setChecked(false);
    _serverToggle->setArrowType(Qt::RightArrow);
    _serverToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    _serverToggle->setCursor(Qt::PointingHandCursor);
    layout->addWidget(_serverToggle);

    _serverSection = new QWidget(card);
    auto *serverLayout = new QVBoxLayout(_serverSection);
    serverLayout->setContentsMargins(0, 0, 0, 4);
    serverLayout->setSpacing(6);
    serverLayout->addWidget(fieldLabel(QStringLiteral("API address"), _serverSection));
    _apiAddress = field(QStringLiteral("apiAddress"), _controller->apiUrl(), _serverSection);
    serverLayout->addWidget(_apiAddress);
    // Folding only hides the address field. It keeps its text, and sign-in reads it whether the
    // section is open or not.
    _serverSection->setVisible(false);
    layout->addWidget(_serverSection);
    connect(_serverToggle, &QToolButton::toggled, this, [this](bool open) {
        _serverToggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        _serverSection->setVisible(open);
    });
}

// A user name of blanks alone counts as empty: "  " puts the focus on the user name, "owner" on
// the password, whatever the password holds.
void SignInScreen::_focusFirstEmpty()
{
    (_username->text().trimmed().isEmpty() ? _username : _password)->setFocus(Qt::OtherFocusReason);
}

void SignInScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Typing can start at once, in the first field still empty. Chosen again when first
    // shown: moving the screen into another window (the program's main window) drops the
    // focus it chose while it was built.
    if (!_shown && !event->spontaneous()) {
        // Set once, so that showing the screen again later does not pull the focus from the field
        // in use. Spontaneous events, which come from the window system, such as restoring a
        // minimised window, do not count as the first showing.
        _shown = true;
        _focusFirstEmpty();
    }
}

StatusBanner *SignInScreen::banner() const
{
    // Asks whether the banner would show if this screen did, so the answer is right even before
    // the screen itself is on view.
    return _banner->isVisibleTo(this) ? _banner : nullptr;
}

void SignInScreen::_refresh()
{
    const std::optional<QString> message = _controller->message();
    _banner->setText(message.value_or(QString()));
    // Visibility follows whether a message is present, not its text, so the empty text set above
    // for an absent one is not seen.
    _banner->setVisible(message.has_value());
    const bool busy = _controller->busy();
    _signInButton->setEnabled(!busy);
    _signInButton->setText(busy ? QStringLiteral("Signing in...") : QStringLiteral("Sign in"));
}

void SignInScreen::_signIn()
{
    // The three texts go as typed, without trimming or checking. The label names the task to
    // startTask.
    _controller->startTask(
        _controller->signIn(_apiAddress->text(), _username->text(), _password->text()),
        QStringLiteral("Sign-in"));
}

} // namespace fenbridge
