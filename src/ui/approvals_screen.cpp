#include "ui/approvals_screen.h"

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
#include <QVBoxLayout>
#include <cmath>

namespace fenbridge {

namespace {

const QString pendingStatus = QStringLiteral("Pending");
const QString failedStatus = QStringLiteral("Failed");
const QString lineSeparator = QStringLiteral("  ·  ");

QString transportText(const CloudTransportError &error, const QString &address)
{
    return pelloraUnreachable(error, address, QStringLiteral("try again"));
}

QLabel *plainLabel(const QString &text, QWidget *parent, const char *name)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// The small muted style of a card's secondary lines.
QLabel *smallLabel(const QString &text, QWidget *parent, const char *name)
{
    QLabel *label = plainLabel(text, parent, name);
    label->setFont(theme::textFont(12));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor::fromRgba(theme::mutedText));
    label->setPalette(palette);
    return label;
}

QString actionWord(const QString &action)
{
    if (action == QLatin1String("void"))
        return QStringLiteral("Void");
    if (action == QLatin1String("contact"))
        return QStringLiteral("Contact details");
    if (action == QLatin1String("details"))
        return QStringLiteral("Party details");
    return QStringLiteral("New entry");
}

std::optional<double> numberOf(const Json &value)
{
    const std::optional<QString> text = jsonText(value);
    if (!text)
        return std::nullopt;
    bool ok = false;
    const double number = text->toDouble(&ok);
    if (!ok || !std::isfinite(number))
        return std::nullopt;
    return number;
}

// An amount from the service (a number or its text) as Tally shows it; what is not a number
// stays as it came.
QString amountShown(const Json &value)
{
    const std::optional<double> number = numberOf(value);
    return number ? theme::rupees(*number) : jsonTextOr(value);
}

// A quantity or a rate without trailing zeros: 10.0 -> "10", 2.50 -> "2.5".
QString countShown(const Json &value)
{
    const std::optional<double> number = numberOf(value);
    return number ? QString::number(*number, 'g', 12) : jsonTextOr(value);
}

// A bill line's details as a bill reads: "10 Nos × ₹1,000.00, GST 18%". Its "total" is the
// line's amount, shown at the end of the line, and is left out here unless the line has none;
// members this screen does not know show as "{key} {value}".
QString detailsShown(const Json &details, bool lineHasAmount)
{
    QStringList parts;
    QString quantity;
    if (const Json &q = jsonMember(details, "quantity"); !q.is_null())
        quantity = countShown(q);
    if (const std::optional<QString> unit = jsonText(jsonMember(details, "uom"));
        unit && !unit->isEmpty())
        quantity += (quantity.isEmpty() ? QString() : QStringLiteral(" ")) + *unit;
    if (const Json &price = jsonMember(details, "unitPrice"); !price.is_null())
        quantity +=
            (quantity.isEmpty() ? QString() : QStringLiteral(" \u00D7 ")) + amountShown(price);
    if (!quantity.isEmpty())
        parts.append(quantity);
    if (const Json &rate = jsonMember(details, "gstRate"); !rate.is_null())
        parts.append(QStringLiteral("GST %1%").arg(countShown(rate)));
    for (const auto &[key, value] : details.items()) {
        if (value.is_null() || key == "quantity" || key == "uom" || key == "unitPrice" ||
            key == "gstRate" || (key == "total" && lineHasAmount))
            continue;
        parts.append(fromJsonString(key) + QLatin1Char(' ') +
                     (key == "total" ? amountShown(value) : jsonTextOr(value)));
    }
    return parts.join(QStringLiteral(", "));
}

// The service's summary of an entry, with its dates in the one date style and the amount it
// ends with in rupees: "Sales S-104 of 2024-05-02, 11800.00" reads "Sales S-104 of
// 02 May 2024, ₹11,800.00".
QString summaryShown(QString summary)
{
    static const QRegularExpression isoDate(QStringLiteral("\\b(\\d{4}-\\d{2}-\\d{2})\\b"));
    static const QRegularExpression endAmount(QStringLiteral(", (-?\\d+\\.\\d{2})$"));
    QString shown;
    qsizetype from = 0;
    for (auto it = isoDate.globalMatch(summary); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QDate date = QDate::fromString(m.captured(1), Qt::ISODate);
        shown += summary.mid(from, m.capturedStart() - from) +
                 (date.isValid() ? dayText(date) : m.captured(1));
        from = m.capturedEnd();
    }
    shown += summary.mid(from);
    if (const QRegularExpressionMatch m = endAmount.match(shown); m.hasMatch())
        shown = shown.left(m.capturedStart(1)) + theme::rupees(m.captured(1).toDouble());
    return shown;
}

// A row of a decision's reply that was not done: failed, or answered with a tagged message.
bool notDone(const Json &row)
{
    static const QRegularExpression tag(QStringLiteral("^[A-Z_]+:"));
    return jsonTextOr(jsonMember(row, "stage_status")) == failedStatus ||
           tag.match(jsonTextOr(jsonMember(row, "message"))).hasMatch();
}

// Drawn here rather than taken from the platform's style, whose arrows differ in shape and
// colour from one system to the next. `refresh` false draws the back arrow.
QIcon drawnIcon(bool refresh)
{
    const qreal ratio = qApp->devicePixelRatio();
    QPixmap pixmap(QSize(20, 20) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(
        QPen(QColor::fromRgba(theme::text), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (refresh) {
        // Three quarters of a circle, from its top round to its right, with the head at the top.
        painter.drawArc(QRectF(4, 4, 12, 12), 90 * 16, 270 * 16);
        painter.drawPolyline(QPolygonF{QPointF(7.5, 1.5), QPointF(10.5, 4), QPointF(7.5, 6.5)});
    } else {
        painter.drawLine(QPointF(4, 10), QPointF(16, 10));
        painter.drawPolyline(QPolygonF{QPointF(9, 5), QPointF(4, 10), QPointF(9, 15)});
    }
    painter.end();
    return QIcon(pixmap);
}

// The column of the tick box, kept as wide on cards without one so that all cards align.
int tickColumnWidth()
{
    static const int width = QCheckBox().sizeHint().width();
    return width;
}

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

// --- Pure rules ----------------------------------------------------------------------

const QList<ApprovalsScreen::Chip> &ApprovalsScreen::chips()
{
    static const QList<Chip> list{{pendingStatus, QStringLiteral("Waiting")},
                                  {failedStatus, QStringLiteral("Failed")},
                                  {QStringLiteral("Applied"), QStringLiteral("Done")},
                                  {QStringLiteral("Rejected"), QStringLiteral("Rejected")},
                                  {std::nullopt, QStringLiteral("All")}};
    return list;
}

bool ApprovalsScreen::decidable(const Json &row)
{
    const QString status = jsonTextOr(jsonMember(row, "stage_status"));
    return status == pendingStatus || status == failedStatus;
}

std::optional<qint64> ApprovalsScreen::stageId(const Json &row)
{
    return jsonWholeNumber(jsonMember(row, "stage_id"));
}

Json ApprovalsScreen::payloadOf(const Json &row)
{
    const Json &payload = jsonMember(row, "payload");
    if (payload.is_object())
        return payload;
    if (payload.is_string()) {
        try {
            Json decoded = Json::parse(payload.get<std::string>());
            if (decoded.is_object())
                return decoded;
        } catch (const Json::exception &) {
            // Text that is not JSON shows as an empty payload.
        }
    }
    return Json::object();
}

QString ApprovalsScreen::decisionSummary(const JsonRows &replyRows, bool approve)
{
    qsizetype failures = 0;
    QStringList reasons;
    QStringList shown;
    for (const Json &row : replyRows) {
        if (!notDone(row))
            continue;
        ++failures;
        const QString text = jsonTextOr(jsonMember(row, "message"));
        if (!text.isEmpty() && !reasons.contains(text)) {
            reasons.append(text);
            shown.append(reasonText(text));
        }
    }
    if (failures > 0)
        return QStringLiteral("%1 of %2 not done. %3")
            .arg(failures)
            .arg(replyRows.size())
            .arg(shown.join(QStringLiteral("  ")))
            .trimmed();
    return QStringLiteral("%1 %2.")
        .arg(replyRows.size())
        .arg(approve ? QStringLiteral("approved") : QStringLiteral("rejected"));
}

bool ApprovalsScreen::anyNotDone(const JsonRows &replyRows)
{
    return std::any_of(replyRows.begin(), replyRows.end(), notDone);
}

QString ApprovalsScreen::statusText(const QString &status, bool toTally)
{
    if (status == pendingStatus)
        return QStringLiteral("Waiting for approval");
    if (status == QLatin1String("Approved"))
        return QStringLiteral("Approved, to write into Tally");
    if (status == QLatin1String("Applied"))
        return toTally ? QStringLiteral("Written into Tally") : QStringLiteral("Posted in Pellora");
    return status;
}

QString ApprovalsScreen::reasonText(const QString &message)
{
    static const QRegularExpression tagged(QStringLiteral("^([A-Z_]+):\\s*(.*)$"),
                                           QRegularExpression::DotMatchesEverythingOption);
    // The service's own sentences, in the forms it writes them.
    static const QRegularExpression inBooks(QStringLiteral("^(.+?) is already in (.+)$"));
    static const QRegularExpression exists(QStringLiteral("^(.+?) (?:already )?exists(.*)$"));
    static const QRegularExpression entryIs(QStringLiteral("^the entry is already (\\w+)$"));
    const auto sentence = [](QString text) {
        text = text.trimmed();
        if (text.isEmpty())
            return text;
        text[0] = text[0].toUpper();
        if (!text.endsWith(u'.') && !text.endsWith(u'!') && !text.endsWith(u'?'))
            text += u'.';
        return text;
    };
    const QRegularExpressionMatch m = tagged.match(message);
    if (!m.hasMatch())
        return sentence(message);
    const QString tag = m.captured(1);
    QString rest = m.captured(2).trimmed();
    if (rest.endsWith(u'.'))
        rest.chop(1);
    if (tag == QLatin1String("CLASH")) {
        if (const QRegularExpressionMatch c = inBooks.match(rest); c.hasMatch())
            return sentence(
                QStringLiteral("Pellora already has %1 in %2").arg(c.captured(1), c.captured(2)));
        if (const QRegularExpressionMatch c = exists.match(rest); c.hasMatch())
            return sentence(QStringLiteral("Pellora already has ") + c.captured(1) + c.captured(2));
    }
    if (tag == QLatin1String("NOLINK"))
        return sentence(rest.isEmpty() ? QStringLiteral("Nothing in Pellora came from this entry")
                                       : rest);
    if (tag == QLatin1String("NOTFOUND"))
        return sentence(rest.startsWith(QLatin1String("no "))
                            ? QStringLiteral("Pellora has ") + rest
                            : QStringLiteral("Pellora could not find it: ") + rest);
    if (tag == QLatin1String("DECIDED")) {
        QString status = rest;
        if (const QRegularExpressionMatch d = entryIs.match(rest); d.hasMatch())
            status = d.captured(1) == QLatin1String("Applied") ? QStringLiteral("Done")
                                                               : statusText(d.captured(1), false);
        return sentence(QStringLiteral("Already decided (%1)").arg(status));
    }
    return sentence(QStringLiteral("Pellora refused it: ") + rest);
}

QString ApprovalsScreen::lineText(const Json &line, const QMap<qint64, QString> &names)
{
    const Json &accountId = jsonMember(line, "accountId");
    const std::optional<qint64> id = jsonWholeNumber(accountId);
    QStringList parts{id && names.contains(*id)
                          ? names.value(*id)
                          : QStringLiteral("Account %1").arg(jsonTextOr(accountId))};

    const Json &debit = jsonMember(line, "debit");
    const Json &credit = jsonMember(line, "credit");
    const Json &amount = jsonMember(line, "amount");
    const Json &description = jsonMember(line, "description");
    if (description.is_object()) {
        const bool hasAmount = !debit.is_null() || !credit.is_null() || !amount.is_null();
        if (const QString details = detailsShown(description, hasAmount); !details.isEmpty())
            parts.append(details);
    } else if (const std::optional<QString> text = jsonText(description)) {
        parts.append(*text);
    }

    if (!debit.is_null())
        parts.append(QStringLiteral("Dr ") + amountShown(debit));
    else if (!credit.is_null())
        parts.append(QStringLiteral("Cr ") + amountShown(credit));
    else if (!amount.is_null())
        parts.append(amountShown(amount));
    else
        parts.append(QStringLiteral("-"));
    return parts.join(lineSeparator);
}

// --- StageCard -----------------------------------------------------------------------

StageCard::StageCard(const Json &row, const QMap<qint64, QString> &names, QWidget *parent)
    : Card(parent), _status(jsonTextOr(jsonMember(row, "stage_status")))
{
    setObjectName(QStringLiteral("stageCard"));
    const bool canDecide = ApprovalsScreen::decidable(row);
    if (canDecide)
        _id = ApprovalsScreen::stageId(row);
    const Json payload = ApprovalsScreen::payloadOf(row);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(12);
    if (_id) {
        _tick = new QCheckBox(this);
        _tick->setObjectName(QStringLiteral("tick"));
        _tick->setToolTip(QStringLiteral("Tick for a decision on many entries"));
        _tick->setFixedWidth(tickColumnWidth());
        layout->addWidget(_tick, 0, Qt::AlignTop);
        connect(_tick, &QCheckBox::clicked, this, [this](bool on) { emit tickToggled(*_id, on); });
    } else {
        // A spacer gets no layout spacing beside it: add it.
        layout->addSpacing(tickColumnWidth() + layout->spacing());
    }

    auto *text = new QVBoxLayout;
    text->setSpacing(5);
    layout->addLayout(text, 1);
    _addHeading(row, text);
    _addLines(payload, names, text);
    if (_id)
        _addButtons(text);
}

// What the entry is, where it goes, and what the service or a decision said of it.
void StageCard::_addHeading(const Json &row, QVBoxLayout *text)
{
    const bool toTally = jsonMember(row, "direction") == "to_tally";
    _title = plainLabel(QStringLiteral("%1 · %2 · %3")
                            .arg(jsonTextOr(jsonMember(row, "kind")),
                                 actionWord(jsonTextOr(jsonMember(row, "action"))),
                                 ApprovalsScreen::statusText(_status, toTally)),
                        this, "cardTitle");
    _title->setFont(theme::textFont(14, true));
    text->addWidget(_title);

    const QString summary = jsonTextOr(jsonMember(row, "summary"));
    if (!summary.isEmpty())
        text->addWidget(plainLabel(summaryShown(summary), this, "cardSummary"));

    text->addWidget(smallLabel(
        QStringLiteral("%1 · proposed %2")
            .arg(toTally ? QStringLiteral("Pellora → Tally") : QStringLiteral("Tally → Pellora"),
                 serverTime(jsonMember(row, "proposed_at"))),
        this, "cardMeta"));

    if (const std::optional<QString> warning = jsonText(jsonMember(row, "warning"))) {
        auto *banner = new StatusBanner(*warning, QColor::fromRgba(theme::warning), this);
        banner->setObjectName(QStringLiteral("cardWarning"));
        text->addWidget(banner);
    }
    if (const std::optional<QString> result = jsonText(jsonMember(row, "result_msg"))) {
        // The service's reason may be worth pasting in a message; other texts of a card are
        // not selectable, since a selectable label costs a text document of its own.
        QLabel *label = smallLabel(ApprovalsScreen::reasonText(*result), this, "cardResult");
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Why it failed is what the reader must see first.
        if (_status == failedStatus) {
            QPalette palette = label->palette();
            palette.setColor(QPalette::WindowText,
                             theme::towardBlack(QColor::fromRgba(theme::error), 0.25));
            label->setPalette(palette);
        }
        text->addWidget(label);
    }
    if (const std::optional<QString> note = jsonText(jsonMember(row, "decision_note")))
        text->addWidget(smallLabel(QStringLiteral("Note: ") + *note, this, "cardNote"));
}

void StageCard::_addLines(const Json &payload, const QMap<qint64, QString> &names,
                          QVBoxLayout *text)
{
    const Json &lines = jsonMember(payload, "lines");
    if (lines.is_array()) {
        for (const Json &line : lines) {
            if (!line.is_object())
                continue;
            _lines.append(line);
            QLabel *label = plainLabel(ApprovalsScreen::lineText(line, names), this, "cardLine");
            _lineLabels.append(label);
            text->addWidget(label);
        }
    }
    if (const std::optional<QString> total = jsonText(jsonMember(payload, "total")))
        text->addWidget(
            smallLabel(QStringLiteral("Total ") + amountShown(jsonMember(payload, "total")), this,
                       "cardTotal"));
}

void StageCard::_addButtons(QVBoxLayout *text)
{
    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 4, 0, 0);
    buttons->setSpacing(8);
    _approve = theme::button(_status == failedStatus ? QStringLiteral("Approve again")
                                                     : QStringLiteral("Approve"),
                             theme::ButtonKind::primary, this);
    _approve->setObjectName(QStringLiteral("approve"));
    buttons->addWidget(_approve);
    connect(_approve, &QPushButton::clicked, this, [this] { emit decide(*_id, true); });
    if (_status == pendingStatus) {
        _reject = theme::button(QStringLiteral("Reject"), theme::ButtonKind::secondary, this);
        _reject->setObjectName(QStringLiteral("reject"));
        buttons->addWidget(_reject);
        connect(_reject, &QPushButton::clicked, this, [this] { emit decide(*_id, false); });
    }
    buttons->addStretch(1);
    text->addLayout(buttons);
}

QStringList StageCard::lineTexts() const
{
    QStringList texts;
    for (const QLabel *label : _lineLabels)
        texts.append(label->text());
    return texts;
}

void StageCard::setTicked(bool ticked)
{
    if (_tick)
        _tick->setChecked(ticked);
}

void StageCard::setBusy(bool busy)
{
    if (_approve)
        _approve->setEnabled(!busy);
    if (_reject)
        _reject->setEnabled(!busy);
}

void StageCard::setAccountNames(const QMap<qint64, QString> &names)
{
    for (qsizetype i = 0; i < _lines.size(); ++i)
        _lineLabels[i]->setText(ApprovalsScreen::lineText(_lines[i], names));
}

// --- ApprovalsScreen -----------------------------------------------------------------

ApprovalsScreen::ApprovalsScreen(std::shared_ptr<PelloraApi> api, qint64 companyId, Starter start,
                                 QWidget *parent)
    : QWidget(parent), _api(std::move(api)), _companyId(companyId), _startTask(std::move(start))
{
    setObjectName(QStringLiteral("approvalsScreen"));
    setAutoFillBackground(true);
    _build();
    _refreshView();
    // The first page and the account names are asked for together; neither waits for the
    // other.
    _start(_refresh());
    _start(_loadNames());
}

ApprovalsScreen::~ApprovalsScreen() = default;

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
    button->setAccessibleName(tip);
    return button;
}

} // namespace

void ApprovalsScreen::_build()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    _buildTitleBar(outer);

