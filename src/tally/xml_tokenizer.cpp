/*
 * Reads a reply's XML from UTF-8 bytes that arrive in pieces, checks it and builds a tree for each
 * outermost object element, handed on when that element closes. feed() and finish() run parse(),
 * whose token functions return the offset past their token, or a negative value: more when n cuts
 * it short, failed once a failure is recorded. A token cut short is read again from its first
 * byte, so it must leave nothing lasting behind until it is whole. Text is taken as it comes
 * instead, with _brackets, _literalBracket and _skipLineFeed carrying what spans two pieces.
 */
#include "xml_tokenizer_p.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace fenbridge::detail {

// The refusal of a document type, wherever one is met.
QString dtdRefused()
{
    return QStringLiteral(
        "The reply declares a document type (DTD), which Tally's replies never do");
}

QString textOf(QByteArrayView utf8)
{
    // Stateless, so a call leaves nothing over for the next one; ConvertInitialBom keeps a leading
    // U+FEFF as a character of the name or value instead of dropping it.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    return decoder(utf8);
}

QString textOf(const uchar *b, qsizetype from, qsizetype to)
{
    return textOf(QByteArrayView(reinterpret_cast<const char *>(b) + from, to - from));
}

void ByteParser::feed(const char *bytes, qsizetype n)
{
    // _pending holds a token cut short by the last piece. The new bytes are joined to it because
    // the token functions need the token in one stretch of memory.
    if (!_pending.isEmpty()) {
        _pending.append(bytes, n);
        // Waiting until the bytes have doubled keeps a long token that comes in small pieces from
        // being scanned again for each one: with 1000 bytes left over, the next try is at 2000.
        // What is still waiting at the end is read by finish().
        if (_pending.size() < _retryAt)
            return;
        const qsizetype used = parse(_pending.constData(), _pending.size(), false);
        if (_w._failure)
            return;
        _consumed += used;
        _pending.remove(0, used);
        _retryAt = 2 * _pending.size();
        return;
    }
    const qsizetype used = parse(bytes, n, false);
    if (_w._failure)
        return;
    _consumed += used;
    if (used < n) {
        // A copy, since the caller's buffer need not outlive this call.
        _pending = QByteArray(bytes + used, n - used);
        _retryAt = 2 * _pending.size();
    }
}

void ByteParser::finish()
{
    // Parsed even when nothing is left: an empty reply goes from Start to Prolog here and fails
    // the test for Epilog below.
    const QByteArray rest = std::exchange(_pending, QByteArray());
    const qsizetype used = parse(rest.constData(), rest.size(), true);
    if (_w._failure)
        return;
    // Epilog is reached when the document element closes, so an element still open, or none at
    // all, is a premature end.
    if (used < rest.size() || _where != Where::Epilog)
        stop(QStringLiteral("Premature end of document."));
}

qsizetype ByteParser::stop(const QString &why)
{
    // The first failure is kept; a later one does not replace it.
    if (!_w._failure)
        _w._failure = why;
    return failed;
}

qsizetype ByteParser::fail(const QString &why, qsizetype at)
{
    // The offset at counts from the start of the buffer being parsed, and _consumed is what was
    // read and dropped before it: 4096 and 10 name byte 4106.
    if (!_w._failure)
        _w._failure = QStringLiteral("%1 (at byte %2 of the reply)").arg(why).arg(_consumed + at);
    return failed;
}

