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

namespace {

// Whether a member or element of the text lies more than maxReplyDepth containers deep, read
// off its brackets (those inside strings skipped). For JSON text this is what a parser's depth
// callback would see; text that is not JSON the parser refuses anyway. Checked first so that
// the parse itself needs no callback on every value (each batch's answer is thousands of them).
bool nestsTooDeep(const QByteArray &body)
{
    int open = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : body) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
        case ',':
        case ':':
            continue;
        case ']':
        case '}':
            --open;
            continue;
        default:
            break;
        }
        if (open > maxReplyDepth)
            return true;
        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
            ++open;
    }
    return false;
}

} // namespace

Json _decode(const QByteArray &body, int httpCode, bool *unreadable)
{
    // nlohmann refuses invalid UTF-8 inside strings and any non-ASCII byte outside them,
    // so a successful parse is also a strict UTF-8 decoding, whatever the charset said.
    const bool tooDeep = nestsTooDeep(body);
    Json parsed = tooDeep ? Json(Json::value_t::discarded)
                          : Json::parse(body.constBegin(), body.constEnd(), nullptr, false);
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
