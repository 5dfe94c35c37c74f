/*
 * Small building blocks for the screens, most of which paint themselves with the colours of the
 * theme. The setters store a value and ask for a repaint, and paintEvent draws from the stored
 * values alone. Labels take their colour through the palette. Switch does not change its own state
 * but asks its owner to. FlowLayout uses one routine both for measuring and for placing, so that
 * the height it reports is the height it fills.
 */
#include "ui/widgets.h"

#include "ui/theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace fenbridge {

// --- mutedLabel ----------------------------------------------------------------------

QWidget *scrollingColumn(QWidget *owner, QBoxLayout *outer, int maxWidth, int top, int spacing)
{
    auto *scroll = new QScrollArea(owner);
    scroll->setObjectName(QStringLiteral("page"));
    // Lets the page follow the width of the scroll area; without it the column would not adapt to
    // the window.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // No Tab stop of its own: it shows no ring, and Tab would seem to go nowhere. It still
    // scrolls to the control that takes the focus.
    scroll->setFocusPolicy(Qt::NoFocus);
    outer->addWidget(scroll, 1);
    // Made without a parent because setWidget on the next line takes ownership.
    auto *page = new QWidget;
    scroll->setWidget(page);
    auto *pageRow = new QHBoxLayout(page);
    pageRow->setContentsMargins(24, top, 24, 24);
    auto *column = new QWidget(page);
    column->setMaximumWidth(maxWidth);
    // The column grows to maxWidth first, then the two stretches share what is left and centre it.
    // A page 1000 wide has 952 inside its margins; with a maxWidth of 720 about 116 pixels remain
    // on each side.
    pageRow->addStretch(0);
    pageRow->addWidget(column, 1);
    pageRow->addStretch(0);
    auto *col = new QVBoxLayout(column);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(spacing);
    // The inner column is returned, not the scroll area: callers add their widgets to its layout.
    return column;
}

QLabel *mutedLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor::fromRgba(theme::mutedText));
    label->setPalette(palette);
    return label;
}

// --- Card ----------------------------------------------------------------------------

Card::Card(QWidget *parent)
    : QFrame(parent), _fill(QColor::fromRgba(theme::surface)),
      _border(QColor::fromRgba(theme::line))
{
    // The outline is drawn in paintEvent, so the frame must not add one of its own.
    setFrameShape(QFrame::NoFrame);
}

void Card::setFill(const QColor &fill)
{
    // An unchanged colour costs no repaint, so callers may set it as often as they like.
    if (_fill == fill)
        return;
    _fill = fill;
    update();
}

void Card::setBorder(const QColor &border)
{
    if (_border == border)
        return;
    _border = border;
    update();
}

void Card::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(_border, 1));
    p.setBrush(_fill);
    // A 1 pixel pen is centred on its path. Moving in by half a pixel puts the line fully inside
    // the widget, where it stays sharp and is not cut off at the edge.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    if (_ring) {
        p.setPen(QPen(QColor::fromRgba(theme::focusRing), 2));
        p.setBrush(Qt::NoBrush);
        // A 2 pixel pen at an inset of 2 covers pixels 1 to 3 from the edge, so the ring lies just
        // inside the border and leaves it visible.
        p.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 7, 7);
    }
}

void Card::setRing(bool on)
{
    if (_ring == on)
        return;
    _ring = on;
    update();
}

// --- StatusBanner --------------------------------------------------------------------

StatusBanner::StatusBanner(const QString &text, const QColor &colour, QWidget *parent)
    : QFrame(parent), _label(new QLabel(this))
{
    setObjectName(QStringLiteral("banner"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->addWidget(_label);
    _label->setWordWrap(true);
    // Keeps markup characters in a message as they are, where the default would guess at rich
    // text.
    _label->setTextFormat(Qt::PlainText);
    _label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _label->setFont(theme::textFont(theme::bodySize));
    // An empty text keeps one line's height, so the banner keeps its shape.
    _label->setMinimumHeight(_label->fontMetrics().height());
    setText(text);
    setColour(colour);
}

void StatusBanner::setText(const QString &text)
{
    _label->setText(text);
}

QString StatusBanner::text() const
{
    return _label->text();
}

// One colour serves twice: darkened by a quarter for the text, which keeps it readable, and at 10%
// opacity behind it in paintEvent.
void StatusBanner::setColour(const QColor &colour)
{
    _colour = colour;
    QPalette palette = _label->palette();
    palette.setColor(QPalette::WindowText, theme::towardBlack(colour, 0.25));
    _label->setPalette(palette);
    // The label repaints itself, but the background belongs to this frame and needs its own
    // request.
    update();
}

void StatusBanner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A copy, so that _colour keeps its full opacity for the next paint.
    QColor background = _colour;
    background.setAlphaF(0.10);
    p.setPen(Qt::NoPen);
    p.setBrush(background);
    p.drawRoundedRect(QRectF(rect()), 6, 6);
}

// --- Overline ------------------------------------------------------------------------

Overline::Overline(const QString &text, QWidget *parent) : QLabel(text, parent)
{
    QFont font = theme::textFont(theme::overlineSize, true);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    setFont(font);
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, QColor::fromRgba(theme::mutedText));
    setPalette(palette);
}

// --- Switch --------------------------------------------------------------------------

