#include "ui/status_screen.h"

#include "app_controller.h"
#include "ui/screen_tasks.h"
#include "ui/status_actions.h"
#include "ui/theme.h"

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace fenbridge {

namespace {

// A row of controls that wraps onto more lines when narrow.
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget *parent, int hSpacing = 10, int vSpacing = 8)
        : QLayout(parent), _h(hSpacing), _v(vSpacing)
    {
        setContentsMargins(0, 0, 0, 0);
    }
    ~FlowLayout() override
    {
        while (QLayoutItem *item = takeAt(0))
            delete item;
    }

    void addItem(QLayoutItem *item) override { _items.append(item); }
    int count() const override { return int(_items.size()); }
    QLayoutItem *itemAt(int index) const override { return _items.value(index); }
    QLayoutItem *takeAt(int index) override
    {
        return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return _place(QRect(0, 0, width, 0), false); }
    void setGeometry(const QRect &rect) override
    {
        QLayout::setGeometry(rect);
        _place(rect, true);
    }
    QSize sizeHint() const override { return minimumSize(); }
    QSize minimumSize() const override
    {
        QSize size;
        for (const QLayoutItem *item : _items) {
            if (!item->isEmpty())
                size = size.expandedTo(item->minimumSize());
        }
        const QMargins m = contentsMargins();
        return size + QSize(m.left() + m.right(), m.top() + m.bottom());
    }

private:
    int _place(const QRect &rect, bool apply) const
    {
        const QMargins m = contentsMargins();
        const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
        int x = area.x();
        int y = area.y();
        int lineHeight = 0;
        // Items of one line are centred on the line's height.
        QList<QPair<QLayoutItem *, QRect>> line;
        auto flush = [&] {
            for (auto &[item, geometry] : line) {
                geometry.moveTop(geometry.top() + (lineHeight - geometry.height()) / 2);
                if (apply)
                    item->setGeometry(geometry);
            }
            line.clear();
        };
        for (QLayoutItem *item : _items) {
            if (item->isEmpty())
                continue;
            const QSize hint = item->sizeHint();
            if (x > area.x() && x + hint.width() > area.right() + 1) {
                flush();
                x = area.x();
                y += lineHeight + _v;
                lineHeight = 0;
            }
            line.append({item, QRect(QPoint(x, y), hint)});
            x += hint.width() + _h;
            lineHeight = qMax(lineHeight, hint.height());
        }
        flush();
        return y + lineHeight - rect.y() + m.bottom();
    }

    QList<QLayoutItem *> _items;
    int _h;
    int _v;
};

QLabel *mutedLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor::fromRgba(theme::mutedText));
    label->setPalette(palette);
    return label;
}

QColor summaryColour(const QString &status)
{
    if (status == QLatin1String("success"))
        return QColor::fromRgba(theme::success);
    if (status == QLatin1String("failed"))
        return QColor::fromRgba(theme::error);
    return QColor::fromRgba(theme::warning);
}

QString capitalised(const QString &text)
{
    return text.isEmpty() ? text : text.at(0).toUpper() + text.mid(1);
}

// A small rounded label in the accent colour.
class Chip : public QLabel {
public:
    Chip(const QString &text, QWidget *parent) : QLabel(text, parent)
    {
        setFont(theme::textFont(11, true));
        setContentsMargins(8, 1, 8, 1);
        QPalette palette = this->palette();
        palette.setColor(QPalette::WindowText, Qt::white);
        setPalette(palette);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor::fromRgba(theme::accent));
            p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        }
        QLabel::paintEvent(event);
    }
};

// A white top bar with a line below it.
class TopBar : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), QColor::fromRgba(theme::surface));
        p.setPen(QColor::fromRgba(theme::line));
        p.drawLine(rect().bottomLeft(), rect().bottomRight());
    }
};

const QList<QPair<int, QString>> &intervals()
{
    static const QList<QPair<int, QString>> list{{0, QStringLiteral("never")},
                                                 {2, QStringLiteral("2 min")},
                                                 {5, QStringLiteral("5 min")},
                                                 {10, QStringLiteral("10 min")},
                                                 {30, QStringLiteral("30 min")}};
    return list;
}

} // namespace

// --- CompanyCard ---------------------------------------------------------------------

