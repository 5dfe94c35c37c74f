// Our HTTP/1.1 client (under PelloraApi and TallyClient): how its parser reads a reply in any
// pieces and what it refuses, how it frames requests and reads replies, when it reuses a connection
// (and sends again when a reused one was closed under it), how large a reply it takes, and that
// https refuses a server it cannot verify.

#include "api/cloud_transport_error.h"
#include "api/pellora_api.h"
#include "net/http_client.h"
#include "run_task.h"
#include "test_main.h"

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <memory>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

using fenbridge::CloudTransportError;
using fenbridge::HttpClient;
using fenbridge::HttpHeaders;
using fenbridge::HttpReply;
using fenbridge::HttpReplyParser;
using fenbridge::HttpReplyTooLarge;
using fenbridge::HttpTransportError;
using fenbridge::testing::runTask;

namespace {

// The largest reply body the tests' clients take.
constexpr qint64 maxBody = 1024 * 1024;

// Ends a connection with a reset (RST) rather than an orderly close.
void reset(QTcpSocket *socket)
{
    // Lingering switched on with a time of zero makes the close throw away unsent data and send a
    // reset instead of the usual FIN. It has to be set while the descriptor is still open, so
    // before abort() below.
    const linger now{1, 0};
    ::setsockopt(socket->socketDescriptor(), SOL_SOCKET, SO_LINGER,
                 reinterpret_cast<const char *>(&now), sizeof now);
    socket->abort();
}

// Answers every whole request (head and Content-Length body) with the next scripted
// answer; an answer ending in "\n!close" closes the connection after it is written, one
// ending in "\n!reset" resets it.
class ScriptedServer {
public:
    // Takes ownership of the server passed in, which must therefore come from new; without one it
    // makes a plain QTcpServer. A QSslServer passed here must already have its configuration,
    // since listening starts in this constructor.
    explicit ScriptedServer(QTcpServer *server = nullptr)
        : _server(server ? server : new QTcpServer)
    {
        // With a QSslServer a socket joins the pending queue only once its handshake is done, and
        // this signal fires at that point. So a client that breaks off the handshake never reaches
        // _serve, and is counted in neither connections nor requests.
        QObject::connect(_server.get(), &QTcpServer::pendingConnectionAvailable, _server.get(),
                         [this] {
                             while (QTcpSocket *socket = _server->nextPendingConnection())
                                 _serve(socket);
                         });
        // Port 0 lets the system pick a free port, so test runs side by side do not collide; url()
        // reads the chosen number back.
        _server->listen(QHostAddress::LocalHost, 0);
    }

    QUrl url(const char *scheme = "http") const
    {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2/base/path")
                        .arg(QLatin1String(scheme))
                        .arg(_server->serverPort()));
    }

    // Used up from the front and shared by all connections, so a request that is sent again on a
    // fresh connection gets the next answer, not the same one. Once the list is empty, requests
    // are still recorded but nothing is written back and the connection stays open, which leaves
    // the client waiting until its time runs out.
    QList<QByteArray> answers;
    QList<QByteArray> requests; // whole requests as they arrived
    // Counts connections accepted since the start and is not lowered when one closes, so comparing
    // it with the number of requests shows whether a connection was reused.
    int connections = 0;
    // The sockets delete themselves after disconnecting, so these pointers turn null by
    // themselves; test each one before use.
    QList<QPointer<QTcpSocket>> sockets;

private:
    // Gathers one connection's bytes until a whole request is there, records it and plays the next
    // answer. The handlers have the socket as their context, so they end with it.
    void _serve(QTcpSocket *socket)
    {
        ++connections;
        sockets.append(socket);
        // One buffer for each connection, kept alive by the readyRead handler that holds it. It
        // has to outlast a single call because a request may arrive in several pieces.
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            const QByteArray head = buffer->left(headEnd).toLower();
            const qsizetype at = head.indexOf("content-length:");
            // The 15 is the length of "content-length:", so for "content-length: 2" the text after
            // it is " 2", which trims to 2. The head was lowered above so that any letter case
            // matches, and a request without the header counts as having no body.
            const qsizetype length =
                at < 0 ? 0
                       : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
            // The 4 is the blank line that ends the head. With a head of 100 bytes and a length of
            // 2, nothing is answered before 106 bytes have arrived.
            if (buffer->size() < headEnd + 4 + length)
                return;
            requests.append(buffer->left(headEnd + 4 + length));
            // Takes off just the request that was recorded, so the next one on a kept connection
            // starts at the front of the buffer again.
            buffer->remove(0, headEnd + 4 + length);
            QByteArray answer = answers.isEmpty() ? QByteArray() : answers.takeFirst();
            const bool close = answer.endsWith("\n!close");
            const bool abort = answer.endsWith("\n!reset");
            // Both endings are 7 bytes long, newline included. An answer that is nothing but
            // "\n!close" becomes empty, so the connection closes without one byte of a reply.
            if (close || abort)
                answer.chop(7);
            socket->write(answer);
            if (abort) {
                // abort() drops whatever Qt still has buffered, so the answer is handed to the
                // system first.
                socket->flush();
                reset(socket);
            } else if (close) {
                // Unlike abort(), this lets the buffered answer go out before the connection
                // closes.
                socket->disconnectFromHost();
            }
        });
    }

    // Declared last and so destroyed first: the sockets are children of the server, and their
    // handlers, which write to the lists above, are gone before the lists are.
    std::unique_ptr<QTcpServer> _server;
};

