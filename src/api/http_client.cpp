/*
 * Sends a POST over HTTP/1.1 and returns the parsed reply whatever its status; redirects are not
 * followed. HttpClient::post checks its input, builds the request bytes and runs an HttpExchange,
 * which feeds what the socket receives to the parser and emits finished once. A socket belongs
 * either to the pool or to one exchange, and returns to the pool only after a complete reply. Each
 * handover first removes the old owner's signal handlers. Sockets and timers need a running event
 * loop.
 */
#include "api/http_client.h"

#include "api/cloud_transport_error.h"

#include <QCoro/QCoroSignal>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSslError>
#include <QSslSocket>
#include <QStringList>
#include <QTcpSocket>
#include <QTimer>
#include <vector>

namespace fenbridge {

namespace {

// Multiples of 1000 ms print as whole seconds and others as a fraction: 30000 gives "30", 2500
// gives "2.5".
QString seconds(std::chrono::milliseconds limit)
{
    const auto ms = limit.count();
    if (ms % 1000 == 0)
        return QString::number(ms / 1000);
    return QString::number(double(ms) / 1000.0, 'g', 6);
}

bool isTls(const QUrl &url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

quint16 portOf(const QUrl &url)
{
    return quint16(url.port(isTls(url) ? 443 : 80));
}

// The key under which idle connections are pooled. Letter case and an explicitly written default
// port make no difference to it.
QString originOf(const QUrl &url)
{
    return url.scheme().toLower() + QLatin1String("://") + url.host().toLower() + u':' +
           QString::number(portOf(url));
}

// Headers are written out raw, so a CR or LF inside one would end its line early and turn the rest
// into another header.
bool hasLineBreak(const QByteArray &text)
{
    return text.contains('\r') || text.contains('\n');
}

QByteArray requestBytes(const QUrl &url, const HttpHeaders &headers, const QByteArray &body)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    // An IPv6 address goes in brackets so that its colons are not read as the port's: ::1 with
    // port 8080 becomes [::1]:8080.
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1)
        host += ':' + QByteArray::number(url.port());

    QByteArray out;
    out.reserve(body.size() + 512);
    out += "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto &[name, value] : headers)
        out += name + ": " + value + "\r\n";
    out +=
        "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: keep-alive\r\n\r\n";
    out += body;
    return out;
}

// One request and its reply on one connection, driven by the socket's signals.
class HttpExchange : public QObject {
    Q_OBJECT
public:
    // `limit` is the whole exchange's, for the wording of a time-out; the timer runs for
    // the time that `start` is given.
    HttpExchange(QByteArray request, std::chrono::milliseconds limit, qint64 maxBody)
        : _request(std::move(request)), _limit(limit), _parser(maxBody)
    {
        _timer.setSingleShot(true);
        _timer.setTimerType(Qt::PreciseTimer);
        connect(&_timer, &QTimer::timeout, this, [this] {
            timedOut = true;
            _fail(QStringLiteral("no reply within %1 seconds").arg(seconds(_limit)));
        });
    }

    // Starts on a kept-alive connection, or opens a new one to the URL's host.
    void start(QAbstractSocket *reused, const QUrl &url, std::chrono::milliseconds timeLeft)
    {
        // Runs from before the connection is opened, so connecting and the TLS handshake count
        // towards the limit.
        _timer.start(timeLeft);
        if (reused) {
            _reused = true;
            _adopt(reused);
            _send();
            return;
        }
        const QString host = url.host();
        if (isTls(url)) {
            auto *socket = new QSslSocket(this);
            _adopt(socket);
            connect(socket, &QAbstractSocket::connected, this, &HttpExchange::_lowDelay);
            // The request waits for encrypted, not connected: by then the handshake and the
            // certificate check have passed.
            connect(socket, &QSslSocket::encrypted, this, &HttpExchange::_send);
            // Only recorded, for _closedWhy. As the errors are not ignored, the handshake then
            // fails and the exchange ends through _closed.
            connect(socket, &QSslSocket::sslErrors, this,
                    [this](const QList<QSslError> &errors) { _sslErrors = errors; });
            socket->connectToHostEncrypted(host, portOf(url));
        } else {
            auto *socket = new QTcpSocket(this);
            _adopt(socket);
            connect(socket, &QAbstractSocket::connected, this, [this] {
                _lowDelay();
                _send();
            });
            socket->connectToHost(host, portOf(url));
        }
    }

    // Hands the connection over when the reply came whole and it may carry another.
    QAbstractSocket *takeReusable()
    {
        // Unread bytes after a complete reply belong to no request, and the next exchange would
        // take them for its own reply.
        if (!ok || !_parser.reusable() || !_socket ||
            _socket->state() != QAbstractSocket::ConnectedState || _socket->bytesAvailable() > 0)
            return nullptr;
        QAbstractSocket *socket = _socket;
        // From here the caller owns the socket, and this exchange must not react to its signals or
        // delete it.
        socket->disconnect(this);
        socket->setParent(nullptr);
        _socket = nullptr;
        return socket;
    }

