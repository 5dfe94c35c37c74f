#include "reply_walker.h"

#include "tally_errors.h"

#include <QHash>
#include <QStringEncoder>
#include <QXmlStreamReader>
#include <algorithm>

namespace fenbridge::detail {

namespace {

// Length of a reference &#0; .. &#31; at reply[i] (which is '&'), or 0, for the characters
// XML refuses: tab, line feed and carriage return (&#9; &#10; &#13;) stay, and so do
// zero-padded and hexadecimal forms.
qsizetype controlReferenceLength(QStringView reply, qsizetype i)
{
    const qsizetype n = reply.size();
    if (i + 3 >= n || reply[i + 1] != u'#' || !isAsciiDigit(reply[i + 2]))
        return 0;
    const char16_t d1 = reply[i + 2].unicode();
    if (reply[i + 3] == u';')
        return d1 == '9' ? 0 : 4; // &#9; is a tab, which XML carries
    if (i + 4 >= n || !isAsciiDigit(reply[i + 3]) || reply[i + 4] != u';')
        return 0;
    const char16_t d2 = reply[i + 3].unicode();
    // &#10; and &#13; are the line breaks of addresses and narrations: kept.
    if (d1 == '1' && (d2 == '0' || d2 == '3'))
        return 0;
    if (d1 == '1' || d1 == '2' || (d1 == '3' && (d2 == '0' || d2 == '1')))
        return 5;
    return 0;
}

bool refused(char16_t c)
{
    return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF;
}

} // namespace

qsizetype cleanSome(QStringView reply, qsizetype pos, qsizetype budget, QString &out)
{
    const qsizetype n = reply.size();
    const qsizetype stop = std::min(n, pos + budget);
    qsizetype runStart = pos;
    qsizetype i = pos;
    while (i < stop) {
        const char16_t c = reply[i].unicode();
        if (c >= 0x20 && c != u'&' && c < 0xFFFE) {
            ++i;
            continue;
        }
        qsizetype drop = 0;
        if (c == u'&')
            drop = controlReferenceLength(reply, i);
        else if (refused(c))
            drop = 1;
        if (drop == 0) {
            ++i;
            continue;
        }
        out.append(reply.sliced(runStart, i - runStart));
        i += drop;
        runStart = i;
    }
    if (i < n && i > pos && reply[i - 1].isHighSurrogate() && reply[i].isLowSurrogate())
        ++i;
    out.append(reply.sliced(runStart, i - runStart));
    return i;
}

namespace {

// Length of a reference &#0; .. &#31; at in[i] (which is '&') that controlReferenceLength
// would remove, 0 when there is none, or -1 when in[n] is reached before that is known.
int controlReferenceBytes(const uchar *in, qsizetype i, qsizetype n, bool atEnd)
{
    const auto at = [&](qsizetype k) { return i + k < n ? int(in[i + k]) : -1; };
    const auto digit = [](int c) { return c >= '0' && c <= '9'; };
    const int hash = at(1);
    const int d1 = at(2);
    const int third = at(3);
    if (hash < 0 || (hash == '#' && (d1 < 0 || (digit(d1) && third < 0))))
        return atEnd ? 0 : -1;
    if (hash != '#' || !digit(d1))
        return 0;
    if (third == ';')
        return d1 == '9' ? 0 : 4; // &#9; is a tab, which XML carries
    if (!digit(third))
        return 0;
    const int semicolon = at(4);
    if (semicolon < 0)
        return atEnd ? 0 : -1;
    if (semicolon != ';')
        return 0;
    // &#10; and &#13; are the line breaks of addresses and narrations: kept.
    if (d1 == '1' && (third == '0' || third == '3'))
        return 0;
    if (d1 == '1' || d1 == '2' || (d1 == '3' && (third == '0' || third == '1')))
        return 5;
    return 0;
}

// Length of the well-formed UTF-8 sequence at in[i] (a byte of 0x80 or more), 0 when that
// byte begins none, or -1 when in[n] is reached before that is known. The ranges are those of
// decodeReply's decoder: no overlong forms, no surrogates, nothing past U+10FFFF.
int sequenceLength(const uchar *in, qsizetype i, qsizetype n, bool atEnd)
{
    const uchar lead = in[i];
    int length = 0;
    uchar low = 0x80; // range of the first continuation byte
    uchar high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    for (int k = 1; k < length; ++k) {
        if (i + k >= n)
            return atEnd ? 0 : -1;
        const uchar c = in[i + k];
        if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF))
            return 0;
    }
    return length;
}

} // namespace

