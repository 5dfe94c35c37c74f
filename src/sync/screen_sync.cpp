/*
 * Keeps the record of which Tally masters count as old and which were sent, and turns it into JSON
 * text and back. The reader accepts what the writer produces and throws on a field of the wrong
 * type, so damaged text is never taken for a blank memory. The other functions stand apart from
 * that record: one names an outcome, one asks Pellora for the account ids of some groups, and one
 * cuts the tail of a GUID.
 */
#include "sync/screen_sync.h"

#include "api/json_values.h"

#include <limits>

namespace fenbridge {

MasterIdSet::MasterIdSet(std::initializer_list<qint64> ids)
{
    for (qint64 id : ids)
        insert(id);
}

void MasterIdSet::insert(qint64 id)
{
    // A repeated id keeps its first place. The lookup and the ordered list must change together,
    // or contains() and values() would disagree.
    if (_lookup.contains(id))
        return;
    _lookup.insert(id);
    _order.append(id);
}

bool ScreenMemory::isOld(qint64 masterId) const
{
    // An explicit list decides alone, even an empty one, and the cutoff is then ignored. With
    // neither, every master is old. With only a cutoff of 120, master 120 is old and 121 is not.
    if (old)
        return old->contains(masterId);
    if (!cutoff)
        return true;
    return masterId <= *cutoff;
}

QString ScreenMemory::toJson() const
{
    Json doc = Json::object();
    doc["cutoff"] = cutoff ? Json(*cutoff) : Json(nullptr);
    // An empty list is written as [] and an absent one as null. The two must stay distinct,
    // because isOld() falls back to the cutoff only for null.
    if (old) {
        Json ids = Json::array();
        for (qint64 id : old->values())
            ids.push_back(id);
        doc["old"] = std::move(ids);
    } else {
        doc["old"] = nullptr;
    }
    Json sentJson = Json::object();
    for (auto it = sent.cbegin(); it != sent.cend(); ++it)
        sentJson[toJsonString(it.key())] = it.value();
    doc["sent"] = std::move(sentJson);
    if (!sentAt.isEmpty()) {
        Json at = Json::object();
        for (auto it = sentAt.cbegin(); it != sentAt.cend(); ++it)
            at[toJsonString(it.key())] = it.value();
        doc["sentAt"] = std::move(at);
    }
    if (proposing)
        doc["proposing"] = true;
    return fromJsonString(doc.dump());
}

namespace {

// A JSON integer that fits in 64 bits; reals such as 7.0 are not integers here.
std::optional<qint64> storedInteger(const Json &value)
{
    if (!value.is_number_integer())
        return std::nullopt;
    // The parser stores non-negative integers as unsigned, so 9223372036854775808 gets this far
    // and would turn negative in the cast below.
    if (value.is_number_unsigned()) {
        const auto u = value.get<quint64>();
        if (u > quint64(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(u);
    }
    return value.get<qint64>();
}

// Always throws, so callers need no return after it and no half-read memory gets out.
[[noreturn]] void unreadable(const QString &why)
{
    throw ScreenMemoryError(("Screen memory cannot be read: " + why).toStdString());
}

} // namespace

ScreenMemory ScreenMemory::fromJson(const QString &text)
{
    Json doc;
    try {
        // Empty text reads as an empty object, which leaves neither cutoff nor list.
        doc = Json::parse(toJsonString(text.isEmpty() ? QStringLiteral("{}") : text));
    } catch (const Json::exception &e) {
        unreadable(QString::fromUtf8(e.what()));
    }
    if (!doc.is_object())
        unreadable(QStringLiteral("not a JSON object"));

    ScreenMemory memory;
    const Json &cutoff = jsonMember(doc, "cutoff");
    if (!cutoff.is_null()) {
        memory.cutoff = storedInteger(cutoff);
        if (!memory.cutoff)
            unreadable(QStringLiteral("\"cutoff\" is not an integer"));
    }

    const Json &old = jsonMember(doc, "old");
    if (!old.is_null()) {
        if (!old.is_array())
            unreadable(QStringLiteral("\"old\" is not a list"));
        MasterIdSet ids;
        for (const Json &item : old) {
            const auto id = storedInteger(item);
            if (!id)
                unreadable(QStringLiteral("\"old\" holds something other than an integer"));
            ids.insert(*id);
        }
        // Set even when the array was empty, so [] survives a round trip.
        memory.old = std::move(ids);
    }

    const Json &sent = jsonMember(doc, "sent");
    if (!sent.is_null()) {
        if (!sent.is_object())
            unreadable(QStringLiteral("\"sent\" is not an object"));
        for (auto it = sent.begin(); it != sent.end(); ++it) {
            const auto id = storedInteger(it.value());
            if (!id)
                unreadable(QStringLiteral("\"sent\" holds something other than an integer"));
            memory.sent.insert(fromJsonString(it.key()), *id);
        }
    }

    const Json &sentAt = jsonMember(doc, "sentAt");
    if (!sentAt.is_null()) {
        if (!sentAt.is_object())
            unreadable(QStringLiteral("\"sentAt\" is not an object"));
        for (auto it = sentAt.begin(); it != sentAt.end(); ++it) {
            const auto id = storedInteger(it.value());
            if (!id)
                unreadable(QStringLiteral("\"sentAt\" holds something other than an integer"));
            memory.sentAt.insert(fromJsonString(it.key()), *id);
        }
    }

    const Json &proposing = jsonMember(doc, "proposing");
    if (!proposing.is_null()) {
        if (!proposing.is_boolean())
            unreadable(QStringLiteral("\"proposing\" is not true or false"));
        memory.proposing = proposing.get<bool>();
    }
    return memory;
}

QString outcomeText(ScreenOutcome outcome)
{
    switch (outcome) {
    case ScreenOutcome::done:
        return QStringLiteral("done");
    case ScreenOutcome::failed:
        return QStringLiteral("failed");
    case ScreenOutcome::other:
        return QStringLiteral("other");
    case ScreenOutcome::skipped:
        return QStringLiteral("skipped");
    }
    // Reached only by a value outside the enumerators.
    return QStringLiteral("other");
}

// The group names are taken by value because the coroutine still needs them after each suspension.
QCoro::Task<QHash<QString, qint64>> accountsByName(PelloraApi *api, QStringList groupNames)
{
    QHash<QString, qint64> byName;
    for (const QString &group : groupNames) {
        // A group Pellora doesn't know adds nothing and doesn't stop the rest.
        const std::optional<qint64> groupOf = co_await api->groupId(group);
        if (!groupOf)
            continue;
        const JsonRows rows = co_await api->accounts(*groupOf);
        for (const Json &row : rows) {
            const auto idText = jsonText(jsonMember(row, "account_id"));
            const auto id = idText ? parseWholeNumber(*idText) : std::nullopt;
            if (!id)
                continue;
            // Lookups must trim and lower-case the same way: " Cash" and "CASH" share the key
            // "cash". When names collide, the later row wins, across groups too.
            byName.insert(jsonTextOr(jsonMember(row, "account_name")).trimmed().toLower(), *id);
        }
    }
    co_return byName;
}

// Drops everything up to the first dash: "ab12-cd-7" gives "cd-7]". Without a dash the whole GUID
// is kept.
QString tagEnd(const QString &guid)
{
    const qsizetype dash = guid.indexOf(u'-');
    return (dash < 0 ? guid : guid.mid(dash + 1)) + u']';
}

} // namespace fenbridge
