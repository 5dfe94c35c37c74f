#pragma once

// What every screen shares: the colours that carry meaning, the typefaces, the button
// kinds, flat cards, the banner for a status or problem, the section caption, the
// controlled switch, the short note at the bottom of a screen, serverTime and dayText.
//
// Sizes are in device-independent pixels, so a screen looks the same on every platform.

#include "api/json_values.h"

#include <QAbstractButton>
#include <QColor>
#include <QDate>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QString>
#include <chrono>
#include <optional>

class QApplication;

namespace fenbridge {

namespace theme {

// Colours with a role (ARGB).
inline constexpr QRgb accent = 0xFF0284C7;
inline constexpr QRgb error = 0xFFE11D48;
inline constexpr QRgb warning = 0xFFF59E0B;
inline constexpr QRgb success = 0xFF16A34A;
inline constexpr QRgb mutedText = 0xFF666666;
inline constexpr QRgb line = 0xFFE5E5E5;
inline constexpr QRgb activeCompany = 0xFFE0F2FE;
inline constexpr QRgb page = 0xFFF5F5F7;
inline constexpr QRgb logPanel = 0xFFF1F5F9;
inline constexpr QRgb surface = 0xFFFFFFFF; // cards, dialogs, text fields
inline constexpr QRgb text = 0xFF1F2937;

inline constexpr int bodySize = 13;
inline constexpr int titleSize = 18;
inline constexpr int overlineSize = 11;

// "Ubuntu" when it is installed, else the system's sans-serif face.
QString textFamily();
// "JetBrainsMono" (installed as "JetBrains Mono") when present, else the system's
// fixed-width face.
QString logFamily();
QFont textFont(int pixelSize = bodySize, bool bold = false);
QFont logFont(int pixelSize = 12);

// Every date shown to users is formatted in this locale (en_US).
QLocale locale();

// `colour` mixed `towardBlack` (0..1) of the way to black.
QColor towardBlack(const QColor &colour, qreal towardBlack);

// The application-wide style: palette, font, widget style and style sheet. Idempotent.
void apply(QApplication &app);

enum class ButtonKind { primary, secondary, text };
// A button of that kind (the style sheet keys on its "kind" property).
QPushButton *button(const QString &label, ButtonKind kind, QWidget *parent = nullptr);
void setKind(QPushButton *button, ButtonKind kind);

} // namespace theme

// A flat white card: one-pixel border in the line colour and rounded corners. The fill
// and the border colour can be changed (the company cards do).
class Card : public QFrame {
    Q_OBJECT
public:
    explicit Card(QWidget *parent = nullptr);

    void setFill(const QColor &fill);
    void setBorder(const QColor &border);
    QColor fill() const { return _fill; }
    QColor border() const { return _border; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor _fill;
    QColor _border;
};

// A status or problem text in a colour: the full available width, the colour at 10 %
// as background with corners rounded by 6, the text in the colour mixed 25 % toward
// black, with 14 pixels of inner space at the sides and 10 at top and bottom. An empty
// text still takes its width and inner space.
class StatusBanner : public QFrame {
    Q_OBJECT
public:
    StatusBanner(const QString &text, const QColor &colour, QWidget *parent = nullptr);

    void setText(const QString &text);
    void setColour(const QColor &colour);
    QString text() const;
    QColor colour() const { return _colour; }
    QLabel *label() const { return _label; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *_label;
    QColor _colour;
};

// A small section caption: 11 pixels, bold, muted, letter spacing 0.5.
class Overline : public QLabel {
    Q_OBJECT
public:
    explicit Overline(const QString &text, QWidget *parent = nullptr);
};

// An on/off switch whose position is owned by someone else: a click does not move it,
// it only asks (`requested` with the new position); setChecked shows the state.
class Switch : public QAbstractButton {
    Q_OBJECT
public:
    explicit Switch(QWidget *parent = nullptr);
    QSize sizeHint() const override;

signals:
    void requested(bool on);

protected:
    void paintEvent(QPaintEvent *event) override;
    void nextCheckState() override;
};

// A short message at the bottom of `screen` for `duration`; a newer note replaces it.
// The note's label has the object name "note".
void showNote(QWidget *screen, const QString &text,
              std::chrono::milliseconds duration = std::chrono::seconds(4));

// A time value from the service made readable: a whole number above 99,999,999,999 is
// milliseconds since 1970 UTC, shown in local time as "dd MMM yyyy HH:mm", or as
// "dd MMM yyyy" when it is a whole number of days; anything else is its text form, and
// an absent (null) value is "-".
QString serverTime(const Json &value);

// A calendar day as users read it, "01 Apr 2024"; "-" when it is unknown.
QString dayText(const std::optional<QDate> &date);

} // namespace fenbridge
