/*
 * Converts between JSON values and Qt strings or 64-bit numbers, giving an empty optional when a
 * value has no text or is no usable number. What jsonMember finds can go straight to the readers,
 * since a miss reads as null. jsonId builds on jsonWholeNumber, which takes JSON integers directly
 * and passes other values through jsonText to parseWholeNumber. The functions share no mutable
 * state and need no order of calls.
 */
#include "api/json_values.h"

#include <limits>

namespace fenbridge {

const Json &jsonMember(const Json &row, std::string_view key)
{
    // Static, because a reference to it is returned; a found member is instead a reference into
    // `row`, valid only while `row` lives.
    static const Json none;
    if (!row.is_object())
        return none;
    const auto it = row.find(key);
    return it == row.end() ? none : *it;
}

std::optional<QString> jsonText(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return std::nullopt;
    case Json::value_t::string:
        return fromJsonString(value.get_ref<const std::string &>());
    case Json::value_t::number_integer:
        return QString::number(value.get<qint64>());
    case Json::value_t::number_unsigned:
        return QString::number(value.get<quint64>());
    case Json::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        // Reals (shortest round-trip form, "42.0" for a whole one), lists and objects.
        return fromJsonString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

QString jsonTextOr(const Json &value, const QString &fallback)
{
    return jsonText(value).value_or(fallback);
}

std::optional<qint64> parseWholeNumber(const QString &text)
{
    const QString t = text.trimmed();
    qsizetype i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) {
        negative = t[i] == u'-';
        ++i;
    }
    if (i == t.size())
        return std::nullopt;
    // Accumulate as a negative number so that the lowest 64-bit value fits too.
    constexpr qint64 lowest = std::numeric_limits<qint64>::min();
    qint64 acc = 0;
    for (; i < t.size(); ++i) {
        const char16_t c = t[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        // Tests before multiplying, as signed overflow is undefined. Division rounds towards zero:
        // with acc at -922337203685477580, a digit 8 passes and reaches the lowest value exactly,
        // while 9 makes the bound -922337203685477579 and is refused.
        if (acc < (lowest + digit) / 10)
            return std::nullopt;
        acc = acc * 10 - digit;
    }
    if (!negative) {
        // The lowest value has no positive counterpart in 64 bits, so "9223372036854775808" needs
        // its minus sign.
        if (acc == lowest)
            return std::nullopt;
        return -acc;
    }
    return acc;
}

std::optional<qint64> jsonWholeNumber(const Json &value)
{
    // is_number_integer() holds for unsigned values too; those need the range check below.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<qint64>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<quint64>();
        if (u > quint64(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(u);
    }
    // The string "42" gives 42, but the real 5.0 becomes "5.0" and fails at the point.
    const auto text = jsonText(value);
    if (!text)
        return std::nullopt;
    return parseWholeNumber(*text);
}

std::optional<qint64> jsonId(const Json &value)
{
    const auto number = jsonWholeNumber(value);
    if (!number || *number <= 0)
        return std::nullopt;
    return number;
}

bool jsonIsNumberOne(const Json &value)
{
    if (value.is_number_integer())
        return value.is_number_unsigned() ? value.get<quint64>() == 1 : value.get<qint64>() == 1;
    if (value.is_number_float())
        return value.get<double>() == 1.0;
    return false;
}

std::string toJsonString(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    return std::string(utf8.constData(), std::size_t(utf8.size()));
}

QString fromJsonString(const std::string &text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

Json textOrNull(const std::optional<QString> &text)
{
    // A present but empty text stays an empty JSON string, distinct from null.
    return text ? Json(toJsonString(*text)) : Json(nullptr);
}

} // namespace fenbridge
