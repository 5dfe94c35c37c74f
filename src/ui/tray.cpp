/*
 * Mirrors the controller in a tray icon and its menu. State, tooltip and dot are worked out from
 * the controller at each call; only the last dot shown is remembered. The controller's `changed`
 * signal leads to a refresh, while menu choices and clicks on the icon go out as signals for
 * others to act on. The last result comes from this session if there is one, else from the
 * history.
 */
#include "ui/tray.h"

#include "app/app_controller.h"
#include "ui/app_icon.h"
#include "ui/theme.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

namespace fenbridge {

namespace {

QString timeText(const QDateTime &at)
{
    return theme::locale().toString(at, QStringLiteral("dd MMM HH:mm"));
}

// The last result: this session's, else the last one the history kept.
struct LastRun {
    QDateTime at;
    QString status;
    QString summary;
};

// Needs both a summary and a time from this session; with either missing it takes the first record
// of the history, or nothing when that is empty.
std::optional<LastRun> lastRun(const AppController &c)
{
    if (c.lastSummary() && c.lastSyncAt())
        return LastRun{*c.lastSyncAt(), c.lastSummary()->status, c.lastSummary()->text()};
    const QList<AppController::RunRecord> runs = c.recentRuns();
    if (runs.isEmpty())
        return std::nullopt;
    return LastRun{runs.first().at, runs.first().status, runs.first().summary};
}

} // namespace

Tray::Tray(AppController *controller, bool withIcon, QObject *parent)
    : QObject(parent), _controller(controller), _menu(std::make_unique<QMenu>())
{
    _menu->setObjectName(QStringLiteral("trayMenu"));
    _open = _menu->addAction(QStringLiteral("Open Fenbridge"));
    _open->setObjectName(QStringLiteral("trayOpen"));
    _sync = _menu->addAction(QStringLiteral("Tally to Pellora"));
    _sync->setObjectName(QStringLiteral("traySync"));
    _menu->addSeparator();
    _quit = _menu->addAction(QStringLiteral("Quit"));
    _quit->setObjectName(QStringLiteral("trayQuit"));
    connect(_open, &QAction::triggered, this, &Tray::openRequested);
    connect(_sync, &QAction::triggered, this, &Tray::syncRequested);
    connect(_quit, &QAction::triggered, this, &Tray::quitRequested);

    // Otherwise `_icon` stays null, and the code that uses it tests for that.
    if (withIcon && available()) {
        _icon = new QSystemTrayIcon(this);
        // setContextMenu does not take ownership; `_menu` keeps the menu alive.
        _icon->setContextMenu(_menu.get());
        connect(_icon, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    // Other reasons, such as the click that brings up the menu, do not ask for the
                    // window.
                    if (reason == QSystemTrayIcon::Trigger ||
                        reason == QSystemTrayIcon::DoubleClick)
                        emit openRequested();
                });
    }
    connect(_controller, &AppController::changed, this, &Tray::_refresh);
    // Gives the icon its picture and tooltip before it is shown.
    _refresh();
    if (_icon)
        _icon->show();
}

// Defined here because deleting `_menu` needs the full QMenu, which the header only declares.
Tray::~Tray() = default;

bool Tray::available()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

// The order is the priority: being signed out hides a sync, and a running sync hides an earlier
// failure. A "partial" run counts as idle; badge() sets it apart.
Tray::State Tray::state() const
{
    if (!_controller->signedIn())
        return State::signedOut;
    if (_controller->syncing())
        return State::syncing;
    const std::optional<LastRun> last = lastRun(*_controller);
    if (last && last->status == QLatin1String("failed"))
        return State::failed;
    return State::idle;
}

QString Tray::toolTip() const
{
    const QString name = QStringLiteral("Fenbridge");
    switch (state()) {
    case State::signedOut:
        return name + QStringLiteral(": signed out");
    case State::syncing: {
        const std::optional<SyncProgress> progress = _controller->syncProgress();
        if (!progress)
            return name + QStringLiteral(": syncing");
        return name + QStringLiteral(": syncing, ") + progress->stage;
    }
    case State::failed:
    case State::idle:
        break;
    }
    const std::optional<LastRun> last = lastRun(*_controller);
    // One arg() call takes both texts, so a "%2" inside the summary is not taken for a
    // placeholder. A failed run is worded here as well.
    QString text =
        last ? name + QStringLiteral(": last sync %1: %2").arg(timeText(last->at), last->summary)
             : name + QStringLiteral(": no sync yet");
    if (const std::optional<QDateTime> next = _controller->nextSyncAt())
        text += QStringLiteral("\nNext sync %1").arg(timeText(*next));
    return text;
}

QColor Tray::badge() const
{
    switch (state()) {
    case State::signedOut:
        return QColor::fromRgba(theme::mutedText);
    case State::syncing:
        return QColor::fromRgba(theme::warning);
    case State::failed:
        return QColor::fromRgba(theme::error);
    case State::idle:
        break;
    }
    // Grey until there is a result: green says a sync went well, not that none has run.
    const std::optional<LastRun> last = lastRun(*_controller);
    if (!last)
        return QColor::fromRgba(theme::mutedText);
    if (last->status == QLatin1String("partial"))
        return QColor::fromRgba(theme::warning);
    return QColor::fromRgba(theme::success);
}

void Tray::notify(const QString &title, const QString &text)
{
    if (_icon)
        _icon->showMessage(title, text, QSystemTrayIcon::Warning);
}

void Tray::_refresh()
{
    // Comes before the icon test since the menu exists without a tray too.
    _sync->setEnabled(_controller->signedIn() && !_controller->syncing() && !_controller->busy());
    if (!_icon)
        return;
    _icon->setToolTip(toolTip());
    // Painting the icon anew at every notification would be wasted: only a new dot shows.
    const QColor dot = badge();
    // `_shownBadge` starts as an invalid colour, unequal to any dot, so the first refresh sets the
    // icon.
    if (dot != _shownBadge) {
        _icon->setIcon(appIcon(dot));
        _shownBadge = dot;
    }
}

} // namespace fenbridge
