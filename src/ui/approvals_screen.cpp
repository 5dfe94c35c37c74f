/*
 * Builds the approvals screen and runs its three conversations with the service: loading the list
 * page by page, sending decisions, and fetching account names. State lives in a few members (rows,
 * cursor, ticks, filter, message, busy flag), and _refreshView copies it to the widgets, so a
 * change of state is followed by that call. Clicks start coroutines through _start; each watches
 * the screen with a QPointer, because it may be gone when an answer comes. A generation number
 * lets a newer load overrule an older one, and a decision ends with a fresh load.
 */
#include "ui/approvals_screen.h"

#include "approvals_screen_p.h"

#include "tally/money.h"
#include "ui/status_actions.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QShortcut>
#include <QVBoxLayout>
#include <cmath>

namespace fenbridge {

using approvals::pendingStatus;

namespace {

// Loading and deciding share this wording, so a lost connection reads the same in both.
QString transportText(const CloudTransportError &error, const QString &address)
{
    return pelloraUnreachable(error, address, QStringLiteral("try again"));
}

// Drawn here rather than taken from the platform's style, whose arrows differ in shape and
// colour from one system to the next. `refresh` false draws the back arrow.
QIcon drawnIcon(bool refresh)
{
    // The pixmap gets more real pixels on a scaled screen while the drawing below keeps to a 20 by
    // 20 grid: at a ratio of 2 it is 40 by 40 pixels, and the lines stay sharp.
    const qreal ratio = qApp->devicePixelRatio();
    QPixmap pixmap(QSize(20, 20) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(
        QPen(QColor::fromRgba(theme::text), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock: 90 * 16 is
    // the top, and 270 * 16 more ends at the right.
    if (refresh) {
        // Three quarters of a circle, from its top round to its right, with the head at the top.
        painter.drawArc(QRectF(4, 4, 12, 12), 90 * 16, 270 * 16);
        // The tip at (10.5, 4) sits at the start of the arc, whose circle has its centre at (10,
        // 10) and a radius of 6.
        painter.drawPolyline(QPolygonF{QPointF(7.5, 1.5), QPointF(10.5, 4), QPointF(7.5, 6.5)});
    } else {
        painter.drawLine(QPointF(4, 10), QPointF(16, 10));
        painter.drawPolyline(QPolygonF{QPointF(9, 5), QPointF(4, 10), QPointF(9, 15)});
    }
    // Painting has to end before the pixmap is copied into the icon.
    painter.end();
    return QIcon(pixmap);
}

// All six colours go in with one call of arg; %4 is used twice, for the border under the mouse and
// the border of the chosen chip.
QString chipStyle()
{
    return QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; "
                          "border-radius: 14px; padding: 5px 14px; }"
                          "QPushButton:hover { border-color: %4; }"
                          "QPushButton:checked { background: %5; color: %6; border-color: %4; }")
        .arg(QColor::fromRgba(theme::surface).name(), QColor::fromRgba(theme::text).name(),
             QColor::fromRgba(theme::line).name(), QColor::fromRgba(theme::accent).name(),
             QColor::fromRgba(theme::activeCompany).name(),
             QColor::fromRgba(theme::accent).darker(130).name());
}

} // namespace

// --- ApprovalsScreen -----------------------------------------------------------------

ApprovalsScreen::ApprovalsScreen(std::shared_ptr<PelloraApi> api, qint64 companyId, Starter start,
                                 QWidget *parent)
    : QWidget(parent), _api(std::move(api)), _companyId(companyId), _startTask(std::move(start))
{
    setObjectName(QStringLiteral("approvalsScreen"));
    setAutoFillBackground(true);
    // The widgets must exist before _refreshView, which uses them without checking, and before the
    // first _refresh, which calls it straight away.
    _build();
    _refreshView();
    // The first page and the account names are asked for together; neither waits for the
    // other.
    _start(_refresh());
    _start(_loadNames());
}

ApprovalsScreen::~ApprovalsScreen() = default;

// A QCoro task runs as soon as it is called, up to its first real wait. What is handed on here is
// therefore already under way, and a load has by then set its busy flag.
void ApprovalsScreen::_start(QCoro::Task<void> task)
{
    _startTask(std::move(task));
}

namespace {

// A button of the title bar that shows only a drawn icon.
QPushButton *iconButton(const QString &name, const QIcon &icon, int size, const QString &tip,
                        QWidget *parent)
{
    QPushButton *button = theme::button(QString(), theme::ButtonKind::text, parent);
    button->setObjectName(name);
    button->setIcon(icon);
    button->setIconSize(QSize(size, size));
    button->setToolTip(tip);
    // The button has no text, so the tip also serves as its name for screen readers.
    button->setAccessibleName(tip);
    return button;
}

} // namespace

// Adds the parts from top to bottom; the order of these calls is the order on the screen.
void ApprovalsScreen::_build()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    _buildTitleBar(outer);

    auto *column = scrollingColumn(this, outer, 1000, 18, 12);
    // The cast is unchecked: it relies on scrollingColumn giving its column a QVBoxLayout.
    auto *col = static_cast<QVBoxLayout *>(column->layout());
    _buildFilters(column, col);
    _banner = new StatusBanner(QString(), QColor::fromRgba(theme::accent), column);
    _banner->setObjectName(QStringLiteral("approvalsBanner"));
    col->addWidget(_banner);
    _buildDecisionBar(column, col);

    // The cards have a box of their own, so that _appendCards can add at its end and still stay
    // above the loading bar and "Show more".
    auto *cards = new QWidget(column);
    _cardsLayout = new QVBoxLayout(cards);
    _cardsLayout->setContentsMargins(0, 0, 0, 0);
    _cardsLayout->setSpacing(8);
    col->addWidget(cards);
    _buildListEnd(column, col);
    col->addStretch(1);
}

// Back arrow, title, refresh.
void ApprovalsScreen::_buildTitleBar(QVBoxLayout *outer)
{
    auto *bar = new TopBar(this);
    bar->setObjectName(QStringLiteral("approvalsBar"));
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(10, 8, 12, 8);
    barLayout->setSpacing(6);
    _back = iconButton(QStringLiteral("back"), drawnIcon(false), 20, QStringLiteral("Back"), bar);
    barLayout->addWidget(_back);
    auto *title = new QLabel(QStringLiteral("Approvals"), bar);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(theme::textFont(16, true));
    barLayout->addWidget(title);
    barLayout->addStretch(1);
    _refreshButton =
        iconButton(QStringLiteral("refresh"), drawnIcon(true), 18, QStringLiteral("Refresh"), bar);
    barLayout->addWidget(_refreshButton);
    outer->addWidget(bar);
    connect(_back, &QPushButton::clicked, this, &QWidget::close);
    // The keys that go back elsewhere go back here too: Esc, and Alt+Left (the system's Back).
    for (const QKeySequence &keys :
         {QKeySequence(Qt::Key_Escape), QKeySequence(QKeySequence::Back)}) {
        auto *shortcut = new QShortcut(keys, this);
        // Limits the keys to when the focus is in this screen or a child of it, so they don't act
        // for other parts of the window.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, &QWidget::close);
    }
    connect(_refreshButton, &QPushButton::clicked, this, [this] { _start(_refresh()); });
}

void ApprovalsScreen::_buildFilters(QWidget *column, QVBoxLayout *col)
{
    auto *chipRow = new QWidget(column);
    // Set on the row, the style reaches every chip in it.
    chipRow->setStyleSheet(chipStyle());
    auto *chipLayout = new FlowLayout(chipRow, 8, 8);
    for (const Chip &chip : chips()) {
        auto *button = new QPushButton(chip.label, chipRow);
        button->setObjectName(QStringLiteral("chip") + chip.status.value_or(QStringLiteral("All")));
        // A checkable button flips itself when clicked, so a click on the chosen chip would switch
        // it off. _refreshView, which the load calls at once, sets it again from _filter.
        button->setCheckable(true);
        button->setCursor(Qt::PointingHandCursor);
        chipLayout->addWidget(button);
        // Must stay in step with chips(): _refreshView pairs the two lists by position.
        _chipButtons.append(button);
        // Even the chip already chosen loads afresh.
        connect(button, &QPushButton::clicked, this,
                [this, status = chip.status] { _chooseFilter(status); });
    }
    col->addWidget(chipRow);
}

// Decisions on many entries.
void ApprovalsScreen::_buildDecisionBar(QWidget *column, QVBoxLayout *col)
{
    _tickBar = new QWidget(column);
    _tickBar->setObjectName(QStringLiteral("tickBar"));
    auto *tickLayout = new FlowLayout(_tickBar, 8, 8);
    // Made without text, like the approve button below: both labels carry a count that
    // _refreshView fills in.
    _tickAll = theme::button(QString(), theme::ButtonKind::secondary, _tickBar);
    _tickAll->setObjectName(QStringLiteral("tickAll"));
    tickLayout->addWidget(_tickAll);
    _approveTicked = theme::button(QString(), theme::ButtonKind::primary, _tickBar);
    _approveTicked->setObjectName(QStringLiteral("approveTicked"));
    tickLayout->addWidget(_approveTicked);
    _rejectTicked =
        theme::button(QStringLiteral("Reject ticked"), theme::ButtonKind::secondary, _tickBar);
    _rejectTicked->setObjectName(QStringLiteral("rejectTicked"));
    tickLayout->addWidget(_rejectTicked);
    col->addWidget(_tickBar);
    connect(_tickAll, &QPushButton::clicked, this, &ApprovalsScreen::_tickAllOrClear);
    // The ids are read at the click, so the decision covers what is ticked then.
    connect(_approveTicked, &QPushButton::clicked, this,
            [this] { _start(_decide(_tickedInOrder(), true)); });
    connect(_rejectTicked, &QPushButton::clicked, this,
            [this] { _start(_decide(_tickedInOrder(), false)); });
}

// Under the cards: loading, nothing here, or more.
void ApprovalsScreen::_buildListEnd(QWidget *column, QVBoxLayout *col)
{
    _loading = new QProgressBar(column);
    _loading->setObjectName(QStringLiteral("loading"));
    // An empty range makes the bar show activity without a percentage.
    _loading->setRange(0, 0);
    _loading->setTextVisible(false);
    col->addWidget(_loading);
    _empty = new QLabel(column);
    _empty->setObjectName(QStringLiteral("empty"));
    _empty->setAlignment(Qt::AlignCenter);
    _empty->setContentsMargins(0, 24, 0, 24);
    QPalette palette = _empty->palette();
    palette.setColor(QPalette::WindowText, QColor::fromRgba(theme::mutedText));
    _empty->setPalette(palette);
    col->addWidget(_empty);
    _showMore = theme::button(QStringLiteral("Show more"), theme::ButtonKind::secondary, column);
    _showMore->setObjectName(QStringLiteral("showMore"));
    col->addWidget(_showMore, 0, Qt::AlignHCenter);
    // Passing true keeps the rows and ticks and asks for the page after _cursor; the refresh
    // button's call starts again from the first page.
    connect(_showMore, &QPushButton::clicked, this, [this] { _start(_refresh(true)); });
}

// Sets each widget from the members and can be called at any time after _build. Code that changes
// the rows, ticks, filter, message or busy flag has to call it, or the screen goes on showing the
// old state.
void ApprovalsScreen::_refreshView()
{
    _refreshButton->setEnabled(!_busy);
    for (int i = 0; i < _chipButtons.size(); ++i) {
        const Chip &chip = chips().at(i);
        QPushButton *button = _chipButtons.at(i);
        // A status the service gave no count for shows 0, as in "Failed (0)".
        button->setText(
            chip.status
                ? QStringLiteral("%1 (%2)").arg(chip.label).arg(_counts.value(*chip.status, 0))
                : chip.label);
        // Two empty optionals compare equal, so the "All" chip is the chosen one when there is no
        // filter.
        const bool chosen = chip.status == _filter;
        button->setChecked(chosen);
        // Bold through the font, not the style sheet, so that the button is sized for it.
        button->setFont(theme::textFont(theme::bodySize, chosen));
    }

    _banner->setVisible(_message.has_value());
    _banner->setText(_message.value_or(QString()));
    _banner->setColour(QColor::fromRgba(_messageIsProblem ? theme::error : theme::accent));

    const QList<qint64> all = _tickAllIds();
    _tickBar->setVisible(!all.isEmpty());
    // Comparing sizes is enough to choose the label. At the limit, maxTicked ticks count as all of
    // them wherever they are in the list, and the button offers to clear them.
    const bool allTicked = !all.isEmpty() && _ticked.size() == all.size();
    _tickAll->setText(allTicked ? QStringLiteral("Clear")
                                : QStringLiteral("Tick all (%1)").arg(all.size()));
    _approveTicked->setVisible(!_ticked.isEmpty());
    _rejectTicked->setVisible(!_ticked.isEmpty());
    _approveTicked->setText(QStringLiteral("Approve %1 ticked").arg(_ticked.size()));
    _approveTicked->setEnabled(!_busy);
    _rejectTicked->setEnabled(!_busy);

    for (StageCard *card : std::as_const(_cards)) {
        card->setBusy(_busy);
        // A card without an id can't be in _ticked, which holds ids.
        if (card->id())
            card->setTicked(_ticked.contains(*card->id()));
    }

    _loading->setVisible(_busy);
    // Waits for the load to end, so that an empty list is not announced while rows may still come.
    _empty->setVisible(!_busy && _rows.isEmpty());
    _empty->setText(_filter == pendingStatus ? QStringLiteral("Nothing is waiting for approval.")
                                             : QStringLiteral("Nothing here."));
    // Without a cursor there is no further page to ask for.
    _showMore->setVisible(!_busy && !_rows.isEmpty() && _cursor.has_value());
}

// Makes cards for the rows from index `from` on and leaves the earlier ones alone: with 20 rows
// shown and 20 more added, `from` is 20 and cards 20 to 39 are made.
void ApprovalsScreen::_appendCards(qsizetype from)
{
    for (qsizetype i = from; i < _rows.size(); ++i) {
        auto *card = new StageCard(_rows.at(i), _accountNames);
        _cardsLayout->addWidget(card);
        _cards.append(card);
        connect(card, &StageCard::tickToggled, this, &ApprovalsScreen::_toggleTick);
        // One card's decision goes the same way as many, as a list with a single id.
        connect(card, &StageCard::decide, this,
                [this](qint64 id, bool approve) { _start(_decide({id}, approve)); });
    }
}

void ApprovalsScreen::_clearCards()
{
    // Later, because the click that led here may still be inside one of them.
    for (StageCard *card : std::as_const(_cards)) {
        // Deletion waits for the event loop, so the card is hidden and taken from the layout now;
        // otherwise it would share the space with the new cards for a moment.
        card->hide();
        _cardsLayout->removeWidget(card);
        // A card waiting for its deletion must no longer tick or decide anything here.
        card->disconnect(this);
        card->deleteLater();
    }
    _cards.clear();
}

// Clears the message itself, because _refresh leaves it standing so that a decision's outcome
// outlasts the reload after it.
void ApprovalsScreen::_chooseFilter(std::optional<QString> status)
{
    _filter = std::move(status);
    _message.reset();
    _start(_refresh());
}

// Adds no tick beyond maxTicked, the same limit that _tickAllIds keeps; taking one away always
// works.
void ApprovalsScreen::_toggleTick(qint64 id, bool on)
{
    if (!on)
        _ticked.remove(id);
    else if (_ticked.size() < maxTicked)
        _ticked.insert(id);
    // A tick refused at the limit springs back.
    _refreshView();
}

// The first maxTicked ids that can be decided, in list order. A repeated id counts once, since the
// result is compared by size with _ticked, which is a set.
QList<qint64> ApprovalsScreen::_tickAllIds() const
{
    QList<qint64> ids;
    for (const Json &row : _rows) {
        if (ids.size() == maxTicked)
            break;
        if (!decidable(row))
            continue;
        if (const std::optional<qint64> id = stageId(row); id && !ids.contains(*id))
            ids.append(*id);
    }
    return ids;
}

void ApprovalsScreen::_tickAllOrClear()
{
    const QList<qint64> all = _tickAllIds();
    // The same test as in _refreshView, so the button does what its label says.
    if (!all.isEmpty() && _ticked.size() == all.size())
        _ticked.clear();
    else
        _ticked = QSet<qint64>(all.begin(), all.end());
    _refreshView();
}

QList<qint64> ApprovalsScreen::_tickedInOrder() const
{
    // In the order of the list, so the service decides them as they are shown.
    QList<qint64> ids;
    // Goes over the rows because the set has no order of its own; an id that occurs twice is sent
    // once.
    for (const Json &row : _rows) {
        const std::optional<qint64> id = stageId(row);
        if (id && _ticked.contains(*id) && !ids.contains(*id))
            ids.append(*id);
    }
    return ids;
}

// Loads the first page, or with `more` the next one, and shows it. Everything before the co_await
// happens at once, so the old cards are gone and the busy state shows before the service answers.
QCoro::Task<void> ApprovalsScreen::_refresh(bool more)
{
    if (!more) {
        // Marks older loads as out of date. If load 4 is waiting and a chip is clicked, this
        // becomes 5, and the answer to 4 is dropped below. A load of a further page keeps the
        // number, so a fresh load overrules it as well.
        ++_generation;
        _rows.clear();
        _cursor.reset();
        _ticked.clear();
        _clearCards();
    }
    // Taken as local copies because members may change, or the screen be deleted, during the wait.
    // The copied pointer also keeps the service object alive until the coroutine ends.
    const int generation = _generation;
    const std::optional<qint64> cursor = more ? _cursor : std::nullopt;
    const std::optional<QString> filter = _filter;
    const std::shared_ptr<PelloraApi> api = _api;
    const qint64 companyId = _companyId;
    _busy = true;
    _refreshView();

    QPointer<ApprovalsScreen> self(this);
    std::optional<StageList> list;
    std::optional<QString> failure;
    try {
        list = co_await api->stageList(companyId, cursor, filter);
    } catch (const ApiException &e) {
        failure = e.shown(api->baseUrl());
    } catch (const CloudTransportError &e) {
        // Not a refusal, but the screen must not stay busy: shown like one.
        failure = transportText(e, api->baseUrl());
    }
    // Has to come first: _generation below is a member and can't be read once the screen is gone.
    if (!self)
        co_return;
    // Leaves _busy as it is, because it now belongs to the newer load, which will clear it.
    if (_generation != generation) {
        emit listAnswered(false);
        co_return;
    }
    if (list) {
        // Read before the new rows are added: 0 for a first page, otherwise the number of rows
        // already shown.
        const qsizetype from = _rows.size();
        _rows.append(list->rows);
        _counts = list->counts;
        _cursor = list->nextCursor;
        _appendCards(from);
    }
    // A failed load replaces the message and keeps the rows and cursor, so "Show more" can be
    // tried again. A good load does not touch the message.
    if (failure) {
        _message = failure;
        _messageIsProblem = true;
    }
    _busy = false;
    _refreshView();
    // Comes last, so a listener finds the state and the widgets up to date.
    emit listAnswered(true);
}

// Asks for confirmation, sends the decision, shows the outcome and loads the list again. It can be
// left at two waits, the dialog and the service, and the screen is checked after both.
QCoro::Task<void> ApprovalsScreen::_decide(QList<qint64> ids, bool approve)
{
    if (ids.isEmpty())
        co_return;
    QPointer<ApprovalsScreen> self(this);
    const QString noun = ids.size() == 1 ? QStringLiteral("this entry")
                                         : QStringLiteral("%1 entries").arg(ids.size());
    const QString verb = approve ? QStringLiteral("Approve") : QStringLiteral("Reject");
    QDialog *dialog = confirmDialog(
        this, QStringLiteral("%1 %2?").arg(verb, noun),
        approve ? QStringLiteral("Approving writes into the firm's books (or Tally) and is "
                                 "recorded against your name. A void removes the entry it "
                                 "names. Read the warnings first.")
                : QString(),
        verb);
    // The note lives outside the dialog, which is gone once it has answered.
    auto note = std::make_shared<QString>();
    // A rejection has no text to confirm, so its empty label is hidden and a field for the reason
    // takes its place. If the label or the layout is not found, the dialog still works and the
    // note stays empty.
    if (!approve) {
        auto *text = dialog->findChild<QLabel *>(QStringLiteral("dialogText"));
        auto *layout = qobject_cast<QVBoxLayout *>(dialog->layout());
        if (text && layout) {
            text->hide();
            // The position just after the hidden label, so the caption and then the field come
            // before whatever follows it in the dialog.
            const int at = layout->indexOf(text) + 1;
            auto *label = new QLabel(QStringLiteral("Reason (optional)"), dialog);
            label->setFont(theme::textFont(12, true));
            auto *reason = new QLineEdit(dialog);
            reason->setObjectName(QStringLiteral("reason"));
            reason->setMinimumHeight(34);
            label->setBuddy(reason);
            layout->insertWidget(at, label);
            layout->insertWidget(at + 1, reason);
            reason->setFocus();
            // The lambda holds its own share of the note, and each change is copied at once, so
            // nothing has to be read from the field after the dialog has closed.
            connect(reason, &QLineEdit::textChanged, dialog,
                    [note](const QString &typed) { *note = typed; });
        }
    }
    const bool yes = co_await ask(dialog);
    if (!yes || !self)
        co_return;

    // Set after the yes, so cancelling changes nothing. The buttons for ticked entries are
    // disabled from here, which keeps a second click from sending the same decision again.
    _busy = true;
    _message.reset();
    _refreshView();
    const std::shared_ptr<PelloraApi> api = _api;
    std::optional<QString> outcome;
    // Starts as true, so both kinds of exception show as a problem; a reply alone can set it to
    // false.
    bool problem = true;
    try {
        const JsonRows reply = co_await api->stageDecide(_companyId, ids, approve, *note);
        outcome = decisionSummary(reply, approve);
        problem = anyNotDone(reply);
    } catch (const ApiException &e) {
        outcome = e.shown(api->baseUrl());
    } catch (const CloudTransportError &e) {
        // The decision may or may not have been made: the fresh load below shows which.
        outcome = transportText(e, api->baseUrl());
    }
    if (!self)
        co_return;
    // Shown before the reload, so the outcome can be read while the list is loading. _busy stays
    // true until _refresh clears it.
    _message = outcome;
    _messageIsProblem = problem;
    _refreshView();
    // Starts again from the first page, which also drops the ticks. The outcome stays in the
    // banner unless this load fails too and puts its own message there.
    co_await _refresh();
}

// Runs beside the first load, and either may finish first.
QCoro::Task<void> ApprovalsScreen::_loadNames()
{
    QPointer<ApprovalsScreen> self(this);
    const std::shared_ptr<PelloraApi> api = _api;
    QMap<qint64, QString> names;
    try {
        names = co_await api->accountNames();
    } catch (const CloudTransportError &) {
        // Without the names, accounts show as "Account {id}".
        co_return;
    }
    if (!self)
        co_return;
    // Stored for the cards still to be made, then given to those already there, so the names
    // appear whichever answer came first.
    _accountNames = names;
    for (StageCard *card : std::as_const(_cards))
        card->setAccountNames(_accountNames);
}

} // namespace fenbridge