// Reads b[0, n) as far as it can; returns where it stopped (a token cut short by n), or n
// once the body is known to be malformed.
qsizetype ByteParser::parse(const char *bytes, qsizetype n, bool last)
{
    const auto *b = reinterpret_cast<const uchar *>(bytes);
    qsizetype i = 0;
    if (_where == Where::Start) {
        // One byte-order mark goes, as QXmlStreamReader's decoder drops it.
        constexpr std::string_view mark = "\xEF\xBB\xBF";
        // One or two bytes that may begin the mark, or no bytes yet, decide nothing: 0 leaves them
        // for the next piece.
        if (n < 3 && !last && std::string_view(bytes, size_t(n)) == mark.substr(0, size_t(n)))
            return 0;
        if (n >= 3 && std::string_view(bytes, 3) == mark)
            i = 3;
        // The XML declaration, only at the very start.
        constexpr std::string_view open = "<?xml";
        // Six bytes decide: "<?xml" and the white space after it, which tells the declaration from
        // an instruction such as "<?xml-stylesheet". With fewer, parsing waits only while they
        // still match the beginning of "<?xml".
        const qsizetype have = std::min<qsizetype>(n - i, 6);
        if (have < 6 && !last &&
            std::string_view(bytes + i, size_t(std::min<qsizetype>(have, 5))) ==
                open.substr(0, size_t(std::min<qsizetype>(have, 5))))
            return 0;
        if (have == 6 && std::string_view(bytes + i, 5) == open && is(b[i + 5], Space)) {
            const qsizetype end = declaration(b, i, n);
            // Returning 0 keeps the byte-order mark as well, so the next try begins again in Start
            // with the same bytes.
            if (end == more && !last)
                return 0;
            if (end == more)
                stop(QStringLiteral("Premature end of document."));
            if (end < 0)
                return n;
            i = end;
        }
        // Set once the start is settled, so neither a mark nor a declaration is looked for again.
        _where = Where::Prolog;
    }
    while (i < n) {
        // The last piece ended in a carriage return whose line end text() has already written; a
        // line feed that comes first now belongs to it. The flag holds for one byte, whatever that
        // byte is.
        if (_skipLineFeed) {
            _skipLineFeed = false;
            if (b[i] == '\n') {
                ++i;
                continue;
            }
        }
        qsizetype end = 0;
        const uchar c = b[i];
        if (c == '<') {
            end = markup(b, i, n);
        } else if (_where != Where::Content) {
            // This also takes a reference outside the document element, which outsideText()
            // refuses because "&" is not white space.
            end = outsideText(b, i, n);
        } else if (c == '&') {
            char32_t value = 0;
            end = reference(b, i, n, value);
            if (end >= 0) {
                // A "]" given as a reference counts as a bracket but is not a literal one, so
                // "&#93;&#93;>" passes the "]]>" test in text().
                const bool bracket = value == ']';
                _brackets = bracket ? std::min(2, _brackets + 1) : 0;
                _literalBracket = false;
                if (!_w._open.empty())
                    appendChar(value);
            }
        } else {
            end = text(b, i, n);
        }
        // i still stands at the start of the token, so the caller keeps the token from its first
        // byte.
        if (end == more && !last)
            return i;
        if (end == more)
            stop(QStringLiteral("Premature end of document."));
        if (end < 0)
            return n;
        i = end;
    }
    return i;
}

// Text between elements: from b[i] up to the next markup or reference.
qsizetype ByteParser::text(const uchar *b, qsizetype i, qsizetype n)
{
    // Text outside every object is checked like the rest but not stored.
    const bool keep = !_w._open.empty();
    qsizetype run = i;
    while (i < n) {
        const qsizetype plain = i;
        // Four bytes at a time for speed alone; the loop after it finds the exact stop.
        while (i + 4 <= n && !is(b[i], TextStop) && !is(b[i + 1], TextStop) &&
               !is(b[i + 2], TextStop) && !is(b[i + 3], TextStop))
            i += 4;
        while (i < n && !is(b[i], TextStop))
            ++i;
        // Any ordinary byte breaks a row of brackets. When there was none the count stays, so "]]"
        // at the end of one piece and ">" at the start of the next are still caught.
        if (i > plain)
            _brackets = 0;
        if (i == n)
            break;
        const uchar c = b[i];
        if (c == '<' || c == '&')
            break;
        if (c == ']') {
            _brackets = std::min(2, _brackets + 1);
            _literalBracket = true;
            ++i;
        } else if (c == '>') {
            if (_brackets == 2 && _literalBracket)
                return fail(
                    QStringLiteral("The text holds \"]]>\", which XML does not allow there"), i);
            _brackets = 0;
            ++i;
        } else if (c == '\r') {
            // A line ends in a line feed alone, as QXmlStreamReader reads it.
            if (keep) {
                // What stands before the carriage return is stored first, then one line feed for
                // the pair: "a\r\nb" becomes "a\nb".
                appendText(b, run, i);
                _w._tree._text.append(u'\n');
            }
            _brackets = 0;
            ++i;
            // Whether a line feed follows is not known when the piece ends here, so parse() looks
            // at the first byte of the next one.
            if (i < n && b[i] == '\n')
                ++i;
            else if (i == n)
                _skipLineFeed = true;
            run = i;
        } else {
            return fail(QStringLiteral("The text holds a control character"), i);
        }
    }
    if (keep)
        appendText(b, run, i);
    // Either n or the offset of a "<" or "&". Text does not wait for more bytes: what was read is
    // already stored and must not be read twice.
    return i;
}

