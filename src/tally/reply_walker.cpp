#include "reply_walker.h"

#include "tally_errors.h"
#include "xml_tokenizer_p.h"

#include <QXmlStreamReader>
#include <algorithm>
#include <utility>

namespace fenbridge::detail {

ReplyWalker::ReplyWalker(QList<QString> objectNames, OnObject onObject, qsizetype chunk)
    : _objectNames(std::move(objectNames)), _onObject(std::move(onObject)),
      _chunk(std::max<qsizetype>(1, chunk)),
      _tags(std::make_unique<TagTable>(_tree._tags, _objectNames)),
      _parser(std::make_unique<ByteParser>(*this))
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
    walker._textPath = true;
    const QStringView all(reply);
    qsizetype pos = 0;
    QString chunk;
    CleanState cleaning;
    do {
        chunk.resize(0);
        pos = cleanSome(all, pos, std::max<qsizetype>(1, pieces), chunk, cleaning);
        // The parser misses a "]]>" in text whose "]" ends one piece and whose ">" begins
        // the next, and would accept what it refuses whole: a piece never ends on "]".
        while (pos < all.size() && chunk.endsWith(u']'))
            pos = cleanSome(all, pos, 1, chunk, cleaning);
        walker._checkKeys = cleaning.keptControl();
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

bool ReplyWalker::add(const QByteArray &piece)
{
    if (piece.isEmpty())
        return !_failure;
    if (_encoding == Encoding::Unknown) {
        // A body that begins with a UTF-16 byte-order mark cannot be UTF-8 (FF and FE never
        // occur in it): Tally writes UTF-16 when asked to, and such a body is read as UTF-16.
        _head.append(piece);
        if (_head.size() < 2)
            return !_failure;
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
        return !_failure;
    }
    if (_encoding == Encoding::Utf8)
        addUtf8(piece);
    else
        addUtf16(piece);
    return !_failure;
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
        const CleanedBytes step = cleanBytes(bytes.constData(), pos, n, budget, atEnd, _atStart,
                                             cleaned, _malformed, _cleaning);
        if (step.end == pos)
            break;
        _atStart = false;
        if (step.changed)
            feed(cleaned.constData(), cleaned.size());
        else
            feed(bytes.constData() + pos, step.end - pos);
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

void ReplyWalker::feed(const char *bytes, qsizetype n)
{
    if (n > 0 && !_failure)
        _parser->feed(bytes, n);
}

void ReplyWalker::finish()
{
    if (_textPath)
        finishText();
    else
        finishBytes();
    if (_failure)
        throw TallyFormatError(*_failure);
}

void ReplyWalker::finishBytes()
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
    if (!_failure)
        _parser->finish();
}

void ReplyWalker::finishText()
{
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
        // A document type there is a token of its own, not an error, to the parser.
        while (!xml.atEnd())
            if (xml.readNext() == QXmlStreamReader::DTD) {
                _failure = dtdRefused();
                return;
            }
        if (xml.hasError())
            _failure = xml.errorString();
    }
}

void ReplyWalker::deliver()
{
    _onObject(_tree, 0);
    for (int i = 1; i < _tree.size(); ++i)
        if (_tree._tags[size_t(_tree._nodes[size_t(i)].tag)].object)
            _onObject(_tree, i);
}

// The text entry's parser stands on an element's start: the same tree as the bytes'
// tokenizer builds.
void ReplyWalker::elementStarted()
{
    // Every object's fields are looked for among its descendants, so nesting would
    // cost time with its square; real replies are a few levels deep.
    if (++_depth > maxDepth) {
        _failure = QStringLiteral("The reply nests elements more than %1 deep").arg(maxDepth);
        return;
    }
    // QXmlStreamReader takes a control character inside an attribute's name, where the
    // cleaning leaves it to be refused (as the bytes' tokenizer does).
    if (_checkKeys) {
        for (const QXmlStreamAttribute &a : _xml.attributes()) {
            const QStringView key = a.qualifiedName();
            if (std::any_of(key.begin(), key.end(),
                            [](QChar c) { return isControl(c.unicode()); })) {
                _failure = QStringLiteral("An attribute's name holds a control character");
                return;
            }
        }
    }
    const QStringView name = _xml.qualifiedName();
    if (_open.empty()) {
        const int tag = _tags->intern(name);
        if (!_tree._tags[size_t(tag)].object)
            return; // outside every object: parsed, not kept
        _tree._startObject();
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
            _failure = dtdRefused();
            return;
        case QXmlStreamReader::StartElement:
            elementStarted();
            if (_failure)
                return;
            break;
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
