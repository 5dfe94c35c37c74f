#include "money.h"

#include <charconv>
#include <cmath>
#include <optional>

namespace fenbridge {

namespace {

// Beyond this a double has no cents to round, and the integer cents below stay in range.
constexpr double roundingLimit = 1e15;

qint64 powerOfTen(int exponent)
{
    qint64 result = 1;
    for (int i = 0; i < exponent; ++i)
        result *= 10;
    return result;
}

// The amount in whole cents, rounded half away from zero on its 15-significant-digit
// decimal form; absent for values too large (or not finite) to have cents.
std::optional<qint64> toCents(double amount)
{
    if (!std::isfinite(amount) || std::fabs(amount) >= roundingLimit)
        return std::nullopt;
    if (amount == 0.0)
        return 0;
    // d.dddddddddddddde±x: 15 significant digits.
    char text[40];
    const auto written = std::to_chars(text, text + sizeof text, std::fabs(amount),
                                       std::chars_format::scientific, 14);
    const std::string_view form(text, size_t(written.ptr - text));
    const size_t e = form.find('e');
    qint64 digits = form[0] - '0';
    for (size_t i = 2; i < e; ++i)
        digits = digits * 10 + (form[i] - '0');
    int exponent = 0;
    std::from_chars(form.data() + e + (form[e + 1] == '+' ? 2 : 1), form.data() + form.size(),
                    exponent);
    // amount = digits * 10^(exponent - 14), so cents = digits * 10^(exponent - 12).
    const int shift = exponent - 12;
    qint64 cents = 0;
    if (shift >= 0) {
        cents = digits * powerOfTen(shift);
    } else if (shift > -17) {
        const qint64 divisor = powerOfTen(-shift);
        cents = digits / divisor;
        if ((digits % divisor) * 2 >= divisor)
            ++cents;
    }
    return amount < 0 ? -cents : cents;
}

} // namespace

double roundCents(double amount)
{
    const std::optional<qint64> cents = toCents(amount);
    if (!cents)
        return amount;
    return double(*cents) / 100.0;
}

QString twoDecimals(double amount)
{
    const std::optional<qint64> cents = toCents(amount);
    if (!cents)
        return QString::number(amount, 'f', 2);
    const qint64 whole = *cents < 0 ? -*cents : *cents;
    return QStringLiteral("%1%2.%3")
        .arg(*cents < 0 ? QStringLiteral("-") : QString())
        .arg(whole / 100)
        .arg(whole % 100, 2, 10, QLatin1Char('0'));
}

namespace {

// A gap in millionths; absent when it is too large to round (out of llround's range the
// rounding is undefined) or not a number.
std::optional<qint64> millionths(double gap)
{
    const double size = std::abs(gap);
    if (!(size < 1.0))
        return std::nullopt;
    return std::llround(size * 1e6);
}

} // namespace

bool withinHalfCent(double gap)
{
    const auto m = millionths(gap);
    return m && *m <= 5000;
}

bool underHalfCent(double gap)
{
    const auto m = millionths(gap);
    return m && *m < 5000;
}

} // namespace fenbridge
