#include "net/http_client.h"

#include <QCoro/QCoroSignal>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSslError>
#include <QSslSocket>
#include <QStringList>
#include <QTcpSocket>
#include <QTimer>
#include <coroutine>
#include <vector>

namespace fenbridge {

namespace {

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

QString originOf(const QUrl &url)
{
    return url.scheme().toLower() + QLatin1String("://") + url.host().toLower() + u':' +
           QString::number(portOf(url));
}

bool hasLineBreak(const QByteArray &text)
{
    return text.contains('\r') || text.contains('\n');
}

QByteArray requestBytes(const QUrl &url, const HttpHeaders &headers, const QByteArray &body,
                        bool keepAlive)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1)
        host += ':' + QByteArray::number(url.port());

    QByteArray out;
    out.reserve(body.size() + 512);
    out += "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto &[name, value] : headers)
        out += name + ": " + value + "\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) +
           (keepAlive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
    out += body;
    return out;
}

} // namespace

// One request and its reply on one connection, driven by the socket's signals. Whole (the
// body kept in the reply) or streaming (the body handed out in pieces, the socket read only
// as they are taken).
class HttpExchange : public QObject {
    Q_OBJECT
public:
    // `limit` is the whole exchange's, for the wording of a time-out; the timer runs for
    // the time that `start` is given.
    HttpExchange(QByteArray request, std::chrono::milliseconds limit, qint64 maxBody,
                 bool streaming = false)
        : _request(std::move(request)), _limit(limit), _parser(maxBody), _streaming(streaming),
          _maxBody(maxBody)
    {
        _timer.setSingleShot(true);
        _timer.setTimerType(Qt::PreciseTimer);
        connect(&_timer, &QTimer::timeout, this, [this] {
            _fail(HttpTransportError::Kind::timedOut,
                  QStringLiteral("no reply within %1 seconds").arg(seconds(_limit)));
        });
    }

    // Starts on a kept-alive connection, or opens a new one to the URL's host.
    void start(QAbstractSocket *reused, const QUrl &url, std::chrono::milliseconds timeLeft)
    {
        _timer.start(timeLeft);
        if (reused) {
            _reused = true;
            _connected = true;
            _adopt(reused);
            _send();
            return;
        }
        const QString host = url.host();
        if (isTls(url)) {
            auto *socket = new QSslSocket(this);
            _adopt(socket);
            connect(socket, &QAbstractSocket::connected, this, &HttpExchange::_lowDelay);
            connect(socket, &QSslSocket::encrypted, this, &HttpExchange::_send);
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
        if (!ok || !_parser.reusable() || !_socket ||
            _socket->state() != QAbstractSocket::ConnectedState || _socket->bytesAvailable() > 0)
            return nullptr;
        QAbstractSocket *socket = _socket;
        socket->disconnect(this);
        socket->setParent(nullptr);
        _socket = nullptr;
        return socket;
    }

    // A kept-alive connection that ended before a single byte of the reply: the server
    // had closed it (its idle time-out), so the request never reached it.
    bool closedUnheard() const
    {
        return done && !ok && _reused && !_heard && kind == HttpTransportError::Kind::closedUnheard;
    }

    // Streaming: the body pieces read and not yet taken; reading goes on.
    QList<QByteArray> takePieces()
    {
        _held = 0;
        QList<QByteArray> out = std::exchange(_pieces, {});
        _pump();
        return out;
    }
    bool hasPieces() const { return !_pieces.isEmpty(); }
    bool headRead() const { return _parser.headRead() || ok; }
    int status() const { return ok ? reply.status : _parser.reply().status; }
    qint64 bodyBytes() const { return _bodyBytes; }

    // The error of a failed exchange.
    [[noreturn]] void raise() const
    {
        if (tooLarge)
            throw HttpReplyTooLarge(_maxBody);
        throw HttpTransportError(kind, error, _heard);
    }

    // Streaming: resumes `handle` (from the event loop, never inside a socket's signal) when
    // something new happened: a piece, the head, the end.
    void waitWith(std::coroutine_handle<> handle) { _waiting = handle; }
    void forgetWaiting() { _waiting = {}; }

    bool done = false;
    bool ok = false;
    bool tooLarge = false;
    HttpTransportError::Kind kind = HttpTransportError::Kind::connection;
    QString error;
    HttpReply reply;

signals:
    void finished();

private:
    void _adopt(QAbstractSocket *socket)
    {
        _socket = socket;
        socket->setParent(this);
        // The socket holds no more than this unread: past it, the server waits (TCP's own
        // flow control) until the pieces are taken.
        if (_streaming)
            socket->setReadBufferSize(256 * 1024);
        connect(socket, &QIODevice::readyRead, this, &HttpExchange::_read);
        connect(socket, &QAbstractSocket::disconnected, this, &HttpExchange::_closed);
        connect(socket, &QAbstractSocket::errorOccurred, this, &HttpExchange::_closed);
    }

    void _lowDelay()
    {
        _connected = true;
        if (!_socket)
            return;
        _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // Streaming: the system's buffer is bounded too (it would otherwise grow to tens of
        // MB for a fast sender), so that a reply not taken stays with the server.
        if (_streaming)
            _socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 512 * 1024);
    }

