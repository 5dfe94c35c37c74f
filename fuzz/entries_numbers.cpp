// Money rounding and the two-decimal text.

#include "fuzz_support.h"

#include "tally/money.h"

#include <QRegularExpression>
#include <cmath>
#include <cstring>

namespace fenbridge::fuzz {

namespace {

// Below this every amount has its cents within the 15 significant digits that rounding
// works on; the readers refuse larger amounts.
constexpr double exactLimit = 1e13;

void checkRounding(double amount)
{
    const double rounded = roundCents(amount);
    const QString text = twoDecimals(amount);
    check(!text.isEmpty(), "an amount has a text");
    if (!std::isfinite(amount) || std::fabs(amount) >= exactLimit)
        return;
    static const QRegularExpression form(QStringLiteral("^-?(0|[1-9][0-9]*)\\.[0-9]{2}$"));
    check(form.match(text).hasMatch(), "two decimals, no grouping, no leading zeros");
    check(text != QLatin1String("-0.00"), "no minus zero");
    // Rounding works on the amount's 15 significant digits, so it moves by half a cent plus
    // what those digits already left off (half a unit of the 15th digit).
    const double fifteenth = std::pow(10.0, std::floor(std::log10(std::fabs(amount))) - 14);
    check(amount == 0.0 ||
              std::fabs(rounded - amount) <= 0.005 + fifteenth / 2 + std::fabs(amount) * 4e-16,
          "rounding moves by half a cent at most");
    check(roundCents(rounded) == rounded, "rounding twice changes nothing");
    check(twoDecimals(rounded) == text, "a rounded amount has the same text");
    check(text.toDouble() == rounded, "the text is the rounded amount");
    check(roundCents(-amount) == -rounded || rounded == 0.0, "halves round away from zero");
}

} // namespace

// A double's eight bytes after a 0xFF, or a number's text.
void moneyRounding(QByteArrayView input)
{
    if (input.size() == 9 && quint8(input[0]) == 0xFF) {
        double amount = 0.0;
        std::memcpy(&amount, input.data() + 1, sizeof amount);
        checkRounding(amount);
        return;
    }
    bool ok = false;
    const double amount = QString::fromLatin1(input).toDouble(&ok);
    if (ok)
        checkRounding(amount);
}

} // namespace fenbridge::fuzz
