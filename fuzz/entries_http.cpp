// Our HTTP/1.1 reply parser (under the cloud client and Tally's), fed a reply whole, in pieces cut
// where the input says and a byte at a time: the reply it reads (or why it refuses it), whether the
// connection may be reused, and what a close then makes of it must not depend on how the bytes
// arrived.

#include "fuzz_support.h"

#include "net/http_reply_parser.h"

#include <array>

namespace fenbridge::fuzz {

namespace {

using State = HttpReplyParser::State;

// What a parser made of the bytes: before the close, and after it.
struct Outcome {
    State state = State::needMore;
    int status = 0;
    QByteArray body;
    QByteArray location;
    QString error;
    bool tooLarge = false;
    bool reusable = false;
    State afterClose = State::needMore;

    bool operator==(const Outcome &) const = default;
};

// `cuts` are the lengths of the pieces before the rest, which goes in one piece.
Outcome parse(QByteArrayView reply, qint64 limit, const QList<qsizetype> &cuts)
{
    HttpReplyParser parser(limit);
    qsizetype at = 0;
    for (const qsizetype piece : cuts) {
        const qsizetype n = qMin(piece, reply.size() - at);
        parser.feed(reply.sliced(at, n));
        at += n;
    }
    parser.feed(reply.sliced(at));

    Outcome out;
    out.state = parser.state();
    out.status = parser.reply().status;
    out.body = parser.reply().body;
    out.location = parser.reply().location;
    out.error = parser.error();
    out.tooLarge = parser.tooLarge();
    out.reusable = parser.reusable();
    out.afterClose = parser.closed();

    check(out.state != State::failed || !out.error.isEmpty(), "a refused reply says why");
    check(out.state == State::failed || out.error.isEmpty(), "only a refused reply has an error");
    check(!out.tooLarge || out.state == State::failed, "a reply too large is refused");
    check(out.body.size() <= limit, "a body never passes the limit");
    check(out.state != State::complete || (out.status >= 200 && out.status <= 999),
          "a complete reply has a final status");
    check(!out.reusable || out.state == State::complete, "only a complete reply frees the line");
    check(out.afterClose != State::needMore, "a close ends every reply");
    check(out.state == State::needMore || out.afterClose == out.state,
          "a close changes nothing once a reply ended");
    if (out.afterClose == State::complete)
        check(parser.reply().status >= 200 && parser.reply().body.size() <= limit,
              "a reply read until the close is a final one within the limit");
    return out;
}

// The limits the first byte chooses from: the client's own, and small ones that a short
// input can pass.
constexpr std::array<qint64, 8> limits{64 * 1024 * 1024, 0, 1, 7, 64, 300, 4096, 65536};

} // namespace

// The first byte: its low four bits are how many pieces are cut before the rest, the next
// three choose the limit. Then one byte per piece, its length less one; then the reply.
void httpReply(QByteArrayView input)
{
    if (input.isEmpty())
        return;
    const auto first = quint8(input[0]);
    const qsizetype cutCount = qMin<qsizetype>(first & 0x0f, input.size() - 1);
    const qint64 limit = limits[(first >> 4) & 0x07];
    QList<qsizetype> cuts;
    for (qsizetype i = 0; i < cutCount; ++i)
        cuts.append(1 + quint8(input[1 + i]));
    const QByteArrayView reply = input.sliced(1 + cutCount);

    const Outcome whole = parse(reply, limit, {});
    check(parse(reply, limit, cuts) == whole, "the same outcome whole and in the input's pieces");
    const QList<qsizetype> bytes(reply.size(), 1);
    check(parse(reply, limit, bytes) == whole, "the same outcome whole and a byte at a time");

    // What was read, framed again in chunks, reads the same.
    const State ended = whole.state == State::needMore ? whole.afterClose : whole.state;
    if (ended != State::complete)
        return;
    QByteArray again = "HTTP/1.1 " + QByteArray::number(whole.status) + " X\r\n";
    if (!whole.location.isEmpty())
        again += "Location: " + whole.location + "\r\n";
    // A 204 or 304 ends at its head whatever it says (RFC 9112 6.3): framed by nothing.
    if (whole.status == 204 || whole.status == 304) {
        check(whole.body.isEmpty(), "a 204 or 304 has no body");
        again += "\r\n";
    } else {
        again += "Transfer-Encoding: chunked\r\n\r\n";
        if (!whole.body.isEmpty())
            again += QByteArray::number(whole.body.size(), 16) + "\r\n" + whole.body + "\r\n";
        again += "0\r\n\r\n";
    }
    HttpReplyParser parser(limit);
    check(parser.feed(again) == State::complete && parser.reusable(),
          "a reply framed again reads whole, the connection free");
    check(parser.reply().status == whole.status && parser.reply().body == whole.body &&
              parser.reply().location == whole.location,
          "a reply framed again reads the same");
}

} // namespace fenbridge::fuzz