// Before and after the document element only white space may stand between the markup.
qsizetype ByteParser::outsideText(const uchar *b, qsizetype i, qsizetype n)
{
    while (i < n && is(b[i], Space))
        ++i;
    // White space that reaches n is used up, since it needs nothing from the next piece.
    if (i == n || b[i] == '<')
        return i;
    if (_where == Where::Epilog)
        return stop(QStringLiteral("Extra content at end of document."));
    return fail(QStringLiteral("The reply holds text before its document element"), i);
}

void ByteParser::appendText(const uchar *b, qsizetype from, qsizetype to)
{
    if (to <= from)
        return;
    QString &out = _w._tree._text;
    const qsizetype old = out.size();
    // Room for one UTF-16 unit per byte, the most that well-formed UTF-8 needs, cut back below to
    // what was written: a three-byte character takes three places, then one.
    out.resize(old + (to - from));
    QChar *begin = out.data();
    QChar *end = _utf8.appendToBuffer(
        begin + old, QByteArrayView(reinterpret_cast<const char *>(b) + from, to - from));
    out.resize(end - begin);
}

void ByteParser::appendChar(char32_t c)
{
    QString &out = _w._tree._text;
    // A character past U+FFFF takes two units: U+1F600 is stored as D83D DE00.
    if (QChar::requiresSurrogates(c)) {
        out.append(QChar(QChar::highSurrogate(c)));
        out.append(QChar(QChar::lowSurrogate(c)));
    } else {
        out.append(QChar(char16_t(c)));
    }
}