QString tooLargeMessage()
{
    // Used both as an expected error and, in parserReadsAnyPieces, to work out when tooLarge()
    // must be true. With the present limit it ends in "1048576 bytes".
    return QStringLiteral("The reply is larger than %1 bytes").arg(maxBody);
}

HttpHeaders jsonHeaders()
{
    return {{QByteArray("Content-Type"), QByteArray("application/json")}};
}

HttpReply post(HttpClient &client, const QUrl &url, const QByteArray &body = "{}")
{
    // A failed exchange comes out of here as an exception. Two seconds is ample on the loopback
    // address, so a client left waiting for bytes that never come ends in a time-out, which the
    // tests tell from a real refusal by timedOut().
    return runTask(client.post(url, jsonHeaders(), body, std::chrono::milliseconds(2000)));
}

} // namespace

// Qt Test runs a slot once for each row that its partner ending in _data adds, and QFETCH reads
// the columns of that row. The tests that use the network build their own server and client each
// time, so connection counts start from zero for each row.
class HttpClientTest : public QObject {
    Q_OBJECT
private slots:
    void parserReadsAnyPieces_data();
    void parserReadsAnyPieces();
    void parserRefusesLenientReadings_data();
    void parserRefusesLenientReadings();
    void replyFraming_data();
    void replyFraming();
    void malformedReplies_data();
    void malformedReplies();
    void requestIsFramedWhole();
    void keepAliveReuse();
    void idleConnectionClosedByServer();
    void reusedConnectionClosedUnderTheRequest_data();
    void reusedConnectionClosedUnderTheRequest();
    void neverSentTwice_data();
    void neverSentTwice();
    void replySizeIsBounded_data();
    void replySizeIsBounded();
    void redirectLocationIsKept();
    void untrustedCertificateIsRefused();
    void pelloraAnswerCutOff_data();
    void pelloraAnswerCutOff();
};

void HttpClientTest::parserReadsAnyPieces_data()
{
    // Failed rows expect status 0 and an empty body even where a good status line or part of the
    // body had already arrived: a refused reply must not be readable as a partial one.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("thenClosed"); // the connection closes after the bytes
    QTest::addColumn<HttpReplyParser::State>("state");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("reusable");
    QTest::addColumn<QString>("error");

    using State = HttpReplyParser::State;
    const QString notHttp = QStringLiteral("The server's reply is not HTTP");
    const QString closed = QStringLiteral("The server closed the connection");
    const QString tooLarge = tooLargeMessage();
    QTest::newRow("content-length")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello") << false
        << State::complete << 200 << QByteArray("hello") << true << QString();
    // Chunk sizes are hexadecimal, so "a" announces 10 bytes, and 3 + 10 give the 13 bytes
    // expected. The extension after the semicolon and the trailer after the last chunk must be
    // read past without ending up in the body.
    QTest::newRow("chunked, extension and trailers")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "3;x=y\r\nabc\r\na\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n")
        << false << State::complete << 200 << QByteArray("abc0123456789") << true << QString();
    // A 204 has no body by definition, so it is complete at the blank line. A 200 with the same
    // head would have to be read until the close.
    QTest::newRow("204 without a length")
        << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << false << State::complete << 204
        << QByteArray() << true << QString();
    // The length tells how large the full answer would have been. A parser that waited for those
    // 90 bytes would hang on a connection that is in order.
    QTest::newRow("304 with the length of what it did not send")
        << QByteArray("HTTP/1.1 304 Not Modified\r\nContent-Length: 90\r\n\r\n") << false
        << State::complete << 304 << QByteArray() << true << QString();
    QTest::newRow("interim answer first")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n"
                      "Content-Length: 2\r\n\r\n{}")
        << false << State::complete << 201 << QByteArray("{}") << true << QString();
    // HTTP/1.0 closes after a reply unless told otherwise, so it is this header, matched in any
    // letter case, that makes the connection reusable.
    QTest::newRow("HTTP/1.0 asking to keep the connection")
        << QByteArray("HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok")
        << false << State::complete << 200 << QByteArray("ok") << true << QString();
    QTest::newRow("HTTP/1.1 closing the connection")
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok")
        << false << State::complete << 200 << QByteArray("ok") << false << QString();
    // The reply itself stands, but the connection must not be used again: the stray "H" would be
    // taken for the start of the next reply. Fed a byte at a time, it arrives after the state is
    // already complete, so feed() has to notice bytes even then.
    QTest::newRow("a byte past the reply")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokH") << false << State::complete
        << 200 << QByteArray("ok") << false << QString();
    // With neither a length nor chunks the close is the end of the body, so the same event that
    // completes the reply also uses up the connection.
    QTest::newRow("body until the close")
        << QByteArray("HTTP/1.1 502 Bad Gateway\r\n\r\n<html/>") << true << State::complete << 502
        << QByteArray("<html/>") << false << QString();
    QTest::newRow("body cut short by the close")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc") << true << State::failed
        << 0 << QByteArray() << false << closed;
    QTest::newRow("head cut short by the close")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Len") << true << State::failed << 0
        << QByteArray() << false << closed;
    // 1048577 is the limit plus one. The refusal has to come from the declared length, as just
    // three bytes of body ever arrive.
    QTest::newRow("declared past the limit")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\nabc") << false
        << State::failed << 0 << QByteArray() << false << tooLarge;
    // Hexadecimal 100001 is 1048577, one past the limit, and is refused at the size line before
    // any of the chunk's data is there.
    QTest::newRow("chunk past the limit")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n") << false
        << State::failed << 0 << QByteArray() << false << tooLarge;
    QTest::newRow("bad chunk size")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n") << false
        << State::failed << 0 << QByteArray() << false
        << QStringLiteral("The server's reply has a malformed chunk size (\"zz\")");
    // Exactly as many interim answers as are allowed still lead to the real reply;
    // parserRefusesLenientReadings_data has the row with one more.
    QTest::newRow("a few interim answers first")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\n")
                   .repeated(HttpReplyParser::maxInterimAnswers) +
               "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
        << false << State::complete << 200 << QByteArray("ok") << true << QString();
    // Blanks between the size and its extension are accepted, and so is "Chunked" with a capital.
    // The table of refusals has " 2 ", with blanks on both sides and no extension.
    QTest::newRow("chunk size with blanks before its extension")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
                      "2 ;x\r\nok\r\n0\r\n\r\n")
        << false << State::complete << 200 << QByteArray("ok") << true << QString();
    QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH\r\n\r\n") << false << State::failed
                              << 0 << QByteArray() << false << notHttp;
}

