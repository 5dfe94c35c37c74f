// The walker under every reader, fed the same reply in its usual pieces and in small ones:
// whether the reply is accepted, and every object it hands over, must not depend on where
// the pieces fall.

#include "fuzz_support.h"

#include "tally/reply_walker.h"
#include "tally/tally_readers.h"

namespace fenbridge::fuzz {

namespace {

using detail::ReplyWalker;
using detail::XmlTree;

// Each object handed over, written out with its elements, texts and the attributes the
// readers use; nothing when the reply is refused.
std::optional<QStringList> walked(const QString &reply, qsizetype pieces)
{
    static const QList<QString> objects{
        QStringLiteral("COMPANY"),   QStringLiteral("GROUP"),          QStringLiteral("LEDGER"),
        QStringLiteral("STOCKITEM"), QStringLiteral("VOUCHER"),        QStringLiteral("RESULT"),
        QStringLiteral("CREATED"),   QStringLiteral("CURRENTCOMPANY"), QStringLiteral("LINEERROR")};
    QStringList out;
    try {
        ReplyWalker::walk(
            reply, objects,
            [&](const XmlTree &tree, int i) {
                QString object;
                for (int j = i; j < tree.end(i); ++j) {
                    object += tree.name(j);
                    object += u'\x1';
                    object += tree.textView(j);
                    object += u'\x1';
                    for (const char16_t *attribute : {u"NAME", u"VCHTYPE"})
                        object += tree.attribute(j, attribute).value_or(QStringLiteral("-")) +
                                  QChar(u'\x1');
                    object += u'\x2';
                }
                out.append(object);
            },
            pieces);
    } catch (const TallyFormatError &) {
        return std::nullopt;
    }
    return out;
}

} // namespace

// The first byte chooses the small pieces (1 to 64 characters); the rest is the reply.
void tallyPieces(QByteArrayView input)
{
    if (input.isEmpty())
        return;
    const qsizetype pieces = 1 + quint8(input[0]) % 64;
    const QString reply = tallyreaders::decodeReply(input.sliced(1).toByteArray());
    const auto whole = walked(reply, ReplyWalker::pieceChars);
    const auto small = walked(reply, pieces);
    if (whole.has_value() != small.has_value())
        finding(QStringLiteral("the reply is %1 whole and %2 in pieces of %3")
                    .arg(whole ? QStringLiteral("accepted") : QStringLiteral("refused"),
                         small ? QStringLiteral("accepted") : QStringLiteral("refused"))
                    .arg(pieces));
    check(whole == small, "the same objects whole and in pieces");
}

} // namespace fenbridge::fuzz
