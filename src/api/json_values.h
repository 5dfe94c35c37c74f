#pragma once

// Reading JSON values that come from the cloud service. Every reply value is read
// through these few helpers, so that "the text of a value" and "a value as a whole
// number" mean the same thing everywhere.

#include <QList>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace fenbridge {

using Json = nlohmann::ordered_json;
using JsonRows = QList<Json>;

// The member `key` of `row`, or a null value when `row` is not an object or has no
// such member. A null member and a missing one are the same to every reader.
const Json &jsonMember(const Json &row, std::string_view key);

// A value turned into text: a string as it is, an integer in decimal, a real in its
// shortest form, true/false, a list or object as compact JSON; null gives nothing.
std::optional<QString> jsonText(const Json &value);

// jsonText, or `fallback` for null.
QString jsonTextOr(const Json &value, const QString &fallback = QString());

// A whole number written in decimal, with an optional sign and surrounding blanks;
// nothing when the text is anything else or does not fit in 64 bits.
std::optional<qint64> parseWholeNumber(const QString &text);

// A value read as a whole number: an integer as it is; any other value turned into
// text and parsed with parseWholeNumber.
std::optional<qint64> jsonWholeNumber(const Json &value);

// A value read as the service's id of something: a whole number above 0, as
// jsonWholeNumber reads it. 0, negatives, fractions (5.0), 1e20 and words are no id.
std::optional<qint64> jsonId(const Json &value);

// True for a number equal to 1 (1, 1.0); false for the text "1", true and the rest.
bool jsonIsNumberOne(const Json &value);

// QString <-> the UTF-8 std::string that nlohmann holds.
std::string toJsonString(const QString &text);
QString fromJsonString(const std::string &text);

// The text as a JSON string, or null when absent: how an optional field goes to the service.
Json textOrNull(const std::optional<QString> &text);

} // namespace fenbridge