// A character or entity reference at b[i] ('&'): its end, with the character in `value`.
qsizetype ByteParser::reference(const uchar *b, qsizetype i, qsizetype n, char32_t &value)
{
    if (i + 1 >= n)
        return more;
    if (b[i + 1] != '#') {
        // No document type is read, so only XML's own five entities are declared.
        static constexpr std::pair<std::string_view, char> entities[] = {
            {"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"apos;", '\''}, {"quot;", '"'}};
        // Five bytes hold the longest of the names with its semicolon, "apos;" or "quot;".
        const std::string_view have(reinterpret_cast<const char *>(b) + i + 1,
                                    size_t(std::min<qsizetype>(n - i - 1, 5)));
        bool prefix = false;
        for (const auto &[name, c] : entities) {
            if (have.starts_with(name)) {
                value = char32_t(c);
                return i + 1 + qsizetype(name.size());
            }
            // True only when n cuts the name short, as with "am", which may still become "amp;".
            prefix = prefix || name.starts_with(have);
        }
        if (prefix)
            return more;
        // The unknown name is sought for the message only, through at most 64 bytes, so a stray
        // "&" before a long text does not hold up the failure.
        qsizetype end = i + 1;
        while (end < n && end - i <= 64 && !is(b[end], NameStop) && b[end] != ':')
            ++end;
        if (end == n && end - i <= 64)
            return more; // to name it whole
        return fail(QStringLiteral("The reply uses the entity &%1;, which XML does not declare")
                        .arg(textOf(b, i + 1, end)),
                    i);
    }
    // "&#" then letters and digits (as QXmlStreamReader's grammar has it) up to ";".
    qsizetype end = i + 2;
    while (end < n && is(b[end], NameStart | Digit))
        ++end;
    if (end == n)
        return more;
    const auto invalid = [&] {
        return fail(QStringLiteral("The reply holds an invalid character reference"), i);
    };
    // The second test refuses "&#;", which has no digits.
    if (b[end] != ';' || end == i + 2)
        return invalid();
    // Decimal, or hexadecimal after "x" (where QXmlStreamReader also takes a "0x" first).
    qsizetype d = i + 2;
    int base = 10;
    if (b[d] == 'x') {
        base = 16;
        ++d;
        // "&#x0x41;" is read as 41 hexadecimal, the letter A. More than two characters must be
        // left, so that at least one follows the second prefix.
        if (end - d > 2 && b[d] == '0' && (b[d + 1] == 'x' || b[d + 1] == 'X'))
            d += 2;
    }
    if (d == end)
        return invalid();
    char32_t c = 0;
    for (; d < end; ++d) {
        int digit = 0;
        const uchar x = b[d];
        if (x >= '0' && x <= '9')
            digit = x - '0';
        else if (base == 16 && x >= 'a' && x <= 'f')
            digit = x - 'a' + 10;
        else if (base == 16 && x >= 'A' && x <= 'F')
            digit = x - 'A' + 10;
        else
            return invalid();
        // Held at 0x110000, one past the last code point, so a long row of digits cannot overflow
        // and wrap round to a valid character; the range test below then refuses it.
        c = std::min<char32_t>(c * char32_t(base) + char32_t(digit), 0x110000);
    }
    // The characters XML 1.0 allows. Zero, other control characters, surrogates, U+FFFE and U+FFFF
    // are refused even as references, so "&#4;" fails here.
    if (!(c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
          (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF)))
        return invalid();
    value = c;
    return end + 1;
}

// A name with at most one colon, neither first nor last, from b[i] (a letter): its end.
qsizetype ByteParser::qualifiedName(const uchar *b, qsizetype i, qsizetype n)
{
    qsizetype colon = -1;
    qsizetype end = i + 1;
    while (end < n && !is(b[end], NameStop)) {
        if (b[end] == ':') {
            if (colon >= 0)
                return fail(QStringLiteral("A name holds two colons"), end);
            colon = end;
        }
        ++end;
    }
    // A name that touches n may go on in the next piece, so its end is not known yet.
    if (end == n)
        return more;
    if (colon == end - 1)
        return fail(QStringLiteral("A name ends in a colon"), colon);
    if (tooLong(QByteArrayView(reinterpret_cast<const char *>(b) + i, end - i)))
        return fail(QStringLiteral("A name is longer than %1 characters").arg(longestName), i);
    return end;
}

// An attribute's value from its opening quote at b[i]: the offset of its closing quote.
qsizetype ByteParser::attributeValue(const uchar *b, qsizetype i, qsizetype n)
{
    const uchar quote = b[i];
    qsizetype j = i + 1;
    for (;;) {
        while (j < n && !is(b[j], ValueStop))
            ++j;
        if (j == n)
            return more;
        const uchar c = b[j];
        if (c == quote)
            return j;
        if (c == '<')
            return fail(QStringLiteral("An attribute's value holds \"<\""), j);
        if (c == '&') {
            // The character is thrown away: this pass checks the references and finds the closing
            // quote, and decodeValue() reads them again once the tag is whole.
            char32_t value = 0;
            const qsizetype end = reference(b, j, n, value);
            if (end < 0)
                return end;
            j = end;
        } else if (c < 0x20 && !is(c, Space)) {
            return fail(QStringLiteral("An attribute's value holds a control character"), j);
        } else {
            // White space, or the quote of the other kind, which is part of the value.
            ++j;
        }
    }
}

// The value between from and to, its references replaced; white space becomes a space when
// `normalize` (a carriage return and line feed together become one), as in an element's
// attributes.
QString ByteParser::decodeValue(const uchar *b, qsizetype from, qsizetype to, bool normalize)
{
    QString value;
    // Where the bytes not yet copied begin; each replacement copies up to itself and moves this
    // past it.
    qsizetype run = from;
    const auto flush = [&](qsizetype end) {
        if (end > run)
            value.append(textOf(b, run, end));
    };
    qsizetype j = from;
    while (j < to) {
        const uchar c = b[j];
        if (c == '&') {
            flush(j);
            char32_t ch = 0;
            // The result is not tested because attributeValue() has already accepted every
            // reference in this range. Call this only on a range it has passed.
            j = reference(b, j, to, ch);
            if (QChar::requiresSurrogates(ch)) {
                value.append(QChar(QChar::highSurrogate(ch)));
                value.append(QChar(QChar::lowSurrogate(ch)));
            } else {
                value.append(QChar(char16_t(ch)));
            }
            // A character from a reference is not looked at again, so "&#10;" stays a line feed
            // where a raw one becomes a space.
            run = j;
        } else if (is(c, Space) && (normalize || c == '\r')) {
            flush(j);
            value.append(normalize ? u' ' : u'\n');
            // A carriage return and line feed are passed together, so "a\r\nb" gives one space or
            // one line feed between the letters.
            j += c == '\r' && j + 1 < to && b[j + 1] == '\n' ? 2 : 1;
            run = j;
        } else {
            ++j;
        }
    }
    flush(to);
    return value;
}

qsizetype ByteParser::markup(const uchar *b, qsizetype i, qsizetype n)
{
    if (i + 1 >= n)
        return more;
    const uchar c = b[i + 1];
    qsizetype end = 0;
    if (c == '/')
        end = endTag(b, i, n);
    else if (c == '?')
        end = instruction(b, i, n);
    else if (c == '!')
        end = commentCdataOrDoctype(b, i, n);
    else if (is(c, NameStart))
        end = startTag(b, i, n);
    else
        return fail(QStringLiteral("\"<\" is not followed by a name"), i);
    // Whole markup ends a row of brackets, so "]]" before a tag and ">" after it do not make
    // "]]>". When the markup is cut short nothing changes, as it will be read again.
    if (end >= 0) {
        _brackets = 0;
        _literalBracket = false;
    }
    return end;
}

qsizetype ByteParser::startTag(const uchar *b, qsizetype i, qsizetype n)
{
    const qsizetype nameEnd = qualifiedName(b, i + 1, n);
    if (nameEnd < 0)
        return nameEnd;
    bool empty = false;
    const qsizetype j = tagAttributes(b, nameEnd, n, empty);
    if (j < 0)
        return j;
    // The whole tag is here: now it counts.
    const QByteArrayView name(reinterpret_cast<const char *>(b) + i + 1, nameEnd - i - 1);
    if (_where == Where::Epilog)
        return stop(QStringLiteral("Extra content at end of document."));
    bool valid = false;
    const int tag = _w._tags->intern(name, valid);
    if (!valid)
        return fail(QStringLiteral("<%1> is not a valid XML name").arg(textOf(name)), i);
    if (const std::optional<Span> twice = attributeGivenTwice(b))
        return fail(QStringLiteral("The attribute %1 is given twice in <%2>")
                        .arg(textOf(b, twice->from, twice->to), textOf(name)),
                    twice->from);
    // Tested before the push: with maxDepth elements open, one more is refused.
    if (_stack.size() >= size_t(ReplyWalker::maxDepth))
        return stop(QStringLiteral("The reply nests elements more than %1 deep")
                        .arg(ReplyWalker::maxDepth));
    // Must come before opened(), which closes an empty element at once: for a reply of just
    // "<a/>", closed() sets Epilog, and this line would undo it.
    _where = Where::Content;
    opened(tag, empty, b);
    return j;
}

// The attributes of a start tag from b[j], just after its name, up to its end, into
// _attributes: the offset past its ">" (`empty` when it ends in "/>").
qsizetype ByteParser::tagAttributes(const uchar *b, qsizetype j, qsizetype n, bool &empty)
{
    // A try that was cut short may have left spans here, and they are offsets into an earlier
    // buffer.
    _attributes.clear();
    for (;;) {
        qsizetype k = j;
        while (k < n && is(b[k], Space))
            ++k;
        if (k == n)
            return more;
        if (b[k] == '>')
            return k + 1;
        if (b[k] == '/') {
            if (k + 1 == n)
                return more;
            if (b[k + 1] != '>')
                return fail(QStringLiteral("\"/\" in a tag is not followed by \">\""), k);
            empty = true;
            return k + 2;
        }
        // k == j means no white space came before this attribute, so a="1"b="2" is refused.
        if (k == j || !is(b[k], NameStart))
            return fail(QStringLiteral("A tag holds something that is not an attribute"), k);
        const qsizetype keyEnd = qualifiedName(b, k, n);
        if (keyEnd < 0)
            return keyEnd;
        qsizetype v = keyEnd;
        while (v < n && is(b[v], Space))
            ++v;
        if (v == n)
            return more;
        if (b[v] != '=')
            return fail(QStringLiteral("An attribute's name is not followed by \"=\""), v);
        ++v;
        while (v < n && is(b[v], Space))
            ++v;
        if (v == n)
            return more;
        if (b[v] != '"' && b[v] != '\'')
            return fail(QStringLiteral("An attribute's value is not in quotes"), v);
        const qsizetype close = attributeValue(b, v, n);
        if (close < 0)
            return close;
        // Offsets into b, the value without its quotes; they hold only while this buffer is being
        // parsed.
        _attributes.push_back({{k, keyEnd}, {v + 1, close}});
        j = close + 1;
    }
}

// A name given twice among the tag's _attributes: the second, or none. Found through a hash
// when there are many, so that a tag of any length is read in time proportional to it.
std::optional<ByteParser::Span> ByteParser::attributeGivenTwice(const uchar *b) const
{
    const auto key = [b](const Span &s) {
        return std::string_view(reinterpret_cast<const char *>(b) + s.from, size_t(s.to - s.from));
    };
    // Up to eight names need at most 28 comparisons, fewer than would repay building a set.
    if (_attributes.size() <= 8) {
        for (size_t a = 1; a < _attributes.size(); ++a)
            for (size_t o = 0; o < a; ++o)
                if (key(_attributes[a].first) == key(_attributes[o].first))
                    return _attributes[a].first;
    } else {
        // The views point into b and copy nothing; the set is gone before the buffer changes.
        std::unordered_set<std::string_view> seen;
        seen.reserve(_attributes.size());
        for (const auto &[k, v] : _attributes)
            if (!seen.insert(key(k)).second)
                return k;
    }
    return std::nullopt;
}

// An element's start has been read whole: the same tree as the text entry builds.
void ByteParser::opened(int tag, bool empty, const uchar *b)
{
    XmlTree &tree = _w._tree;
    // Each element goes on this stack, in an object or not, for matching its end tag and limiting
    // the depth. _w._open holds only the nodes being built, and is empty outside objects.
    _stack.push_back(tag);
    const bool object = tree._tags[size_t(tag)].object;
    if (_w._open.empty()) {
        if (!object) {
            if (empty)
                closed();
            return; // outside every object: parsed, not kept
        }
        // Only the outermost object starts a tree; an object inside it becomes a node of the same
        // tree.
        tree._startObject();
    }
    XmlTree::Node node;
    node.tag = tag;
    node.textBegin = tree._text.size();
    // Attributes are decoded and kept for object elements alone; those of other elements have been
    // checked and go no further.
    if (object) {
        QList<std::pair<QString, QString>> attributes;
        attributes.reserve(qsizetype(_attributes.size()));
        for (const auto &[k, v] : _attributes)
            attributes.append({textOf(b, k.from, k.to), decodeValue(b, v.from, v.to, true)});
        // The index the list is about to get, so it is taken before the push.
        node.attributes = int(tree._attributes.size());
        tree._attributes.push_back(std::move(attributes));
    }
    tree._nodes.push_back(node);
    _w._open.push_back(tree.size() - 1);
    if (empty)
        closed();
}

void ByteParser::closed()
{
    _stack.pop_back();
    if (_stack.empty())
        _where = Where::Epilog;
    // The element stood outside every object, so it has no node to complete.
    if (_w._open.empty())
        return;
    XmlTree &tree = _w._tree;
    XmlTree::Node &node = tree._nodes[size_t(_w._open.back())];
    // One past the last node inside this one: a node at index 5 with two nodes below it ends at 8,
    // and a leaf there at 6.
    node.end = tree.size();
    // The text from textBegin to here includes that of the elements inside.
    node.textEnd = tree._text.size();
    _w._open.pop_back();
    // The outermost object is complete, so its tree is handed on now, before the rest of the reply
    // is read.
    if (_w._open.empty())
        _w.deliver();
}

qsizetype ByteParser::endTag(const uchar *b, qsizetype i, qsizetype n)
{
    qsizetype end = i + 2;
    while (end < n && !is(b[end], NameStop))
        ++end;
    qsizetype k = end;
    while (k < n && is(b[k], Space))
        ++k;
    // The byte after the name and its white space must be here before anything is judged, so a
    // name cut short is not taken for a wrong one.
    if (k == n)
        return more;
    const QByteArrayView name(reinterpret_cast<const char *>(b) + i + 2, end - i - 2);
    if (_stack.empty())
        return fail(QStringLiteral("</%1> closes no element").arg(textOf(name)), i);
    const QByteArrayView open = _w._tags->utf8(_stack.back());
    // Compared as bytes, prefix and letter case included, with the element opened last.
    if (name != open)
        return fail(
            QStringLiteral("The element <%1> is closed by </%2>").arg(textOf(open), textOf(name)),
            i);
    if (b[k] != '>')
        return fail(QStringLiteral("</%1 is not closed by \">\"").arg(textOf(name)), k);
    closed();
    return k + 1;
}

} // namespace fenbridge::detail
