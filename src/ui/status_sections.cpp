/*
 * Holds the four parts of the status page: the Tally connection with its companies, the sync
 * controls, the last result, and the log. They share one pattern: the constructor builds the fixed
 * widgets and connects them, and refresh() writes the controller's present state into them.
 * Commands go the other way, as coroutines handed to the controller's startTask. What was last
 * shown is remembered in _cardsKey, _branchKey, _problemsShown, _runsShown and _shown, so that a
 * refresh, which can come often, rebuilds a list only when its content differs and otherwise
 * leaves focus, selection and scrolling alone.
 */
#include "ui/status_sections.h"

#include "app/app_controller.h"
#include "ui/autostart.h"
#include "ui/company_card.h"
#include "ui/status_actions.h"
#include "ui/theme.h"
#include "ui/tray.h"
#include "ui/widgets.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <stdexcept>

namespace fenbridge {

namespace {

// The default QMargins is zero on all sides, so nested columns do not add up the style's own
// margins.
QVBoxLayout *column(QWidget *owner, int spacing, QMargins margins = {})
{
    auto *layout = new QVBoxLayout(owner);
    layout->setContentsMargins(margins);
    layout->setSpacing(spacing);
    return layout;
}

// `notSaved`: the run's settings could not be saved, so even a success is a warning.
QColor summaryColour(const QString &status, bool notSaved = false)
{
    // A success whose settings were not saved passes both tests and ends at the warning colour,
    // like any status other than "success" and "failed". A failed run stays an error whatever
    // notSaved says.
    if (status == QLatin1String("success") && !notSaved)
        return QColor::fromRgba(theme::success);
    if (status == QLatin1String("failed"))
        return QColor::fromRgba(theme::error);
    return QColor::fromRgba(theme::warning);
}

// The empty test must come first, since at(0) needs a character. Only that first one changes:
// "reading GST" becomes "Reading GST".
QString capitalised(const QString &text)
{
    return text.isEmpty() ? text : text.at(0).toUpper() + text.mid(1);
}

// Each number is the interval in minutes, kept as the combo box item's data; 0 stands for no
// automatic sync. Choosing an item stores that number, and a refresh finds the item by it, so the
// labels can be reworded freely.
const QList<QPair<int, QString>> &intervals()
{
    static const QList<QPair<int, QString>> list{{0, QStringLiteral("never")},
                                                 {2, QStringLiteral("2 min")},
                                                 {5, QStringLiteral("5 min")},
                                                 {10, QStringLiteral("10 min")},
                                                 {30, QStringLiteral("30 min")}};
    return list;
}

// The button names what a press will do, not the present state: while the details are open it
// reads "Hide details".
QString detailsText(bool shown)
{
    return shown ? QStringLiteral("Hide details") : QStringLiteral("Show details");
}

} // namespace

// --- ConnectionSection ---------------------------------------------------------------

ConnectionSection::ConnectionSection(AppController *controller, QWidget *parent)
    : QWidget(parent), _controller(controller)
{
    auto *col = column(this, 10);
    col->addWidget(new Overline(QStringLiteral("TALLY CONNECTION"), this));
    auto *connection = new Card(this);
    connection->setObjectName(QStringLiteral("connectionCard"));
    auto *connLayout = column(connection, 10, QMargins(16, 14, 16, 14));
    auto *addressLabel = new QLabel(QStringLiteral("Tally address"), connection);
    addressLabel->setFont(theme::textFont(12, true));
    connLayout->addWidget(addressLabel);
    auto *addressRow = new QHBoxLayout;
    addressRow->setSpacing(10);
    // Filled before textChanged is connected, so the first text does not start the save timer.
    // refresh() never writes to this field, so a notification from the controller cannot overwrite
    // what is being typed.
    _tallyAddress = new QLineEdit(_controller->tallyUrl(), connection);
    _tallyAddress->setObjectName(QStringLiteral("tallyAddress"));
    _tallyAddress->setMinimumHeight(34);
    addressRow->addWidget(_tallyAddress, 1);
    _loadCompanies =
        theme::button(QStringLiteral("Load companies"), theme::ButtonKind::secondary, connection);
    _loadCompanies->setObjectName(QStringLiteral("loadCompanies"));
    addressRow->addWidget(_loadCompanies);
    connLayout->addLayout(addressRow);
    _messageBanner = new StatusBanner(QString(), QColor::fromRgba(theme::error), connection);
    _messageBanner->setObjectName(QStringLiteral("messageBanner"));
    _messageBanner->setVisible(false);
    connLayout->addWidget(_messageBanner);
    col->addWidget(connection);

    // Stored once typing ends or pauses, not at every keystroke (each store rewrites the
    // settings file).
    _savePauseTimer.setSingleShot(true);
    _savePauseTimer.setInterval(savePause);
    connect(&_savePauseTimer, &QTimer::timeout, this, &ConnectionSection::saveTallyAddress);
    // start() on a running timer begins the pause anew, so a burst of keystrokes leads to one
    // timeout, savePause after the last of them. qOverload picks the start() that takes no
    // arguments.
    connect(_tallyAddress, &QLineEdit::textChanged, &_savePauseTimer, qOverload<>(&QTimer::start));
    connect(_tallyAddress, &QLineEdit::editingFinished, this, &ConnectionSection::saveTallyAddress);
    // Enter in the address loads the companies, as the button does (click() does nothing
    // while the button is disabled).
    connect(_tallyAddress, &QLineEdit::returnPressed, _loadCompanies, &QPushButton::click);
    // The typed address is handed over first, so that the load does not begin with the previous
    // one.
    connect(_loadCompanies, &QPushButton::clicked, this, [this] {
        saveTallyAddress();
        _controller->startTask(_controller->loadCompanies(), QStringLiteral("Tally"));
    });

    // Company list.
    _noMatchBanner = new StatusBanner(QString(), QColor::fromRgba(theme::warning), this);
    _noMatchBanner->setObjectName(QStringLiteral("noMatchBanner"));
    _noMatchBanner->setVisible(false);
    col->addWidget(_noMatchBanner);
    _cardsBox = new QWidget(this);
    _cardsLayout = column(_cardsBox, 8);
    col->addWidget(_cardsBox);
}

// A running timer means typed text that has not been stored yet. The field can still be read here,
// because child widgets are deleted later, in the base class destructor; the controller must still
// exist too.
ConnectionSection::~ConnectionSection()
{
    if (_savePauseTimer.isActive())
        saveTallyAddress();
}

// Reached from the timer, the end of editing, several buttons, the company cards and the
// destructor, often more than once for the same text. It therefore stops the timer and returns
// when nothing changed. Trimming serves the comparison only: an added trailing space starts no
// task, but a changed address is passed on as typed.
void ConnectionSection::saveTallyAddress()
{
    _savePauseTimer.stop();
    const QString typed = _tallyAddress->text();
    if (typed.trimmed() == _controller->tallyUrl())
        return;
    _controller->startTask(_controller->setTallyUrl(typed), QStringLiteral("Settings"));
}

// Without a message the banner gets an empty text and is hidden, so an old message cannot
// reappear. Disabling the button also stops Enter in the address field, which goes through its
// click().
void ConnectionSection::refresh()
{
    const auto message = _controller->message();
    _messageBanner->setText(message.value_or(QString()));
    _messageBanner->setVisible(message.has_value());
    _loadCompanies->setEnabled(!_controller->busy());
    _refreshCompanies();
}

void ConnectionSection::_refreshCompanies()
{
    const QList<TallyCompany> &companies = _controller->companies();
    const auto active = _controller->activeCompanyName();
    // Points into the controller's own list, so the pointers are good for this call only. The
    // click handlers do not keep them; they get the guid from the card.
    QList<const TallyCompany *> shown;
    for (const TallyCompany &company : companies) {
        if (!_controller->nameProblem(company))
            shown.append(&company);
    }
    // An empty list is not a mismatch. With no company open the banner stays hidden; with two open
    // and neither matching it shows; with one of the two matching it hides again.
    const bool noneMatch = !companies.isEmpty() && shown.isEmpty();
    _noMatchBanner->setText(
        QStringLiteral("No open Tally company matches your Pellora firm \"%1\".")
            .arg(_controller->firmName().value_or(QString())));
    _noMatchBanner->setVisible(noneMatch);

    // The cards are rebuilt only when what they show changed.
    QStringList key;
    // Four fields for each company, in order. The active mark is part of the key because a card
    // takes it at construction; the chosen mark is not, since setChosen changes it in place
    // further down.
    for (const TallyCompany *company : shown) {
        key << company->guid << company->name
            << (company->startingFrom ? company->startingFrom->toString(Qt::ISODate) : QString())
            << QString::number(active && company->name == *active);
    }
    // Joined by a control character rather than a printable one, so that the fields "ab", "c" and
    // "a", "bc" give different keys.
    const QString joined = key.join(QChar(0x1F));
    // On a first refresh without companies both keys are empty and both sizes 0, so nothing is
    // built.
    if (joined != _cardsKey || _cards.size() != shown.size()) {
        _cardsKey = joined;
        // Later, because the click that led here may still be inside one of them.
        for (CompanyCard *card : std::as_const(_cards)) {
            // Hidden and taken out of the layout at once, because deleteLater acts only after
            // control has returned to the event loop; until then old and new cards would show
            // together.
            card->hide();
            _cardsLayout->removeWidget(card);
            card->deleteLater();
        }
        _cards.clear();
        // Each card is placed after the one before it, starting from the button: load button,
        // first card, second card, and so on.
        QWidget *before = _loadCompanies;
        for (const TallyCompany *company : shown) {
            auto *card = new CompanyCard(*company, active && company->name == *active);
            _cardsLayout->addWidget(card);
            _cards.append(card);
            // New cards would come last in the Tab order; they belong after the address.
            QWidget::setTabOrder(before, card);
            before = card;
            connect(card, &CompanyCard::clicked, this, [this](const QString &guid) {
                // A click while a sync runs is ignored.
                if (_controller->syncing())
                    return;
                // Selecting a company counts as leaving the address field, so a typed address is
                // handed over before the selection starts.
                saveTallyAddress();
                _controller->startTask(_controller->select(guid), QStringLiteral("Settings"));
            });
        }
    }
    // With no cards the whole box goes, so that it takes no room in the column.
    _cardsBox->setVisible(!_cards.isEmpty());
    // Set on every refresh, outside the rebuild, so choosing another company only changes the
    // marks. With no chosen company no card is marked.
    const auto chosen = _controller->companyGuid();
    for (CompanyCard *card : std::as_const(_cards))
        card->setChosen(chosen && card->guid() == *chosen);
}

// --- SyncSection ---------------------------------------------------------------------

SyncSection::SyncSection(AppController *controller, StatusActions *actions, QWidget *result,
                         QWidget *parent)
    : QWidget(parent), _controller(controller), _actions(actions)
{
    auto *col = column(this, 10);
    col->addWidget(new Overline(QStringLiteral("SYNC"), this));
    _card = new Card(this);
    _card->setObjectName(QStringLiteral("syncCard"));
    auto *sync = column(_card, 12, QMargins(16, 14, 16, 14));
    _mayNotApprove = new QLabel(QStringLiteral("Only an Owner or Partner can use Fenbridge. Sign "
                                               "out and sign in with such a login."),
                                _card);
    _mayNotApprove->setObjectName(QStringLiteral("mayNotApprove"));
    _mayNotApprove->setWordWrap(true);
    sync->addWidget(_mayNotApprove);

    // The controls share one parent widget so that refresh() can hide them in a single call for a
    // login that may not approve.
    _controls = new QWidget(_card);
    auto *controls = column(_controls, 12);
    sync->addWidget(_controls);
    col->addWidget(_card);
    // Each builder appends to the same column, so the order of these calls is the order on the
    // screen.
    _buildActions(controls);
    _buildProgress(controls);
    _buildTwoWay(controls);
    _buildPreferences(controls);

    // The result shows under the controls, and only where they show.
    result->setParent(_controls);
    controls->addWidget(result);
}

// The row of controls, wrapping when narrow; the next timed sync; Pellora's problem.
void SyncSection::_buildActions(QVBoxLayout *controls)
{
    auto *rowWidget = new QWidget(_controls);
    auto *row = new FlowLayout(rowWidget);
    _syncButton =
        theme::button(QStringLiteral("Tally to Pellora"), theme::ButtonKind::primary, rowWidget);
    _syncButton->setObjectName(QStringLiteral("syncButton"));
    row->addWidget(_syncButton);
    _writeApprovedButton =
        theme::button(QStringLiteral("Pellora to Tally"), theme::ButtonKind::secondary, rowWidget);
    _writeApprovedButton->setObjectName(QStringLiteral("writeApprovedButton"));
    row->addWidget(_writeApprovedButton);
    _approvalsButton =
        theme::button(QStringLiteral("Approvals"), theme::ButtonKind::secondary, rowWidget);
    _approvalsButton->setObjectName(QStringLiteral("approvalsButton"));
    row->addWidget(_approvalsButton);
    _linkOldButton =
        theme::button(QStringLiteral("Link old entries"), theme::ButtonKind::text, rowWidget);
    _linkOldButton->setObjectName(QStringLiteral("linkOldButton"));
    row->addWidget(_linkOldButton);
    _branch = new QComboBox(rowWidget);
    _branch->setObjectName(QStringLiteral("branch"));
    _branch->setPlaceholderText(QStringLiteral("Branch for sales and purchases"));
    _branch->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    _branch->setMinimumHeight(32);
    row->addWidget(_branch);
    // Label and box share a widget, so the wrapping row moves them to the next line together.
    auto *intervalRow = new QWidget(rowWidget);
    auto *intervalLayout = new QHBoxLayout(intervalRow);
    intervalLayout->setContentsMargins(0, 0, 0, 0);
    intervalLayout->setSpacing(0);
    intervalLayout->addWidget(new QLabel(QStringLiteral("Automatic sync every "), intervalRow));
    _interval = new QComboBox(intervalRow);
    _interval->setObjectName(QStringLiteral("interval"));
    _interval->setMinimumHeight(32);
    for (const auto &[minutes, label] : intervals())
        _interval->addItem(label, minutes);
    intervalLayout->addWidget(_interval);
    row->addWidget(intervalRow);
    controls->addWidget(rowWidget);
    _nextSync = mutedLabel(QString(), _controls);
    _nextSync->setObjectName(QStringLiteral("nextSync"));
    controls->addWidget(_nextSync);
    // Under the buttons that reached for Pellora: that it failed, where, and that Tally is fine.
    _cloudProblem = new StatusBanner(QString(), QColor::fromRgba(theme::error), _controls);
    _cloudProblem->setObjectName(QStringLiteral("cloudProblemBanner"));
    _cloudProblem->setVisible(false);
    controls->addWidget(_cloudProblem);
    // A QCoro task begins to run when it is called, so each of these handlers returns at its
    // action's first wait and the window stays responsive.
    connect(_syncButton, &QPushButton::clicked, this,
            [this] { _controller->startTask(_actions->confirmAndSync(), QStringLiteral("Sync")); });
    connect(_writeApprovedButton, &QPushButton::clicked, this, [this] {
        _controller->startTask(_actions->writeApproved(), QStringLiteral("Pellora to Tally"));
    });
    connect(_approvalsButton, &QPushButton::clicked, this, [this] {
        _controller->startTask(_actions->openApprovals(), QStringLiteral("Approvals"));
    });
    connect(_linkOldButton, &QPushButton::clicked, this, [this] {
        _controller->startTask(_actions->linkOldEntries(), QStringLiteral("Link old entries"));
    });
    // activated comes only from a choice by the user, not from setCurrentIndex, so a refresh
    // cannot store a branch.
    connect(_branch, &QComboBox::activated, this, [this](int index) {
        const std::optional<QString> guid = _controller->companyGuid();
        // The branch is stored per company, so without a chosen one there is nothing to store it
        // under.
        if (!guid || index < 0)
            return;
        _controller->startTask(_controller->setBranch(*guid, _branch->itemData(index).toString()),
                               QStringLiteral("Settings"));
    });
    connect(_interval, &QComboBox::activated, this, [this](int index) {
        _controller->startTask(_controller->setInterval(_interval->itemData(index).toInt()),
                               QStringLiteral("Settings"));
    });
}

// Progress of the run under way.
void SyncSection::_buildProgress(QVBoxLayout *controls)
{
    _progress = new QWidget(_controls);
    _progress->setObjectName(QStringLiteral("progress"));
    auto *progress = column(_progress, 6);
    _progressStage = new QLabel(_progress);
    _progressStage->setObjectName(QStringLiteral("progressStage"));
    _progressStage->setTextFormat(Qt::PlainText);
    progress->addWidget(_progressStage);
    _progressBar = new QProgressBar(_progress);
    _progressBar->setObjectName(QStringLiteral("progressBar"));
    _progressBar->setTextVisible(false);
    progress->addWidget(_progressBar);
    // Hidden until _refreshProgress finds a run under way.
    _progress->setVisible(false);
    controls->addWidget(_progress);
}

// The two-way switch, the entries waiting, and why a company cannot be synced.
void SyncSection::_buildTwoWay(QVBoxLayout *controls)
{
    _twoWayRow = new QWidget(_controls);
    auto *twoWay = new QHBoxLayout(_twoWayRow);
    twoWay->setContentsMargins(0, 0, 0, 0);
    twoWay->setSpacing(10);
    _twoWay = new Switch(_twoWayRow);
    _twoWay->setObjectName(QStringLiteral("twoWaySwitch"));
    twoWay->addWidget(_twoWay, 0, Qt::AlignTop);
    _twoWayText = new QLabel(_twoWayRow);
    _twoWayText->setObjectName(QStringLiteral("twoWayText"));
    _twoWayText->setWordWrap(true);
    _twoWayText->setTextFormat(Qt::PlainText);
    twoWay->addWidget(_twoWayText, 1);
    controls->addWidget(_twoWayRow);
    // This only starts the question. The state shown is set from the controller in _refreshTwoWay,
    // also when the answer is no.
    connect(_twoWay, &Switch::requested, this, [this](bool on) {
        _controller->startTask(_actions->setTwoWay(on), QStringLiteral("Two-way sync"));
    });

    _waiting = new QLabel(_controls);
    _waiting->setObjectName(QStringLiteral("waiting"));
    _waiting->setTextFormat(Qt::PlainText);
    controls->addWidget(_waiting);

    _nameProblem = new StatusBanner(QString(), QColor::fromRgba(theme::warning), _controls);
    _nameProblem->setObjectName(QStringLiteral("nameProblemBanner"));
    controls->addWidget(_nameProblem);
}

// What the program does beside the window: the tray, the start with the computer.
void SyncSection::_buildPreferences(QVBoxLayout *controls)
{
    _runInTray = new QCheckBox(QStringLiteral("Keep Fenbridge running in the tray when the window "
                                              "is closed, so that timed syncs go on"),
                               _controls);
    _runInTray->setObjectName(QStringLiteral("runInTray"));
    // Without a tray the box stays in view, disabled, with the reason as its tool tip. The
    // start-up row further down is hidden altogether where it does not apply.
    if (!Tray::available()) {
        _runInTray->setEnabled(false);
        _runInTray->setToolTip(QStringLiteral("This desktop has no tray."));
    }
    controls->addWidget(_runInTray);
    // toggled also fires when code changes the box, so the new state is compared with the stored
    // one, and a change that agrees with it starts no task.
    connect(_runInTray, &QCheckBox::toggled, this, [this](bool on) {
        if (on != _controller->runInTray())
            _controller->startTask(_controller->setRunInTray(on), QStringLiteral("Settings"));
    });

    // Opt-in: nothing joins the start-up programs until the user says so here.
    _startRow = new QWidget(_controls);
    auto *start = new QHBoxLayout(_startRow);
    start->setContentsMargins(0, 0, 0, 0);
    start->setSpacing(10);
    _startWithComputer = new Switch(_startRow);
    _startWithComputer->setObjectName(QStringLiteral("startWithComputerSwitch"));
    start->addWidget(_startWithComputer, 0, Qt::AlignTop);
    auto *startText =
        new QLabel(QStringLiteral("Start Fenbridge when I sign in to this computer"), _startRow);
    startText->setTextFormat(Qt::PlainText);
    startText->setWordWrap(true);
    // The wording sits in a separate label, so the switch gets it as its accessible name; a screen
    // reader would otherwise have no text for it.
    _startWithComputer->setAccessibleName(startText->text());
    start->addWidget(startText, 1);
    _startRow->setVisible(autostart::available());
    controls->addWidget(_startRow);
    connect(_startWithComputer, &Switch::requested, this, [this](bool on) {
        _controller->startTask(_setStartWithComputer(on),
                               QStringLiteral("Start with the computer"));
    });
}

QCoro::Task<void> SyncSection::_setStartWithComputer(bool on)
{
    // The system's list first: the stored choice says what the list holds.
    QString error;
    // A failure throws before anything is stored, so the setting keeps its old value, and the
    // message leaves the coroutine as its exception.
    if (!autostart::set(on, QCoreApplication::applicationFilePath(), error))
        throw std::runtime_error(error.toStdString());
    // Taken before the wait, during which the section may be deleted along with its screen. If it
    // is still there, refresh() brings the switch in line with what was stored.
    const QPointer<SyncSection> alive(this);
    co_await _controller->settings().setBool(QString::fromLatin1(Settings::startWithComputerKey),
                                             on);
    if (alive)
        alive->refresh();
}

// For a login that may not approve, only the message shows, and the hidden controls keep their
// last contents until a refresh with the right role fills them again.
void SyncSection::refresh()
{
    const bool mayApprove = _controller->api().mayApprove();
    _mayNotApprove->setVisible(!mayApprove);
    _controls->setVisible(mayApprove);
    if (!mayApprove)
        return;

    const bool syncing = _controller->syncing();
    // Also false while the controller is busy with something other than a sync, such as loading
    // companies.
    const bool idle = !syncing && !_controller->busy();
    const std::optional<TallyCompany> company = _controller->selected();
    // Three cases follow. No company: no problem text, but the buttons stay hidden. A company with
    // a problem: the banner shows and the buttons are hidden. A company without one: the buttons
    // show.
    const std::optional<QString> problem =
        company ? _controller->nameProblem(*company) : std::nullopt;
    _refreshActions(company.has_value() && !problem, idle, syncing);
    _refreshPreferences();
    _refreshProgress(syncing);
    _refreshTwoWay(idle);
    _nameProblem->setVisible(problem.has_value());
    _nameProblem->setText(problem.value_or(QString()));
}

// `usable`: a chosen company of the firm that is open in Tally; the buttons show only then.
void SyncSection::_refreshActions(bool usable, bool idle, bool syncing)
{
    // The action buttons only for a chosen company of the firm that is open in Tally.
    _syncButton->setVisible(usable);
    // Work under way disables the buttons but leaves them in place, so the row does not jump at
    // the start and end of a run.
    _syncButton->setEnabled(idle);
    // Only a sync changes the wording; other work disables the button under its usual name.
    _syncButton->setText(syncing ? QStringLiteral("Syncing...")
                                 : QStringLiteral("Tally to Pellora"));
    _writeApprovedButton->setVisible(usable);
    _writeApprovedButton->setEnabled(idle);
    _approvalsButton->setVisible(usable);
    _approvalsButton->setEnabled(idle);
    const std::optional<TwoWayState> linkState = _controller->twoWay();
    // Needs a known two-way state that is switched on. While the state is not known yet, the
    // button stays hidden.
    _linkOldButton->setVisible(usable && linkState && linkState->enabled);
    _linkOldButton->setEnabled(idle);

    _refreshBranches();

    {
        const QSignalBlocker block(_interval);
        // An interval that is not offered, say 15, makes findData return -1 and leaves the box
        // without a choice instead of showing a wrong one.
        _interval->setCurrentIndex(_interval->findData(_controller->intervalMinutes()));
    }
    const std::optional<QDateTime> next = _controller->nextSyncAt();
    // Hidden during a run even when a next time is known, since the progress shows in its place.
    _nextSync->setVisible(next.has_value() && !syncing);
    if (next)
        _nextSync->setText(QStringLiteral("Next automatic sync at %1")
                               .arg(theme::locale().toString(*next, QStringLiteral("HH:mm"))));
    // Does not depend on `usable`, so a failure to reach Pellora is shown even while no company
    // can be synced.
    const std::optional<QString> cloud = _controller->cloudProblem();
    _cloudProblem->setVisible(cloud.has_value());
    if (cloud)
        _cloudProblem->setText(*cloud);
}

void SyncSection::_refreshPreferences()
{
    {
        // setChecked emits toggled, which would pass for the user's own choice. The blocker lasts
        // to the end of this small scope.
        const QSignalBlocker block(_runInTray);
        _runInTray->setChecked(_controller->runInTray());
    }
    // Shows the stored choice, not what the system's start-up list says, and off when nothing was
    // ever stored.
    _startWithComputer->setChecked(_controller->settings()
                                       .getBool(QString::fromLatin1(Settings::startWithComputerKey))
                                       .value_or(false));
}

void SyncSection::_refreshProgress(bool syncing)
{
    // Asked for only during a sync, so figures left from an earlier run cannot appear.
    const std::optional<SyncProgress> progress =
        syncing ? _controller->syncProgress() : std::nullopt;
    _progress->setVisible(progress.has_value());
    if (progress) {
        QString stage = capitalised(progress->stage);
        // Until the number of months is known the stage stands alone, instead of with "(0 of 0
        // months done)".
        if (progress->monthsTotal > 0)
            stage += QStringLiteral("  (%1 of %2 months done)")
                         .arg(progress->monthsDone)
                         .arg(progress->monthsTotal);
        _progressStage->setText(stage);
        // A range of 0 to 0 would turn the bar into a moving busy sign, hence the least maximum of
        // 1. With 3 of 12 months the bar is 3 in 0 to 12; with no total yet it is 0 in 0 to 1.
        _progressBar->setRange(0, qMax(1, progress->monthsTotal));
        // QProgressBar ignores a value outside its range, so the value is clamped: 13 done of 12
        // shows a full bar.
        _progressBar->setValue(qBound(0, progress->monthsDone, qMax(1, progress->monthsTotal)));
    }
}

void SyncSection::_refreshTwoWay(bool idle)
{
    const std::optional<TwoWayState> twoWay = _controller->twoWay();
    // While the state is not known the whole row is hidden, rather than showing a switch that
    // claims to be off.
    _twoWayRow->setVisible(twoWay.has_value());
    if (twoWay) {
        _twoWay->setChecked(twoWay->enabled);
        _twoWay->setEnabled(idle);
        QString text =
            twoWay->enabled
                ? QStringLiteral("Two-way sync: on")
                : QStringLiteral("Two-way sync: off. Nothing is sent for approval; entries are "
                                 "synced one way.");
        // A reason is added only to the off text: "X" makes it end in "synced one way. (X)".
        if (!twoWay->enabled && !twoWay->reason.isEmpty())
            text += QStringLiteral(" (%1)").arg(twoWay->reason);
        _twoWayText->setText(text);
    }

    const std::optional<StageCounts> waiting = _controller->waiting();
    // Hidden until there are counts, so that unknown figures do not read as zero.
    _waiting->setVisible(waiting.has_value());
    if (waiting)
        _waiting->setText(
            QStringLiteral("Waiting for approval: %1. Approved, to write into Tally: %2.")
                .arg(waiting->pending)
                .arg(waiting->approved));
}

void SyncSection::_refreshBranches()
{
    const QList<Branch> &branches = _controller->branches();
    const std::optional<QString> guid = _controller->companyGuid();
    const bool found = _controller->selected().has_value();
    // A single branch leaves nothing to choose. The return below comes before the key is touched,
    // so a box that was hidden for a while and comes back with the same branches is not filled
    // again.
    const bool show = branches.size() >= 2 && found;
    _branch->setVisible(show);
    if (!show)
        return;
    QStringList key;
    for (const Branch &branch : branches)
        key << branch.idText() << branch.name;
    const QString joined = key.join(QChar(0x1F));
    // Covers both the refill and the index set at the end, each of which would otherwise send
    // change signals.
    const QSignalBlocker block(_branch);
    if (joined != _branchKey) {
        _branchKey = joined;
        _branch->clear();
        for (const Branch &branch : branches)
            _branch->addItem(branch.name, branch.idText());
    }
    // Looked up on every refresh, also when the list is unchanged, because another company may
    // have been chosen and each has its own stored branch.
    const std::optional<QString> stored = guid ? _controller->branchFor(*guid) : std::nullopt;
    // Shows the stored branch when it is one of the firm's, else the hint.
    _branch->setCurrentIndex(stored ? _branch->findData(*stored) : -1);
}

// --- ResultSection -------------------------------------------------------------------

ResultSection::ResultSection(AppController *controller, QWidget *screen, QWidget *parent)
    : QWidget(parent), _controller(controller), _screen(screen)
{
    auto *result = column(this, 8);
    _lastSync = new StatusBanner(QString(), QColor::fromRgba(theme::success), this);
    _lastSync->setObjectName(QStringLiteral("lastSyncBanner"));
    result->addWidget(_lastSync);
    _problems = new QWidget(this);
    auto *problems = column(_problems, 4, QMargins(0, 4, 0, 0));
    problems->addWidget(new Overline(QStringLiteral("WHAT WENT WRONG"), _problems));
    // The lines have a widget and layout of their own, so _refreshProblems can empty it without
    // touching the heading above or the label below.
    auto *lines = new QWidget(_problems);
    _problemsLayout = column(lines, 2);
    problems->addWidget(lines);
    _moreProblems = mutedLabel(QString(), _problems);
    _moreProblems->setObjectName(QStringLiteral("moreProblems"));
    problems->addWidget(_moreProblems);
    result->addWidget(_problems);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(4);
    _details = theme::button(detailsText(false), theme::ButtonKind::text, this);
    _details->setObjectName(QStringLiteral("details"));
    buttons->addWidget(_details);
    _copyReport = theme::button(QStringLiteral("Copy report"), theme::ButtonKind::text, this);
    _copyReport->setObjectName(QStringLiteral("copyReport"));
    buttons->addWidget(_copyReport);
    buttons->addStretch(1);
    result->addLayout(buttons);
    _recentRuns = new QWidget(this);
    _recentRuns->setObjectName(QStringLiteral("recentRuns"));
    auto *runs = column(_recentRuns, 2, QMargins(0, 4, 0, 0));
    runs->addWidget(new Overline(QStringLiteral("RECENT RUNS"), _recentRuns));
    auto *runLines = new QWidget(_recentRuns);
    _runsLayout = column(runLines, 2);
    runs->addWidget(runLines);
    result->addWidget(_recentRuns);
    // Passed on as a signal because the log is outside this section; the screen that holds both
    // toggles them together.
    connect(_details, &QPushButton::clicked, this, &ResultSection::detailsClicked);
    connect(_copyReport, &QPushButton::clicked, this, &ResultSection::_copyReportToClipboard);
}

void ResultSection::refresh()
{
    // Shown from the first start, so that the log can be opened before any sync.
    const std::optional<SyncSummary> summary = _controller->lastSummary();
    // Treated as newest first: first() stands for the last sync below, and _refreshRuns shows the
    // head of the list.
    const QList<AppController::RunRecord> runs = _controller->recentRuns();
    // For 2 May 09:05, text "T" and counts "C" it gives "Last sync 02 May 09:05: T", then a second
    // line "C."; with empty counts there is no second line.
    const auto line = [](const QDateTime &at, const QString &text, const QString &counts) {
        QString banner =
            QStringLiteral("Last sync %1: %2")
                .arg(theme::locale().toString(at, QStringLiteral("dd MMM HH:mm")), text);
        // What Tally returned, so that the vouchers counted above explain themselves.
        if (!counts.isEmpty())
            banner += u'\n' + counts + u'.';
        return banner;
    };
    // The summary of a run made since this start takes precedence; the recorded runs serve only
    // until there is one.
    if (summary) {
        const QDateTime at = _controller->lastSyncAt().value_or(QDateTime());
        _lastSync->setText(line(at, summary->text(), summary->countsText()));
        _lastSync->setColour(summaryColour(summary->status, summary->settingsNotSaved));
    } else if (!runs.isEmpty()) {
        // Kept from an earlier start.
        _lastSync->setText(line(runs.first().at, runs.first().summary, runs.first().counts));
        _lastSync->setColour(summaryColour(runs.first().status));
    }
    _lastSync->setVisible(summary || !runs.isEmpty());
    _refreshProblems();
    _refreshRuns(runs);
}

void ResultSection::setDetailsShown(bool shown)
{
    _details->setText(detailsText(shown));
}

// Uses the same "- " prefix as the labels built in _refreshProblems; the two must change together.
QStringList ResultSection::problemLines() const
{
    QStringList lines;
    for (const QString &problem : _problemsShown)
        lines.append(QStringLiteral("- ") + problem);
    return lines;
}

void ResultSection::_refreshProblems()
{
    const std::optional<SyncSummary> summary = _controller->lastSummary();
    const QStringList all = summary ? summary->problems : QStringList();
    _problems->setVisible(!all.isEmpty());
    // mid() stops at the end of the list, so fewer problems than the limit is no special case.
    const QStringList first = all.mid(0, problemsShown);
    if (first != _problemsShown) {
        _problemsShown = first;
        // takeAt hands over the layout item but not its widget. Deleting the item alone would
        // leave the old label on the screen, so both are deleted.
        while (QLayoutItem *item = _problemsLayout->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (const QString &problem : first) {
            auto *line = new QLabel(QStringLiteral("- ") + problem);
            line->setObjectName(QStringLiteral("problem"));
            line->setTextFormat(Qt::PlainText);
            line->setWordWrap(true);
            line->setTextInteractionFlags(Qt::TextSelectableByMouse);
            // The label was created without a parent; adding it to the layout gives it to the
            // widget that the layout belongs to, which then owns it.
            _problemsLayout->addWidget(line);
        }
    }
    // Negative or zero when all the kept problems fit. If problemsShown were 5, a run with 12 kept
    // and 3 dropped would give 7 here, and the text "and 10 more", 7 of them in the report and 3
    // not kept.
    const qsizetype more = all.size() - problemsShown;
    const int dropped = summary ? summary->problemsDropped : 0;
    _moreProblems->setVisible(more > 0);
    // The report holds only the problems the run kept: say so rather than promise all.
    if (more > 0 && dropped > 0)
        _moreProblems->setText(QStringLiteral("and %1 more. Press \"Copy report\" to see %2 of "
                                              "them; the other %3 were not kept.")
                                   .arg(more + dropped)
                                   .arg(more)
                                   .arg(dropped));
    else if (more > 0)
        _moreProblems->setText(
            QStringLiteral("and %1 more. Press \"Copy report\" to see all of them.").arg(more));
}

// A run on 2 May 09:05 of company "A" with summary "S" and counts "C" reads "02 May 09:05  A: S.
// C"; without counts it ends after "S".
QString ResultSection::runLine(const AppController::RunRecord &run)
{
    QString text = theme::locale().toString(run.at, QStringLiteral("dd MMM HH:mm")) +
                   QStringLiteral("  ") + run.company + QStringLiteral(": ") + run.summary;
    if (!run.counts.isEmpty())
        text += QStringLiteral(". ") + run.counts;
    return text;
}

QStringList ResultSection::recentRunLines() const
{
    return _runsShown;
}

void ResultSection::_refreshRuns(const QList<AppController::RunRecord> &runs)
{
    QStringList lines;
    // Takes at most runsShown runs and fewer when there are fewer, so the index stays within the
    // list.
    for (qsizetype i = 0; i < qMin<qsizetype>(runs.size(), runsShown); ++i)
        lines.append(runLine(runs[i]));
    _recentRuns->setVisible(!lines.isEmpty());
    // Equal lines leave the labels in place, so text the user has selected in them survives a
    // refresh.
    if (lines == _runsShown)
        return;
    _runsShown = lines;
    while (QLayoutItem *item = _runsLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const QString &text : std::as_const(lines)) {
        auto *label = mutedLabel(text, nullptr);
        label->setObjectName(QStringLiteral("recentRun"));
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        _runsLayout->addWidget(label);
    }
}

void ResultSection::_copyReportToClipboard()
{
    // The report comes from the controller, so it is not cut to the few problems shown here. The
    // copy is made in any case; only the note needs the screen.
    QGuiApplication::clipboard()->setText(_controller->report());
    if (_screen)
        showNote(_screen, QStringLiteral("Report copied. Paste it in a message to us."),
                 std::chrono::seconds(4));
}

// --- LogSection ----------------------------------------------------------------------

LogSection::LogSection(AppController *controller, QWidget *parent)
    : QWidget(parent), _controller(controller)
{
    auto *section = column(this, 10, QMargins(0, 6, 0, 0));
    section->addWidget(new Overline(QStringLiteral("LOG"), this));
    _card = new Card(this);
    _card->setObjectName(QStringLiteral("logCard"));
    auto *logLayout = column(_card, 6, QMargins(12, 12, 12, 12));
    _view = new QPlainTextEdit(_card);
    _view->setObjectName(QStringLiteral("log"));
    _view->setReadOnly(true);
    _view->setFont(theme::logFont());
    _view->setFixedHeight(260);
    _view->setLineWrapMode(QPlainTextEdit::NoWrap);
    logLayout->addWidget(_view);
    section->addWidget(_card);
    // Starts closed; only setOpen(true) brings it into view.
    setVisible(false);
}

// Clearing _shown has two effects in the refresh that follows: a log with lines differs from it
// and is loaded, and the empty list counts as being at the end, so the view jumps there.
void LogSection::setOpen(bool open)
{
    _open = open;
    if (open)
        _shown.clear(); // opens at the newest line
    refresh();
}

void LogSection::refresh()
{
    setVisible(_open);
    // A closed log copies no text, however often the controller notifies; setOpen catches up when
    // it opens.
    if (!_open)
        return;
    const QStringList &lines = _controller->log();
    if (lines == _shown)
        return;
    // The position has to be read before setPlainText, which replaces the document and resets the
    // scrolling. At 40 of 40 the reader is at the end and the view follows; at 25 of 40 it goes
    // back to 25.
    QScrollBar *bar = _view->verticalScrollBar();
    const bool atEnd = _shown.isEmpty() || bar->value() >= bar->maximum();
    const int keep = bar->value();
    _shown = lines;
    _view->setPlainText(lines.join(QLatin1Char('\n')));
    // Follows the newest line unless the reader has scrolled up to older ones.
    if (atEnd) {
        _view->moveCursor(QTextCursor::End);
        bar->setValue(bar->maximum());
    } else {
        // The scroll bar clamps the value to its new range, so a log that became shorter ends at
        // its last position.
        bar->setValue(keep);
    }
}

} // namespace fenbridge
