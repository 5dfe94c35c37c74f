#include "pellora_envelope_p.h"

#include "tally/tally_models.h"

#include <QRegularExpression>
#include <vector>

namespace fenbridge::envelope {

namespace {

// Replies are a few levels deep; a deeper one is malformed, and refusing it keeps every
// later walk over the value (copy, dump, compare) far from the stack's end.
constexpr int maxReplyDepth = 256;

QString unexpectedReply(int httpCode)
{
    return QStringLiteral("Unexpected reply from the server (HTTP %1)").arg(httpCode);
}

} // namespace

QUrl _uri(const QString &baseUrl, const QString &path)
{
    static const QRegularExpression trailingSlashes(QStringLiteral("/+$"));
    QString base = baseUrl;
    base.remove(trailingSlashes);
    return QUrl(base + path);
}

Json _decode(const QByteArray &body, int httpCode, bool *unreadable)
{
    bool tooDeep = false;
    const Json::parser_callback_t limitDepth = [&tooDeep](int depth, Json::parse_event_t, Json &) {
        if (depth > maxReplyDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    };
    // nlohmann refuses invalid UTF-8 inside strings and any non-ASCII byte outside them,
    // so a successful parse is also a strict UTF-8 decoding, whatever the charset said.
    Json parsed = Json::parse(body.constBegin(), body.constEnd(), limitDepth, false);
    const bool refused = tooDeep || parsed.is_discarded() || !parsed.is_object();
    if (unreadable)
        *unreadable = refused;
    if (refused)
        return Json{{"status", 0}, {"message", toJsonString(unexpectedReply(httpCode))}};
    return parsed;
}

JsonRows _rows(const Json &reply, std::string_view key)
{
    JsonRows rows;
    const Json &list = jsonMember(jsonMember(reply, "data"), key);
    if (!list.is_array())
        return rows;
    for (const Json &row : list)
        if (row.is_object())
            rows.append(row);
    return rows;
}

qint64 _int(const Json &value)
{
    return jsonWholeNumber(value).value_or(0);
}

std::optional<QString> _find(const Json &value, std::string_view key)
{
    // Depth-first, in reply order, with a stack of our own rather than recursion.
    std::vector<const Json *> stack{&value};
    std::vector<const Json *> members;
    while (!stack.empty()) {
        const Json *node = stack.back();
        stack.pop_back();
        if (node->is_object()) {
            const Json &hit = jsonMember(*node, key);
            if (hit.is_string()) {
                const QString text = fromJsonString(hit.get_ref<const std::string &>()).trimmed();
                if (!text.isEmpty())
                    return text;
            }
            members.clear();
            for (auto it = node->begin(); it != node->end(); ++it)
                if (it.key() != "authorize" && it.key() != "rs2")
                    members.push_back(&it.value());
            stack.insert(stack.end(), members.rbegin(), members.rend());
        } else if (node->is_array() && !node->empty()) {
            stack.push_back(&node->front());
        }
    }
    return std::nullopt;
}

QString _dateOnly(std::optional<QDate> date)
{
    if (!date || !date->isValid())
        return QString();
    return dateText(*date, u"-");
}

} // namespace fenbridge::envelope