CompanyCard::CompanyCard(const TallyCompany &company, bool active, QWidget *parent)
    : QWidget(parent), _guid(company.guid), _active(active), _card(new Card(this))
{
    setObjectName(QStringLiteral("companyCard"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(_card);
    if (active)
        _card->setFill(QColor::fromRgba(theme::activeCompany));

    auto *layout = new QHBoxLayout(_card);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(12);
    auto *radio = new QRadioButton(_card);
    radio->setObjectName(QStringLiteral("choice"));
    radio->setAttribute(Qt::WA_TransparentForMouseEvents);
    radio->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(radio, 0, Qt::AlignTop);

    auto *text = new QVBoxLayout;
    text->setSpacing(4);
    layout->addLayout(text, 1);
    auto *nameRow = new QHBoxLayout;
    nameRow->setSpacing(8);
    auto *name = new QLabel(company.name, _card);
    name->setObjectName(QStringLiteral("companyName"));
    name->setTextFormat(Qt::PlainText);
    name->setFont(theme::textFont(14, true));
    nameRow->addWidget(name);
    if (active) {
        _chip = new Chip(QStringLiteral("Active"), _card);
        _chip->setObjectName(QStringLiteral("activeChip"));
        nameRow->addWidget(_chip);
    }
    nameRow->addStretch(1);
    text->addLayout(nameRow);

    const QString year =
        QStringLiteral("Financial year %1  (%2 to %3)%4")
            .arg(company.financialYear(), dayText(company.startingFrom),
                 company.startingFrom ? dayText(company.fyEnd()) : QStringLiteral("-"),
                 active ? QStringLiteral("  -  active in Tally") : QString());
    _year = mutedLabel(year, _card);
    _year->setObjectName(QStringLiteral("yearLine"));
    text->addWidget(_year);
}

QString CompanyCard::yearLine() const
{
    return _year->text();
}

void CompanyCard::setChosen(bool chosen)
{
    _chosen = chosen;
    _card->setBorder(QColor::fromRgba(chosen ? theme::accent : theme::line));
    if (auto *radio = _card->findChild<QRadioButton *>(QStringLiteral("choice")))
        radio->setChecked(chosen);
}

void CompanyCard::mousePressEvent(QMouseEvent *event)
{
    // Accepted, so that the release comes here too.
    event->setAccepted(event->button() == Qt::LeftButton);
}

void CompanyCard::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked(_guid);
    QWidget::mouseReleaseEvent(event);
}

void CompanyCard::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return ||
        event->key() == Qt::Key_Enter) {
        emit clicked(_guid);
        return;
    }
    QWidget::keyPressEvent(event);
}

// --- StatusScreen --------------------------------------------------------------------

StatusScreen::StatusScreen(AppController *controller, QWidget *parent)
    : QWidget(parent), _controller(controller), _actions(new StatusActions(controller, this))
{
    setObjectName(QStringLiteral("statusScreen"));
    setAutoFillBackground(true);
    _build();
    connect(_controller, &AppController::changed, this, &StatusScreen::_refresh);
    _refresh();
}

StatusScreen::~StatusScreen() = default;