// Whole, a byte at a time, and cut in two at every point: the same reply, or the same refusal.
void HttpClientTest::parserReadsAnyPieces()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, thenClosed);
    QFETCH(HttpReplyParser::State, state);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, reusable);
    QFETCH(QString, error);

    // Each entry lists the lengths of the leading pieces, and what remains is fed last. For 5
    // bytes that makes six ways: whole, five single bytes, and cuts after 1, 2, 3 and 4. The
    // parentheses around the size and the 1 matter, because braces would make a list of just those
    // two numbers.
    QList<QList<qsizetype>> ways{{}, QList<qsizetype>(bytes.size(), 1)};
    for (qsizetype cut = 1; cut < bytes.size(); ++cut)
        ways.append(QList<qsizetype>{cut});
    for (const QList<qsizetype> &pieces : std::as_const(ways)) {
        HttpReplyParser parser(maxBody);
        qsizetype at = 0;
        for (const qsizetype n : pieces) {
            parser.feed(QByteArrayView(bytes).sliced(at, n));
            at += n;
        }
        // After the way of single bytes nothing is left and this feeds an empty view, which must
        // not change the outcome.
        parser.feed(QByteArrayView(bytes).sliced(at));
        if (thenClosed) {
            // The bytes alone must leave the parser waiting, so that it is the close that decides
            // between a complete reply and a cut one.
            QCOMPARE(parser.state(), HttpReplyParser::State::needMore);
            parser.closed();
        }
        // Names the way of cutting in a failure message: 0 pieces means whole, and "pieces: 1
        // first 7" means cut in two after the seventh byte.
        const QByteArray how = "pieces: " + QByteArray::number(pieces.size()) + " first " +
                               QByteArray::number(pieces.value(0, bytes.size()));
        QVERIFY2(parser.state() == state, how);
        QVERIFY2(parser.reply().status == status, how);
        QVERIFY2(parser.reply().body == body, how);
        QVERIFY2(parser.reusable() == reusable, how);
        QVERIFY2(parser.error() == error, how);
        // Checked in both directions: true for the rows refused for their size, and false for
        // complete replies and for the other failures.
        QVERIFY2(parser.tooLarge() == (error == tooLargeMessage()), how);
    }
}

