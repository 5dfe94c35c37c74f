#include "run_task.h"
#include "tally/tally_client.h"
#include "test_main.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace fenbridge;
using fenbridge::testing::runTask;
using namespace std::chrono_literals;

namespace {

// How the stand-in server follows the head of its answer.
enum class Body {
    given,    // the given bytes, then it closes
    chunks,   // 16 KiB chunks for as long as the connection lasts
    rawBytes, // bytes without framing for as long as the connection lasts
};

// A server that answers the first request it is sent with `head` and then `body`.
class SizeStub : public QObject {
public:
    SizeStub(QByteArray head, Body body, QByteArray given = {})
        : _head(std::move(head)), _body(body), _given(std::move(given))
    {
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _read(socket); });
            }
        });
        if (!_server.listen(QHostAddress::LocalHost, 0))
            qFatal("stub cannot listen");
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort()); }

private:
    void _read(QTcpSocket *socket)
    {
        _request += socket->readAll();
        if (_answered || !_request.contains("</ENVELOPE>"))
            return;
        _answered = true;
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n" + _head + "\r\n");
        if (_body == Body::given) {
            socket->write(_given);
            socket->disconnectFromHost();
            return;
        }
        // More whenever the last piece has gone out, until the client hangs up.
        const QPointer<QTcpSocket> watched(socket);
        connect(socket, &QTcpSocket::bytesWritten, this, [this, watched] {
            if (watched && watched->bytesToWrite() == 0 &&
                watched->state() == QAbstractSocket::ConnectedState)
                _more(watched);
        });
        _more(socket);
    }

    void _more(QTcpSocket *socket)
    {
        const QByteArray piece(16 * 1024, 'x');
        if (_body == Body::chunks)
            socket->write("4000\r\n" + piece + "\r\n");
        else
            socket->write(piece);
    }

    QTcpServer _server;
    QByteArray _head;
    Body _body;
    QByteArray _given;
    QByteArray _request;
    bool _answered = false;
};

const QByteArray request = "<ENVELOPE><HEADER><VERSION>1</VERSION></HEADER></ENVELOPE>";

} // namespace

class TallyReplySizeTest : public QObject {
    Q_OBJECT

private slots:
    // A reply past the limit fails the request, whether its length says so at once or its
    // body only grows; one at the limit is read whole.
    void replySizeIsBounded_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<int>("body");
        QTest::addColumn<QByteArray>("given");
        QTest::addColumn<QString>("error"); // empty: read whole

        const QByteArray small = "<ENVELOPE/>";
        QTest::newRow("a length of a petabyte")
            << TallyClient::defaultMaxReplyBytes
            << QByteArray("Content-Length: 999999999999999\r\n") << int(Body::given) << small
            << "Tally sent a reply larger than 1 GiB; it was not read";
        QTest::newRow("a length one byte past the limit")
            << qint64(4096) << QByteArray("Content-Length: 4097\r\n") << int(Body::given)
            << QByteArray(4097, ' ') << "Tally sent a reply larger than 4 KiB; it was not read";
        QTest::newRow("a length at the limit")
            << qint64(4096) << QByteArray("Content-Length: 4096\r\n") << int(Body::given)
            << QByteArray(4096, ' ') << "";
        QTest::newRow("chunks without end")
            << qint64(100000) << QByteArray("Transfer-Encoding: chunked\r\n") << int(Body::chunks)
            << QByteArray() << "Tally sent a reply larger than 100000 bytes; it was not read";
        QTest::newRow("a body without length that never ends")
            << qint64(64 * 1024) << QByteArray("Connection: close\r\n") << int(Body::rawBytes)
            << QByteArray() << "Tally sent a reply larger than 64 KiB; it was not read";
    }
    void replySizeIsBounded()
    {
        QFETCH(qint64, limit);
        QFETCH(QByteArray, head);
        QFETCH(int, body);
        QFETCH(QByteArray, given);
        QFETCH(QString, error);

        SizeStub stub(head, Body(body), given);
        // Far longer than any of these takes: a body that is not cut off ends in a time-out.
        TallyClient client(stub.url(), 20s);
        client.maxReplyBytes = limit;
        try {
            const QString reply = runTask(client.request(QString::fromLatin1(request)));
            QVERIFY2(error.isEmpty(), "a reply past the limit was read");
            QCOMPARE(reply.size(), given.size());
        } catch (const TallyError &e) {
            QCOMPARE(e.message(), error);
            QVERIFY(dynamic_cast<const TallyTransportError *>(&e));
        }
    }
};

FENBRIDGE_TEST(TallyReplySizeTest);
#include "tally_reply_size_test.moc"
