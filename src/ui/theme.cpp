/*
 * Sets the application's look and formats dates, times and amounts for display. The colour
 * constants reach the screen in two ways, through the palette and the style sheet, and apply()
 * installs both along with the widget style and the font. Buttons tie into the sheet through their
 * "kind" property, which its selectors match. Font families are looked up on first use and then
 * kept, so a QApplication has to exist before a font is asked for. Dates go through one fixed
 * locale, while rupees groups its digits by hand.
 */
#include "ui/theme.h"

#include "tally/money.h"

#include <QApplication>
#include <QDateTime>
#include <QFontDatabase>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <algorithm>

namespace fenbridge {

namespace theme {

namespace {

// Returns the first of `names` that is installed, so their order is the order of preference.
// Letter case is ignored in the search.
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

// %1 to %8 take the arguments of arg() in the order listed at the end, so the two have to change
// together. Focus does not resize a button: primary and text ones hold a transparent 2-pixel
// border ready, while a secondary one goes from border 1 and padding 7 to 2 and 6, both 8 in all.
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
    background: %3; color: white; border: 2px solid transparent; border-radius: 6px;
    padding: 6px 14px;
}
QPushButton[kind="primary"]:focus { border: 2px solid %8; }
QPushButton[kind="primary"]:hover { background: %7; }
QPushButton[kind="primary"]:disabled { background: %2; color: %4; }
QPushButton[kind="secondary"] {
    background: %5; color: %3; border: 1px solid %2; border-radius: 6px; padding: 7px 14px;
}
QPushButton[kind="secondary"]:focus { border: 2px solid %8; padding: 6px 13px; }
QPushButton[kind="secondary"]:disabled { color: %4; }
QPushButton[kind="text"] {
    background: transparent; color: %3; border: 2px solid transparent; border-radius: 6px;
    padding: 4px 6px;
}
QPushButton[kind="text"]:focus { border: 2px solid %8; }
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
QToolButton#serverToggle {
    border: 2px solid transparent; border-radius: 4px; color: %6; padding: 2px 2px;
}
QToolButton#serverToggle:focus { border: 2px solid %8; }
)")
        .arg(hex(surface), hex(line), hex(accent), hex(mutedText), hex(logPanel), hex(text),
             QColor::fromRgba(accent).darker(115).name(), hex(focusRing));
}

} // namespace

QString textFamily()
{
    // Static: the search runs once, and a font installed later is noticed only after a restart.
    static const QString family = installedOr(
        {QStringLiteral("Ubuntu"), QStringLiteral("Segoe UI")}, QFontDatabase::GeneralFont);
    return family;
}

QString logFamily()
{
    static const QString family =
        installedOr({QStringLiteral("JetBrainsMono"), QStringLiteral("JetBrains Mono"),
                     QStringLiteral("Cascadia Mono"), QStringLiteral("Consolas")},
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

// Scales each colour channel by what is kept and leaves alpha alone: 0.25 turns a red of 200 into
// 150.
QColor towardBlack(const QColor &colour, qreal amount)
{
    const qreal keep = 1.0 - amount;
    return QColor::fromRgbF(colour.redF() * keep, colour.greenF() * keep, colour.blueF() * keep,
                            colour.alphaF());
}

void apply(QApplication &app)
{
    // The style comes first because the palette below starts from its standard one. If Fusion
    // cannot be made, the current style stays.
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
    // Setting a role without a group writes it for all groups, so the disabled colours have to
    // come after the lines above.
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor::fromRgba(mutedText));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor::fromRgba(mutedText));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor::fromRgba(mutedText));
    app.setPalette(palette);
    app.setFont(textFont());
    app.setStyleSheet(styleSheet());
}

// `names` is indexed by the enum's value, so it follows the order of ButtonKind, and its words are
// the ones the style sheet's selectors test.
void setKind(QPushButton *button, ButtonKind kind)
{
    static const char *const names[] = {"primary", "secondary", "text"};
    button->setProperty("kind", QString::fromLatin1(names[int(kind)]));
    button->setCursor(Qt::PointingHandCursor);
    // A style sheet does not react to a changed property by itself; polishing again applies the
    // new kind to a button that was already styled.
    button->style()->unpolish(button);
    button->style()->polish(button);
}

QPushButton *button(const QString &label, ButtonKind kind, QWidget *parent)
{
    auto *b = new QPushButton(label, parent);
    setKind(b, kind);
    // Enter presses the focused button on every screen, as Space does (by default only
    // inside dialogs).
    b->setAutoDefault(true);
    return b;
}

} // namespace theme

// --- serverTime ----------------------------------------------------------------------

QString serverTime(const Json &value)
{
    const std::optional<QString> text = jsonText(value);
    if (!text)
        return QStringLiteral("-");
    const std::optional<qint64> number = parseWholeNumber(*text);
    // Read as milliseconds the bound falls in early March 1973, so counts and other small numbers
    // stay as they are.
    if (!number || *number <= 99'999'999'999LL)
        return *text;
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(*number).toLocalTime();
    if (!at.isValid())
        return *text;
    // Tested on the UTC value: a day sent as UTC midnight, such as 1711929600000, would otherwise
    // show 05:30 in India.
    const bool wholeDay = *number % 86'400'000LL == 0;
    return theme::locale().toString(at, wholeDay ? QStringLiteral("dd MMM yyyy")
                                                 : QStringLiteral("dd MMM yyyy HH:mm"));
}

QString dayText(const std::optional<QDate> &date)
{
    return date ? theme::locale().toString(*date, QStringLiteral("dd MMM yyyy"))
                : QStringLiteral("-");
}

// --- rupees ------------------------------------------------------------------------------

QString theme::rupees(double amount)
{
    // The one two-decimal text does the rounding, so what is shown is what is sent.
    QString plain = twoDecimals(amount);
    // The sign is set aside so that only digits get grouped, and goes back in front of the rupee
    // sign.
    const bool negative = plain.startsWith(u'-');
    if (negative)
        plain.remove(0, 1);
    const qsizetype point = plain.indexOf(u'.');
    // Catches a text without plain digits before a point, as a value that is not a number may
    // give. twoDecimals is asked again because `plain` may have lost its minus.
    if (point < 1 ||
        !std::all_of(plain.cbegin(), plain.cbegin() + point, [](QChar c) { return c.isDigit(); }))
        return twoDecimals(amount);
    QString whole = plain.left(point);
    // The last three digits, then pairs.
    QString grouped = whole.right(3);
    whole.chop(std::min<qsizetype>(3, whole.size()));
    // For 1234567.89, "567" is taken first, then "34," and "12," go in front, giving "12,34,567".
    // With up to three digits the loop does not run.
    while (!whole.isEmpty()) {
        grouped.prepend(whole.right(2) + u',');
        whole.chop(std::min<qsizetype>(2, whole.size()));
    }
    return (negative ? QStringLiteral("-") : QString()) + QStringLiteral("\u20B9") + grouped +
           plain.mid(point);
}

} // namespace fenbridge
