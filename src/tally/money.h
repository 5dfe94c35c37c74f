#pragma once

// The one rounding rule and the one two-decimal text for amounts.
//
// Both work on the decimal number that a double stands for (its value to 15 significant
// digits), not on its binary expansion: 2.675 is stored as 2.67499999999999982..., yet
// an amount typed or read as 2.675 must round to 2.68, and a sum that lands a hair below
// 1.005 through binary arithmetic still rounds up.

#include <QString>

namespace fenbridge {

// Rounds to whole cents, half away from zero: 0.005 -> 0.01, -2.675 -> -2.68.
double roundCents(double amount);

// Whether a gap between two sums counts as none: up to half a cent, a gap of exactly half a
// cent included, compared in millionths so that the binary noise of summing decimal amounts
// does not tip exactly 0.005 over. A gap of a unit or more, or not a number, never does.
bool withinHalfCent(double gap);
// The same, a gap of exactly half a cent excluded.
bool underHalfCent(double gap);

// The amount rounded to cents, written with exactly two decimals, a minus sign when negative
// and no thousands separators: 99.999 -> "100.00", -0.001 -> "0.00".
QString twoDecimals(double amount);

} // namespace fenbridge
