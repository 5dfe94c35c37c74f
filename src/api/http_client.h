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
// certificate and host name (QSslSocket's defaults, never relaxed). Nothing is retried:
// a POST that fails is reported, not sent twice.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QUrl>
#include <chrono>
#include <memory>
#include <utility>

namespace fenbridge {

struct HttpReply {
    int status = 0;
    QByteArray body;
};

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

class HttpClient {
public:
    // How long an idle kept-alive connection may wait to be reused. Kept short: a server
    // that drops idle connections must not get a POST on one it has just closed.
    static constexpr std::chrono::milliseconds reuseWindow{2000};

    HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;
    ~HttpClient();

    // POSTs `body` with `headers` (plus Host, Content-Length and Connection) to `url`, an
    // http or https URL. The whole exchange, from connecting to the last byte of the
    // reply, is bounded by `limit`. Raises CloudTransportError when the limit passes
    // (timedOut), the connection fails or the reply is not HTTP.
    QCoro::Task<HttpReply> post(QUrl url, HttpHeaders headers, QByteArray body,
                                std::chrono::milliseconds limit);

    // Connections waiting to be reused (for tests).
    int idleConnections() const;

private:
    struct Pool;
    std::unique_ptr<Pool> _pool;
};

} // namespace fenbridge
