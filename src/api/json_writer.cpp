#include "api/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

namespace fenbridge {

namespace {

bool plainAscii(QStringView text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= 0x80 || u < 0x20 || u == u'"' || u == u'\\')
            return false;
    }
    return true;
}

// The escapes of nlohmann's dump without ensure_ascii; UTF-8 beyond ASCII goes as it is.
void appendEscaped(QByteArray &out, QByteArrayView utf8)
{
    static constexpr char hex[] = "0123456789abcdef";
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '\b':
            out.append("\\b", 2);
            break;
        case '\t':
            out.append("\\t", 2);
            break;
        case '\n':
            out.append("\\n", 2);
            break;
        case '\f':
            out.append("\\f", 2);
            break;
        case '\r':
            out.append("\\r", 2);
            break;
        case '"':
            out.append("\\\"", 2);
            break;
        case '\\':
            out.append("\\\\", 2);
            break;
        default:
            if (byte < 0x20) {
                const char escape[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xf]};
                out.append(escape, sizeof escape);
            } else {
                out.append(c);
            }
        }
    }
}

} // namespace

// Room for n bytes at the end, after a comma when a member or element came before: one
// resize per value rather than an append per piece (rows are written a field at a time, and
// each append of Qt's is a call of its own).
char *JsonWriter::_room(qsizetype n)
{
    const qsizetype at = _out.size();
    _out.resize(at + n + (_follows ? 1 : 0));
    char *to = _out.data() + at;
    if (_follows)
        *to++ = ',';
    return to;
}

void JsonWriter::_put(const char *text, qsizetype n)
{
    std::memcpy(_room(n), text, size_t(n));
}

void JsonWriter::openObject()
{
    _put("{", 1);
    _follows = false;
}

void JsonWriter::closeObject()
{
    _out.append('}');
    _follows = true;
}

void JsonWriter::openArray()
{
    _put("[", 1);
    _follows = false;
}

void JsonWriter::closeArray()
{
    _out.append(']');
    _follows = true;
}

void JsonWriter::key(std::string_view name)
{
    // Our own member names are plain ASCII: they go as they are.
    bool plain = true;
    for (const char c : name)
        plain = plain && c >= 0x20 && c != '"' && c != '\\';
    if (!plain) {
        key(QStringView(QString::fromUtf8(name.data(), qsizetype(name.size()))));
        return;
    }
    const auto n = qsizetype(name.size());
    char *to = _room(n + 3);
    *to++ = '"';
    std::memcpy(to, name.data(), size_t(n));
    to[n] = '"';
    to[n + 1] = ':';
    _follows = false;
}

void JsonWriter::key(QStringView name)
{
    string(name);
    _out.append(':');
    _follows = false;
}

void JsonWriter::string(QStringView text)
{
    if (plainAscii(text)) {
        // Most names, numbers and GUIDs: one byte per character, nothing to escape.
        char *to = _room(text.size() + 2);
        *to++ = '"';
        for (const QChar c : text)
            *to++ = char(c.unicode());
        *to = '"';
    } else {
        _put("\"", 1);
        // The same UTF-8 as the text's toUtf8 (which is what a tree would hold).
        appendEscaped(_out, text.toUtf8());
        _out.append('"');
    }
    _follows = true;
}

void JsonWriter::stringOrNull(const std::optional<QString> &text)
{
    if (text)
        string(QStringView(*text));
    else
        null();
}

void JsonWriter::integer(qint64 value)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    _put(digits, end - digits);
    _follows = true;
}

void JsonWriter::real(double value)
{
    if (!std::isfinite(value)) {
        null();
        return;
    }
    // The function dump() itself formats reals with, so the text cannot drift from it.
    char digits[64];
    const char *end = nlohmann::detail::to_chars(digits, digits + sizeof digits, value);
    _put(digits, end - digits);
    _follows = true;
}

void JsonWriter::boolean(bool value)
{
    if (value)
        _put("true", 4);
    else
        _put("false", 5);
    _follows = true;
}

void JsonWriter::null()
{
    _put("null", 4);
    _follows = true;
}

void JsonWriter::raw(QByteArrayView json)
{
    if (_follows)
        _out.append(',');
    _out.append(json);
    _follows = true;
}

} // namespace fenbridge
