// The markup other than tags: processing instructions and the XML declaration, comments,
// CDATA sections and document types.

#include "xml_tokenizer_p.h"

#include <algorithm>
#include <string_view>

namespace fenbridge::detail {

// A processing instruction: skipped, once its target is checked as QXmlStreamReader checks it.
qsizetype ByteParser::instruction(const uchar *b, qsizetype i, qsizetype n)
{
    const qsizetype start = i + 2;
    if (start >= n)
        return more;
    if (!is(b[start], NameStart))
        return fail(QStringLiteral("\"<?\" is not followed by a name"), i);
    qsizetype end = start + 1;
    while (end < n && !is(b[end], NameStop) && b[end] != ':')
        ++end;
    if (end == n)
        return more;
    const QByteArrayView target(reinterpret_cast<const char *>(b) + start, end - start);
    if (tooLong(target))
        return fail(QStringLiteral("A name is longer than %1 characters").arg(longestName), i);
    const bool xml = target.size() == 3 && (b[start] | 0x20) == 'x' &&
                     (b[start + 1] | 0x20) == 'm' && (b[start + 2] | 0x20) == 'l';
    const auto misplaced = [&] {
        return fail(QStringLiteral("An XML declaration stands where only the start allows it"), i);
    };
    if (b[end] == '?') {
        if (end + 1 == n)
            return more;
        if (b[end + 1] != '>')
            return fail(QStringLiteral("\"?\" in a processing instruction's name"), end);
        return xml ? misplaced() : end + 2;
    }
    if (!is(b[end], Space))
        return fail(QStringLiteral("A processing instruction's name is not followed by a space"),
                    end);
    const std::string_view rest(reinterpret_cast<const char *>(b) + end + 1, size_t(n - end - 1));
    const size_t close = rest.find("?>");
    if (close == std::string_view::npos)
        return more;
    if (xml)
        return misplaced();
    if (!isNCName(target))
        return fail(QStringLiteral("%1 is not a valid name for a processing instruction")
                        .arg(textOf(target)),
                    i);
    return end + 1 + qsizetype(close) + 2;
}

// "<!": a comment, a CDATA section, or a document type (refused).
qsizetype ByteParser::commentCdataOrDoctype(const uchar *b, qsizetype i, qsizetype n)
{
    const std::string_view have(reinterpret_cast<const char *>(b) + i, size_t(n - i));
    const auto opens = [&](std::string_view what) -> int { // 1 yes, 0 no, -1 not yet known
        if (have.size() >= what.size())
            return have.starts_with(what) ? 1 : 0;
        return what.starts_with(have) ? -1 : 0;
    };
    if (const int comment = opens("<!--"); comment != 0) {
        if (comment < 0)
            return more;
        // QXmlStreamReader ends a comment at its first "--", which must be followed by ">".
        const size_t dashes = have.find("--", 4);
        if (dashes == std::string_view::npos || dashes + 2 >= have.size())
            return more;
        if (have[dashes + 2] != '>')
            return fail(QStringLiteral("A comment holds \"--\""), i + qsizetype(dashes));
        return i + qsizetype(dashes) + 3;
    }
    if (const int cdata = opens("<![CDATA["); cdata != 0) {
        if (cdata < 0)
            return more;
        if (_where != Where::Content)
            return fail(QStringLiteral("A CDATA section stands outside the document element"), i);
        const size_t close = have.find("]]>", 9);
        if (close == std::string_view::npos)
            return more;
        if (!_w._open.empty()) {
            // Its line ends are read as in text.
            const qsizetype from = i + 9;
            const qsizetype to = i + qsizetype(close);
            qsizetype run = from;
            for (qsizetype k = from; k < to; ++k) {
                if (b[k] != '\r')
                    continue;
                appendText(b, run, k);
                _w._tree._text.append(u'\n');
                if (k + 1 < to && b[k + 1] == '\n')
                    ++k;
                run = k + 1;
            }
            appendText(b, run, to);
        }
        return i + qsizetype(close) + 3;
    }
    if (const int doctype = opens("<!DOCTYPE"); doctype != 0) {
        if (doctype < 0 || have.size() == 9)
            return more;
        if (is(b[i + 9], Space)) {
            // A reply of Tally's never declares one, and its entities would change names.
            return stop(dtdRefused());
        }
    }
    return fail(QStringLiteral("\"<!\" begins no comment or CDATA section"), i);
}

namespace {

qsizetype skipSpace(const uchar *b, qsizetype k, qsizetype n)
{
    while (k < n && is(b[k], Space))
        ++k;
    return k;
}

// An encoding's name in the XML declaration: [A-Za-z][A-Za-z0-9._-]*
bool isEncodingName(const QString &value)
{
    bool name = !value.isEmpty() && asciiLetter(value[0].unicode());
    for (const QChar c : value)
        name = name && (asciiLetter(c.unicode()) || (c >= u'0' && c <= u'9') || c == u'.' ||
                        c == u'_' || c == u'-');
    return name;
}

} // namespace

// The XML declaration at b[i] ("<?xml" and white space): checked as QXmlStreamReader checks
// it. The encoding it names is not used: the bytes were read as UTF-8 (or UTF-16) already.
qsizetype ByteParser::declaration(const uchar *b, qsizetype i, qsizetype n)
{
    const qsizetype j = declarationVersion(b, skipSpace(b, i + 5, n), n);
    if (j < 0)
        return j;
    return declarationSettings(b, j, n);
}

qsizetype ByteParser::badDeclaration(qsizetype at)
{
    return fail(QStringLiteral("The XML declaration is not well-formed"), at);
}

// The declaration's version from b[j] ("version", which must be "1.0"): the offset past its
// closing quote.
qsizetype ByteParser::declarationVersion(const uchar *b, qsizetype j, qsizetype n)
{
    constexpr std::string_view version = "version";
    const std::string_view have(reinterpret_cast<const char *>(b) + j,
                                size_t(std::min<qsizetype>(n - j, 7)));
    if (have.size() < version.size())
        return version.starts_with(have) ? more : badDeclaration(j);
    if (have != version)
        return badDeclaration(j);
    j = skipSpace(b, j + 7, n);
    if (j == n)
        return more;
    if (b[j] != '=')
        return badDeclaration(j);
    j = skipSpace(b, j + 1, n);
    if (j == n)
        return more;
    if (b[j] != '"' && b[j] != '\'')
        return badDeclaration(j);
    const uchar quote = b[j];
    qsizetype close = j + 1;
    while (close < n && b[close] != quote)
        ++close;
    if (close == n)
        return more;
    if (std::string_view(reinterpret_cast<const char *>(b) + j + 1, size_t(close - j - 1)) != "1.0")
        return fail(QStringLiteral("The reply's XML version is not 1.0"), j);
    return close + 1;
}

// What follows the version from b[j]: an encoding, then standalone, each optional, and "?>".
// Its end.
qsizetype ByteParser::declarationSettings(const uchar *b, qsizetype j, qsizetype n)
{
    bool standalone = false;
    for (;;) {
        const qsizetype k = skipSpace(b, j, n);
        if (k == n)
            return more;
        if (b[k] == '?') {
            if (k + 1 == n)
                return more;
            return b[k + 1] == '>' ? k + 2 : badDeclaration(k);
        }
        if (k == j || !is(b[k], NameStart))
            return badDeclaration(k);
        const qsizetype keyEnd = qualifiedName(b, k, n);
        if (keyEnd < 0)
            return keyEnd;
        qsizetype v = skipSpace(b, keyEnd, n);
        if (v == n)
            return more;
        if (b[v] != '=')
            return badDeclaration(v);
        v = skipSpace(b, v + 1, n);
        if (v == n)
            return more;
        if (b[v] != '"' && b[v] != '\'')
            return badDeclaration(v);
        const qsizetype valueEnd = attributeValue(b, v, n);
        if (valueEnd < 0)
            return valueEnd;
        const std::string_view key(reinterpret_cast<const char *>(b) + k, size_t(keyEnd - k));
        const QString value = decodeValue(b, v + 1, valueEnd, false);
        if (key == "encoding") {
            // Before "standalone".
            if (!isEncodingName(value) || standalone)
                return badDeclaration(k);
        } else if (key == "standalone") {
            if (value != QLatin1StringView("yes") && value != QLatin1StringView("no"))
                return badDeclaration(k);
            standalone = true;
        } else {
            return badDeclaration(k);
        }
        j = valueEnd + 1;
    }
}

} // namespace fenbridge::detail
