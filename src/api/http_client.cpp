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

// A reply head (or a chunk-size line) longer than this is not HTTP.
constexpr qsizetype maxHeadSize = 64 * 1024;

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

QByteArray requestBytes(const QUrl &url, const HttpHeaders &headers, const QByteArray &body)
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
        : _request(std::move(request)), _limit(limit), _maxBody(maxBody)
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
        if (!ok || !_keepAlive || !_buffer.isEmpty() || !_socket ||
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
    enum class Phase { head, body, chunkSize, chunkData, chunkEnd, trailers, untilClose };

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

    void _take()
    {
        const QByteArray bytes = _socket->readAll();
        _heard = _heard || !bytes.isEmpty();
        _buffer += bytes;
    }

    void _read()
    {
        if (done || !_socket)
            return;
        _take();
        _parse();
    }

    void _closed()
    {
        if (done || !_socket)
            return;
        _take();
        _parse();
        if (done)
            return;
        if (_phase == Phase::untilClose) {
            _succeed();
            return;
        }
        _fail(_closedWhy());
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
        if (_socket->error() == QAbstractSocket::UnknownSocketError)
            return QStringLiteral("The server closed the connection");
        return _socket->errorString();
    }

    // Keeps the body within the limit; false (and the exchange failed) past it.
    bool _fits(qint64 more)
    {
        if (more <= _maxBody - reply.body.size())
            return true;
        tooLarge = true;
        _fail(QStringLiteral("The reply is larger than %1 bytes").arg(_maxBody));
        return false;
    }

    void _parse()
    {
        while (!done) {
            switch (_phase) {
            case Phase::head: {
                const qsizetype end = _buffer.indexOf("\r\n\r\n");
                if (end < 0) {
                    if (_buffer.size() > maxHeadSize)
                        return _fail(QStringLiteral("The server's reply is not HTTP"));
                    return;
                }
                const QByteArray head = _buffer.left(end);
                _buffer.remove(0, end + 4);
                if (!_readHead(head))
                    return _fail(QStringLiteral("The server's reply is not HTTP"));
                break;
            }
            case Phase::body:
            case Phase::chunkData: {
                const qsizetype take = qMin<qint64>(_remaining, _buffer.size());
                reply.body += _buffer.left(take);
                _buffer.remove(0, take);
                _remaining -= take;
                if (_remaining > 0)
                    return;
                if (_phase == Phase::body)
                    return _succeed();
                _phase = Phase::chunkEnd;
                break;
            }
            case Phase::chunkEnd:
                if (_buffer.size() < 2)
                    return;
                if (!_buffer.startsWith("\r\n"))
                    return _fail(QStringLiteral("The server's reply is not HTTP"));
                _buffer.remove(0, 2);
                _phase = Phase::chunkSize;
                break;
            case Phase::chunkSize:
            case Phase::trailers: {
                const qsizetype end = _buffer.indexOf("\r\n");
                if (end < 0) {
                    if (_buffer.size() > maxHeadSize)
                        return _fail(QStringLiteral("The server's reply is not HTTP"));
                    return;
                }
                QByteArray line = _buffer.left(end);
                _buffer.remove(0, end + 2);
                if (_phase == Phase::trailers) {
                    if (line.isEmpty())
                        return _succeed();
                    break;
                }
                const qsizetype extension = line.indexOf(';');
                if (extension >= 0)
                    line.truncate(extension);
                line = line.trimmed();
                bool valid = !line.isEmpty() && line.size() <= 15;
                const qint64 size = valid ? line.toLongLong(&valid, 16) : 0;
                if (!valid || size < 0)
                    return _fail(QStringLiteral("The server's reply is not HTTP"));
                if (!_fits(size))
                    return;
                _remaining = size;
                _phase = size == 0 ? Phase::trailers : Phase::chunkData;
                break;
            }
            case Phase::untilClose:
                if (!_fits(_buffer.size()))
                    return;
                reply.body += _buffer;
                _buffer.clear();
                return;
            }
        }
    }

    // The status line and the headers that frame the body.
    bool _readHead(const QByteArray &head)
    {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> status = lines.first().trimmed().split(' ');
        if (status.size() < 2 || !status[0].startsWith("HTTP/1."))
            return false;
        bool valid = false;
        const int code = status[1].toInt(&valid);
        if (!valid || status[1].size() != 3 || code < 100)
            return false;
        if (code < 200)
            return true; // an interim answer ("100 Continue"); the real one follows

        reply.status = code;
        _keepAlive = status[0] == "HTTP/1.1";
        bool chunked = false;
        std::optional<qint64> length;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray &line = lines[i];
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                return false;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "content-length") {
                bool numeric = !value.isEmpty();
                for (const char c : value)
                    numeric = numeric && c >= '0' && c <= '9';
                const qint64 n = numeric && value.size() <= 15 ? value.toLongLong() : -1;
                if (n < 0 || (length && *length != n))
                    return false;
                length = n;
            } else if (name == "transfer-encoding") {
                chunked = value.toLower().endsWith("chunked");
            } else if (name == "location") {
                reply.location = value;
            } else if (name == "connection") {
                const QByteArray tokens = value.toLower();
                if (tokens.contains("close"))
                    _keepAlive = false;
                else if (tokens.contains("keep-alive"))
                    _keepAlive = true;
            }
        }
        if (chunked) {
            _phase = Phase::chunkSize;
        } else if (code == 204 || code == 304 || (length && *length == 0)) {
            _succeed();
        } else if (length) {
            if (!_fits(*length))
                return true;
            _remaining = *length;
            _phase = Phase::body;
        } else {
            _keepAlive = false;
            _phase = Phase::untilClose;
        }
        return true;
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
        emit finished();
    }

    QByteArray _request;
    std::chrono::milliseconds _limit;
    qint64 _maxBody;
    QTimer _timer;
    QPointer<QAbstractSocket> _socket;
    QByteArray _buffer;
    Phase _phase = Phase::head;
    qint64 _remaining = 0;
    bool _keepAlive = false;
    bool _reused = false;
    bool _heard = false; // a byte of the reply arrived
    QList<QSslError> _sslErrors;
};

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

HttpReplyTooLarge::HttpReplyTooLarge(qint64 limit)
    : std::runtime_error("reply body too large"), _limit(limit)
{
}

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
    if (!exchange->done)
        co_await qCoro(exchange.get(), &HttpExchange::finished);

    if (exchange->closedUnheard()) {
        // Once, on a fresh connection, in what is left of the same limit.
        const auto left = limit - std::chrono::milliseconds(clock.elapsed());
        if (left.count() <= 0)
            throw CloudTransportError(
                QStringLiteral("no reply within %1 seconds").arg(seconds(limit)), true);
        exchange = std::make_unique<HttpExchange>(request, limit, _maxBody);
        exchange->start(nullptr, url, left);
        if (!exchange->done)
            co_await qCoro(exchange.get(), &HttpExchange::finished);
    }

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
