#include "ui/theme.h"

#include <QApplication>
#include <QDateTime>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPointer>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>

namespace fenbridge {

namespace theme {

namespace {

QString installedOr(const QStringList &names, QFontDatabase::SystemFont fallback)
{
    const QStringList families = QFontDatabase::families();
    for (const QString &name : names) {
        if (families.contains(name, Qt::CaseInsensitive))
            return name;
    }
    return QFontDatabase::systemFont(fallback).family();
}

QString hex(QRgb rgb)
{
    return QColor::fromRgba(rgb).name(QColor::HexRgb);
}

QString styleSheet()
{
    // Colours go in through arg() so that the table in theme.h stays the one source.
    return QStringLiteral(R"(
QLineEdit {
    background: %1; color: %6; border: 1px solid %2; border-radius: 6px;
    padding: 6px 8px; lineedit-password-character: 8226;
}
QLineEdit:focus { border: 1px solid %3; }
QPushButton { font-size: 13px; }
QPushButton[kind="primary"] {
    background: %3; color: white; border: none; border-radius: 6px; padding: 8px 16px;
}
QPushButton[kind="primary"]:hover { background: %7; }
QPushButton[kind="primary"]:disabled { background: %2; color: %4; }
QPushButton[kind="secondary"] {
    background: %5; color: %3; border: 1px solid %2; border-radius: 6px; padding: 7px 14px;
}
QPushButton[kind="secondary"]:disabled { color: %4; }
QPushButton[kind="text"] {
    background: transparent; color: %3; border: none; padding: 6px 8px;
}
QPushButton[kind="text"]:hover { text-decoration: underline; }
QPushButton[kind="text"]:disabled { color: %4; }
QDialog { background: %1; }
QScrollArea { background: transparent; border: none; }
QScrollArea > QWidget > QWidget { background: transparent; }
QProgressBar {
    background: %5; border: none; border-radius: 3px; max-height: 6px; min-height: 6px;
}
QProgressBar::chunk { background: %3; border-radius: 3px; }
QPlainTextEdit#log { background: %5; border: none; border-radius: 6px; padding: 6px; }
QLabel#note {
    background: #323232; color: white; border-radius: 6px; padding: 10px 16px;
}
QToolButton#serverToggle { border: none; color: %6; padding: 4px 0px; }
)")
        .arg(hex(surface), hex(line), hex(accent), hex(mutedText), hex(logPanel), hex(text),
             QColor::fromRgba(accent).darker(115).name());
}

} // namespace

QString textFamily()
{
    static const QString family =
        installedOr({QStringLiteral("Ubuntu")}, QFontDatabase::GeneralFont);
    return family;
}

QString logFamily()
{
    static const QString family =
        installedOr({QStringLiteral("JetBrainsMono"), QStringLiteral("JetBrains Mono")},
                    QFontDatabase::FixedFont);
    return family;
}

QFont textFont(int pixelSize, bool bold)
{
    QFont font(textFamily());
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

QFont logFont(int pixelSize)
{
    QFont font(logFamily());
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPixelSize(pixelSize);
    return font;
}

QLocale locale()
{
    return QLocale(QLocale::English, QLocale::UnitedStates);
}

QColor towardBlack(const QColor &colour, qreal amount)
{
    const qreal keep = 1.0 - amount;
    return QColor::fromRgbF(colour.redF() * keep, colour.greenF() * keep, colour.blueF() * keep,
                            colour.alphaF());
}

void apply(QApplication &app)
{
    if (QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        app.setStyle(fusion);
    QPalette palette = app.style()->standardPalette();
    palette.setColor(QPalette::Window, QColor::fromRgba(page));
    palette.setColor(QPalette::Base, QColor::fromRgba(surface));
    palette.setColor(QPalette::AlternateBase, QColor::fromRgba(logPanel));
    palette.setColor(QPalette::WindowText, QColor::fromRgba(text));
    palette.setColor(QPalette::Text, QColor::fromRgba(text));
    palette.setColor(QPalette::ButtonText, QColor::fromRgba(text));
    palette.setColor(QPalette::Button, QColor::fromRgba(surface));
    palette.setColor(QPalette::Highlight, QColor::fromRgba(accent));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, QColor::fromRgba(mutedText));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor::fromRgba(mutedText));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor::fromRgba(mutedText));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor::fromRgba(mutedText));
    app.setPalette(palette);
    app.setFont(textFont());
    app.setStyleSheet(styleSheet());
}

void setKind(QPushButton *button, ButtonKind kind)
{
    static const char *const names[] = {"primary", "secondary", "text"};
    button->setProperty("kind", QString::fromLatin1(names[int(kind)]));
    button->setCursor(Qt::PointingHandCursor);
    button->style()->unpolish(button);
    button->style()->polish(button);
}

QPushButton *button(const QString &label, ButtonKind kind, QWidget *parent)
{
    auto *b = new QPushButton(label, parent);
    setKind(b, kind);
    return b;
}

} // namespace theme

// --- Card ----------------------------------------------------------------------------

Card::Card(QWidget *parent)
    : QFrame(parent), _fill(QColor::fromRgba(theme::surface)),
      _border(QColor::fromRgba(theme::line))
{
    setFrameShape(QFrame::NoFrame);
}

void Card::setFill(const QColor &fill)
{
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
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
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

void StatusBanner::setColour(const QColor &colour)
{
    _colour = colour;
    QPalette palette = _label->palette();
    palette.setColor(QPalette::WindowText, theme::towardBlack(colour, 0.25));
    _label->setPalette(palette);
    update();
}

void StatusBanner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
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
    return {40, 22};
}

void Switch::nextCheckState()
{
    // The owner decides; the switch moves only when setChecked is called.
    emit requested(!isChecked());
}

void Switch::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 2, -1, -2);
    QColor on = QColor::fromRgba(theme::accent);
    QColor off = QColor(0xC7, 0xCB, 0xD1);
    if (!isEnabled()) {
        on = on.lighter(160);
        off = QColor::fromRgba(theme::line);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? on : off);
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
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
    const auto notes =
        screen->findChildren<QLabel *>(QStringLiteral("note"), Qt::FindDirectChildrenOnly);
    for (QLabel *old : notes)
        delete old;
    auto *note = new QLabel(text, screen);
    note->setObjectName(QStringLiteral("note"));
    note->setWordWrap(true);
    note->setMaximumWidth(qMax(200, screen->width() - 48));
    note->adjustSize();
    note->move((screen->width() - note->width()) / 2, screen->height() - note->height() - 24);
    note->raise();
    note->show();
    QPointer<QLabel> guard(note);
    QTimer::singleShot(duration, note, [guard] {
        if (guard)
            guard->deleteLater();
    });
}

// --- serverTime ----------------------------------------------------------------------

QString serverTime(const Json &value)
{
    const std::optional<QString> text = jsonText(value);
    if (!text)
        return QStringLiteral("-");
    const std::optional<qint64> number = parseWholeNumber(*text);
    if (!number || *number <= 99'999'999'999LL)
        return *text;
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(*number).toLocalTime();
    if (!at.isValid())
        return *text;
    const bool wholeDay = *number % 86'400'000LL == 0;
    return theme::locale().toString(at, wholeDay ? QStringLiteral("dd MMM yyyy")
                                                 : QStringLiteral("dd MMM yyyy HH:mm"));
}

QString dayText(const std::optional<QDate> &date)
{
    return date ? theme::locale().toString(*date, QStringLiteral("dd MMM yyyy"))
                : QStringLiteral("-");
}

} // namespace fenbridge
