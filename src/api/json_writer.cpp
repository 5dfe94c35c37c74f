#include "api/json_writer.h"

#include <charconv>
#include <cmath>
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

void JsonWriter::_separate()
{
    if (_follows)
        _out.append(',');
}

void JsonWriter::openObject()
{
    _separate();
    _out.append('{');
    _follows = false;
}

void JsonWriter::closeObject()
{
    _out.append('}');
    _follows = true;
}

void JsonWriter::openArray()
{
    _separate();
    _out.append('[');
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
    _separate();
    _out.append('"');
    _out.append(name.data(), qsizetype(name.size()));
    _out.append("\":", 2);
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
    _separate();
    _out.append('"');
    if (plainAscii(text)) {
        // Most names, numbers and GUIDs: one byte per character, nothing to escape.
        const qsizetype at = _out.size();
        _out.resize(at + text.size());
        char *to = _out.data() + at;
        for (const QChar c : text)
            *to++ = char(c.unicode());
    } else {
        // The same UTF-8 as the text's toUtf8 (which is what a tree would hold).
        appendEscaped(_out, text.toUtf8());
    }
    _out.append('"');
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
    _separate();
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    _out.append(digits, end - digits);
    _follows = true;
}

void JsonWriter::real(double value)
{
    if (!std::isfinite(value)) {
        null();
        return;
    }
    _separate();
    // The function dump() itself formats reals with, so the text cannot drift from it.
    char digits[64];
    const char *end = nlohmann::detail::to_chars(digits, digits + sizeof digits, value);
    _out.append(digits, end - digits);
    _follows = true;
}

void JsonWriter::boolean(bool value)
{
    _separate();
    if (value)
        _out.append("true", 4);
    else
        _out.append("false", 5);
    _follows = true;
}

void JsonWriter::null()
{
    _separate();
    _out.append("null", 4);
    _follows = true;
}

void JsonWriter::raw(QByteArrayView json)
{
    _separate();
    _out.append(json);
    _follows = true;
}

} // namespace fenbridge
