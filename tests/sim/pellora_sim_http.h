/*
 * Sends requests to a running simulator and hands back each answer in a form the tests can
 * compare. Client waits for the reply and packs it into an HttpReply, whose accessors read the
 * service's envelope: status, message and the row lists under "data". The token from a successful
 * sign-in is kept in the client and goes out with its later posts. SignedInFirm runs the usual
 * opening in its required order, listen, sign in, register a company, and fixtures build on the
 * result.
 */
#pragma once

// Raw HTTP against the Pellora simulator, the way a client would speak to the service.

#include "pellora_sim.h"
#include "run_task.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTest>
#include <memory>

// QCOMPARE for JSON values (Qt Test cannot print them); shows both on a mismatch.
#define JCOMPARE(actual, expected)                                                                 \
    do {                                                                                           \
        const pellorasim::Json actual_ = (actual);                                                 \
        const pellorasim::Json expected_ = (expected);                                             \
        if (!QTest::qVerify(actual_ == expected_, #actual " == " #expected,                        \
                            (actual_.dump() + " is not " + expected_.dump()).c_str(), __FILE__,    \
                            __LINE__))                                                             \
            return;                                                                                \
    } while (false)

namespace pellorasimtest {

using pellorasim::Json;

// The accessors fall into two groups: status and message put up with any body, while data and rs
// throw when their key is absent.
struct HttpReply {
    // Stays 0 when no HTTP status came back, as after a timeout.
    int code = 0;
    QByteArray body;
    QByteArray contentType;
    Json json; // null when the body is not JSON

    // Gives -1 when there is no whole-number status, so that a broken envelope is not mistaken for
    // a refusal, which is 0. A status sent as the text "1" also gives -1.
    int status() const
    {
        return json.is_object() && json.contains("status") && json["status"].is_number_integer()
                   ? json["status"].get<int>()
                   : -1;
    }
    QString message() const
    {
        return json.is_object() && json.contains("message") && json["message"].is_string()
                   ? QString::fromStdString(json["message"].get<std::string>())
                   : QString();
    }
    const Json &data() const { return json.at("data"); }
    // The reference points into this reply's json. Keep the reply in a variable if the rows are
    // used beyond the statement that fetched them.
    const Json &rs(const char *key = "rs0") const { return json.at("data").at(key); }
};

class Client {
public:
    // Takes the address once, so the simulator must already be listening. No reference to the
    // simulator is kept.
    explicit Client(const pellorasim::PelloraSimulator &sim) : _base(sim.url()) {}

    HttpReply post(const QString &path, const QByteArray &body, int timeoutMs = 10000)
    {
        QNetworkRequest request(QUrl(_base.toString() + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json; charset=UTF-8");
        // With an empty token the header is left out altogether, which is how a test makes a call
        // without a session.
        if (!token.isEmpty())
            request.setRawHeader("X-Session-Token", token.toUtf8());
        return _wait(_nam.post(request, body), timeoutMs);
    }

    // Without this overload a string literal would be ambiguous, since both QByteArray and Json
    // can be made from one.
    HttpReply post(const QString &path, const char *body) { return post(path, QByteArray(body)); }

    HttpReply post(const QString &path, const Json &body)
    {
        return post(path, QByteArray::fromStdString(body.dump()));
    }

    HttpReply get(const QString &path)
    {
        // Sends no session token.
        return _wait(_nam.get(QNetworkRequest(QUrl(_base.toString() + path))), 10000);
    }

    // Signs in and keeps the token for the next calls.
    HttpReply login(const QString &user, const QString &password)
    {
        const Json body = {{"username", user.toStdString()},
                           {"password", password.toStdString()},
                           {"mode", "app"}};
        HttpReply reply = post("/ca/login", QByteArray::fromStdString(body.dump()));
        // A refused sign-in leaves the former token in place.
        if (reply.status() == 1)
            token = QString::fromStdString(reply.json["sessionToken"].get<std::string>());
        return reply;
    }
    HttpReply loginOwner() { return login(pellorasim::ownerUser, pellorasim::ownerPassword); }

    QString token;

private:
    // Takes charge of the reply and schedules its deletion on both ways out.
    HttpReply _wait(QNetworkReply *reply, int timeoutMs)
    {
        const bool done = fenbridge::testing::waitUntil([reply] { return reply->isFinished(); },
                                                        std::chrono::milliseconds(timeoutMs));
        HttpReply out;
        // The caller gets an untouched HttpReply: code 0, empty body, status -1.
        if (!done) {
            reply->abort();
            reply->deleteLater();
            return out;
        }
        out.code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.body = reply->readAll();
        out.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        // The last argument turns exceptions off; a body that does not parse comes back as a
        // discarded value and is replaced by null.
        out.json = Json::parse(out.body.constBegin(), out.body.constEnd(), nullptr, false);
        if (out.json.is_discarded())
            out.json = Json();
        reply->deleteLater();
        return out;
    }

    QUrl _base;
    QNetworkAccessManager _nam;
};

// The simulator on a free loopback port, a client signed in to it as the owner, and the
// company that client registered (given as the registration's body). The simulator tests'
// fixtures stand on it.
struct SignedInFirm {
    // Declared before the client and so destroyed after it.
    pellorasim::PelloraSimulator sim;
    std::unique_ptr<Client> client;
    qint64 companyId = 0;

    explicit SignedInFirm(const Json &company)
    {
        // The port is known only after listening, so this has to come before the client is made.
        fenbridge::testing::requireSetup(sim.listen(), "the simulator did not listen");
        client = std::make_unique<Client>(sim);
        client->loginOwner();
        companyId = client->post("/account/tally/company/register", company)
                        .rs()[0]["tally_company_id"]
                        .get<qint64>();
    }
};

// A company registered as the agent registers one, with its year's dates or none.
inline Json registration(const char *guid, const char *fyStart = "", const char *fyEnd = "",
                         const char *booksFrom = "")
{
    // Dates that are not given are sent as empty strings, not left out.
    return {{"guid", guid},
            {"name", "Sharma Traders"},
            {"fyStart", fyStart},
            {"fyEnd", fyEnd},
            {"booksFrom", booksFrom}};
}

} // namespace pellorasimtest