    void _send()
    {
        _connected = true;
        if (done || !_socket)
            return;
        // A kept-alive connection that cannot take the request was closed under it: nothing
        // reached the server.
        if (_socket->write(_request) != _request.size())
            _fail(_reused ? HttpTransportError::Kind::closedUnheard
                          : HttpTransportError::Kind::connection,
                  _socket->errorString());
    }

    // Hands what the socket holds to the parser (streaming: while fewer than heldBytes wait
    // to be taken); once the connection has closed and the socket is drained, judges the end.
    void _pump()
    {
        while (!done && _socket && !(_streaming && _held >= HttpStream::heldBytes)) {
            const qint64 available = _socket->bytesAvailable();
            if (available <= 0)
                break;
            const QByteArray bytes =
                _streaming ? _socket->read(std::min<qint64>(available, HttpStream::pieceBytes))
                           : _socket->readAll();
            if (bytes.isEmpty())
                break;
            _heard = true;
            const HttpReplyParser::State state = _parser.feed(bytes);
            if (_streaming)
                _keep(_parser.takeBody());
            if (_judge(state))
                break;
        }
        if (!done && _socket && _peerClosed && _socket->bytesAvailable() <= 0)
            _ended();
        _wake();
    }

    // Streaming: a body piece read, joined to the last one while that has room.
    void _keep(QByteArray bytes)
    {
        if (bytes.isEmpty())
            return;
        _held += bytes.size();
        _bodyBytes += bytes.size();
        if (!_pieces.isEmpty() && _pieces.last().size() + bytes.size() <= HttpStream::pieceBytes)
            _pieces.last().append(bytes);
        else
            _pieces.append(std::move(bytes));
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
            tooLarge = _parser.tooLarge();
            _fail(HttpTransportError::Kind::notHttp, _parser.error());
            return true;
        }
        return false;
    }

    void _read()
    {
        if (done || !_socket)
            return;
        _pump();
    }

    void _closed()
    {
        if (done || !_socket)
            return;
        _peerClosed = true;
        _pump();
    }

    // The connection ended with everything it carried read.
    void _ended()
    {
        // A body read until the close is whole now; any other reply was cut short, and the
        // socket says how.
        if (_parser.closed() == HttpReplyParser::State::complete) {
            _judge(HttpReplyParser::State::complete);
            return;
        }
        const QString why = _closedWhy();
        if (!_connected || !_sslErrors.isEmpty())
            _fail(HttpTransportError::Kind::connection, why);
        else if (!_heard)
            _fail(HttpTransportError::Kind::closedUnheard, why);
        else
            _fail(HttpTransportError::Kind::cutOff,
                  QStringLiteral("The reply stopped before its end: %1").arg(why.toLower()));
    }

    QString _closedWhy() const
    {
        if (!_sslErrors.isEmpty()) {
            QStringList reasons;
            for (const QSslError &e : _sslErrors)
                if (!reasons.contains(e.errorString()))
                    reasons << e.errorString();
            return QStringLiteral("The server's certificate could not be verified, so nothing "
                                  "was sent (%1)")
                .arg(reasons.join(QLatin1String("; ")));
        }
        if (_socket->error() == QAbstractSocket::UnknownSocketError ||
            _socket->error() == QAbstractSocket::RemoteHostClosedError)
            return QStringLiteral("The server closed the connection");
        return _socket->errorString();
    }

    void _succeed()
    {
        ok = true;
        _finish();
        // Streaming: the connection carries nothing more ("Connection: close").
        if (_streaming && _socket) {
            _socket->disconnect(this);
            _socket->abort();
        }
    }

    void _fail(HttpTransportError::Kind why, const QString &text)
    {
        if (done)
            return;
        kind = why;
        error = text;
        if (_socket) {
            _socket->disconnect(this);
            _socket->abort();
        }
        _finish();
    }

    void _finish()
    {
        if (done)
            return;
        done = true;
        _timer.stop();
        _wake();
        emit finished();
    }

    void _wake()
    {
        if (!_waiting || _wakePosted)
            return;
        _wakePosted = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                _wakePosted = false;
                if (const std::coroutine_handle<> handle = std::exchange(_waiting, {}))
                    handle.resume();
            },
            Qt::QueuedConnection);
    }

    QByteArray _request;
    std::chrono::milliseconds _limit;
    HttpReplyParser _parser;
    bool _streaming;
    qint64 _maxBody = 0;
    QTimer _timer;
    QPointer<QAbstractSocket> _socket;
    bool _reused = false;
    bool _connected = false;  // the connection was made (and, for https, encrypted)
    bool _heard = false;      // a byte of the reply arrived
    bool _peerClosed = false; // the socket has ended; what it holds is still to be read
    QList<QSslError> _sslErrors;
    QList<QByteArray> _pieces; // streaming: body pieces not yet taken
    qsizetype _held = 0;       // their bytes
    qint64 _bodyBytes = 0;
    std::coroutine_handle<> _waiting;
    bool _wakePosted = false;

    friend class HttpStream;
};

