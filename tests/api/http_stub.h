#pragma once

// A tiny HTTP server for the client's tests: it listens on 127.0.0.1 on a free port,
// records every request and answers each path with exactly the bytes a test gives it.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QTcpServer>
#include <memory>

namespace fenbridge::testing {

struct StubRequest {
    QByteArray method;
    QByteArray path;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

struct StubAnswer {
    enum class Mode {
        answer, // status line, headers and body, then close
        silent, // read the request, never answer
        cutOff, // headers promising more body than is sent, then close
        raw,    // `body` is the whole answer (status line, headers, body), then close
    };
    int code = 200;
    QByteArray body = R"({"status": 1})";
    QByteArray contentType = "application/json; charset=UTF-8";
    Mode mode = Mode::answer;
};

class HttpStub {
public:
    HttpStub();
    ~HttpStub();

    QString url() const; // http://127.0.0.1:PORT
    quint16 port() const { return _server.serverPort(); }

    // The answer for a path (paths not set get the default answer).
    void on(const QByteArray &path, StubAnswer answer) { _answers.insert(path, answer); }
    void setDefault(StubAnswer answer) { _default = answer; }

    // A successful sign-in at `path` with this token and "data".
    void acceptLogin(const QByteArray &token, const QByteArray &data = "{}",
                     const QByteArray &path = "/ca/login");

    const QList<StubRequest> &requests() const { return _requests; }
    void clearRequests() { _requests.clear(); }

private:
    void _serve(QTcpSocket *socket);

    QTcpServer _server;
    QHash<QByteArray, StubAnswer> _answers;
    StubAnswer _default;
    QList<StubRequest> _requests;
};

} // namespace fenbridge::testing
