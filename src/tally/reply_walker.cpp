#include "reply_walker.h"

#include "tally_errors.h"

#include <QHash>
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

namespace {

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

[[noreturn]] void fail(const QXmlStreamReader &xml)
{
    throw TallyFormatError(xml.errorString());
}

// After the document element has closed, what is left must be comments, processing
// instructions and white space. The incremental parser reports the end of the document as
// soon as the element closes at the end of a chunk, so the rest is checked here.
void checkTrailing(QStringView reply, qsizetype pos)
{
    QString rest = QStringLiteral("<x/>");
    while (pos < reply.size())
        pos = cleanSome(reply, pos, ReplyWalker::pieceChars, rest);
    QXmlStreamReader xml(rest);
    xml.setNamespaceProcessing(false);
    while (!xml.atEnd())
        xml.readNext();
    if (xml.hasError())
        fail(xml);
}

} // namespace

void ReplyWalker::walk(const QString &reply, const QList<QString> &objectNames,
                       const std::function<void(const XmlTree &, int)> &onObject, qsizetype pieces)
{
    XmlTree tree;
    TagTable tags(tree._tags, objectNames);
    std::vector<int> open; // the open elements of the object being read

    QXmlStreamReader xml;
    xml.setNamespaceProcessing(false);
    const QStringView all(reply);
    qsizetype pos = 0;
    QString chunk;
    const auto feed = [&] {
        chunk.resize(0);
        pos = cleanSome(all, pos, std::max<qsizetype>(1, pieces), chunk);
        // The parser misses a "]]>" in text whose "]" ends one piece and whose ">" begins
        // the next, and would accept what it refuses whole: a piece never ends on "]".
        while (pos < all.size() && chunk.endsWith(u']'))
            pos = cleanSome(all, pos, 1, chunk);
        xml.addData(chunk);
    };
    int depth = 0;
    const auto deliver = [&] {
        onObject(tree, 0);
        for (int i = 1; i < tree.size(); ++i)
            if (tree._tags[size_t(tree._nodes[size_t(i)].tag)].object)
                onObject(tree, i);
    };

    feed();
    for (;;) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        switch (token) {
        case QXmlStreamReader::Invalid:
            if (xml.error() == QXmlStreamReader::PrematureEndOfDocumentError && pos < all.size()) {
                feed();
                continue;
            }
            fail(xml);
        case QXmlStreamReader::EndDocument:
            checkTrailing(all, pos);
            return;
        case QXmlStreamReader::DTD:
            // A reply of Tally's never declares one, and its entities would change names.
            throw TallyFormatError(
                QStringLiteral("The reply declares a document type (DTD), which Tally's "
                               "replies never do"));
        case QXmlStreamReader::StartElement: {
            // Every object's fields are looked for among its descendants, so nesting would
            // cost time with its square; real replies are a few levels deep.
            if (++depth > maxDepth)
                throw TallyFormatError(
                    QStringLiteral("The reply nests elements more than %1 deep").arg(maxDepth));
            const QStringView name = xml.qualifiedName();
            if (open.empty()) {
                const int tag = tags.intern(name);
                if (!tree._tags[size_t(tag)].object)
                    break; // outside every object: parsed, not kept
                tree._nodes.clear();
                tree._text.resize(0);
                tree._attributes.clear();
                XmlTree::Node node;
                node.tag = tag;
                tree._nodes.push_back(node);
            } else {
                XmlTree::Node node;
                node.tag = tags.intern(name);
                node.textBegin = tree._text.size();
                tree._nodes.push_back(node);
            }
            const int index = tree.size() - 1;
            XmlTree::Node &node = tree._nodes.back();
            if (tree._tags[size_t(node.tag)].object) {
                QList<std::pair<QString, QString>> attributes;
                for (const QXmlStreamAttribute &a : xml.attributes())
                    attributes.append({a.qualifiedName().toString(), a.value().toString()});
                node.attributes = int(tree._attributes.size());
                tree._attributes.push_back(std::move(attributes));
            }
            open.push_back(index);
            break;
        }
        case QXmlStreamReader::EndElement:
            --depth;
            if (!open.empty()) {
                XmlTree::Node &node = tree._nodes[size_t(open.back())];
                node.end = tree.size();
                node.textEnd = tree._text.size();
                open.pop_back();
                if (open.empty())
                    deliver();
            }
            break;
        case QXmlStreamReader::Characters:
        case QXmlStreamReader::EntityReference:
            if (!open.empty())
                tree._text.append(xml.text());
            break;
        default:
            break;
        }
    }
}

} // namespace fenbridge::detail