CleanedBytes cleanBytes(const char *bytes, qsizetype pos, qsizetype n, qsizetype budget, bool atEnd,
                        bool atStart, QByteArray &out, qsizetype &malformed)
{
    const auto *in = reinterpret_cast<const uchar *>(bytes);
    const qsizetype stop = n - pos > budget ? pos + budget : n;
    qsizetype i = pos;
    qsizetype runStart = pos; // the bytes kept as they are since the last change
    bool changed = false;
    const auto change = [&](qsizetype skip, bool replace) {
        if (!changed) {
            out.resize(0);
            changed = true;
        }
        out.append(bytes + runStart, i - runStart);
        if (replace)
            out.append("\xEF\xBF\xBD", 3);
        i += skip;
        runStart = i;
    };
    while (i < stop) {
        const uchar c = in[i];
        if (c >= 0x20 && c < 0x80 && c != '&') {
            ++i;
            continue;
        }
        if (c == '&') {
            const int drop = controlReferenceBytes(in, i, n, atEnd);
            if (drop < 0)
                break;
            if (drop > 0)
                change(drop, false);
            else
                ++i;
            continue;
        }
        if (c < 0x80) {
            if (c == '\t' || c == '\n' || c == '\r')
                ++i;
            else
                change(1, false);
            continue;
        }
        const int length = sequenceLength(in, i, n, atEnd);
        if (length < 0)
            break;
        if (length == 0) {
            ++malformed;
            change(1, true);
        } else if (length == 3 && c == 0xEF &&
                   ((in[i + 1] == 0xBF && in[i + 2] >= 0xBE) ||
                    (i == 0 && atStart && in[1] == 0xBB && in[2] == 0xBF))) {
            change(3, false); // U+FFFE, U+FFFF, or the byte-order mark that begins the body
        } else {
            i += length;
        }
    }
    if (changed)
        out.append(bytes + runStart, i - runStart);
    return {i, changed};
}

QStringView XmlTree::textView(int i) const
{
    const Node &node = _nodes[size_t(i)];
    return QStringView(_text).sliced(node.textBegin, node.textEnd - node.textBegin);
}

int XmlTree::childElement(int i, QLatin1StringView upperTag) const
{
    for (int c = i + 1; c < end(i); c = end(c))
        if (hasLocalName(c, upperTag))
            return c;
    return -1;
}

std::optional<QString> XmlTree::child(int i, QLatin1StringView upperTag) const
{
    const int c = childElement(i, upperTag);
    if (c < 0)
        return std::nullopt;
    return trimmedText(c);
}

std::optional<QString> XmlTree::attribute(int i, QStringView name) const
{
    const int index = _nodes[size_t(i)].attributes;
    if (index < 0)
        return std::nullopt;
    for (const auto &[key, value] : _attributes[size_t(index)])
        if (key == name)
            return value;
    return std::nullopt;
}

// Interns element names so that a node costs no allocation of its own.
class TagTable {
public:
    TagTable(std::vector<XmlTree::Tag> &tags, const QList<QString> &objectNames)
        : _tags(tags), _objectNames(objectNames)
    {
    }

    int intern(QStringView name)
    {
        const auto found = _index.constFind(name);
        if (found != _index.constEnd())
            return found.value();
        XmlTree::Tag tag;
        tag.name = name.toString();
        const qsizetype colon = tag.name.lastIndexOf(u':');
        tag.localUpper = tag.name.mid(colon + 1).toUpper();
        tag.object = _objectNames.contains(tag.name);
        const int id = int(_tags.size());
        _tags.push_back(std::move(tag));
        // The key views the interned string, whose data stays put when the vector grows.
        _index.insert(QStringView(_tags.back().name), id);
        return id;
    }

private:
    std::vector<XmlTree::Tag> &_tags;
    const QList<QString> &_objectNames;
    QHash<QStringView, int> _index;
};