void StatusScreen::_build()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // Top bar.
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
    outer->addWidget(bar);
    connect(_signOut, &QPushButton::clicked, this, [this] { _controller->signOut(); });

    // The page: at most 1200 wide, centred, scrollable.
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("page"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll, 1);
    auto *page = new QWidget;
    scroll->setWidget(page);
    auto *pageRow = new QHBoxLayout(page);
    pageRow->setContentsMargins(24, 20, 24, 24);
    auto *column = new QWidget(page);
    column->setMaximumWidth(1200);
    pageRow->addStretch(0);
    pageRow->addWidget(column, 1);
    pageRow->addStretch(0);
    auto *col = new QVBoxLayout(column);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);

    // TALLY CONNECTION.
    col->addWidget(new Overline(QStringLiteral("TALLY CONNECTION"), column));
    auto *connection = new Card(column);
    connection->setObjectName(QStringLiteral("connectionCard"));
    auto *connLayout = new QVBoxLayout(connection);
    connLayout->setContentsMargins(16, 14, 16, 14);
    connLayout->setSpacing(10);
    auto *addressLabel = new QLabel(QStringLiteral("Tally address"), connection);
    addressLabel->setFont(theme::textFont(12, true));
    connLayout->addWidget(addressLabel);
    auto *addressRow = new QHBoxLayout;
    addressRow->setSpacing(10);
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
    // Stored while typed, so the next reading of Tally uses it.
    connect(_tallyAddress, &QLineEdit::textChanged, this, [this](const QString &text) {
        startFromScreen(_controller, _controller->setTallyUrl(text), QStringLiteral("Settings"));
    });
    connect(_loadCompanies, &QPushButton::clicked, this, [this] {
        startFromScreen(_controller, _controller->loadCompanies(), QStringLiteral("Tally"));
    });

    // Company list.
    _noMatchBanner = new StatusBanner(QString(), QColor::fromRgba(theme::warning), column);
    _noMatchBanner->setObjectName(QStringLiteral("noMatchBanner"));
    _noMatchBanner->setVisible(false);
    col->addWidget(_noMatchBanner);
    _cardsBox = new QWidget(column);
    auto *cards = _cardsBox;
    _cardsLayout = new QVBoxLayout(cards);
    _cardsLayout->setContentsMargins(0, 0, 0, 0);
    _cardsLayout->setSpacing(8);
    col->addWidget(cards);

    // SYNC.
    col->addSpacing(6);
    col->addWidget(new Overline(QStringLiteral("SYNC"), column));
    _syncCard = new Card(column);
    _syncCard->setObjectName(QStringLiteral("syncCard"));
    auto *sync = new QVBoxLayout(_syncCard);
    sync->setContentsMargins(16, 14, 16, 14);
    sync->setSpacing(12);
    _mayNotApprove = new QLabel(QStringLiteral("Only an Owner or Partner can use Fenbridge. Sign "
                                               "out and sign in with such a login."),
                                _syncCard);
    _mayNotApprove->setObjectName(QStringLiteral("mayNotApprove"));
    _mayNotApprove->setWordWrap(true);
    sync->addWidget(_mayNotApprove);

    _syncControls = new QWidget(_syncCard);
    auto *controls = new QVBoxLayout(_syncControls);
    controls->setContentsMargins(0, 0, 0, 0);
    controls->setSpacing(12);
    sync->addWidget(_syncControls);

    auto *rowWidget = new QWidget(_syncControls);
    auto *row = new FlowLayout(rowWidget);
    _syncButton =
        theme::button(QStringLiteral("Tally to Pellora"), theme::ButtonKind::primary, rowWidget);
    _syncButton->setObjectName(QStringLiteral("syncButton"));
    row->addWidget(_syncButton);
    _branch = new QComboBox(rowWidget);
    _branch->setObjectName(QStringLiteral("branch"));
    _branch->setPlaceholderText(QStringLiteral("Branch for sales and purchases"));
    _branch->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    _branch->setMinimumHeight(32);
    row->addWidget(_branch);
    _intervalRow = new QWidget(rowWidget);
    auto *intervalLayout = new QHBoxLayout(_intervalRow);
    intervalLayout->setContentsMargins(0, 0, 0, 0);
    intervalLayout->setSpacing(0);
    intervalLayout->addWidget(new QLabel(QStringLiteral("Automatic sync every "), _intervalRow));
    _interval = new QComboBox(_intervalRow);
    _interval->setObjectName(QStringLiteral("interval"));
    _interval->setMinimumHeight(32);
    for (const auto &[minutes, label] : intervals())
        _interval->addItem(label, minutes);
    intervalLayout->addWidget(_interval);
    row->addWidget(_intervalRow);
    controls->addWidget(rowWidget);
    connect(_syncButton, &QPushButton::clicked, this, [this] {
        startFromScreen(_controller, _actions->_confirmAndSync(), QStringLiteral("Sync"));
    });
    connect(_branch, &QComboBox::activated, this, [this](int index) {
        const std::optional<QString> guid = _controller->companyGuid();
        if (!guid || index < 0)
            return;
        startFromScreen(_controller,
                        _controller->setBranch(*guid, _branch->itemData(index).toString()),
                        QStringLiteral("Settings"));
    });
    connect(_interval, &QComboBox::activated, this, [this](int index) {
        startFromScreen(_controller, _controller->setInterval(_interval->itemData(index).toInt()),
                        QStringLiteral("Settings"));
    });

    // Progress of the run under way.
    _progress = new QWidget(_syncControls);
    _progress->setObjectName(QStringLiteral("progress"));
    auto *progress = new QVBoxLayout(_progress);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(6);
    _progressStage = new QLabel(_progress);
    _progressStage->setObjectName(QStringLiteral("progressStage"));
    _progressStage->setTextFormat(Qt::PlainText);
    progress->addWidget(_progressStage);
    _progressBar = new QProgressBar(_progress);
    _progressBar->setObjectName(QStringLiteral("progressBar"));
    _progressBar->setTextVisible(false);
    progress->addWidget(_progressBar);
    _progress->setVisible(false);
    controls->addWidget(_progress);

    // Two-way switch.
    _twoWayRow = new QWidget(_syncControls);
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
    connect(_twoWay, &Switch::requested, this, [this](bool on) {
        startFromScreen(_controller, _actions->_setTwoWay(on), QStringLiteral("Two-way sync"));
    });

    _waiting = new QLabel(_syncControls);
    _waiting->setObjectName(QStringLiteral("waiting"));
    _waiting->setTextFormat(Qt::PlainText);
    controls->addWidget(_waiting);

    _nameProblem = new StatusBanner(QString(), QColor::fromRgba(theme::warning), _syncControls);
    _nameProblem->setObjectName(QStringLiteral("nameProblemBanner"));
    controls->addWidget(_nameProblem);

    // The last sync's result.
    _result = new QWidget(_syncControls);
    auto *result = new QVBoxLayout(_result);
    result->setContentsMargins(0, 0, 0, 0);
    result->setSpacing(8);
    _lastSync = new StatusBanner(QString(), QColor::fromRgba(theme::success), _result);
    _lastSync->setObjectName(QStringLiteral("lastSyncBanner"));
    result->addWidget(_lastSync);
    _problems = new QWidget(_result);
    auto *problems = new QVBoxLayout(_problems);
    problems->setContentsMargins(0, 4, 0, 0);
    problems->setSpacing(4);
    problems->addWidget(new Overline(QStringLiteral("WHAT WENT WRONG"), _problems));
    auto *lines = new QWidget(_problems);
    _problemsLayout = new QVBoxLayout(lines);
    _problemsLayout->setContentsMargins(0, 0, 0, 0);
    _problemsLayout->setSpacing(2);
    problems->addWidget(lines);
    _moreProblems = mutedLabel(QString(), _problems);
    _moreProblems->setObjectName(QStringLiteral("moreProblems"));
    problems->addWidget(_moreProblems);
    result->addWidget(_problems);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(4);
    _details = theme::button(QStringLiteral("Show details"), theme::ButtonKind::text, _result);
    _details->setObjectName(QStringLiteral("details"));
    buttons->addWidget(_details);
    _copyReportButton =
        theme::button(QStringLiteral("Copy report"), theme::ButtonKind::text, _result);
    _copyReportButton->setObjectName(QStringLiteral("copyReport"));
    buttons->addWidget(_copyReportButton);
    buttons->addStretch(1);
    result->addLayout(buttons);
    controls->addWidget(_result);
    connect(_details, &QPushButton::clicked, this, &StatusScreen::_toggleDetails);
    connect(_copyReportButton, &QPushButton::clicked, this, &StatusScreen::_copyReportToClipboard);

    col->addWidget(_syncCard);

    // LOG.
    _logSection = new QWidget(column);
    auto *logSection = new QVBoxLayout(_logSection);
    logSection->setContentsMargins(0, 6, 0, 0);
    logSection->setSpacing(10);
    logSection->addWidget(new Overline(QStringLiteral("LOG"), _logSection));
    _logCard = new Card(_logSection);
    _logCard->setObjectName(QStringLiteral("logCard"));
    auto *logLayout = new QVBoxLayout(_logCard);
    logLayout->setContentsMargins(12, 12, 12, 12);
    _log = new QPlainTextEdit(_logCard);
    _log->setObjectName(QStringLiteral("log"));
    _log->setReadOnly(true);
    _log->setFont(theme::logFont());
    _log->setFixedHeight(260);
    _log->setLineWrapMode(QPlainTextEdit::NoWrap);
    logLayout->addWidget(_log);
    logSection->addWidget(_logCard);
    _logSection->setVisible(false);
    col->addWidget(_logSection);

    col->addStretch(1);
}

