#include "pellora_envelope_p.h"

#include "tally/tally_models.h"

#include <QRegularExpression>
#include <tuple>
#include <utility>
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

// Whether the body is the beginning of a JSON text that stopped before its end: an answer
// cut off on the way (read until the connection closed), not one Pellora wrote that way.
// Only asked of a body already refused.
bool endsEarly(const QByteArray &body)
{
    if (body.trimmed().isEmpty())
        return false;
    try {
        std::ignore = Json::parse(body.constBegin(), body.constEnd());
    } catch (const Json::parse_error &e) {
        return e.byte > std::size_t(body.size());
    } catch (const Json::exception &) {
        return false; // a number out of range, and the like: whole, but not readable
    }
    return false;
}

// The reply that stands for one that could not be read: our words, not the service's.
Json refusedReply(const QByteArray &body, int httpCode, bool tooDeep)
{
    const QString message =
        !tooDeep && endsEarly(body)
            ? QStringLiteral("its answer was cut off before its end (HTTP %1)").arg(httpCode)
            : unexpectedReply(httpCode);
    return Json{{"status", 0}, {"message", toJsonString(message)}};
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
        return refusedReply(body, httpCode, tooDeep);
    return parsed;
}

namespace {

// nlohmann's SAX events over the answer to a batch, keeping only what _decodeUpsert gives:
// the parser checks the whole text as its plain parse does (the same acceptance), but no
// tree is built for the members nobody reads. Where a tree would hold one value for a key
// given twice (the last one), so does this.
class UpsertAnswerReader {
public:
    explicit UpsertAnswerReader(UpsertAnswer &answer) : _answer(answer) {}

    bool notAnObject() const { return _notAnObject; }

    bool null() { return scalar(nullptr); }
    bool boolean(bool value) { return scalar(value); }
    bool number_integer(Json::number_integer_t value) { return scalar(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return scalar(value); }
    bool number_float(Json::number_float_t value, const Json::string_t &) { return scalar(value); }
    bool string(Json::string_t &value) { return scalar(std::move(value)); }
    bool binary(Json::binary_t &) { return false; } // never in JSON text

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t &name)
    {
        switch (_frames.empty() ? Frame::skip : _frames.back()) {
        case Frame::build:
            _member = &(*_built.back())[std::move(name)];
            break;
        case Frame::top:
            if (name == "status") {
                capture(&_answer.status);
            } else if (name == "message") {
                capture(&_answer.message);
            } else if (name == "data") {
                _next = Next::data;
                forgetData();
            } else {
                _next = Next::ignore;
            }
            break;
        case Frame::data:
            if (name == "results") {
                _next = Next::results;
                forgetData();
            } else {
                _next = Next::ignore;
            }
            break;
        case Frame::result:
            if (name == "guid")
                capture(&_result.guid);
            else if (name == "action")
                capture(&_result.action);
            else if (name == "message")
                capture(&_result.message);
            else if (name == "client")
                capture(&_result.client);
            else
                _next = Next::ignore;
            break;
        case Frame::results:
        case Frame::skip:
            break;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &)
    {
        return false;
    }

private:
    // What an open container is to the reader.
    enum class Frame {
        top,     // the reply's object
        data,    // its "data", an object
        results, // the list under "data"."results"
        result,  // an object of that list
        build,   // a value kept whole (its tree is built)
        skip,    // anything else
    };
    // What the value after a key of top, data or result is for.
    enum class Next { ignore, keep, data, results };

    struct Result {
        Json guid;
        Json action;
        Json message;
        Json client;
    };

    void capture(Json *into)
    {
        _next = Next::keep;
        _into = into;
    }

    void forgetData()
    {
        _answer.listed = false;
        _answer.results.clear();
    }

    // Where a kept value goes: into the container being built, or where the key said.
    Json *slotOfValue()
    {
        if (_frames.back() == Frame::build) {
            Json &container = *_built.back();
            if (container.is_array()) {
                container.push_back(Json());
                return &container.back();
            }
            return _member;
        }
        return _next == Next::keep ? _into : nullptr;
    }

    template <typename Value> bool scalar(Value &&value)
    {
        if (_frames.empty()) {
            _notAnObject = true;
            return true;
        }
        if (_frames.back() == Frame::skip || _frames.back() == Frame::results)
            return true;
        if (Json *slot = slotOfValue())
            *slot = Json(std::forward<Value>(value));
        return true;
    }

    bool open(bool object)
    {
        if (_frames.empty()) {
            _notAnObject = !object;
            _frames.push_back(object ? Frame::top : Frame::skip);
            return true;
        }
        switch (_frames.back()) {
        case Frame::skip:
            _frames.push_back(Frame::skip);
            return true;
        case Frame::results:
            if (object)
                _result = Result();
            _frames.push_back(object ? Frame::result : Frame::skip);
            return true;
        case Frame::build:
            break;
        case Frame::top:
        case Frame::data:
        case Frame::result:
            if (_next == Next::data && object) {
                _frames.push_back(Frame::data);
                return true;
            }
            if (_next == Next::results && !object) {
                _answer.listed = true;
                _frames.push_back(Frame::results);
                return true;
            }
            if (_next != Next::keep) {
                _frames.push_back(Frame::skip);
                return true;
            }
            break;
        }
        Json *slot = slotOfValue();
        *slot = object ? Json::object() : Json::array();
        _built.push_back(slot);
        _frames.push_back(Frame::build);
        return true;
    }

    bool close()
    {
        const Frame frame = _frames.back();
        _frames.pop_back();
        if (frame == Frame::build) {
            _built.pop_back();
        } else if (frame == Frame::result) {
            _answer.results.append(UpsertResult{
                jsonText(_result.guid), jsonTextOr(_result.action, QStringLiteral("error")),
                jsonText(_result.message), jsonText(_result.client)});
        }
        return true;
    }

    UpsertAnswer &_answer;
    std::vector<Frame> _frames;
    std::vector<Json *> _built; // the containers of the build frames, innermost last
    Json *_member = nullptr;    // in an object being built: the value of the last key
    Next _next = Next::ignore;
    Json *_into = nullptr; // where a value after its key is kept
    Result _result;
    bool _notAnObject = false;
};

} // namespace

UpsertAnswer _decodeUpsert(const QByteArray &body, int httpCode, bool *unreadable)
{
    UpsertAnswer answer;
    bool refused = nestsTooDeep(body);
    if (!refused) {
        UpsertAnswerReader reader(answer);
        refused =
            !Json::sax_parse(body.constBegin(), body.constEnd(), &reader) || reader.notAnObject();
    }
    if (unreadable)
        *unreadable = refused;
    if (refused) {
        const Json reply = refusedReply(body, httpCode, nestsTooDeep(body));
        answer = UpsertAnswer{reply.at("status"), reply.at("message"), false, {}};
    }
    return answer;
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