    auto *column = scrollingColumn(this, outer, 1000, 18, 12);
    auto *col = static_cast<QVBoxLayout *>(column->layout());
    _buildFilters(column, col);
    _banner = new StatusBanner(QString(), QColor::fromRgba(theme::accent), column);
    _banner->setObjectName(QStringLiteral("approvalsBanner"));
    col->addWidget(_banner);
    _buildDecisionBar(column, col);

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
    connect(_refreshButton, &QPushButton::clicked, this, [this] { _start(_refresh()); });
}

void ApprovalsScreen::_buildFilters(QWidget *column, QVBoxLayout *col)
{
    auto *chipRow = new QWidget(column);
    chipRow->setStyleSheet(chipStyle());
    auto *chipLayout = new FlowLayout(chipRow, 8, 8);
    for (const Chip &chip : chips()) {
        auto *button = new QPushButton(chip.label, chipRow);
        button->setObjectName(QStringLiteral("chip") + chip.status.value_or(QStringLiteral("All")));
        button->setCheckable(true);
        button->setCursor(Qt::PointingHandCursor);
        chipLayout->addWidget(button);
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
    connect(_showMore, &QPushButton::clicked, this, [this] { _start(_refresh(true)); });
}

void ApprovalsScreen::_refreshView()
{
    _refreshButton->setEnabled(!_busy);
    for (int i = 0; i < _chipButtons.size(); ++i) {
        const Chip &chip = chips().at(i);
        QPushButton *button = _chipButtons.at(i);
        button->setText(
            chip.status
                ? QStringLiteral("%1 (%2)").arg(chip.label).arg(_counts.value(*chip.status, 0))
                : chip.label);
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
        if (card->id())
            card->setTicked(_ticked.contains(*card->id()));
    }

    _loading->setVisible(_busy);
    _empty->setVisible(!_busy && _rows.isEmpty());
    _empty->setText(_filter == pendingStatus ? QStringLiteral("Nothing is waiting for approval.")
                                             : QStringLiteral("Nothing here."));
    _showMore->setVisible(!_busy && !_rows.isEmpty() && _cursor.has_value());
}

void ApprovalsScreen::_appendCards(qsizetype from)
{
    for (qsizetype i = from; i < _rows.size(); ++i) {
        auto *card = new StageCard(_rows.at(i), _accountNames);
        _cardsLayout->addWidget(card);
        _cards.append(card);
        connect(card, &StageCard::tickToggled, this, &ApprovalsScreen::_toggleTick);
        connect(card, &StageCard::decide, this,
                [this](qint64 id, bool approve) { _start(_decide({id}, approve)); });
    }
}

void ApprovalsScreen::_clearCards()
{
    // Later, because the click that led here may still be inside one of them.
    for (StageCard *card : std::as_const(_cards)) {
        card->hide();
        _cardsLayout->removeWidget(card);
        card->disconnect(this);
        card->deleteLater();
    }
    _cards.clear();
}

void ApprovalsScreen::_chooseFilter(std::optional<QString> status)
{
    _filter = std::move(status);
    _message.reset();
    _start(_refresh());
}

void ApprovalsScreen::_toggleTick(qint64 id, bool on)
{
    if (!on)
        _ticked.remove(id);
    else if (_ticked.size() < maxTicked)
        _ticked.insert(id);
    // A tick refused at the limit springs back.
    _refreshView();
}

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
    for (const Json &row : _rows) {
        const std::optional<qint64> id = stageId(row);
        if (id && _ticked.contains(*id) && !ids.contains(*id))
            ids.append(*id);
    }
    return ids;
}