// What a lenient reader would take for another body than the one sent, or read without end:
// refused, whole and a byte at a time alike, with words that say what was wrong.
void HttpClientTest::parserRefusesLenientReadings_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");

    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    const QByteArray chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    // The message quotes the size as it was sent, blanks and sign included, so the rows below pass
    // the same text here as in their bytes.
    const auto chunkSize = [](const char *size) {
        return QStringLiteral("The server's reply has a malformed chunk size (\"%1\")")
            .arg(QLatin1String(size));
    };
    // The coding must be compared as a whole name. A check that the header merely ends in
    // "chunked" would accept this one and decode a body in an unknown coding.
    QTest::newRow("a coding whose name ends in chunked")
        << ok + "Transfer-Encoding: notchunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"
        << QStringLiteral("The server's reply uses the transfer coding \"notchunked\", which was "
                          "not asked for");
    QTest::newRow("gzip, then chunks")
        << ok + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"
        << QStringLiteral("The server's reply uses the transfer coding \"gzip\", which was not "
                          "asked for");
    QTest::newRow("chunked twice")
        << ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
        << QStringLiteral("The server's reply is chunked twice");
    QTest::newRow("a coded body")
        << ok + "Content-Encoding: gzip\r\nContent-Length: 2\r\n\r\nok"
        << QStringLiteral("The server's reply is coded (\"gzip\"), which was not asked for");
    // The two framings give different bodies: by the length it is the first two bytes after the
    // head, "2" and a carriage return, and by the chunks it is "ok". Choosing either could leave
    // the rest to be read as another reply.
    QTest::newRow("a length and chunks")
        << ok + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"
        << QStringLiteral("The server's reply gives both a length and chunks");
    // This row and the next two hold forms that common number parsers accept in base 16, a prefix
    // or a sign, but that are not plain hexadecimal digits.
    QTest::newRow("chunk size 0x2") << chunked + "0x2\r\nok\r\n0\r\n\r\n" << chunkSize("0x2");
    QTest::newRow("chunk size +2") << chunked + "+2\r\nok\r\n0\r\n\r\n" << chunkSize("+2");
    QTest::newRow("chunk size -1") << chunked + "-1\r\nok\r\n0\r\n\r\n" << chunkSize("-1");
    QTest::newRow("chunk size with blanks") << chunked + " 2 \r\nok\r\n0\r\n\r\n"
                                            << chunkSize(" 2 ");
    // Too many digits counts as malformed, not as too large. A size that can still be read but is
    // past the limit, such as "100001" in the other table, gets the message about the limit.
    QTest::newRow("chunk size past 60 bits") << chunked + "10000000000000000\r\n"
                                             << chunkSize("10000000000000000");
    // After the one announced byte, "o", the parser must find the line end; it finds "k" instead
    // and may not skip ahead to look for it.
    QTest::newRow("a chunk longer than its size")
        << chunked + "1\r\nok\r\n0\r\n\r\n"
        << QStringLiteral("The server's reply has a chunk longer than its size");
    QTest::newRow("HTTP/1.9") << QByteArray("HTTP/1.9 200 OK\r\nContent-Length: 0\r\n\r\n")
                              << QStringLiteral("The server's reply is in HTTP/1.9, not HTTP/1.1");
    QTest::newRow("status 999")
        << QByteArray("HTTP/1.1 999 Odd\r\nContent-Length: 0\r\n\r\n")
        << QStringLiteral("The server's reply has the status 999, which HTTP does not have");
    // 101 lies among the interim codes but must not be skipped like a 100: what follows it would
    // no longer be HTTP.
    QTest::newRow("switching protocols unasked")
        << QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n")
        << QStringLiteral("The server switched to another protocol, which was not asked for");
    // The good reply at the end must never be reached, because the ninth interim answer already
    // ends the reading.
    QTest::newRow("interim answers without end")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\n")
                   .repeated(HttpReplyParser::maxInterimAnswers + 1) +
               ok + "Content-Length: 0\r\n\r\n"
        << QStringLiteral("The server sent more than 8 interim answers and no reply");
    QTest::newRow("a 70 KB head") << ok + "X: " + QByteArray(70000, 'a') +
                                         "\r\nContent-Length: 0\r\n\r\n"
                                  << QStringLiteral(
                                         "The server's reply head is larger than 64 KiB");
    // Each trailer line is 8 bytes, so 9000 of them make 72000, past the 65536 allowed. No blank
    // line ends them, so a parser without a limit would still be waiting here.
    QTest::newRow("trailers without end")
        << chunked + "0\r\n" + QByteArray("X-T: 1\r\n").repeated(9000)
        << QStringLiteral("The server's reply has trailers larger than 64 KiB");
}

void HttpClientTest::parserRefusesLenientReadings()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    // closed() is never called, so each refusal must come from the bytes themselves. The
    // single-byte way stops as soon as the parser has decided, whereas parserReadsAnyPieces goes
    // on feeding after a refusal.
    for (const bool byByte : {false, true}) {
        HttpReplyParser parser(maxBody);
        if (byByte) {
            for (qsizetype i = 0;
                 i < bytes.size() && parser.state() == HttpReplyParser::State::needMore; ++i)
                parser.feed(QByteArrayView(bytes).sliced(i, 1));
        } else {
            parser.feed(bytes);
        }
        QCOMPARE(parser.state(), HttpReplyParser::State::failed);
        QCOMPARE(parser.error(), error);
        QVERIFY(!parser.reusable());
    }
}

