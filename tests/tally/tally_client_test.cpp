/*
 * Runs the Tally client and the HTTP source built on it against small local servers in the same
 * process. TallyStub gives canned answers in order and records what was asked; FloodServer sends a
 * body far larger than a client should take and counts how much was pulled. The tests check the
 * bytes sent, the errors and messages that come back, and that bodies read as they arrive give the
 * same rows and malformed-byte counts as the text readers give on the whole body. The servers run
 * on the test's event loop, so they make progress only while runTask waits.
 */
#include "run_task.h"
#include "tally/tally_client.h"
#include "tally/tally_readers.h"
#include "tally/tally_requests.h"
#include "tally/tally_source.h"
#include "test_main.h"

#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace fenbridge;
using fenbridge::testing::runTask;
using namespace std::chrono_literals;

namespace {

// A missing fixture ends the whole program through qFatal, so a test cannot go on with empty bytes
// and blame the reader.
QByteArray fixtureBytes(const char *name)
{
    QFile file(QStringLiteral(FENBRIDGE_TEST_DATA "/tally/") + QLatin1StringView(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", name);
    return file.readAll();
}

// The length is taken from the body, so the reply is complete; rows that need a broken one write
// their bytes by hand. Extra headers go straight before Content-Length, so each must end with its
// own line break, as the Location header of the redirect row does.
QByteArray http(int status, const QByteArray &body, const QByteArray &extraHeaders = {})
{
    return "HTTP/1.1 " + QByteArray::number(status) + " Whatever\r\nContent-Type: text/xml\r\n" +
           extraHeaders + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// A mark that the stub compares with and does not write: it closes the connection with nothing
// sent. It differs from an empty answer, which leaves the connection open.
const QByteArray closeWithoutAnswer = "<close>";

// A stand-in for Tally's server: answers each request, in order, with the next canned bytes
// (an empty answer never comes: the connection stays open and silent).
class TallyStub : public QObject {
public:
    // Port 0 lets the system pick a free port, so tests do not collide with a running Tally or
    // with each other; url() reads back the port that was given.
    explicit TallyStub(QList<QByteArray> answers) : _answers(std::move(answers))
    {
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal may stand for several waiting connections, so the loop
            // takes them all. Each socket becomes a child of the stub and is deleted with it.
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
            }
        });
        if (!_server.listen(QHostAddress::LocalHost, 0))
            qFatal("stub cannot listen");
    }

    QString url() const { return u"http://127.0.0.1:%1"_qs.arg(_server.serverPort()); }
    QList<QByteArray> requests; // whole requests, headers and body
    QList<QByteArray> bodies;

private:
    // A request may arrive in several pieces, so this is called again for each and returns until
    // the request is whole. With the blank line found at byte 200 and a Content-Length of 50, it
    // waits for 254 bytes: the headers, the four bytes of the blank line, and the body.
    void read(QTcpSocket *socket)
    {
        QByteArray &buffer = _buffers[socket];
        buffer += socket->readAll();
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        static const QRegularExpression lengthHeader(u"(?im)^content-length:\\s*(\\d+)"_qs);
        // Header names are matched in either case, and only in the part before the blank line, so
        // that text in the body cannot pass for a header. Without the header the body counts as
        // empty.
        const auto match = lengthHeader.match(QString::fromLatin1(buffer.left(headerEnd)));
        const qsizetype length = match.hasMatch() ? match.captured(1).toLongLong() : 0;
        if (buffer.size() < headerEnd + 4 + length)
            return;
        // Recorded before the answer is chosen, so a request that is left unanswered or cut off
        // still shows in the counts the tests check.
        requests.append(buffer);
        bodies.append(buffer.mid(headerEnd + 4, length));
        buffer.clear();
        // When the list has run out, a further request is treated like the silent case: it is
        // recorded and the client is left to time out.
        const QByteArray answer = _answers.isEmpty() ? QByteArray() : _answers.takeFirst();
        if (answer.isEmpty())
            return; // accepted, never answered
        if (answer != closeWithoutAnswer)
            socket->write(answer);
        // Closing waits until the bytes already written have gone out, so a full answer is not
        // cut. After the close mark there is nothing to send, and the client sees a connection
        // that ended without a reply.
        socket->disconnectFromHost();
    }

    QTcpServer _server;
    QList<QByteArray> _answers;
    // Kept for each socket, so pieces of requests on different connections do not mix.
    QHash<QTcpSocket *, QByteArray> _buffers;
};

// Answers one request with `head`, then `piece` again and again, written as fast as the
// client reads (never more than a little ahead of it), until `bound` bytes went out; then it
// closes. `written` counts what went out.
class FloodServer : public QObject {
public:
    FloodServer(QByteArray head, QByteArray piece, qint64 bound)
        : _head(std::move(head)), _piece(std::move(piece)), _bound(bound)
    {
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                    // The request is taken as whole once its closing envelope tag has arrived, so
                    // only requests with that tag start the flood. The flag keeps later bytes from
                    // sending the head a second time.
                    _request += socket->readAll();
                    if (_started || !_request.contains("</ENVELOPE>"))
                        return;
                    _started = true;
                    socket->write(_head);
                    _more(socket);
                });
                // Each report of bytes sent makes room for more, so the client's reading sets the
                // pace of the refill. A client that stops reading stops the flood too.
                connect(socket, &QTcpSocket::bytesWritten, this, [this, socket](qint64 n) {
                    written += n;
                    _more(socket);
                });
            }
        });
        if (!_server.listen(QHostAddress::LocalHost, 0))
            qFatal("flood server cannot listen");
    }

    QString url() const { return u"http://127.0.0.1:%1"_qs.arg(_server.serverPort()); }
    // Counts bytes handed to the system, head included. Some of them may still wait in socket
    // buffers unread, which is why the tests allow a margin above what the client should take.
    qint64 written = 0;

