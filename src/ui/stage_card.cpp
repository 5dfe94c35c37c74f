/*
 * Builds the widget for one staged entry from its JSON row and reports the user's choices as
 * signals, leaving the decision itself to whoever listens. The constructor reads the status and,
 * for a row that can be decided, the id, then fills the card from top to bottom: heading, lines,
 * buttons. Whether _id holds a value decides if the tick box and the buttons exist, so the
 * handlers that dereference it are connected only when it is set. Later changes happen in place:
 * setTicked and setBusy act on the widgets that exist, and setAccountNames rewrites the line
 * labels from the JSON kept in _lines.
 */
#include "ui/stage_card.h"

#include "approvals_screen_p.h"
#include "ui/approvals_screen.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace fenbridge {

using approvals::amountShown;
using approvals::failedStatus;
using approvals::pendingStatus;

namespace {

// PlainText keeps Qt from looking for markup in text that comes from the service: a name like
// "<b>A</b>" shows character by character instead of as a bold A.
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
    // palette() gives a const reference, so a copy is changed and set back. Only WindowText
    // differs, the role a QLabel draws its text with.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor::fromRgba(theme::mutedText));
    label->setPalette(palette);
    return label;
}

// Any word other than the three tested, an empty one included, reads as "New entry".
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

// The service's summary of an entry, with its dates in the one date style and the amount it
// ends with in rupees: "Sales S-104 of 2024-05-02, 11800.00" reads "Sales S-104 of
// 02 May 2024, ₹11,800.00".
QString summaryShown(QString summary)
{
    // Static, so the patterns are compiled once for all cards. The \b on both sides leaves digits
    // inside a longer word alone: "A2024-05-02" does not match.
    static const QRegularExpression isoDate(QStringLiteral("\\b(\\d{4}-\\d{2}-\\d{2})\\b"));
    // Wants a comma, a space and exactly two decimals at the end: ", 11800.00" matches, while ",
    // 11800" and ", 11,800.00" stay as they are.
    static const QRegularExpression endAmount(QStringLiteral(", (-?\\d+\\.\\d{2})$"));
    QString shown;
    qsizetype from = 0;
    // Copies the text between two matches, then the date, with `from` at the end of the last
    // match. In "Sales S-104 of 2024-05-02, 11800.00" the date covers 15 to 25, so the tail added
    // after the loop is ", 11800.00".
    for (auto it = isoDate.globalMatch(summary); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        // The pattern only counts digits; "2024-13-45" matches it but gives an invalid QDate and
        // is then kept as written.
        const QDate date = QDate::fromString(m.captured(1), Qt::ISODate);
        shown += summary.mid(from, m.capturedStart() - from) +
                 (date.isValid() ? dayText(date) : m.captured(1));
        from = m.capturedEnd();
    }
    shown += summary.mid(from);
    // Matched against `shown`, not `summary`, because the offset cuts `shown`, where a date may
    // have changed length. Group 1 starts at the number, so the ", " before it is kept.
    if (const QRegularExpressionMatch m = endAmount.match(shown); m.hasMatch())
        shown = shown.left(m.capturedStart(1)) + theme::rupees(m.captured(1).toDouble());
    return shown;
}

} // namespace

// Measured on a throwaway box at the first call and kept from then on. That call creates a widget,
// so a QApplication must already exist.
int StageCard::tickColumnWidth()
{
    static const int width = QCheckBox().sizeHint().width();
    return width;
}

StageCard::StageCard(const Json &row, const QMap<qint64, QString> &names, QWidget *parent)
    : Card(parent), _status(jsonTextOr(jsonMember(row, "stage_status")))
{
    setObjectName(QStringLiteral("stageCard"));
    const bool canDecide = ApprovalsScreen::decidable(row);
    // A row that cannot be decided leaves _id empty. The rest of the class tests _id rather than
    // canDecide, so that one member must stay the condition for both tick box and buttons.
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
        // Both branches start the text at 14 + column width + 12 from the left: here as margin,
        // box and layout spacing, below as margin and one spacer.
        _tick->setFixedWidth(StageCard::tickColumnWidth());
        layout->addWidget(_tick, 0, Qt::AlignTop);
        // clicked is not emitted by setChecked, as toggled would be, so setTicked does not send
        // tickToggled back to its caller.
        connect(_tick, &QCheckBox::clicked, this, [this](bool on) { emit tickToggled(*_id, on); });
    } else {
        // A spacer gets no layout spacing beside it: add it.
        layout->addSpacing(StageCard::tickColumnWidth() + layout->spacing());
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
    // Anything but this exact string counts as Tally to Pellora, in the status text as well as in
    // the line under the summary.
    const bool toTally = jsonMember(row, "direction") == "to_tally";
    // One arg() call fills all three places in a single pass, so a "%2" inside the kind is shown
    // and not taken for a place to fill.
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
            // Replaces the muted colour that smallLabel has just set, so it has to come after that
            // call.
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
            // Skipped before either list grows, so _lines[i] and _lineLabels[i] remain a pair.
            // From [object, 5, object] both lists get two items, and index 1 is the third element.
            if (!line.is_object())
                continue;
            _lines.append(line);
            QLabel *label = plainLabel(ApprovalsScreen::lineText(line, names), this, "cardLine");
            _lineLabels.append(label);
            text->addWidget(label);
        }
    }
    // jsonText only decides whether there is a total to show; the text itself comes from
    // amountShown on the raw member.
    if (const std::optional<QString> total = jsonText(jsonMember(payload, "total")))
        text->addWidget(
            smallLabel(QStringLiteral("Total ") + amountShown(jsonMember(payload, "total")), this,
                       "cardTotal"));
}

// Called only with _id set, since both handlers dereference it. A failed entry gets "Approve
// again" alone, a pending one "Approve" and "Reject", and one of another status just "Approve".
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

// Read from the labels, so the texts carry the account names of the latest setAccountNames.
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

// Tests each button on its own, because a card may have both, only _approve, or neither. The tick
// box is left as it is.
void StageCard::setBusy(bool busy)
{
    if (_approve)
        _approve->setEnabled(!busy);
    if (_reject)
        _reject->setEnabled(!busy);
}

// Goes through the same lineText as the first build, and relies on both lists having equal length
// and order.
void StageCard::setAccountNames(const QMap<qint64, QString> &names)
{
    for (qsizetype i = 0; i < _lines.size(); ++i)
        _lineLabels[i]->setText(ApprovalsScreen::lineText(_lines[i], names));
}

} // namespace fenbridge
