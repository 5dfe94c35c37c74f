#pragma once

// HttpClient: the HTTP/1.1 client under PelloraApi.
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

#include "http_reply_parser.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QUrl>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>

namespace fenbridge {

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
    // reply, is bounded by `limit`. Raises CloudTransportError when the limit passes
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

} // namespace fenbridge