private:
    // Tops the socket up while less than 256 KiB waits in it; a piece is written whole, so the
    // queue can pass that mark by up to one piece. Without the cap, the full bound would be queued
    // in memory at once.
    void _more(QTcpSocket *socket)
    {
        while (socket->state() == QAbstractSocket::ConnectedState &&
               socket->bytesToWrite() < 256 * 1024 && _queued < _bound) {
            socket->write(_piece);
            _queued += _piece.size();
        }
        // The bound counts queued pieces only, so the close also waits until the socket has
        // nothing left to write.
        if (_queued >= _bound && socket->bytesToWrite() == 0)
            socket->disconnectFromHost();
    }

    QTcpServer _server;
    QByteArray _head;
    QByteArray _piece;
    qint64 _bound;
    // Counts what was given to the socket, ahead of `written`, which follows once the bytes leave
    // it.
    qint64 _queued = 0;
    QByteArray _request;
    bool _started = false;
};

// A port on which nothing listens.
QString deadUrl()
{
    // Listening first finds a port that was free a moment ago; closing it makes a connection there
    // be refused. The port is not reserved afterwards.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return u"http://127.0.0.1:%1"_qs.arg(port);
}

} // namespace

class TallyClientTest : public QObject {
    Q_OBJECT

private slots:
    void requestSendsUtf8Xml()
    {
        // The byte E9 followed by "<" is not valid UTF-8. The reply must still come through, with
        // one U+FFFD in its place, while the rupee sign in the request must go out as UTF-8.
        TallyStub stub({http(200, "<R>ok \xe9</R>")});
        const QString body = u"<ENVELOPE>Sharma \u20b9 &amp; Sons</ENVELOPE>"_qs;
        const QString reply = runTask(TallyClient(stub.url()).request(body));
        QCOMPARE(reply, u"<R>ok \ufffd</R>"_qs);

        QCOMPARE(stub.requests.size(), 1);
        const QByteArray request = stub.requests[0];
        QVERIFY(request.startsWith("POST / HTTP/1.1\r\n"));
        QVERIFY(request.contains("\r\nContent-Type: text/xml; charset=utf-8\r\n"));
        QVERIFY(request.contains("\r\nConnection: close\r\n"));
        QCOMPARE(stub.bodies[0], body.toUtf8());
    }