void HttpClientTest::replyFraming_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("reused");

    QTest::newRow("content-length")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello") << 200
        << QByteArray("hello") << true;
    QTest::newRow("chunked with extension and trailer")
        << QByteArray("HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Trailer: 1\r\n\r\n")
        << 500 << QByteArray("abc0123456789") << true;
    QTest::newRow("until the server closes")
        << QByteArray("HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\n\r\n<html/>\n!close")
        << 502 << QByteArray("<html/>") << false;
    QTest::newRow("interim answer first")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 401 No\r\nContent-Length: 2\r\n\r\n{}")
        << 401 << QByteArray("{}") << true;
    // The server does not close here, nor in the HTTP/1.0 row below, so a second connection shows
    // that the client itself gave the first one up.
    QTest::newRow("connection close header")
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok") << 200
        << QByteArray("ok") << false;
    QTest::newRow("HTTP/1.0") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok") << 200
                              << QByteArray("ok") << false;
    QTest::newRow("no content") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << 204
                                << QByteArray() << true;
}

void HttpClientTest::replyFraming()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, reused);

    ScriptedServer server;
    // The second answer is served on whichever connection the next request uses. Bytes left over
    // from the first reply would spoil "next" if the connection were reused too early.
    server.answers = {answer, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext"};
    HttpClient client(maxBody);
    const HttpReply reply = post(client, server.url());
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.body, body);

    // A reply read to its exact end leaves the connection fit for the next request.
    QCOMPARE(post(client, server.url()).body, QByteArray("next"));
    QCOMPARE(server.connections, reused ? 1 : 2);
}

void HttpClientTest::malformedReplies_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH\r\n\r\n");
    QTest::newRow("bad status code") << QByteArray("HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n");
    QTest::newRow("bad content-length")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: -4\r\n\r\nbody");
    // Under one length the body would be "ab", under the other "abc", so neither can be believed.
    QTest::newRow("two content-lengths")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc");
    QTest::newRow("bad chunk size")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n");
    QTest::newRow("body cut short")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc\n!close");
    QTest::newRow("closed without an answer") << QByteArray("\n!close");
    // The head never ends and the server keeps the connection open. The client has to stop at its
    // size limit, since malformedReplies does not accept a time-out.
    QTest::newRow("endless head") << QByteArray("HTTP/1.1 200 OK\r\nX: ") + QByteArray(70000, 'a');
    // The connection is not kept for another request: which framing was meant is unknown.
    QTest::newRow("a length and chunks")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "2\r\nok\r\n0\r\n\r\n");
}

void HttpClientTest::malformedReplies()
{
    QFETCH(QByteArray, answer);
    ScriptedServer server;
    // There is a single answer. If the client wrongly sent the request again, the second one would
    // get no answer, run into the time-out and fail the check on timedOut().
    server.answers = {answer};
    HttpClient client(maxBody);
    try {
        post(client, server.url());
        QFAIL("the exchange did not fail");
    } catch (const HttpTransportError &e) {
        QVERIFY(!e.timedOut());
        QVERIFY(!e.message().isEmpty());
    }
    // A connection kept after such a failure could hand the unread rest of this answer to the next
    // request as its reply.
    QCOMPARE(client.idleConnections(), 0);
}

