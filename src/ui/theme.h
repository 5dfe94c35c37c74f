#pragma once

// What every screen shares in look and wording: the colours that carry meaning, the
// typefaces, the button kinds, the application-wide style, and how dates and the
// service's time values are shown. The small widgets built on it are in widgets.h.
//
// Sizes are in device-independent pixels, so a screen looks the same on every platform.

#include "api/json_values.h"

#include <QColor>
#include <QDate>
#include <QFont>
#include <QLocale>
#include <QPushButton>
#include <QString>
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
// The ring around the control that has the keyboard focus (dark enough on the accent too).
inline constexpr QRgb focusRing = 0xFF0C4A6E;
inline constexpr QRgb text = 0xFF1F2937;

inline constexpr int bodySize = 13;
inline constexpr int titleSize = 18;
inline constexpr int overlineSize = 11;

// "Ubuntu" when it is installed, else "Segoe UI" (Windows'), else the system's sans-serif
// face.
QString textFamily();
// "JetBrainsMono" (installed as "JetBrains Mono") when present, else Windows' fixed faces
// ("Cascadia Mono" of Windows 11, "Consolas"), else the system's fixed-width face.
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

// A time value from the service made readable: a whole number above 99,999,999,999 is
// milliseconds since 1970 UTC, shown in local time as "dd MMM yyyy HH:mm", or as
// "dd MMM yyyy" when it is a whole number of days; anything else is its text form, and
// an absent (null) value is "-".
QString serverTime(const Json &value);

// A calendar day as users read it, "01 Apr 2024"; "-" when it is unknown.
QString dayText(const std::optional<QDate> &date);

namespace theme {

// An amount as Tally shows it to an Indian accountant: the rupee sign, two decimals rounded
// as every amount is, and the integer part grouped in thousands, then lakhs and crores:
// 123456.789 -> "₹1,23,456.79", -1000 -> "-₹1,000.00". Not a number: its plain text.
QString rupees(double amount);

} // namespace theme

} // namespace fenbridge
