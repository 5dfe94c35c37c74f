#pragma once

// The cloud client's own reading and writing of the service's envelope: for the files of
// api/ (and their tests) only. Headers ending in "_p.h" stay out of every other folder's
// include root, so nothing outside the client can come to rely on them.

#include "api/json_values.h"
#include "api/pellora_records.h"

#include <QByteArray>
#include <QDate>
#include <QString>
#include <QUrl>
#include <optional>
#include <string_view>

namespace fenbridge::envelope {

// The request URL: the base URL without trailing slashes, then the path.
QUrl _uri(const QString &baseUrl, const QString &path);

// The reply body as a JSON object, or {"status": 0, "message": "Unexpected reply
// from the server (HTTP {code})"} when it is not UTF-8, not JSON or not an object; then
// `unreadable`, when given, is set (that message is our words, not the service's).
Json _decode(const QByteArray &body, int httpCode, bool *unreadable = nullptr);

// What the client reads of the answer to a batch: the envelope's "status" and "message", and
// each object of the list under "data"."results" by its "guid", "action", "message" and
// "client" (their text, "error" for an absent action).
struct UpsertAnswer {
    Json status;
    Json message;
    bool listed = false; // "data" is an object and its "results" a list
    QList<UpsertResult> results;
};

// The answer as _decode's tree holds it (also its refusal, with `unreadable` set alike),
// read without building a tree for the members that are not read.
UpsertAnswer _decodeUpsert(const QByteArray &body, int httpCode, bool *unreadable = nullptr);

// The objects of the list under `key` in the reply's "data"; empty otherwise.
JsonRows _rows(const Json &reply, std::string_view key);

// An integer as it is; any other value's text parsed as a whole number; else 0.
qint64 _int(const Json &value);

// Depth-first search of `value` for a non-blank text under `key`, trimmed; lists
// are searched through their first element, "authorize" and "rs2" are skipped.
std::optional<QString> _find(const Json &value, std::string_view key);

// YYYY-MM-DD from the date's own year, month and day; "" for an absent date.
QString _dateOnly(std::optional<QDate> date);

} // namespace fenbridge::envelope
