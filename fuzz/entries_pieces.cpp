// The walker under every reader, fed the same reply in its usual pieces and in small ones:
// whether the reply is accepted, and every object it hands over, must not depend on where
// the pieces fall. And the body's bytes, fed as they come in pieces of any size, must read as
// their decoded text does, with the same count of malformed bytes.

#include "fuzz_support.h"

#include "tally/reply_walker.h"
#include "tally/tally_readers.h"
#include "tally/xml_tree.h"

namespace fenbridge::fuzz {

namespace {

using detail::ReplyWalker;
using detail::XmlTree;

const QList<QString> &objectNames()
{
    static const QList<QString> objects{
        QStringLiteral("COMPANY"),   QStringLiteral("GROUP"),          QStringLiteral("LEDGER"),
        QStringLiteral("STOCKITEM"), QStringLiteral("VOUCHER"),        QStringLiteral("RESULT"),
        QStringLiteral("CREATED"),   QStringLiteral("CURRENTCOMPANY"), QStringLiteral("LINEERROR")};
    return objects;
}

// An object handed over, written out with its elements, texts and the attributes the
// readers use.
QString written(const XmlTree &tree, int i)
{
    QString object;
    for (int j = i; j < tree.end(i); ++j) {
        object += tree.name(j);
        object += u'\x1';
        object += tree.textView(j);
        object += u'\x1';
        for (const char16_t *attribute : {u"NAME", u"VCHTYPE"})
            object += tree.attribute(j, attribute).value_or(QStringLiteral("-")) + QChar(u'\x1');
        object += u'\x2';
    }
    return object;
}

// Each object handed over; nothing when the reply is refused.
std::optional<QStringList> walked(const QString &reply, qsizetype pieces)
{
    QStringList out;
    try {
        ReplyWalker::walk(
            reply, objectNames(), [&](const XmlTree &tree, int i) { out.append(written(tree, i)); },
            pieces);
    } catch (const TallyFormatError &) {
        return std::nullopt;
    }
    return out;
}

// The same of the body's bytes, given in pieces of `pieces` bytes and fed to the parser in
// chunks of at most `chunk`.
std::optional<QStringList> walkedBytes(QByteArrayView body, qsizetype pieces, qsizetype chunk,
                                       qsizetype &malformed)
{
    QStringList out;
    ReplyWalker walker(
        objectNames(), [&](const XmlTree &tree, int i) { out.append(written(tree, i)); }, chunk);
    try {
        for (qsizetype at = 0; at < body.size(); at += pieces)
            walker.add(body.sliced(at, std::min(pieces, body.size() - at)).toByteArray());
        walker.finish();
    } catch (const TallyFormatError &) {
        malformed = walker.malformed();
        return std::nullopt;
    }
    malformed = walker.malformed();
    return out;
}

} // namespace

// The first byte chooses the small pieces (1 to 64 characters); the rest is the reply.
void tallyPieces(QByteArrayView input)
{
    if (input.isEmpty())
        return;
    const qsizetype pieces = 1 + quint8(input[0]) % 64;
    const QByteArrayView body = input.sliced(1);
    qsizetype malformed = 0;
    const QString reply = tallyreaders::decodeReply(body.toByteArray(), &malformed);
    const auto whole = walked(reply, ReplyWalker::pieceChars);
    const auto small = walked(reply, pieces);
    if (whole.has_value() != small.has_value())
        finding(QStringLiteral("the reply is %1 whole and %2 in pieces of %3")
                    .arg(whole ? QStringLiteral("accepted") : QStringLiteral("refused"),
                         small ? QStringLiteral("accepted") : QStringLiteral("refused"))
                    .arg(pieces));
    check(whole == small, "the same objects whole and in pieces");

    // The bytes in pieces of 1 to 64 and in chunks of 1 to 4 times that.
    qsizetype counted = -1;
    const auto bytes = walkedBytes(body, pieces, pieces * (1 + quint8(input[0]) / 64), counted);
    check(counted == malformed, "the same malformed bytes counted from the bytes");
    if (mayHoldOverlongName(reply))
        return;
    if (whole.has_value() != bytes.has_value())
        finding(QStringLiteral("the reply is %1 as text and %2 as bytes in pieces of %3")
                    .arg(whole ? QStringLiteral("accepted") : QStringLiteral("refused"),
                         bytes ? QStringLiteral("accepted") : QStringLiteral("refused"))
                    .arg(pieces));
    check(whole == bytes, "the same objects from the text and from the bytes");
}

} // namespace fenbridge::fuzz
