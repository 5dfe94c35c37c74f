// The walker with every element of the reply an object, so that every element, its text and
// its attributes are compared, not only those the readers ask for: the bytes read by our own
// tokenizer, in pieces of any size, against the text read by QXmlStreamReader.

#include "fuzz_support.h"

#include "tally/reply_walker.h"
#include "tally/tally_readers.h"
#include "tally/xml_tree.h"

#include <QSet>

namespace fenbridge::fuzz {

namespace {

using detail::ReplyWalker;
using detail::XmlTree;

// What follows each "<" (up to white space, "/" or ">"), and what precedes each "=" (back
// to white space, a quote or "<"): every element's name and every attribute's, and more.
std::pair<QList<QString>, QList<QString>> namesIn(const QString &reply)
{
    QSet<QString> elements;
    QSet<QString> attributes;
    const auto stop = [](QChar c) {
        return c.isSpace() || c == u'/' || c == u'>' || c == u'<' || c == u'=' || c == u'"' ||
               c == u'\'';
    };
    for (qsizetype i = 0; i < reply.size(); ++i) {
        if (reply[i] == u'<') {
            qsizetype end = i + 1;
            while (end < reply.size() && !stop(reply[end]))
                ++end;
            if (end > i + 1)
                elements.insert(reply.mid(i + 1, end - i - 1));
        } else if (reply[i] == u'=') {
            qsizetype from = i;
            while (from > 0 && !stop(reply[from - 1]))
                --from;
            if (from < i)
                attributes.insert(reply.mid(from, i - from));
        }
    }
    return {elements.values(), attributes.values()};
}

// An element as it is handed over: its name, its text, its attributes and how many elements
// it holds (each of which is handed over too).
QString written(const XmlTree &tree, int i, const QList<QString> &attributes)
{
    QString object = tree.name(i).toString();
    object += u'\x1';
    object += tree.textView(i);
    object += u'\x1';
    for (const QString &attribute : attributes)
        if (const auto value = tree.attribute(i, attribute))
            object += attribute + u'=' + *value + u'\x1';
    object += QString::number(tree.end(i) - i);
    return object;
}

} // namespace

// The first byte chooses the pieces (1 to 64 bytes) and the chunks (1 to 4 times that); the
// rest is the reply.
void tallyTokens(QByteArrayView input)
{
    if (input.isEmpty())
        return;
    const qsizetype pieces = 1 + quint8(input[0]) % 64;
    const qsizetype chunk = pieces * (1 + quint8(input[0]) / 64);
    const QByteArrayView body = input.sliced(1);
    const QString reply = tallyreaders::decodeReply(body.toByteArray());
    const auto names = namesIn(reply);
    const QList<QString> &elements = names.first;
    QList<QString> attributes = names.second;
    attributes.sort();

    std::optional<QStringList> text = QStringList();
    try {
        ReplyWalker::walk(reply, elements, [&](const XmlTree &tree, int i) {
            text->append(written(tree, i, attributes));
        });
    } catch (const TallyFormatError &) {
        text.reset();
    }

    std::optional<QStringList> bytes = QStringList();
    ReplyWalker walker(
        elements, [&](const XmlTree &tree, int i) { bytes->append(written(tree, i, attributes)); },
        chunk);
    try {
        for (qsizetype at = 0; at < body.size(); at += pieces)
            walker.add(body.sliced(at, std::min(pieces, body.size() - at)).toByteArray());
        walker.finish();
    } catch (const TallyFormatError &) {
        bytes.reset();
    }
    if (mayHoldOverlongName(reply))
        return;
    if (text.has_value() != bytes.has_value())
        finding(QStringLiteral("the reply is %1 as text and %2 as bytes in pieces of %3")
                    .arg(text ? QStringLiteral("accepted") : QStringLiteral("refused"),
                         bytes ? QStringLiteral("accepted") : QStringLiteral("refused"))
                    .arg(pieces));
    check(text == bytes, "every element the same from the text and from the bytes");
}

} // namespace fenbridge::fuzz
