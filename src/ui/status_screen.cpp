/*
 * Lays out the signed-in page and ties its sections together. The constructor puts the top bar
 * over a scrolling column, adds the connection, sync and log sections to it, and hands the result
 * section to the sync section. After that, state flows one way: the controller emits changed, and
 * _refresh updates the top bar and calls refresh() on the four sections, which read the controller
 * themselves.
 */
#include "ui/status_screen.h"

#include "app/app_controller.h"
#include "ui/status_actions.h"
#include "ui/theme.h"
#include "ui/widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace fenbridge {

StatusScreen::StatusScreen(AppController *controller, QWidget *parent)
    : QWidget(parent), _controller(controller), _actions(new StatusActions(controller, this))
{
    setObjectName(QStringLiteral("statusScreen"));
    setAutoFillBackground(true);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(_buildTopBar());

    auto *column = scrollingColumn(this, outer, 1200, 20, 10);
    // The cast is unchecked, so the column that scrollingColumn returns must keep a QVBoxLayout as
    // its layout.
    auto *col = static_cast<QVBoxLayout *>(column->layout());

    _connection = new ConnectionSection(_controller, column);
    col->addWidget(_connection);
    col->addSpacing(6);
    // `this` is the screen on which the section shows its notes. SyncSection's constructor makes
    // the section a child of its controls, which is why it is created first and never added to
    // `col`.
    _result = new ResultSection(_controller, this);
    _sync = new SyncSection(_controller, _actions, _result, column);
    col->addWidget(_sync);
    _log = new LogSection(_controller, column);
    col->addWidget(_log);
    col->addStretch(1);

    // An address typed but not yet stored is stored before an action reads Tally.
    for (QPushButton *action : {_sync->syncButton(), _sync->writeApprovedButton(),
                                _sync->approvalsButton(), _sync->linkOldButton()})
        connect(action, &QPushButton::pressed, _connection, &ConnectionSection::saveTallyAddress);
    connect(_result, &ResultSection::detailsClicked, this, &StatusScreen::_toggleDetails);
    connect(_controller, &AppController::changed, this, &StatusScreen::_refresh);
    // The signal reports later changes only, so the first fill is made by hand.
    _refresh();
}

StatusScreen::~StatusScreen() = default;

QWidget *StatusScreen::_buildTopBar()
{
    auto *bar = new TopBar(this);
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(20, 10, 12, 10);
    auto *title =
        new QLabel(QStringLiteral("Fenbridge  v") + QStringLiteral(FENBRIDGE_VERSION), bar);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(theme::textFont(16, true));
    barLayout->addWidget(title);
    barLayout->addStretch(1);
    _user = mutedLabel(QString(), bar);
    _user->setObjectName(QStringLiteral("user"));
    _user->setTextFormat(Qt::PlainText);
    barLayout->addWidget(_user);
    _signOut = theme::button(QStringLiteral("Sign out"), theme::ButtonKind::text, bar);
    _signOut->setObjectName(QStringLiteral("signOut"));
    barLayout->addWidget(_signOut);
    connect(_signOut, &QPushButton::clicked, this, [this] { _controller->signOut(); });
    return bar;
}

void StatusScreen::_refresh()
{
    // Firm "A" with user "b" reads "A (b)"; while no firm name is known, the user name stands
    // alone.
    const auto firm = _controller->firmName();
    _user->setText(firm ? QStringLiteral("%1 (%2)").arg(*firm, _controller->username())
                        : _controller->username());
    // A run under way closes its record on Pellora with the session; signing out would
    // leave it open.
    _signOut->setEnabled(!_controller->syncing());
    _connection->refresh();
    _sync->refresh();
    _result->refresh();
    _log->refresh();
}

// One flag sets both the button's wording and the log, so the two cannot drift apart. setOpen
// refreshes the log itself.
void StatusScreen::_toggleDetails()
{
    _showDetails = !_showDetails;
    _result->setDetailsShown(_showDetails);
    _log->setOpen(_showDetails);
}

} // namespace fenbridge