void HttpClientTest::requestIsFramedWhole()
{
    ScriptedServer server;
    server.answers = {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
    HttpClient client(maxBody);
    // Larger than one socket buffer chunk, where a piecewise write would split it.
    const QByteArray body = "{\"pad\": \"" + QByteArray(70000, 'x') + "\"}";
    HttpHeaders headers = jsonHeaders();
    headers.append({QByteArray("X-Session-Token"), QByteArray("t0k")});
    QUrl url = server.url();
    url.setQuery(QStringLiteral("a=1"));
    std::ignore = runTask(client.post(url, headers, body, std::chrono::milliseconds(2000)));

    QCOMPARE(server.requests.size(), 1);
    const QByteArray request = server.requests.first();
    const QByteArray head = request.left(request.indexOf("\r\n\r\n") + 4);
    // Compared byte for byte, which fixes the order too: Host with its port, the caller's headers
    // in the order given, then the two the client adds. The query has to appear in the request
    // line.
    QCOMPARE(head, QByteArray("POST /base/path?a=1 HTTP/1.1\r\nHost: 127.0.0.1:") +
                       QByteArray::number(url.port()) +
                       "\r\nContent-Type: application/json\r\nX-Session-Token: t0k\r\n"
                       "Content-Length: " +
                       QByteArray::number(body.size()) + "\r\nConnection: keep-alive\r\n\r\n");
    QCOMPARE(request.mid(head.size()), body);

    // A header value that would split the head is refused before anything is sent.
    headers.append({QByteArray("X-Bad"), QByteArray("a\r\nX-Injected: 1")});
    QVERIFY_THROWS_EXCEPTION(
        HttpTransportError,
        runTask(client.post(server.url(), headers, body, std::chrono::milliseconds(2000))));
    QCOMPARE(server.requests.size(), 1);
}

void HttpClientTest::keepAliveReuse()
{
    ScriptedServer server;
    for (int i = 0; i < 3; ++i)
        server.answers.append("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" +
                              QByteArray::number(i));
    HttpClient client(maxBody);
    // The bodies "0", "1" and "2" differ so that a reply matched to the wrong request would show.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(post(client, server.url()).body, QByteArray::number(i));
    QCOMPARE(server.connections, 1);
    QCOMPARE(client.idleConnections(), 1);

    // Another client never shares this one's connections.
    HttpClient other(maxBody);
    server.answers.append("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    post(other, server.url());
    QCOMPARE(server.connections, 2);
}

void HttpClientTest::idleConnectionClosedByServer()
{
    ScriptedServer server;
    server.answers = {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
    HttpClient client(maxBody);
    post(client, server.url());
    QCOMPARE(client.idleConnections(), 1);

    // The server drops the idle connection: the client forgets it and opens a new one.
    for (const auto &socket : server.sockets)
        if (socket)
            socket->disconnectFromHost();
    // The wait makes this the easy case, where the client has heard of the close before it posts.
    // Posting straight away would be the "idle" row of reusedConnectionClosedUnderTheRequest
    // instead.
    QVERIFY(fenbridge::testing::waitUntil([&] { return client.idleConnections() == 0; }));
    QCOMPARE(post(client, server.url()).body, QByteArray("ok"));
    QCOMPARE(server.connections, 2);
}

void HttpClientTest::reusedConnectionClosedUnderTheRequest_data()
{
    QTest::addColumn<QString>("how");
    // The server's idle time-out fires as the request is written: its close (or reset)
    // meets the request on the way, before any byte of a reply.
    QTest::newRow("closed when the request arrives") << "close";
    QTest::newRow("reset when the request arrives") << "reset";
    QTest::newRow("closed while idle, just before the write") << "idle";
}

void HttpClientTest::reusedConnectionClosedUnderTheRequest()
{
    QFETCH(QString, how);
    ScriptedServer server;
    const QByteArray empty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    server.answers = {empty};
    // For "close" and "reset" the second request is taken and dropped without a byte of a reply,
    // and the resent one gets the "ok" appended below. In the "idle" row the dead connection never
    // delivers its request, so no answer is set aside for it.
    if (how != "idle")
        server.answers.append(how == "close" ? "\n!close" : "\n!reset");
    server.answers.append("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    HttpClient client(maxBody);
    post(client, server.url());
    QCOMPARE(client.idleConnections(), 1);

    if (how == "idle") {
        // Closed on the server's side, and the request written before the client has heard.
        for (const auto &socket : server.sockets)
            if (socket)
                socket->disconnectFromHost();
    }
    HttpReply reply;
    try {
        reply = post(client, server.url(), "{\"n\": 2}");
    } catch (const HttpTransportError &e) {
        QFAIL(qPrintable(e.message()));
    }
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.body, QByteArray("ok"));
    QCOMPARE(server.connections, 2);
    // The one request that was answered went out on the fresh connection.
    QVERIFY(server.requests.last().endsWith("{\"n\": 2}"));
    // Under "close" and "reset" the server received the same request twice, once on each
    // connection. In the "idle" row the first copy was written to a socket already closed, so just
    // the second one arrived.
    QCOMPARE(server.requests.count(server.requests.last()), how == "idle" ? 1 : 2);
}

void HttpClientTest::neverSentTwice_data()
{
    QTest::addColumn<bool>("reused");
    QTest::addColumn<QList<QByteArray>>("answers"); // to the request under test, then after
    QTest::addColumn<int>("received");              // requests the server got in all
    QTest::addColumn<int>("connections");

    const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // The 2 is the first exchange that opens the connection plus the request under test. One byte
    // of a reply shows that the server had begun to answer, so sending again might carry out the
    // request twice. The spare "ok" would make such a resend succeed, and the test then fails.
    QTest::newRow("one byte of the reply, then closed")
        << true << QList<QByteArray>{"H\n!close", ok} << 2 << 1;
    QTest::newRow("the reply's head, then closed")
        << true << QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n\n!close", ok}
        << 2 << 1;
    QTest::newRow("half the body, then closed")
        << true << QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc\n!close", ok}
        << 2 << 1;
    // Three requests on two connections: the opening exchange, the try on the reused connection,
    // and the one repeat on a fresh one. The second silent close must end it, although a third try
    // would have got "ok".
    QTest::newRow("the fresh connection closed too: sent twice at most")
        << true << QList<QByteArray>{"\n!close", "\n!close", ok} << 3 << 2;
    // A repeat is allowed on account of the connection having been idle, when the server may have
    // timed it out. A connection just opened gives no such reason, so one request is the end of
    // it.
    QTest::newRow("a new connection closed unheard is not a reused one")
        << false << QList<QByteArray>{"\n!close", ok} << 1 << 1;
}

void HttpClientTest::neverSentTwice()
{
    QFETCH(bool, reused);
    QFETCH(QList<QByteArray>, answers);
    QFETCH(int, received);
    QFETCH(int, connections);

    ScriptedServer server;
    HttpClient client(maxBody);
    if (reused) {
        server.answers = {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
        post(client, server.url());
    }
    // Added after the opening exchange, whose own answer has been used up by then, so the first of
    // these goes to the request under test.
    server.answers.append(answers);
    try {
        post(client, server.url());
        QFAIL("the exchange did not fail");
    } catch (const HttpTransportError &e) {
        QVERIFY(!e.timedOut());
    }
    QCOMPARE(server.requests.size(), received);
    QCOMPARE(server.connections, connections);
}

void HttpClientTest::replySizeIsBounded_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("fits");

    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    const QByteArray chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    QByteArray chunks;
    // Runs for 0 up to and including 1048576 in steps of 65536, which makes 17 chunks. Sixteen
    // fill the limit exactly and the last goes past it. Each is small by itself, so the refusal
    // has to come from the running total.
    for (qint64 sent = 0; sent <= maxBody; sent += 0x10000)
        chunks += "10000\r\n" + QByteArray(0x10000, 'c') + "\r\n";

    QTest::newRow("exactly the limit") << ok + "Content-Length: " + QByteArray::number(maxBody) +
                                              "\r\n\r\n" + QByteArray(maxBody, 'b')
                                       << true;
    // Nothing follows the head, so a client that waited for the body before judging its size would
    // sit out the whole time allowed.
    QTest::newRow("content-length one past the limit")
        << ok + "Content-Length: " + QByteArray::number(maxBody + 1) + "\r\n\r\n"
        << false;
    QTest::newRow("content-length 999999999999999")
        << ok + "Content-Length: 999999999999999\r\n\r\n"
        << false;
    QTest::newRow("one huge chunk") << chunked + "FFFFFFFFFFFF\r\n" << false;
    QTest::newRow("chunks that never end") << chunked + chunks << false;
    // No length is declared and the server does not close, so the client has to count the bytes as
    // they come and stop at the one past the limit.
    QTest::newRow("a body until close that keeps coming")
        << ok + "\r\n" + QByteArray(maxBody + 1, 'u') << false;
}

void HttpClientTest::replySizeIsBounded()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, fits);
    ScriptedServer server;
    server.answers = {answer};
    HttpClient client(maxBody);
    // Long enough that only the size, never the time, can end a refused reply.
    auto exchange = client.post(server.url(), jsonHeaders(), "{}", std::chrono::seconds(60));
    if (fits) {
        QCOMPARE(runTask(std::move(exchange)).body.size(), maxBody);
        return;
    }
    try {
        std::ignore = runTask(std::move(exchange));
        QFAIL("the reply was taken");
    } catch (const HttpReplyTooLarge &e) {
        // Any failure of an unrelated type, or a plain transport error, is not caught here and
        // fails the test, so being too large stays distinct from being malformed.
        QCOMPARE(e.limit(), maxBody);
    }
    QCOMPARE(client.idleConnections(), 0);
}

void HttpClientTest::redirectLocationIsKept()
{
    ScriptedServer server;
    server.answers = {"HTTP/1.1 301 Moved Permanently\r\nLocation:  https://pellora.example/x "
                      "\r\nContent-Length: 0\r\n\r\n"};
    HttpClient client(maxBody);
    const HttpReply reply = post(client, server.url());
    QCOMPARE(reply.status, 301);
    // The header was sent with two blanks before the address and one after it; the kept value has
    // neither.
    QCOMPARE(reply.location, QByteArray("https://pellora.example/x"));
    QCOMPARE(server.requests.size(), 1); // not followed
}

void HttpClientTest::untrustedCertificateIsRefused()
{
    if (!QSslSocket::supportsSsl())
        QSKIP("no TLS backend");
    QFile certFile(QStringLiteral(FENBRIDGE_TEST_DATA "/api/untrusted_server.crt"));
    QFile keyFile(QStringLiteral(FENBRIDGE_TEST_DATA "/api/untrusted_server.key"));
    QVERIFY(certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly));
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(QSslCertificate(certFile.readAll()));
    config.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));
    // Owned by the ScriptedServer below once it is passed in, so it is not deleted here.
    auto *tlsServer = new QSslServer;
    tlsServer->setSslConfiguration(config);
    // What the server side says when its own certificate and key are refused.
    QString serverRefused;
    // The handler writes to serverRefused by reference. That string is declared before the
    // ScriptedServer that owns tlsServer, so it outlives the signal's sender.
    QObject::connect(tlsServer, &QSslServer::errorOccurred, tlsServer,
                     [&serverRefused](QSslSocket *socket, QAbstractSocket::SocketError) {
                         serverRefused = socket->errorString();
                     });
    ScriptedServer server(tlsServer);
    // A single answer for three attempts: the two refused ones must not use it up, and the trusted
    // one at the end receives it.
    server.answers = {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};

    HttpClient client(maxBody);
    try {
        post(client, server.url("https"), "{\"secret\": 1}");
        QFAIL("a self-signed server was accepted");
    } catch (const HttpTransportError &e) {
        QVERIFY(!e.timedOut());
#ifdef Q_OS_WIN
        // Skipping leaves the whole test, including the sign-in and the trusted exchange further
        // down, as those need a working TLS server too.
        if (serverRefused == QLatin1String("The certificate provided cannot be used for a server."))
            QSKIP("Wine's Schannel (built on GnuTLS) refuses the test server its certificate "
                  "and key (\"The certificate provided cannot be used for a server.\"), so "
                  "there is no TLS server here to refuse");
#endif
        QVERIFY2(e.message().startsWith(
                     QLatin1String("The server's certificate could not be verified, so nothing "
                                   "was sent (")) &&
                     e.message().contains(QLatin1String("self-signed")),
                 qPrintable(e.message()));
    }
    QVERIFY(server.requests.isEmpty());

    // Signing in there fails the same way before the password goes out.
    fenbridge::PelloraApi api(server.url("https").toString());
    try {
        runTask(api.login(QStringLiteral("owner"), QStringLiteral("pw-never-sent")));
        QFAIL("signed in to a self-signed server");
    } catch (const CloudTransportError &e) {
        // PelloraApi reports the failure under its own exception type, so the wording is checked
        // again to make sure that the reason survives the change.
        QVERIFY2(e.message().contains(QLatin1String("certificate could not be verified")),
                 qPrintable(e.message()));
    }
    QVERIFY(server.requests.isEmpty());
    QVERIFY(!api.hasSession());

    // Trusted as an authority, the same server is spoken to over TLS.
    struct RestoreDefault {
        // The default configuration belongs to the whole process. It is restored by a destructor
        // because a failing QCOMPARE returns early, and later tests would otherwise go on trusting
        // this certificate.
        QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
        ~RestoreDefault() { QSslConfiguration::setDefaultConfiguration(saved); }
    } restore;
    QSslConfiguration trusting = restore.saved;
    // A self-signed certificate is its own issuer, so adding it as an authority is enough for the
    // chain to verify.
    trusting.addCaCertificate(config.localCertificate());
    QSslConfiguration::setDefaultConfiguration(trusting);
    // The client was made before the default changed and has already refused this server once, so
    // it must take up the new configuration when it connects, not keep what it had at the start.
    QCOMPARE(post(client, server.url("https")).status, 200);
    QCOMPARE(server.requests.size(), 1);
}