QCoro::Task<void> ApprovalsScreen::_refresh(bool more)
{
    if (!more) {
        ++_generation;
        _rows.clear();
        _cursor.reset();
        _ticked.clear();
        _clearCards();
    }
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
    if (!self)
        co_return;
    if (_generation != generation) {
        emit listAnswered(false);
        co_return;
    }
    if (list) {
        const qsizetype from = _rows.size();
        _rows.append(list->rows);
        _counts = list->counts;
        _cursor = list->nextCursor;
        _appendCards(from);
    }
    if (failure) {
        _message = failure;
        _messageIsProblem = true;
    }
    _busy = false;
    _refreshView();
    emit listAnswered(true);
}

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
    if (!approve) {
        auto *text = dialog->findChild<QLabel *>(QStringLiteral("dialogText"));
        auto *layout = qobject_cast<QVBoxLayout *>(dialog->layout());
        if (text && layout) {
            text->hide();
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
            connect(reason, &QLineEdit::textChanged, dialog,
                    [note](const QString &typed) { *note = typed; });
        }
    }
    const bool yes = co_await ask(dialog);
    if (!yes || !self)
        co_return;

    _busy = true;
    _message.reset();
    _refreshView();
    const std::shared_ptr<PelloraApi> api = _api;
    std::optional<QString> outcome;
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
    _message = outcome;
    _messageIsProblem = problem;
    _refreshView();
    co_await _refresh();
}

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
    _accountNames = names;
    for (StageCard *card : std::as_const(_cards))
        card->setAccountNames(_accountNames);
}

} // namespace fenbridge
