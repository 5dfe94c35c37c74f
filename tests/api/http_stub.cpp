/*
 * Plays back canned answers over loopback: each connection gets its own buffer, which grows on
 * readyRead until parseRequest finds a whole request in it. That request is recorded first and
 * then matched by its exact path, with the default answer as the fallback, so a test sets its
 * answers before the client calls. All serving happens in Qt signal handlers, so nothing is
 * answered unless the event loop runs.
 */
#include "http_stub.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <optional>

namespace fenbridge::testing {

namespace {

QByteArray reason(int code)
{
    switch (code) {
    case 200:
        return "OK";
    case 401:
        return "Unauthorized";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    default:
        return "Status";
    }
}

// A whole request (head and Content-Length body) at the start of `buffer`, if it is there.
std::optional<StubRequest> parseRequest(const QByteArray &buffer)
{
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return std::nullopt;
    // Splitting at the line feed leaves a carriage return on the lines; the trimmed() calls below
    // take it off.
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    StubRequest request;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.path = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                   lines[i].mid(colon + 1).trimmed());
    }
    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
    // TCP may deliver a request in pieces. With headEnd at 60 and a length of 20, nothing is
    // parsed until 84 bytes are there.
    if (buffer.size() < headEnd + 4 + length)
        return std::nullopt;
    request.body = buffer.mid(headEnd + 4, length);
    return request;
}

} // namespace

HttpStub::HttpStub()
{
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
        while (QTcpSocket *socket = _server.nextPendingConnection())
            _serve(socket);
    });
    _server.listen(QHostAddress::LocalHost, 0);
}

HttpStub::~HttpStub() = default;

QString HttpStub::url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort());
}

void HttpStub::acceptLogin(const QByteArray &token, const QByteArray &data, const QByteArray &path)
{
    // The token and data are pasted in unescaped, so data must itself be valid JSON, such as {}.
    on(path, StubAnswer{200, R"({"status": 1, "sessionToken": ")" + token + R"(", "data": )" +
                                 data + "}"});
}

void HttpStub::_serve(QTcpSocket *socket)
{
    // The lambda below holds the buffer, so it lives as long as the socket's connection to it.
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
        buffer->append(socket->readAll());
        const auto request = parseRequest(*buffer);
        if (!request)
            return;
        buffer->clear();
        _requests.append(*request);

        const StubAnswer answer = _answers.value(request->path, _default);
        if (answer.mode == StubAnswer::Mode::silent)
            return;
        if (answer.mode == StubAnswer::Mode::raw) {
            socket->write(answer.body);
            socket->disconnectFromHost();
            return;
        }
        QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.code) + ' ' +
                          reason(answer.code) + "\r\nContent-Type: " + answer.contentType +
                          "\r\nConnection: close\r\n";
        if (answer.mode == StubAnswer::Mode::cutOff) {
            // The default body has 13 bytes, so 113 are promised and the client sees the
            // connection close too early.
            head += "Content-Length: " + QByteArray::number(answer.body.size() + 100) + "\r\n\r\n";
            socket->write(head + answer.body);
            socket->disconnectFromHost();
            return;
        }
        head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n\r\n";
        socket->write(head + answer.body);
        socket->disconnectFromHost();
    });
}

} // namespace fenbridge::testing
