#pragma once

// HttpClient: our HTTP/1.1 client, under PelloraApi and TallyClient.
//
// Each request (head and body) goes out in one write, on a socket with Nagle's algorithm
// off. A body written in pieces after its head on a delaying socket waits for the
// server's delayed acknowledgement of the head: about 40 ms a request on Linux, 200 ms
// against some servers, which made every request over 16 KB about fifty times slower.
//
// Connections are kept alive and reused for a short while, so that a batch of requests
// does not pay a connection (and TLS handshake) each. https verifies the server's
// certificate and host name (QSslSocket's defaults, never relaxed).
//
// A kept-alive connection that the server closes just as a request goes out on it (its
// idle time-out fell between two requests) carried nothing to the server: such a request
// is sent once more on a fresh connection, within the same limit. Once any byte of a reply
// has arrived nothing is retried: a POST that fails then is reported, not sent twice.
//
// HttpStream is one exchange on a connection of its own, closed after it, whose body is
// handed out as it arrives: the socket is read only as fast as the pieces are taken, so a
// reply that never ends holds no more than a few hundred KB however long it runs.
//
// Nothing here runs on another thread: the sockets are driven by the event loop.

#include "http_reply_parser.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>

namespace fenbridge {

// An exchange that produced no complete reply. The message is the client's description,
// free of anything the request carried (headers, body).
class HttpTransportError : public std::runtime_error {
public:
    enum class Kind {
        notSent,       // refused before anything was sent (address, header, no TLS)
        timedOut,      // the whole exchange's limit passed
        connection,    // the connection failed before any byte of the reply (refused, TLS, ...)
        closedUnheard, // the connection ended before any byte of the reply
        cutOff,        // the connection ended, or failed, after part of the reply
        notHttp,       // the reply broke HTTP's rules
    };

    HttpTransportError(Kind kind, const QString &message, bool replyBegan = false);
    Kind kind() const { return _kind; }
    QString message() const { return _message; }
    bool timedOut() const { return _kind == Kind::timedOut; }
    // Some of the reply had arrived (for a time-out: the server was answering).
    bool replyBegan() const { return _replyBegan; }

private:
    Kind _kind;
    QString _message;
    bool _replyBegan;
};

// A reply body larger than the client's limit. Nothing more of the reply is read.
class HttpReplyTooLarge : public std::runtime_error {
public:
    explicit HttpReplyTooLarge(qint64 limit);
    qint64 limit() const { return _limit; }

private:
    qint64 _limit;
};

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

class HttpClient {
public:
    // How long an idle kept-alive connection may wait to be reused. Kept short: a server
    // that drops idle connections must not get a POST on one it has just closed.
    static constexpr std::chrono::milliseconds reuseWindow{2000};

    // `maxBody`: the largest reply body accepted, in bytes.
    explicit HttpClient(qint64 maxBody);
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;
    ~HttpClient();

    // POSTs `body` with `headers` (plus Host, Content-Length and Connection) to `url`, an
    // http or https URL. The whole exchange, from connecting to the last byte of the
    // reply, is bounded by `limit`. Raises HttpTransportError when the limit passes
    // (timedOut), the connection fails or the reply is not HTTP, and HttpReplyTooLarge
    // when the body would pass `maxBody`.
    QCoro::Task<HttpReply> post(QUrl url, HttpHeaders headers, QByteArray body,
                                std::chrono::milliseconds limit);

    // Connections waiting to be reused (for tests).
    int idleConnections() const;

private:
    struct Pool;
    std::unique_ptr<Pool> _pool;
    qint64 _maxBody;
};

class HttpExchange;

// One POST on a connection of its own ("Connection: close"), its reply body taken as it
// arrives. Started when made; the exchange is dropped (the connection aborted) when this goes.
class HttpStream {
public:
    // At most this many bytes a piece of the body.
    static constexpr qsizetype pieceBytes = 64 * 1024;
    // Body bytes read and not yet taken, at most (beside the socket's own buffer): the socket
    // is not read past it until next() takes them.
    static constexpr qsizetype heldBytes = 1024 * 1024;

    // Starts the exchange as HttpClient::post does. Failures come out of status() and next().
    HttpStream(QUrl url, HttpHeaders headers, QByteArray body, std::chrono::milliseconds limit,
               qint64 maxBody);
    HttpStream(HttpStream &&) noexcept;
    HttpStream &operator=(HttpStream &&) noexcept;
    ~HttpStream();

    // The final status, once the reply's head has come. Raises as HttpClient::post does.
    QCoro::Task<int> status();
    // The pieces of the body that arrived since the last call (at least one, at most
    // pieceBytes each); none once the body is complete. Raises as HttpClient::post does,
    // at the latest instead of saying that the body is complete.
    QCoro::Task<QList<QByteArray>> next();
    // Body bytes received so far.
    qint64 bodyBytes() const;

private:
    std::unique_ptr<HttpExchange, void (*)(HttpExchange *)> _exchange;
};

} // namespace fenbridge
