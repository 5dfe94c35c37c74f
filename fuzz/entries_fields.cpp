// The field readers every Tally reader shares: amounts, quantities, integers and dates.

#include "fuzz_support.h"

#include "tally/money.h"
#include "tally/tally_readers.h"
#include "tally/tally_requests.h"

#include <cmath>

namespace fenbridge::fuzz {

using namespace tallyreaders;

// The input's text read by each field reader.
void tallyFields(QByteArrayView input)
{
    const QString text = QString::fromUtf8(input);

    // Stays empty for a blank text and for an unreadable one, so the checks on a number are
    // skipped for both.
    std::optional<double> amount;
    try {
        amount = readAmount(text);
        check(amount || text.trimmed().isEmpty(), "only a blank text is no amount");
    } catch (const UnreadableAmount &error) {
        check(!text.trimmed().isEmpty(), "a blank text is no amount, not an unreadable one");
        check(error.text == text.trimmed(), "an unreadable amount names its text");
    }
    if (amount) {
        check(std::isfinite(*amount) && std::fabs(*amount) < maxAmount,
              "an amount is a number money holds");
        // For example 12.346 is written as "12.35", which must read as the 12.35 that roundCents
        // gives.
        check(readAmount(twoDecimals(*amount)) == roundCents(*amount),
              "an amount's two-decimal text reads as the rounded amount");
        // The suffix is added only where none stands yet, since "5 Dr" would become "5 Dr Dr". A
        // Dr must leave the sign and size as they were.
        const QString trimmed = text.trimmed();
        if (!trimmed.endsWith(QLatin1String("Dr")) && !trimmed.endsWith(QLatin1String("Cr")))
            check(readAmount(text + QStringLiteral(" Dr")) == amount, "a Dr after an amount");
    }

    if (const std::optional<TallyQuantity> quantity = readQuantity(text)) {
        check(std::isfinite(quantity->value), "a quantity is a number");
        check(quantity->unit == quantity->unit.trimmed(), "a unit is trimmed");
    }

    // readInt has no way to report failure, so whatever number it gives for an unreadable text
    // must survive the round trip too.
    const qint64 number = readInt(text);
    check(readInt(QString::number(number)) == number, "an integer reads back");
    check(readInt(QStringLiteral(" %1 ").arg(number)) == number, "an integer between blanks");

    if (const std::optional<QDate> date = readDate(text)) {
        check(date->isValid(), "a date is a day");
        // Dates outside the years 1 to 9999 only have to be valid; they aren't written out and
        // read again.
        if (date->year() >= 1 && date->year() <= 9999)
            check(readDate(tallyrequests::ymd(*date)) == date, "a date reads back");
    }
    std::ignore = readYes(text);
    std::ignore = readParentName(text);
}

} // namespace fenbridge::fuzz