    // A kept-alive connection that ended before a single byte of the reply: the server
    // had closed it (its idle time-out), so the request never reached it.
    bool closedUnheard() const
    {
        return done && !ok && _reused && !_heard && !timedOut && !tooLarge;
    }

    bool done = false;
    bool ok = false;
    bool timedOut = false;
    bool tooLarge = false;
    QString error;
    HttpReply reply;

signals:
    void finished();

private:
    // Makes the exchange the socket's parent, so destroying the exchange closes the connection
    // too. A failing socket can emit both errorOccurred and disconnected; _closed ignores
    // whichever comes after the end.
    void _adopt(QAbstractSocket *socket)
    {
        _socket = socket;
        socket->setParent(this);
        connect(socket, &QIODevice::readyRead, this, &HttpExchange::_read);
        connect(socket, &QAbstractSocket::disconnected, this, &HttpExchange::_closed);
        connect(socket, &QAbstractSocket::errorOccurred, this, &HttpExchange::_closed);
    }

    void _lowDelay()
    {
        if (_socket)
            _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }

    void _send()
    {
        if (done || !_socket)
            return;
        if (_socket->write(_request) != _request.size())
            _fail(_socket->errorString());
    }

    // Hands what the socket holds to the parser; true when that ended the exchange.
    bool _take()
    {
        const QByteArray bytes = _socket->readAll();
        // Noted before parsing, so even a malformed first byte rules out a second send.
        _heard = _heard || !bytes.isEmpty();
        return _judge(_parser.feed(bytes));
    }

    bool _judge(HttpReplyParser::State state)
    {
        switch (state) {
        case HttpReplyParser::State::needMore:
            return false;
        case HttpReplyParser::State::complete:
            reply = _parser.takeReply();
            _succeed();
            return true;
        case HttpReplyParser::State::failed:
            // Must be set before _fail emits finished, because post reads it to choose the
            // exception.
            tooLarge = _parser.tooLarge();
            _fail(_parser.error());
            return true;
        }
        return false;
    }

    void _read()
    {
        if (done || !_socket)
            return;
        _take();
    }

    void _closed()
    {
        if (done || !_socket)
            return;
        // The last bytes may still be unread when the close is reported; they are parsed first,
        // since they can complete the reply.
        if (_take())
            return;
        // A body read until the close is whole now; any other reply was cut short, and the
        // socket says how.
        if (_parser.closed() == HttpReplyParser::State::complete) {
            _judge(HttpReplyParser::State::complete);
            return;
        }
        _fail(_closedWhy());
    }

    QString _closedWhy() const
    {
        // Certificate errors come first because they name the cause more exactly than the socket's
        // own error. Each distinct text appears once.
        if (!_sslErrors.isEmpty()) {
            QStringList reasons;
            for (const QSslError &e : _sslErrors)
                if (!reasons.contains(e.errorString()))
                    reasons << e.errorString();
            return QStringLiteral("The server's certificate could not be verified, so nothing "
                                  "was sent (%1)")
                .arg(reasons.join(QLatin1String("; ")));
        }
        if (_socket->error() == QAbstractSocket::UnknownSocketError)
            return QStringLiteral("The server closed the connection");
        return _socket->errorString();
    }

    void _succeed()
    {
        ok = true;
        _finish();
    }

    void _fail(const QString &why)
    {
        if (done)
            return;
        error = why;
        if (_socket) {
            // Abort can emit disconnected, which would lead back into _closed while the failure is
            // still being handled.
            _socket->disconnect(this);
            _socket->abort();
        }
        _finish();
    }

    void _finish()
    {
        if (done)
            return;
        // Set before the signal: slots that run later see it and return, and post uses it to tell
        // that there is nothing to wait for.
        done = true;
        _timer.stop();
        emit finished();
    }

    QByteArray _request;
    std::chrono::milliseconds _limit;
    HttpReplyParser _parser;
    QTimer _timer;
    QPointer<QAbstractSocket> _socket;
    bool _reused = false;
    bool _heard = false; // a byte of the reply arrived
    QList<QSslError> _sslErrors;
};

} // namespace

// Idle connections, oldest first. Their sockets are children of owner, so destroying the pool
// closes what is left.
struct HttpClient::Pool {
    struct Idle {
        QString origin;
        QPointer<QAbstractSocket> socket;
        QElapsedTimer since;
    };

    QObject owner; // parent of the idle connections
    std::vector<Idle> idle;

