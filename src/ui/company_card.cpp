/*
 * Shows one Tally company as a card that acts like a single large radio button, by mouse or
 * keyboard. The constructor fixes what depends on the company and on whether it is the active one:
 * fill, chip and year line. Being chosen is separate state: a click or key press only emits the
 * guid, and border and radio change when setChosen is called.
 */
#include "ui/company_card.h"

#include "tally/tally_models.h"
#include "ui/theme.h"
#include "ui/widgets.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QRadioButton>
#include <QVBoxLayout>

namespace fenbridge {

CompanyCard::CompanyCard(const TallyCompany &company, bool active, QWidget *parent)
    : QWidget(parent), _guid(company.guid), _active(active), _card(new Card(this))
{
    setObjectName(QStringLiteral("companyCard"));
    setCursor(Qt::PointingHandCursor);
    // Without a focus policy the card would get no key events; this one takes focus by Tab and by
    // click.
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
    // Mouse events pass through the radio to the card, so it can't check itself and drift from
    // _chosen.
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
    // A name containing markup, such as "<b>", is shown literally.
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

    // The end date is computed only when a start date exists; otherwise "-" stands in for it.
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
    // Each radio sits alone in its own card, so Qt's auto-exclusion doesn't link cards: choosing
    // one leaves the previous one checked until setChosen(false) is called on it.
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
    // Dragging off the card before releasing cancels the click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked(_guid);
    QWidget::mouseReleaseEvent(event);
}

void CompanyCard::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return ||
        event->key() == Qt::Key_Enter) {
        emit clicked(_guid);
        // A handled key stops here; others go to the base class, which lets them reach the parent.
        return;
    }
    QWidget::keyPressEvent(event);
}

void CompanyCard::focusInEvent(QFocusEvent *event)
{
    _card->setRing(true);
    QWidget::focusInEvent(event);
}

void CompanyCard::focusOutEvent(QFocusEvent *event)
{
    _card->setRing(false);
    QWidget::focusOutEvent(event);
}

} // namespace fenbridge