void HttpClientTest::pelloraAnswerCutOff_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("error"); // ApiException's message; "" for a transport error

    // Breaks off after a readable session token, so that a client which picked out the token
    // without having the whole answer would be caught by the hasSession() check.
    const QByteArray half = R"({"status": 1, "sessionToken": "t0k", "da)";
    // Pellora was reached: its answer stopped, which "could not reach" would deny.
    QTest::newRow("a length, half the body, then closed")
        << "HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\n" + half + "\n!close"
        << QStringLiteral("reached, but it stopped answering halfway (The reply stopped before "
                          "its end: the server closed the connection); try signing in again");
    // Without a length the close counts as the proper end, so the exchange succeeds with status
    // 200, and it is the unfinished JSON that gives the cut away. In the row above, the missing
    // part of the 90 bytes already shows it.
    QTest::newRow("read until the close, which came halfway")
        << "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + half + "\n!close"
        << QStringLiteral("its answer was cut off before its end (HTTP 200)");
    // All 5 announced bytes arrive, and "hello" is not the beginning of any JSON value, so this
    // must not be reported as cut off.
    QTest::newRow("a whole answer that is not JSON still reads as unexpected")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
        << QStringLiteral("Unexpected reply from the server (HTTP 200)");
    QTest::newRow("closed before a byte of the answer") << QByteArray("\n!close") << QString();
}

void HttpClientTest::pelloraAnswerCutOff()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, error);
    ScriptedServer server;
    server.answers = {answer};
    fenbridge::PelloraApi api(server.url().toString());
    try {
        runTask(api.login(QStringLiteral("owner"), QStringLiteral("pw")));
        QFAIL("signed in");
    } catch (const fenbridge::ApiException &e) {
        QCOMPARE(e.message, error);
        QCOMPARE(e.words, fenbridge::ApiException::Words::ours); // shown as Pellora's address
    } catch (const CloudTransportError &e) {
        // Reached for the row with an empty error, where no byte of an answer came. For any other
        // row a transport error is a failure, because the server had been reached.
        QVERIFY2(error.isEmpty(), qPrintable(e.message()));
    }
    QVERIFY(!api.hasSession());
}

// Q_OBJECT sits in a source file here, not in a header, so the output of moc has to be included
// after the class, as the next line does.
FENBRIDGE_TEST(HttpClientTest);
#include "http_client_test.moc"