    void purge()
    {
        // With the window of 2000 ms, an entry idle for 1999 ms stays and one at 2000 ms goes.
        std::erase_if(idle, [](Idle &entry) {
            const bool usable =
                entry.socket && entry.socket->state() == QAbstractSocket::ConnectedState &&
                entry.socket->bytesAvailable() == 0 && entry.since.elapsed() < reuseWindow.count();
            if (!usable && entry.socket)
                entry.socket->deleteLater();
            return !usable;
        });
    }

    // Returns a connection for the same origin, or null. Its entry leaves the list, so no two
    // exchanges share a socket; the caller must take over ownership.
    QAbstractSocket *take(const QString &origin)
    {
        purge();
        for (auto it = idle.begin(); it != idle.end(); ++it) {
            if (it->origin != origin)
                continue;
            QAbstractSocket *socket = it->socket;
            idle.erase(it);
            // Removes the drop handlers set in give; otherwise the first bytes of the next reply
            // would delete the socket.
            socket->disconnect(&owner);
            socket->setParent(nullptr);
            return socket;
        }
        return nullptr;
    }

    void give(const QString &origin, QAbstractSocket *socket)
    {
        purge();
        socket->setParent(&owner);
        // Anything an idle connection hears (the server closing it, stray bytes) ends it.
        const auto drop = [this, socket] {
            std::erase_if(idle, [socket](const Idle &entry) { return entry.socket == socket; });
            // Keeps a following signal, such as disconnected after an error, from running this
            // again.
            socket->disconnect(&owner);
            socket->deleteLater();
        };
        QObject::connect(socket, &QIODevice::readyRead, &owner, drop);
        QObject::connect(socket, &QAbstractSocket::disconnected, &owner, drop);
        QObject::connect(socket, &QAbstractSocket::errorOccurred, &owner, drop);
        Idle entry{origin, socket, {}};
        entry.since.start();
        idle.push_back(std::move(entry));
    }
};

HttpReplyTooLarge::HttpReplyTooLarge(qint64 limit)
    : std::runtime_error("reply body too large"), _limit(limit)
{
}

HttpClient::HttpClient(qint64 maxBody) : _pool(std::make_unique<Pool>()), _maxBody(maxBody) {}

// Defined here because unique_ptr needs the complete Pool to delete it, and the header only
// declares it.
HttpClient::~HttpClient() = default;

int HttpClient::idleConnections() const
{
    _pool->purge();
    return int(_pool->idle.size());
}

QCoro::Task<HttpReply> HttpClient::post(QUrl url, HttpHeaders headers, QByteArray body,
                                        std::chrono::milliseconds limit)
{
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        throw CloudTransportError(
            QStringLiteral("Protocol \"%1\" is unknown or the address has no host").arg(scheme),
            false);
    if (isTls(url) && !QSslSocket::supportsSsl())
        throw CloudTransportError(QStringLiteral("TLS is not available on this machine"), false);
    for (const auto &[name, value] : headers)
        if (hasLineBreak(name) || hasLineBreak(value))
            throw CloudTransportError(QStringLiteral("A request header holds a line break"), false);

    const QString origin = originOf(url);
    const QByteArray request = requestBytes(url, headers, body);
    QElapsedTimer clock;
    clock.start();
    auto exchange = std::make_unique<HttpExchange>(request, limit, _maxBody);
    exchange->start(_pool->take(origin), url, limit);
    // The exchange can end inside start, for instance when the write fails. Its signal has then
    // already been emitted, and waiting for it would never end.
    if (!exchange->done)
        co_await qCoro(exchange.get(), &HttpExchange::finished);

    if (exchange->closedUnheard()) {
        // Once, on a fresh connection, in what is left of the same limit.
        const auto left = limit - std::chrono::milliseconds(clock.elapsed());
        if (left.count() <= 0)
            throw CloudTransportError(
                QStringLiteral("no reply within %1 seconds").arg(seconds(limit)), true);
        // With a limit of 10000 ms and 3000 ms gone, the second attempt gets 7000 ms. It starts
        // without a reused socket, so closedUnheard cannot hold again.
        exchange = std::make_unique<HttpExchange>(request, limit, _maxBody);
        exchange->start(nullptr, url, left);
        if (!exchange->done)
            co_await qCoro(exchange.get(), &HttpExchange::finished);
    }

    // Checked before ok, since an exchange that ran past the body limit has failed too and would
    // otherwise be reported as a transport error.
    if (exchange->tooLarge)
        throw HttpReplyTooLarge(_maxBody);
    if (!exchange->ok)
        throw CloudTransportError(exchange->error, exchange->timedOut);
    if (QAbstractSocket *socket = exchange->takeReusable())
        _pool->give(origin, socket);
    HttpReply reply = std::move(exchange->reply);
    co_return reply;
}

} // namespace fenbridge

#include "http_client.moc"