    // The client may be dropped as soon as the request has started.
    void clientMayGoAwayDuringARequest()
    {
        // One answer serves the plain request, the other two serve test(), which asks for the
        // company list and then for the current company.
        TallyStub stub({http(200, "<R/>"), http(200, "<R/>"), http(200, "<R/>")});
        // The client is destroyed when the lambda returns, before runTask waits for the task. The
        // coroutine must therefore own what it needs after its first suspension; a reference to
        // the client's members would dangle here.
        QCoro::Task<QString> request = [&] {
            const TallyClient client(stub.url());
            return client.request(u"<X/>"_qs);
        }();
        QCOMPARE(runTask(std::move(request)), u"<R/>"_qs);

        QCoro::Task<TallyConnectionResult> test = [&] {
            const TallyClient client(stub.url());
            return client.test();
        }();
        QVERIFY(runTask(std::move(test)).succeeded());
    }

    void requestFailures_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("timeout");
        QTest::addColumn<QString>("message"); // exact, or "" when the HTTP stack words it
        QTest::newRow("status 500")
            << http(500, "<ERROR/>") << false << u"Tally replied HTTP 500"_qs;
        QTest::newRow("status 404") << http(404, "") << false << u"Tally replied HTTP 404"_qs;
        // The target is a port where no Tally is expected. Had the client followed the redirect,
        // the error would be about that address and not the 302 itself.
        QTest::newRow("redirect is not followed")
            << http(302, "", "Location: http://127.0.0.1:1/elsewhere\r\n") << false
            << u"Tally replied HTTP 302"_qs;
        // The header promises 100 bytes and only the 10 of the opening tag follow before the
        // close.
        QTest::newRow("body cut short")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<ENVELOPE>") << false
            << QString();
        // Many pieces of vouchers, then the connection closes.
        const QByteArray voucher = "<VOUCHER><DATE>20240405</DATE><GUID>g</GUID></VOUCHER>";
        // Each voucher is 54 bytes, so this is a little over a megabyte of well-formed start, and
        // vouchers are likely to have been read before the connection ends. The length given next
        // is 100 bytes more than is sent, which makes the end a cut and not a finished reply.
        const QByteArray many = "<ENVELOPE>" + voucher.repeated(20000);
        QTest::newRow("large body cut short")
            << "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(many.size() + 100) +
                   "\r\n\r\n" + many
            << false << QString();
        QTest::newRow("status 500, a large body")
            << http(500, many + "</ENVELOPE>") << false << u"Tally replied HTTP 500"_qs;
        QTest::newRow("garbage instead of HTTP")
            << QByteArray("hello\r\n\r\n") << false
            << u"Tally's answer was not valid HTTP (The server's reply is not HTTP)"_qs;
        QTest::newRow("silent") << QByteArray() << true << QString();
        QTest::newRow("closed without answer")
            << closeWithoutAnswer << false
            << u"Tally closed the connection without replying. Tally may be busy with a report or "
               "a large export: wait until it is done, then press \"Tally to Pellora\" again, and "
               "check that Tally is still open."_qs;
        // Bad chunk framing is Tally's answer broken, not a silent Tally nor a broken document.
        const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        // A signed number parser would accept this text, so the size has to be checked as hex
        // digits alone.
        QTest::newRow("chunk size -1")
            << chunked + "-1\r\n<ENVELOPE/>\r\n0\r\n\r\n"
            << false
            << u"Tally's answer was not valid HTTP (The server's reply has a malformed chunk size "
               "(\"-1\"))"_qs;
        // Seventeen hex digits, equal to 2 to the power 64 plus 11. Arithmetic that wraps at 64
        // bits would leave 11, exactly the length of the envelope that follows, and the broken
        // reply would pass as a good one.
        QTest::newRow("chunk size past 60 bits")
            << chunked + "1000000000000000b\r\n<ENVELOPE/>\r\n0\r\n\r\n"
            << false
            << u"Tally's answer was not valid HTTP (The server's reply has a malformed chunk size "
               "(\"1000000000000000b\"))"_qs;
    }

    // The source reads a body as it arrives; it fails as a request does, also when part of
    // the body was read already.
    void requestFailures()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, timeout);
        QFETCH(QString, message);
        // Both ways in are tried on each row: the plain request, which collects the text, and the
        // source, which parses while the body arrives. They must fail with the same error type and
        // message.
        for (const bool source : {false, true}) {
            // More answers than needed, so that a client that tried again would get one and be
            // caught by the request count at the end.
            TallyStub stub({answer, answer, answer});
            // The short timeout keeps the silent row quick; it is the one row that must end in a
            // timeout error.
            const TallyClient client(stub.url(), 300ms);
            TallyHttpSource reader(client, u"Acme"_qs);
            try {
                if (source)
                    runTask(reader.vouchers(QDate(2024, 4, 1), QDate(2024, 4, 30)));
                else
                    runTask(client.request(u"<X/>"_qs));
                QFAIL("the request succeeded");
            } catch (const TallyTimeoutError &) {
                QVERIFY(timeout);
            } catch (const TallyTransportError &error) {
                QVERIFY(!timeout);
                if (!message.isEmpty())
                    QCOMPARE(error.message(), message);
                QVERIFY(!error.message().isEmpty());
                // The status is kept only where Tally answered with one.
                QCOMPARE(error.status.has_value(), message.startsWith(u"Tally replied HTTP "_qs));
                if (error.status)
                    QCOMPARE(u"Tally replied HTTP %1"_qs.arg(*error.status), message);
            }
            QCOMPARE(stub.requests.size(), 1); // never sent twice
        }
    }

    // A reply that never ends (chunks of blanks inside the envelope, well-formed as far as
    // it goes) is refused at the size limit, read no faster than the reader takes it: the
    // bytes pulled from the server stay near the limit, whatever Tally would go on sending.
    void endlessChunkedReplyIsRefusedAtTheLimit()
    {
        // Chunk sizes are hex, so 10000 announces 65536 blanks. The first chunk in the head is B,
        // the 11 bytes of the opening tag and its line break. No closing chunk is sent, so the
        // reply has no proper end.
        const QByteArray chunk = "10000\r\n" + QByteArray(0x10000, ' ') + "\r\n";
        FloodServer tally("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "B\r\n<ENVELOPE>\n\r\n",
                          chunk, qint64(256) << 20);
        // A long timeout, so that the size limit ends the reading and not the clock.
        TallyClient client(tally.url(), 60s);
        client.maxReplyBytes = qint64(8) << 20;
        try {
            runTask(client.companies());
            QFAIL("the endless reply was taken");
        } catch (const TallyTransportError &e) {
            QCOMPARE(e.message(), u"Tally sent a reply larger than 8 MiB; it was not read"_qs);
        }
        // At most 32 MiB may leave the server: the 8 MiB limit and 24 MiB for what the socket
        // buffers on both sides hold. A client that read on would pull up to the 256 MiB bound.
        QVERIFY2(tally.written < client.maxReplyBytes + (qint64(24) << 20),
                 qPrintable(QString::number(tally.written)));
    }

    // A reply malformed from its first byte is refused at once: the rest is not read.
    void malformedReplyStopsTheReading_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("piece");
        // Each piece is 60,000 bytes of text without markup. The promised length of a billion
        // bytes is far above the server's bound, so a client that waited for the whole body would
        // see it cut short and report a transport error.
        const QByteArray junk = QByteArray("no xml here ").repeated(5000);
        QTest::newRow("junk, by length")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n") << junk;
        // The company element is closed by the wrong name, so the error lies in the head itself,
        // after a valid start.
        QTest::newRow("junk after the envelope's first element")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n"
                          "<ENVELOPE><COMPANY NAME=\"A\"></X>")
            << junk;
    }
    void malformedReplyStopsTheReading()
    {
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, piece);
        FloodServer tally(head, piece, qint64(96) << 20);
        const TallyClient client(tally.url(), 60s);
        // The error type matters: a format error shows that the content was judged while it
        // arrived, as a failed connection would be a transport error.
        QVERIFY_THROWS_EXCEPTION(TallyFormatError, runTask(client.companies()));
        // A quarter of the 96 MiB on offer, which leaves room for socket buffers while still
        // ruling out that the reply was read through.
        QVERIFY2(tally.written < (qint64(24) << 20), qPrintable(QString::number(tally.written)));
    }

    void nothingAnswering()
    {
        const QString url = deadUrl();
        const TallyConnectionResult result = runTask(TallyClient(url).test());
        QVERIFY(!result.reached);
        QVERIFY(!result.succeeded());
        QVERIFY(result.companies.isEmpty());
        const QString prefix =
            u"Nothing answered at %1. Is Tally open with its HTTP server enabled "
            "(F1 Help > Settings > Connectivity > Client/Server, port 9000)? ("_qs.arg(url);
        QVERIFY2(result.error->startsWith(prefix), qPrintable(*result.error));
        QVERIFY(result.error->endsWith(u')'));
        // The text ends with a bracket, so a size of the prefix plus one would mean empty
        // brackets; more than that shows a description stands between them.
        QVERIFY(result.error->size() > prefix.size() + 1); // the HTTP stack's description
    }

    void testMessages_data()
    {
        // The answers are for the company list and then the current company. Rows with a single
        // answer are those where the list fails, after which no second request is expected.
        QTest::addColumn<QList<QByteArray>>("answers");
        QTest::addColumn<bool>("reached");
        QTest::addColumn<QString>("error"); // a prefix; "" for none
        QTest::addColumn<int>("companies");
        QTest::addColumn<std::optional<QString>>("active");

        const QByteArray list = fixtureBytes("companies.xml");
        const QByteArray active = "<ENVELOPE><BODY><DATA><RESULT>Acme Traders</RESULT></DATA>"
                                  "</BODY></ENVELOPE>";
        QTest::newRow("both answered")
            << QList<QByteArray>{http(200, list), http(200, active)} << true << QString() << 3
            << std::optional<QString>(u"Acme Traders"_qs);
        // Tally answered: it is open, it refused the request.
        QTest::newRow("status 500")
            << QList<QByteArray>{http(500, "oops")} << false
            << u"Tally at %URL answered but refused the request (HTTP 500). Check Tally for an "
               "error message or an open dialog, then load the companies again."_qs
            << 0 << std::optional<QString>();
        QTest::newRow("status 403")
            << QList<QByteArray>{http(403, "")} << false
            << u"Tally at %URL answered but refused the request (HTTP 403)."_qs << 0
            << std::optional<QString>();
        QTest::newRow("silent") << QList<QByteArray>{QByteArray()} << false
                                << u"Tally did not reply within 15 seconds."_qs << 0
                                << std::optional<QString>();
        // Reached is true here, since a good HTTP reply came and only its content failed. The rows
        // with an HTTP error status expect false, although Tally did answer.
        QTest::newRow("unparsable")
            << QList<QByteArray>{http(200, "<ENVELOPE><COMPANY>")} << true
            << u"Could not parse the reply: "_qs << 0 << std::optional<QString>();
        // An empty list is a success, not an error, and the current company is still asked for.
        QTest::newRow("no company")
            << QList<QByteArray>{http(200, "<ENVELOPE/>"), http(200, active)} << true << QString()
            << 0 << std::optional<QString>(u"Acme Traders"_qs);
        // The current company is optional: when its request fails, times out or cannot be parsed,
        // the list still stands, there is no error, and the active company is left unset.
        QTest::newRow("current company fails")
            << QList<QByteArray>{http(200, list), http(500, "")} << true << QString() << 3
            << std::optional<QString>();
        QTest::newRow("current company silent")
            << QList<QByteArray>{http(200, list), QByteArray()} << true << QString() << 3
            << std::optional<QString>();
        QTest::newRow("current company unparsable")
            << QList<QByteArray>{http(200, list), http(200, "<RESULT>")} << true << QString() << 3
            << std::optional<QString>();
    }

    void testMessages()
    {
        QFETCH(QList<QByteArray>, answers);
        QFETCH(bool, reached);
        QFETCH(QString, error);
        QFETCH(int, companies);
        QFETCH(std::optional<QString>, active);

        TallyStub stub(answers);
        const TallyConnectionResult result = runTask(TallyClient(stub.url(), 300ms).test());
        QCOMPARE(result.reached, reached);
        if (error.isEmpty()) {
            QCOMPARE(result.error, std::optional<QString>());
            QVERIFY(result.succeeded());
        } else {
            // The stub's port is known only once it listens, so the rows hold a placeholder that
            // is filled in here.
            error.replace(u"%URL"_qs, stub.url());
            QVERIFY2(result.error && result.error->startsWith(error),
                     qPrintable(result.error.value_or(u"no error"_qs)));
        }
        QCOMPARE(result.companies.size(), companies);
        QCOMPARE(result.activeCompany, active);
        // One request after the other: the current company is asked only after the list.
        QCOMPARE(stub.bodies.value(0), tallyrequests::companiesRequest().toUtf8());
        if (stub.bodies.size() > 1)
            QCOMPARE(stub.bodies[1], tallyrequests::activeCompanyRequest().toUtf8());
    }

    // An address that cannot be Tally's is refused before anything is sent, by the test and
    // by every request, with words about the address.
    void addressRefused_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("error"); // "" when the address is fine
        // The refused address is put into the message as it was typed, so the user can see what to
        // correct.
        const QString notWeb =
            u"The Tally address \"%1\" is not a web address. Enter it as http://computer:port, "
            "such as http://localhost:9000."_qs;
        QTest::newRow("no scheme") << u"localhost:9000"_qs << notWeb.arg(u"localhost:9000"_qs);
        QTest::newRow("other scheme")
            << u"ftp://localhost:9000"_qs << notWeb.arg(u"ftp://localhost:9000"_qs);
        QTest::newRow("no host") << u"http://:9000"_qs << notWeb.arg(u"http://:9000"_qs);
        QTest::newRow("blank inside")
            << u"http://local host:9000"_qs << notWeb.arg(u"http://local host:9000"_qs);
        // An empty address has its own message, since there is nothing to quote.
        QTest::newRow("empty") << QString()
                               << u"Enter the Tally address, such as http://localhost:9000."_qs;
        QTest::newRow("http") << u"http://127.0.0.1:9000"_qs << QString();
        QTest::newRow("https, upper-case scheme") << u"HTTPS://tally.example:9443/"_qs << QString();
    }
    void addressRefused()
    {
        QFETCH(QString, url);
        QFETCH(QString, error);
        QCOMPARE(TallyClient::addressProblem(url).value_or(QString()), error);
        // Good addresses are checked by addressProblem alone. Going on would send a request to
        // hosts that the test does not control.
        if (error.isEmpty())
            return;
        const TallyConnectionResult result = runTask(TallyClient(url, 300ms).test());
        QVERIFY(!result.reached);
        QCOMPARE(result.error.value_or(QString()), error);
        try {
            runTask(TallyClient(url, 300ms).request(u"<X/>"_qs));
            QFAIL("the request was sent");
        } catch (const TallyTransportError &e) {
            QCOMPARE(e.message(), error);
            // No status, because there was no HTTP exchange to take one from.
            QVERIFY(!e.status);
        }
    }

    // The company list is read off the reply's bytes; what comes of it (the companies, or
    // the reader's error) and the malformed bytes told are what the reader of the decoded
    // text makes of the whole body. A large list goes to the thread pool: the same again.
    void companiesReadAsTheTextReaderDoes_data()
    {
        QTest::addColumn<QByteArray>("body");
        const QByteArray list = fixtureBytes("companies.xml");
        QTest::newRow("the fixture") << list;
        QByteArray mangled = list;
        // FF cannot occur in UTF-8 at all, and E2 82 is the start of a three-byte character whose
        // last byte is missing. Both kinds of damage must be counted the same way by the two
        // readers.
        mangled.replace("Rolled Over", "Rolled \xff Over\xe2\x82");
        QTest::newRow("malformed bytes") << mangled;
        const QString text = tallyreaders::decodeReply(list);
        // A big-endian byte order mark, followed by each unit with its high byte first: "<"
        // becomes 00 3C.
        QByteArray utf16("\xfe\xff");
        for (const QChar c : text)
            utf16 += QByteArray{char(c.unicode() >> 8), char(c.unicode() & 0xff)};
        QTest::newRow("UTF-16") << utf16;
        QTest::newRow("not well-formed, with a malformed byte")
            << QByteArray("<ENVELOPE><COMPANY NAME=\"A\xff\"></ENVELOPE>");
        QByteArray many = list;
        const qsizetype open = many.indexOf("<COMPANY ");
        const QByteArray last = "</COMPANY>";
        // The position just after the last company. The stretch from the first company to here is
        // repeated 1000 times inside the same envelope, so the document stays well-formed.
        const qsizetype close = many.lastIndexOf(last) + last.size();
        many.insert(close, many.mid(open, close - open).repeated(1000));
        // Guards the purpose of the row: with a smaller fixture the list might no longer count as
        // large, and the test would pass without taking the thread pool's path.
        QVERIFY(many.size() > 512 * 1024);
        QTest::newRow("a large list") << many;
        // A whole document with malformed bytes, then a second one that lacks its last 30 bytes.
        // The error comes after a complete root element, and the malformed count must still agree.
        QTest::newRow("a large list, cut short") << mangled + many.left(many.size() - 30);
    }

    void companiesReadAsTheTextReaderDoes()
    {
        QFETCH(QByteArray, body);
        TallyStub stub({http(200, body)});
        TallyClient client(stub.url());
        // The hook may be called several times for one reply, so the counts are added up before
        // they are compared.
        qsizetype told = 0;
        client.onMalformed = [&told](qsizetype bytes) { told += bytes; };

        qsizetype malformed = 0;
        const QString text = tallyreaders::decodeReply(body, &malformed);
        std::optional<QList<TallyCompany>> expected;
        QString expectedError;
        // The text reader sets the expectation: either a list, which must match exactly, or an
        // error, in which case the client must fail with a format error as well.
        try {
            expected = tallyreaders::parseCompanies(text);
        } catch (const TallyFormatError &error) {
            expectedError = error.message();
        }
        QCoro::Task<QList<TallyCompany>> read = client.companies();
        if (expected) {
            QCOMPARE(runTask(std::move(read)), *expected);
        } else {
            QString got;
            try {
                runTask(std::move(read));
            } catch (const TallyFormatError &error) {
                got = error.message();
            }
            // Refused too; the bytes' tokenizer words plain syntax errors its own way.
            QVERIFY(!expectedError.isEmpty());
            QVERIFY(!got.isEmpty());
        }
        // Checked after both outcomes, so a refused reply must report its malformed bytes too.
        QCOMPARE(told, malformed);
        QCOMPARE(stub.bodies, QList<QByteArray>{tallyrequests::companiesRequest().toUtf8()});
    }

    void sourceSendsEachRequestAndReadsItsReply()
    {
        // The answers are handed out in order of arrival, not by content, so they must stand in
        // the order of the calls below.
        TallyStub stub(
            {http(200, fixtureBytes("groups.xml")), http(200, fixtureBytes("ledgers.xml")),
             http(200, fixtureBytes("stock_items.xml")), http(200, fixtureBytes("vouchers.xml"))});
        // The ampersand has to be escaped in XML, so a name that went into a request without the
        // request builders would show in the comparison of bodies.
        const QString company = u"Acme & Sons"_qs;
        TallyHttpSource source(TallyClient(stub.url()), company);
        // The calls go through the base class, so the test uses the source by the same interface
        // as its other users.
        TallySource &reader = source;

        QCOMPARE(runTask(reader.groups()).size(), 4);
        QCOMPARE(runTask(reader.ledgers(57)).size(), 3);
        QCOMPARE(runTask(reader.stockItems()).size(), 2);
        const QList<TallyVoucher> vouchers =
            runTask(reader.vouchers(QDate(2024, 4, 1), QDate(2024, 4, 30), 5));
        QCOMPARE(vouchers.size(), 5);
        QCOMPARE(vouchers[0].guid, u"guid-sale"_qs);

        QCOMPARE(stub.bodies,
                 (QList<QByteArray>{tallyrequests::groupsRequest(company).toUtf8(),
                                    tallyrequests::ledgersRequest(company, 57).toUtf8(),
                                    tallyrequests::stockItemsRequest(company).toUtf8(),
                                    tallyrequests::vouchersRequest(company, QDate(2024, 4, 1),
                                                                   QDate(2024, 4, 30), 5)
                                        .toUtf8()}));
    }

    // The source reads its replies off the event loop; what it returns, and the malformed
    // bytes it tells of, are what the readers make of the whole body on the spot.
    void sourceReadsAsTheReadersDo_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("body");
        QByteArray mangled = fixtureBytes("vouchers.xml");
        // The lone FF and the cut E2 82 are damaged, while the last three bytes are a whole rupee
        // sign, which must survive and not be counted.
        mangled.replace("Goods sold", "Goods \xff\xe2\x82 sold \xe2\x82\xb9"); // bad, then good
        QTest::newRow("groups") << u"groups"_qs << fixtureBytes("groups.xml");
        QTest::newRow("ledgers") << u"ledgers"_qs << fixtureBytes("ledgers.xml");
        QTest::newRow("stock items") << u"stockItems"_qs << fixtureBytes("stock_items.xml");
        QTest::newRow("vouchers") << u"vouchers"_qs << fixtureBytes("vouchers.xml");
        QTest::newRow("vouchers with malformed bytes") << u"vouchers"_qs << mangled;
        // Many times the network's piece size, so that the body arrives in several pieces.
        QByteArray many = fixtureBytes("vouchers.xml");
        // Takes everything from the first voucher to the end of the last as one block and puts
        // 2000 more copies right behind it, inside the same envelope.
        const qsizetype open = many.indexOf("<VOUCHER ");
        const QByteArray last = "</VOUCHER>";
        const qsizetype close = many.lastIndexOf(last) + last.size();
        const QByteArray one = many.mid(open, close - open);
        many.insert(close, one.repeated(2000));
        QTest::newRow("vouchers, a large reply") << u"vouchers"_qs << many;
        QString text = tallyreaders::decodeReply(many);
        // A little-endian byte order mark. The units are copied as they lie in memory, two bytes
        // each, which fits this mark on little-endian machines.
        QByteArray utf16("\xff\xfe");
        utf16.append(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
        QTest::newRow("vouchers, a large reply in UTF-16") << u"vouchers"_qs << utf16;
    }

    void sourceReadsAsTheReadersDo()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, body);
        TallyStub stub({http(200, body)});
        TallyClient client(stub.url());
        qsizetype told = 0;
        // Set before the client is handed to the source, so that the source reads with the hook in
        // place.
        client.onMalformed = [&told](qsizetype bytes) { told += bytes; };
        TallyHttpSource source(client, u"Acme"_qs);

        qsizetype malformed = 0;
        const QString text = tallyreaders::decodeReply(body, &malformed);
        if (kind == u"groups"_qs) {
            QCOMPARE(runTask(source.groups()), tallyreaders::parseGroups(text));
        } else if (kind == u"ledgers"_qs) {
            QCOMPARE(runTask(source.ledgers()), tallyreaders::parseLedgers(text));
        } else if (kind == u"stockItems"_qs) {
            QCOMPARE(runTask(source.stockItems()), tallyreaders::parseStockItems(text));
        } else {
            const QList<TallyVoucher> read =
                runTask(source.vouchers(QDate(2024, 4, 1), QDate(2024, 4, 30)));
            // Two empty lists would compare equal, so the rows must hold something before the
            // comparison means anything.
            QVERIFY(!read.isEmpty());
            QCOMPARE(read, tallyreaders::parseVouchers(text));
        }
        QCOMPARE(told, malformed);
    }

    void sourcePassesErrorsOn()
    {
        // The first reply has one malformed byte and tags that are not closed; the second is a
        // bare 503. The same source must report the first as a format error and then still send
        // the next request and report its failure as a transport error.
        TallyStub stub({http(200, "<ENVELOPE>\xff<VOUCHER>"), http(503, "")});
        TallyClient client(stub.url());
        qsizetype told = 0;
        client.onMalformed = [&told](qsizetype bytes) { told += bytes; };
        TallyHttpSource source(client, u"Acme"_qs);
        QVERIFY_THROWS_EXCEPTION(TallyFormatError,
                                 runTask(source.vouchers(QDate(2024, 4, 1), QDate(2024, 4, 30))));
        QCOMPARE(told, qsizetype(1)); // told even though the reply could not be read
        QVERIFY_THROWS_EXCEPTION(TallyTransportError, runTask(source.ledgers()));
        // Called without an argument, ledgers() asks with 0 as the alter number.
        QCOMPARE(stub.bodies[1], tallyrequests::ledgersRequest(u"Acme"_qs, 0).toUtf8());
    }
};

FENBRIDGE_TEST(TallyClientTest);
#include "tally_client_test.moc"