namespace {
} // namespace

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
        std::erase_if(idle, [](Idle &entry) {
            const bool usable =
                entry.socket && entry.socket->state() == QAbstractSocket::ConnectedState &&
                entry.socket->bytesAvailable() == 0 && entry.since.elapsed() < reuseWindow.count();
            if (!usable && entry.socket)
                entry.socket->deleteLater();
            return !usable;
        });
    }

    QAbstractSocket *take(const QString &origin)
    {
        purge();
        for (auto it = idle.begin(); it != idle.end(); ++it) {
            if (it->origin != origin)
                continue;
            QAbstractSocket *socket = it->socket;
            idle.erase(it);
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

HttpTransportError::HttpTransportError(Kind kind, const QString &message, bool replyBegan)
    : std::runtime_error(message.toStdString()), _kind(kind), _message(message),
      _replyBegan(replyBegan)
{
}

HttpReplyTooLarge::HttpReplyTooLarge(qint64 limit)
    : std::runtime_error("reply body too large"), _limit(limit)
{
}

namespace {

// Why a request cannot go out at all, before anything is sent.
void refuseUnsendable(const QUrl &url, const HttpHeaders &headers)
{
    using Kind = HttpTransportError::Kind;
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        throw HttpTransportError(
            Kind::notSent,
            QStringLiteral("Protocol \"%1\" is unknown or the address has no host").arg(scheme));
    if (isTls(url) && !QSslSocket::supportsSsl())
        throw HttpTransportError(Kind::notSent,
                                 QStringLiteral("TLS is not available on this machine"));
    for (const auto &[name, value] : headers)
        if (hasLineBreak(name) || hasLineBreak(value))
            throw HttpTransportError(Kind::notSent,
                                     QStringLiteral("A request header holds a line break"));
}

void deleteLater(HttpExchange *exchange)
{
    if (exchange) {
        exchange->forgetWaiting();
        exchange->deleteLater();
    }
}

// Waits for the streaming exchange's next change.
struct Changed {
    HttpExchange *exchange;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const noexcept
    {
        exchange->waitWith(handle);
    }
    void await_resume() const noexcept {}
};

} // namespace

HttpClient::HttpClient(qint64 maxBody) : _pool(std::make_unique<Pool>()), _maxBody(maxBody) {}

HttpClient::~HttpClient() = default;

int HttpClient::idleConnections() const
{
    _pool->purge();
    return int(_pool->idle.size());
}

QCoro::Task<HttpReply> HttpClient::post(QUrl url, HttpHeaders headers, QByteArray body,
                                        std::chrono::milliseconds limit)
{
    refuseUnsendable(url, headers);
    const QString origin = originOf(url);
    const QByteArray request = requestBytes(url, headers, body, true);
    QElapsedTimer clock;
    clock.start();
    auto exchange = std::make_unique<HttpExchange>(request, limit, _maxBody);
    exchange->start(_pool->take(origin), url, limit);
    if (!exchange->done)
        co_await qCoro(exchange.get(), &HttpExchange::finished);

    if (exchange->closedUnheard()) {
        // Once, on a fresh connection, in what is left of the same limit.
        const auto left = limit - std::chrono::milliseconds(clock.elapsed());
        if (left.count() <= 0)
            throw HttpTransportError(
                HttpTransportError::Kind::timedOut,
                QStringLiteral("no reply within %1 seconds").arg(seconds(limit)));
        exchange = std::make_unique<HttpExchange>(request, limit, _maxBody);
        exchange->start(nullptr, url, left);
        if (!exchange->done)
            co_await qCoro(exchange.get(), &HttpExchange::finished);
    }

    if (!exchange->ok)
        exchange->raise();
    if (QAbstractSocket *socket = exchange->takeReusable())
        _pool->give(origin, socket);
    HttpReply reply = std::move(exchange->reply);
    co_return reply;
}

HttpStream::HttpStream(QUrl url, HttpHeaders headers, QByteArray body,
                       std::chrono::milliseconds limit, qint64 maxBody)
    : _exchange(nullptr, &deleteLater)
{
    try {
        refuseUnsendable(url, headers);
    } catch (const HttpTransportError &e) {
        // Raised by the first call, as any other failure.
        _exchange.reset(new HttpExchange({}, limit, maxBody, true));
        _exchange->kind = e.kind();
        _exchange->error = e.message();
        _exchange->done = true;
        return;
    }
    _exchange.reset(
        new HttpExchange(requestBytes(url, headers, body, false), limit, maxBody, true));
    _exchange->start(nullptr, url, limit);
}

HttpStream::HttpStream(HttpStream &&) noexcept = default;
HttpStream &HttpStream::operator=(HttpStream &&) noexcept = default;
HttpStream::~HttpStream() = default;

qint64 HttpStream::bodyBytes() const
{
    return _exchange->bodyBytes();
}

QCoro::Task<int> HttpStream::status()
{
    HttpExchange &x = *_exchange;
    while (!x.headRead() && !x.done)
        co_await Changed{&x};
    if (!x.headRead())
        x.raise();
    co_return x.status();
}

QCoro::Task<QList<QByteArray>> HttpStream::next()
{
    HttpExchange &x = *_exchange;
    for (;;) {
        // A failure wins over pieces still held: a body that is refused is not handed on.
        if (x.done && !x.ok)
            x.raise();
        if (x.hasPieces())
            co_return x.takePieces();
        if (x.done)
            co_return {};
        co_await Changed{&x};
    }
}

} // namespace fenbridge

#include "http_client.moc"