ReplyWalker::ReplyWalker(QList<QString> objectNames, OnObject onObject, qsizetype chunk)
    : _objectNames(std::move(objectNames)), _onObject(std::move(onObject)),
      _chunk(std::max<qsizetype>(1, chunk)),
      _tags(std::make_unique<TagTable>(_tree._tags, _objectNames))
{
    _xml.setNamespaceProcessing(false);
    // Text from here on is UTF-8 whatever the XML declaration names: the body was read as
    // UTF-8 (or UTF-16, made UTF-8 on the way) before the parser sees it.
    _xml.addData(QString());
}

ReplyWalker::~ReplyWalker() = default;

void ReplyWalker::walk(const QString &reply, const QList<QString> &objectNames,
                       const OnObject &onObject, qsizetype pieces)
{
    ReplyWalker walker(objectNames, onObject);
    const QStringView all(reply);
    qsizetype pos = 0;
    QString chunk;
    do {
        chunk.resize(0);
        pos = cleanSome(all, pos, std::max<qsizetype>(1, pieces), chunk);
        // The parser misses a "]]>" in text whose "]" ends one piece and whose ">" begins
        // the next, and would accept what it refuses whole: a piece never ends on "]".
        while (pos < all.size() && chunk.endsWith(u']'))
            pos = cleanSome(all, pos, 1, chunk);
        walker.feedText(chunk);
    } while (pos < all.size() && !walker._failure);
    walker.finish();
}

void ReplyWalker::feedText(const QString &chunk)
{
    if (_failure)
        return;
    if (_ended) {
        _trailing.append(chunk.toUtf8());
        return;
    }
    _xml.addData(chunk);
    pump();
}

void ReplyWalker::add(const QByteArray &piece)
{
    if (piece.isEmpty())
        return;
    if (_encoding == Encoding::Unknown) {
        // A body that begins with a UTF-16 byte-order mark cannot be UTF-8 (FF and FE never
        // occur in it): Tally writes UTF-16 when asked to, and such a body is read as UTF-16.
        _head.append(piece);
        if (_head.size() < 2)
            return;
        const QByteArray head = std::exchange(_head, QByteArray());
        if (head.startsWith("\xff\xfe") || head.startsWith("\xfe\xff")) {
            _encoding = head[0] == '\xff' ? Encoding::Utf16LE : Encoding::Utf16BE;
            // The mark is gone already: a second one is a character of the text.
            _atStart = false;
            addUtf16(QByteArrayView(head).sliced(2));
        } else {
            _encoding = Encoding::Utf8;
            addUtf8(head);
        }
        return;
    }
    if (_encoding == Encoding::Utf8)
        addUtf8(piece);
    else
        addUtf16(piece);
}

void ReplyWalker::addUtf8(const QByteArray &piece)
{
    qsizetype from = 0;
    // Bytes whose meaning waited for this piece are read with its first bytes; once they are
    // read, the rest of the piece is read where it is.
    while (!_carry.isEmpty() && from < piece.size()) {
        const qsizetype take =
            std::min(piece.size() - from, std::max<qsizetype>(16, _carry.size()));
        _carry.append(piece.constData() + from, take);
        from += take;
        const qsizetype used = cleanAndFeed(_carry, 0, false);
        const qsizetype left = _carry.size() - used;
        if (left <= take) {
            from -= left;
            _carry.clear();
        } else {
            _carry.remove(0, used);
        }
    }
    if (!_carry.isEmpty())
        return;
    const qsizetype used = cleanAndFeed(piece, from, false);
    if (used < piece.size())
        _carry = piece.sliced(used);
}