QStringList StatusScreen::problemLines() const
{
    QStringList lines;
    for (const QString &problem : _problemsShown)
        lines.append(QStringLiteral("- ") + problem);
    return lines;
}

void StatusScreen::_refresh()
{
    const auto firm = _controller->firmName();
    _user->setText(firm ? QStringLiteral("%1 (%2)").arg(*firm, _controller->username())
                        : _controller->username());

    const auto message = _controller->message();
    _messageBanner->setText(message.value_or(QString()));
    _messageBanner->setVisible(message.has_value());
    _loadCompanies->setEnabled(!_controller->busy());
    // A run under way closes its record on Pellora with the session; signing out would
    // leave it open.
    _signOut->setEnabled(!_controller->syncing());

    _refreshCompanies();
    _refreshSync();
    _refreshLog();
}

void StatusScreen::_refreshCompanies()
{
    const QList<TallyCompany> &companies = _controller->companies();
    const auto active = _controller->activeCompanyName();
    QList<const TallyCompany *> shown;
    for (const TallyCompany &company : companies) {
        if (!_controller->nameProblem(company))
            shown.append(&company);
    }
    const bool noneMatch = !companies.isEmpty() && shown.isEmpty();
    _noMatchBanner->setText(
        QStringLiteral("No open Tally company matches your Pellora firm \"%1\".")
            .arg(_controller->firmName().value_or(QString())));
    _noMatchBanner->setVisible(noneMatch);

    // The cards are rebuilt only when what they show changed.
    QStringList key;
    for (const TallyCompany *company : shown) {
        key << company->guid << company->name
            << (company->startingFrom ? company->startingFrom->toString(Qt::ISODate) : QString())
            << QString::number(active && company->name == *active);
    }
    const QString joined = key.join(QChar(0x1F));
    if (joined != _cardsKey || _cards.size() != shown.size()) {
        _cardsKey = joined;
        // Later, because the click that led here may still be inside one of them.
        for (CompanyCard *card : std::as_const(_cards)) {
            card->hide();
            _cardsLayout->removeWidget(card);
            card->deleteLater();
        }
        _cards.clear();
        for (const TallyCompany *company : shown) {
            auto *card = new CompanyCard(*company, active && company->name == *active);
            _cardsLayout->addWidget(card);
            _cards.append(card);
            connect(card, &CompanyCard::clicked, this, [this](const QString &guid) {
                // A click while a sync runs is ignored.
                if (_controller->syncing())
                    return;
                startFromScreen(_controller, _controller->select(guid), QStringLiteral("Settings"));
            });
        }
    }
    _cardsBox->setVisible(!_cards.isEmpty());
    const auto chosen = _controller->companyGuid();
    for (CompanyCard *card : std::as_const(_cards))
        card->setChosen(chosen && card->guid() == *chosen);
}