Switch::Switch(QWidget *parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Switch::sizeHint() const
{
    // Room around the track for the focus ring.
    return {46, 28};
}

// QAbstractButton calls this on a click and would toggle the state itself. Here the wanted state
// is only announced, so a switch whose owner refuses or fails stays where it is.
void Switch::nextCheckState()
{
    // The owner decides; the switch moves only when setChecked is called.
    emit requested(!isChecked());
}

void Switch::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // At the hinted size of 46 x 28 the track is 38 x 18, and the focus ring fits into the margin
    // around it.
    const QRectF track = QRectF(rect()).adjusted(4, 5, -4, -5);
    if (hasFocus()) {
        const QRectF ring = QRectF(rect()).adjusted(1, 2, -1, -2);
        p.setPen(QPen(QColor::fromRgba(theme::focusRing), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(ring, ring.height() / 2, ring.height() / 2);
    }
    QColor on = QColor::fromRgba(theme::accent);
    QColor off = QColor(0xC7, 0xCB, 0xD1);
    if (!isEnabled()) {
        on = on.lighter(160);
        off = QColor::fromRgba(theme::line);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? on : off);
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    // The knob leaves 2 pixels on every side: 14 wide in an 18 high track, with its left edge at 6
    // when off and at 42 - 2 - 14 = 26 when on.
    const qreal d = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - d : track.left() + 2;
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(x, track.top() + 2, d, d));
}

// --- Note ----------------------------------------------------------------------------

void showNote(QWidget *screen, const QString &text, std::chrono::milliseconds duration)
{
    if (!screen)
        return;
    // Direct children only, so that a note on a nested widget is left alone.
    const auto notes =
        screen->findChildren<QLabel *>(QStringLiteral("note"), Qt::FindDirectChildrenOnly);
    // Deleted at once rather than later, so that two notes never overlap. The old note's timer
    // goes with it.
    for (QLabel *old : notes)
        delete old;
    auto *note = new QLabel(text, screen);
    note->setObjectName(QStringLiteral("note"));
    note->setWordWrap(true);
    // Leaves 24 pixels on each side: a screen 600 wide allows 552. On a very narrow screen the
    // limit does not fall below 200.
    note->setMaximumWidth(qMax(200, screen->width() - 48));
    // The size must be settled first, because the position on the next line is computed from it.
    // The note is placed once and does not follow a later resize.
    note->adjustSize();
    note->move((screen->width() - note->width()) / 2, screen->height() - note->height() - 24);
    note->raise();
    note->show();
    QPointer<QLabel> guard(note);
    // The note is also the timer's context object, so the call is dropped when the note is
    // destroyed early, by its screen or by a newer note.
    QTimer::singleShot(duration, note, [guard] {
        if (guard)
            guard->deleteLater();
    });
}

// --- Chip ----------------------------------------------------------------------------

Chip::Chip(const QString &text, QWidget *parent) : QLabel(text, parent)
{
    setFont(theme::textFont(11, true));
    setContentsMargins(8, 1, 8, 1);
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    setPalette(palette);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Chip::paintEvent(QPaintEvent *event)
{
    {
        // The painter lives in its own block because it must be finished before QLabel::paintEvent
        // opens another one on the same widget. The background also has to come first to lie under
        // the text.
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(theme::accent));
        p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    }
    QLabel::paintEvent(event);
}

// --- TopBar --------------------------------------------------------------------------

void TopBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgba(theme::surface));
    p.setPen(QColor::fromRgba(theme::line));
    p.drawLine(rect().bottomLeft(), rect().bottomRight());
}

// --- FlowLayout ----------------------------------------------------------------------

FlowLayout::FlowLayout(QWidget *parent, int hSpacing, int vSpacing)
    : QLayout(parent), _h(hSpacing), _v(vSpacing)
{
    setContentsMargins(0, 0, 0, 0);
}

// takeAt hands over ownership, so each item is deleted here. That removes the layout's wrapper,
// not the widget in it, which belongs to its parent widget.
FlowLayout::~FlowLayout()
{
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem *item)
{
    _items.append(item);
}

QLayoutItem *FlowLayout::takeAt(int index)
{
    // Null for an index out of range is how loops over a layout, such as the one in the
    // destructor, know when to stop.
    return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
}

// A trial run: the items are measured but not moved.
int FlowLayout::heightForWidth(int width) const
{
    return _place(QRect(0, 0, width, 0), false);
}

void FlowLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    _place(rect, true);
}

// Any item may end up on a line of its own, so the largest single one sets the minimum, not their
// sum.
QSize FlowLayout::minimumSize() const
{
    QSize size;
    for (const QLayoutItem *item : _items) {
        if (!item->isEmpty())
            size = size.expandedTo(item->minimumSize());
    }
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

// Fills lines from left to right and returns the height used, margins included. A line is
// collected first and placed by flush, since its height is known only when all its items are.
int FlowLayout::_place(const QRect &rect, bool apply) const
{
    const QMargins m = contentsMargins();
    const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
    int x = area.x();
    int y = area.y();
    int lineHeight = 0;
    QList<QPair<QLayoutItem *, QRect>> line;
    auto flush = [&] {
        for (auto &[item, geometry] : line) {
            // Centres lower items in their line: one 20 high in a line of 28 moves down by 4.
            geometry.moveTop(geometry.top() + (lineHeight - geometry.height()) / 2);
            if (apply)
                item->setGeometry(geometry);
        }
        line.clear();
    };
    for (QLayoutItem *item : _items) {
        // Hidden widgets take no room and leave no gap.
        if (item->isEmpty())
            continue;
        const QSize hint = item->sizeHint();
        // The first test keeps an item wider than the area on its line instead of leaving an empty
        // line above it. QRect::right() is one less than the true edge, hence the + 1. In a width
        // of 100 with a spacing of 8, items 40 wide start at 0 and 48; the third would end at 136
        // and wraps.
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
    // The loop flushes only when an item wraps, so the last line is still waiting.
    flush();
    return y + lineHeight - rect.y() + m.bottom();
}

} // namespace fenbridge