// Cleans bytes[from..] into chunks for the parser; returns where it stopped (bytes that wait
// for the next piece are left). Bytes of no more than two chunks go as one, and when they
// need no cleaning they are handed over as they are, without a copy.
qsizetype ReplyWalker::cleanAndFeed(const QByteArray &bytes, qsizetype from, bool atEnd)
{
    const qsizetype n = bytes.size();
    QByteArray cleaned;
    qsizetype pos = from;
    while (pos < n) {
        const qsizetype budget = n - pos <= 2 * _chunk ? n - pos : _chunk;
        const CleanedBytes step =
            cleanBytes(bytes.constData(), pos, n, budget, atEnd, _atStart, cleaned, _malformed);
        if (step.end == pos)
            break;
        _atStart = false;
        const bool last = atEnd && step.end == n;
        if (step.changed)
            feed(std::exchange(cleaned, QByteArray()), last);
        else if (pos == 0 && step.end == n)
            feed(bytes, last);
        else
            feed(QByteArray(bytes.constData() + pos, step.end - pos), last);
        pos = step.end;
    }
    return pos;
}

void ReplyWalker::addUtf16(QByteArrayView bytes)
{
    QByteArray utf8;
    utf8.reserve(bytes.size() / 2 * 3 + 8);
    const bool little = _encoding == Encoding::Utf16LE;
    const auto put = [&utf8](char32_t c) {
        if (c < 0x80) {
            utf8.append(char(c));
        } else if (c < 0x800) {
            utf8.append(char(0xC0 | (c >> 6)));
            utf8.append(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            utf8.append(char(0xE0 | (c >> 12)));
            utf8.append(char(0x80 | ((c >> 6) & 0x3F)));
            utf8.append(char(0x80 | (c & 0x3F)));
        } else {
            utf8.append(char(0xF0 | (c >> 18)));
            utf8.append(char(0x80 | ((c >> 12) & 0x3F)));
            utf8.append(char(0x80 | ((c >> 6) & 0x3F)));
            utf8.append(char(0x80 | (c & 0x3F)));
        }
    };
    // An unpaired surrogate becomes U+FFFD, as a malformed byte of UTF-8 does.
    const auto unpaired = [&] {
        _malformed += 2;
        put(QChar::ReplacementCharacter);
    };
    const auto take = [&](uchar first, uchar second) {
        const char16_t u = little ? char16_t(second << 8 | first) : char16_t(first << 8 | second);
        if (_highSurrogate) {
            const char16_t high = *std::exchange(_highSurrogate, std::nullopt);
            if (QChar::isLowSurrogate(u)) {
                put(QChar::surrogateToUcs4(high, u));
                return;
            }
            unpaired();
        }
        if (QChar::isHighSurrogate(u))
            _highSurrogate = u;
        else if (QChar::isLowSurrogate(u))
            unpaired();
        else
            put(u);
    };
    qsizetype i = 0;
    if (_oddByte && !bytes.isEmpty()) {
        take(*std::exchange(_oddByte, std::nullopt), uchar(bytes[0]));
        i = 1;
    }
    for (; i + 1 < bytes.size(); i += 2)
        take(uchar(bytes[i]), uchar(bytes[i + 1]));
    if (i < bytes.size())
        _oddByte = uchar(bytes[i]);
    addUtf8(utf8);
}

void ReplyWalker::feed(QByteArray chunk, bool last)
{
    if (!_held.isEmpty())
        chunk.prepend(std::exchange(_held, QByteArray()));
    // The parser misses a "]]>" in text whose "]" ends one chunk and whose ">" begins the
    // next, and would accept what it refuses whole: a chunk never ends on "]".
    if (!last) {
        qsizetype keep = chunk.size();
        while (keep > 0 && chunk[keep - 1] == ']')
            --keep;
        if (keep < chunk.size()) {
            _held = chunk.sliced(keep);
            chunk.truncate(keep);
        }
    }
    if (chunk.isEmpty() || _failure)
        return;
    if (_ended) {
        _trailing.append(chunk);
        return;
    }
    _xml.addData(chunk);
    pump();
}

void ReplyWalker::finish()
{
    if (_encoding == Encoding::Unknown) {
        _encoding = Encoding::Utf8;
        addUtf8(std::exchange(_head, QByteArray()));
    }
    if (_encoding != Encoding::Utf8) {
        // What is left of the units: a high surrogate without its low half, a last odd byte.
        QByteArray rest;
        if (_highSurrogate) {
            _highSurrogate.reset();
            _malformed += 2;
            rest.append("\xEF\xBF\xBD");
        }
        if (_oddByte) {
            _oddByte.reset();
            _malformed += 1;
            rest.append("\xEF\xBF\xBD");
        }
        addUtf8(rest);
    }
    cleanAndFeed(std::exchange(_carry, QByteArray()), 0, true);
    feed(QByteArray(), true);
    if (!_failure && !_ended) {
        pump();
        if (!_failure && !_ended)
            _failure = _xml.errorString(); // cut short
    }
    // After the document element has closed, what is left must be comments, processing
    // instructions and white space. The incremental parser reports the end of the document
    // as soon as the element closes at the end of a chunk, so the rest is checked here.
    if (!_failure && !_trailing.isEmpty()) {
        QXmlStreamReader xml;
        xml.setNamespaceProcessing(false);
        xml.addData(QStringLiteral("<x/>"));
        xml.addData(std::exchange(_trailing, QByteArray()));
        while (!xml.atEnd())
            xml.readNext();
        if (xml.hasError())
            _failure = xml.errorString();
    }
    if (_failure)
        throw TallyFormatError(*_failure);
}

void ReplyWalker::deliver()
{
    _onObject(_tree, 0);
    for (int i = 1; i < _tree.size(); ++i)
        if (_tree._tags[size_t(_tree._nodes[size_t(i)].tag)].object)
            _onObject(_tree, i);
}

// Reads what the parser holds, up to the end of what it was fed.
void ReplyWalker::pump()
{
    for (;;) {
        switch (_xml.readNext()) {
        case QXmlStreamReader::Invalid:
            if (_xml.error() != QXmlStreamReader::PrematureEndOfDocumentError)
                _failure = _xml.errorString();
            return;
        case QXmlStreamReader::EndDocument:
            _ended = true;
            return;
        case QXmlStreamReader::DTD:
            // A reply of Tally's never declares one, and its entities would change names.
            _failure = QStringLiteral("The reply declares a document type (DTD), which Tally's "
                                      "replies never do");
            return;
        case QXmlStreamReader::StartElement: {
            // Every object's fields are looked for among its descendants, so nesting would
            // cost time with its square; real replies are a few levels deep.
            if (++_depth > maxDepth) {
                _failure =
                    QStringLiteral("The reply nests elements more than %1 deep").arg(maxDepth);
                return;
            }
            const QStringView name = _xml.qualifiedName();
            if (_open.empty()) {
                const int tag = _tags->intern(name);
                if (!_tree._tags[size_t(tag)].object)
                    break; // outside every object: parsed, not kept
                _tree._nodes.clear();
                _tree._text.resize(0);
                _tree._attributes.clear();
                XmlTree::Node node;
                node.tag = tag;
                _tree._nodes.push_back(node);
            } else {
                XmlTree::Node node;
                node.tag = _tags->intern(name);
                node.textBegin = _tree._text.size();
                _tree._nodes.push_back(node);
            }
            const int index = _tree.size() - 1;
            XmlTree::Node &node = _tree._nodes.back();
            if (_tree._tags[size_t(node.tag)].object) {
                QList<std::pair<QString, QString>> attributes;
                for (const QXmlStreamAttribute &a : _xml.attributes())
                    attributes.append({a.qualifiedName().toString(), a.value().toString()});
                node.attributes = int(_tree._attributes.size());
                _tree._attributes.push_back(std::move(attributes));
            }
            _open.push_back(index);
            break;
        }
        case QXmlStreamReader::EndElement:
            --_depth;
            if (!_open.empty()) {
                XmlTree::Node &node = _tree._nodes[size_t(_open.back())];
                node.end = _tree.size();
                node.textEnd = _tree._text.size();
                _open.pop_back();
                if (_open.empty())
                    deliver();
            }
            break;
        case QXmlStreamReader::Characters:
        case QXmlStreamReader::EntityReference:
            if (!_open.empty())
                _tree._text.append(_xml.text());
            break;
        default:
            break;
        }
    }
}

} // namespace fenbridge::detail