void StatusScreen::_refreshSync()
{
    const bool mayApprove = _controller->api().mayApprove();
    _mayNotApprove->setVisible(!mayApprove);
    _syncControls->setVisible(mayApprove);
    if (!mayApprove)
        return;

    const bool syncing = _controller->syncing();
    const bool idle = !syncing && !_controller->busy();
    const std::optional<TallyCompany> company = _controller->selected();
    const std::optional<QString> problem =
        company ? _controller->nameProblem(*company) : std::nullopt;

    // The sync button only for a chosen company of the firm that is open in Tally.
    _syncButton->setVisible(company && !problem);
    _syncButton->setEnabled(idle);
    _syncButton->setText(syncing ? QStringLiteral("Syncing...")
                                 : QStringLiteral("Tally to Pellora"));

    _refreshBranches();

    {
        const QSignalBlocker block(_interval);
        _interval->setCurrentIndex(_interval->findData(_controller->intervalMinutes()));
    }

    const std::optional<SyncProgress> progress =
        syncing ? _controller->syncProgress() : std::nullopt;
    _progress->setVisible(progress.has_value());
    if (progress) {
        QString stage = capitalised(progress->stage);
        if (progress->monthsTotal > 0)
            stage += QStringLiteral("  (%1 of %2 months done)")
                         .arg(progress->monthsDone)
                         .arg(progress->monthsTotal);
        _progressStage->setText(stage);
        _progressBar->setRange(0, qMax(1, progress->monthsTotal));
        _progressBar->setValue(qBound(0, progress->monthsDone, qMax(1, progress->monthsTotal)));
    }

    const std::optional<TwoWayState> twoWay = _controller->twoWay();
    _twoWayRow->setVisible(twoWay.has_value());
    if (twoWay) {
        _twoWay->setChecked(twoWay->enabled);
        _twoWay->setEnabled(idle);
        QString text =
            twoWay->enabled
                ? QStringLiteral("Two-way sync: on")
                : QStringLiteral("Two-way sync: off. Nothing is sent for approval; entries are "
                                 "synced one way.");
        if (!twoWay->enabled && !twoWay->reason.isEmpty())
            text += QStringLiteral(" (%1)").arg(twoWay->reason);
        _twoWayText->setText(text);
    }

    const std::optional<StageCounts> waiting = _controller->waiting();
    _waiting->setVisible(waiting.has_value());
    if (waiting)
        _waiting->setText(
            QStringLiteral("Waiting for approval: %1. Approved, to write into Tally: %2.")
                .arg(waiting->pending)
                .arg(waiting->approved));

    _nameProblem->setVisible(problem.has_value());
    _nameProblem->setText(problem.value_or(QString()));

    const std::optional<SyncSummary> summary = _controller->lastSummary();
    _result->setVisible(summary.has_value());
    if (summary) {
        const std::optional<QDateTime> at = _controller->lastSyncAt();
        const QString time =
            at ? theme::locale().toString(*at, QStringLiteral("dd MMM HH:mm")) : QString();
        _lastSync->setText(QStringLiteral("Last sync %1: %2").arg(time, summary->text()));
        _lastSync->setColour(summaryColour(summary->status));
    }
    _refreshProblems();
    _details->setText(_showDetails ? QStringLiteral("Hide details")
                                   : QStringLiteral("Show details"));
}

void StatusScreen::_refreshBranches()
{
    const QList<Branch> &branches = _controller->branches();
    const std::optional<QString> guid = _controller->companyGuid();
    const bool found = _controller->selected().has_value();
    const bool show = branches.size() >= 2 && found;
    _branch->setVisible(show);
    if (!show)
        return;
    QStringList key;
    for (const Branch &branch : branches)
        key << branch.idText() << branch.name;
    const QString joined = key.join(QChar(0x1F));
    const QSignalBlocker block(_branch);
    if (joined != _branchKey) {
        _branchKey = joined;
        _branch->clear();
        for (const Branch &branch : branches)
            _branch->addItem(branch.name, branch.idText());
    }
    const std::optional<QString> stored = guid ? _controller->branchFor(*guid) : std::nullopt;
    // Shows the stored branch when it is one of the firm's, else the hint.
    _branch->setCurrentIndex(stored ? _branch->findData(*stored) : -1);
}

void StatusScreen::_refreshProblems()
{
    const std::optional<SyncSummary> summary = _controller->lastSummary();
    const QStringList all = summary ? summary->problems : QStringList();
    _problems->setVisible(!all.isEmpty());
    const QStringList first = all.mid(0, problemsShown);
    if (first != _problemsShown) {
        _problemsShown = first;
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
            _problemsLayout->addWidget(line);
        }
    }
    const qsizetype more = all.size() - problemsShown;
    _moreProblems->setVisible(more > 0);
    if (more > 0)
        _moreProblems->setText(
            QStringLiteral("and %1 more. Press \"Copy report\" to see all of them.").arg(more));
}

void StatusScreen::_refreshLog()
{
    _logSection->setVisible(_showDetails);
    if (!_showDetails)
        return;
    const QStringList &lines = _controller->log();
    if (lines == _logShown)
        return;
    QScrollBar *bar = _log->verticalScrollBar();
    const bool atEnd = _logShown.isEmpty() || bar->value() >= bar->maximum();
    const int keep = bar->value();
    _logShown = lines;
    _log->setPlainText(lines.join(QLatin1Char('\n')));
    // Follows the newest line unless the reader has scrolled up to older ones.
    if (atEnd) {
        _log->moveCursor(QTextCursor::End);
        bar->setValue(bar->maximum());
    } else {
        bar->setValue(keep);
    }
}

void StatusScreen::_toggleDetails()
{
    _showDetails = !_showDetails;
    _details->setText(_showDetails ? QStringLiteral("Hide details")
                                   : QStringLiteral("Show details"));
    if (_showDetails)
        _logShown.clear(); // opens at the newest line
    _refreshLog();
}

void StatusScreen::_copyReportToClipboard()
{
    QGuiApplication::clipboard()->setText(_controller->report());
    showNote(this, QStringLiteral("Report copied. Paste it in a message to us."),
             std::chrono::seconds(4));
}

} // namespace fenbridge
