// The transport, the envelope and the session rules, against a stub that answers exactly
// the bytes each case needs.

#include "api/pellora_api.h"
#include "http_stub.h"
#include "run_task.h"
#include "test_main.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTest>
#include <memory>

using fenbridge::ApiException;
using fenbridge::CloudTransportError;
using fenbridge::Json;
using fenbridge::PelloraApi;
using fenbridge::testing::HttpStub;
using fenbridge::testing::runTask;
using fenbridge::testing::StubAnswer;

namespace {

const QByteArray token = "tok-S3CRET-7f1e";
// The space, the dollar signs and the non-ASCII letter would show up any trimming or wrong
// encoding on the way to the request body.
const QString password = QStringLiteral("pa$$ wörd");
const QString sessionOver = QStringLiteral("Your session has expired. Sign in again.");
// The version macro is a string literal, so the compiler joins the two parts into one.
const QByteArray userAgent = "Fenbridge/" FENBRIDGE_VERSION;

// A failure's text must never carry a secret.
void checkNoSecret(const QString &text)
{
    // A failed QVERIFY2 returns from this helper only; the calling test runs on but is still
    // marked as failed. The fixed messages keep the secret itself out of the test log.
    QVERIFY2(!text.contains(QString::fromLatin1(token)), "the session token leaked");
    QVERIFY2(!text.contains(password), "the password leaked");
}

// Signs in through the stub and then empties its request list, so a test counts only its own
// calls. The login answer stays set on the stub; tests that need a different one override it
// afterwards. A sign-in that fails here throws into the test.
std::unique_ptr<PelloraApi> signedIn(HttpStub &stub)
{
    stub.acceptLogin(token);
    auto api = std::make_unique<PelloraApi>(stub.url());
    runTask(api->login(QStringLiteral("owner"), password));
    stub.clearRequests();
    return api;
}

// What a test needs to know of a call once its result is dropped: whether it succeeded, and if
// not, the message and whether the session counts as over.
struct Outcome {
    bool ok = false;
    QString message;
    bool sessionExpired = false;
};

// Runs the task to its end and turns an ApiException into a plain value, so that tests can compare
// it. Other exception types are not caught here, which is why the transport tests use their own
// try block.
template <typename T> Outcome outcomeOf(QCoro::Task<T> task)
{
    try {
        // A QCoro task can be moved but not copied, so ownership passes on to runTask.
        runTask(std::move(task));
        return {true, {}, false};
    } catch (const ApiException &e) {
        return {false, e.message, e.sessionExpired};
    }
}

} // namespace

// Each slot with a _data partner runs once per row of that table. Every test makes its own stub
// and client, so neither answers nor sessions carry over from one row to the next.
class PelloraEnvelopeTest : public QObject {
    Q_OBJECT

private slots:
    void signIn_data();
    void signIn();
    void signInRequest();
    void envelope_data();
    void envelope();
    void requestHeadersAndBody();
    void notSignedInSendsNothing();
    void endedSessionStaysEnded();
    void transportErrors_data();
    void transportErrors();
    void plainHttpOnlyToThisMachine_data();
    void plainHttpOnlyToThisMachine();
    void redirects_data();
    void redirects();
    void replySizeIsBounded_data();
    void replySizeIsBounded();
    void whoseWords_data();
    void whoseWords();
};

void PelloraEnvelopeTest::signIn_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("error"); // empty when the sign-in succeeds
    QTest::addColumn<QString>("firm");  // "<none>" when absent
    QTest::addColumn<QString>("role");
    QTest::addColumn<qint64>("billingAccount"); // -1 when absent
    QTest::addColumn<bool>("mayApprove");

    // The firm comes from the nested user object although company_name lies beside it, and the
    // account number is accepted as text: "12" becomes 12.
    QTest::newRow("object data")
        << 200
        << QByteArray(R"({"status": 1, "sessionToken": "t1", "data": {"billing_account_id": "12",
             "company_name": "Top", "user": {"firm_name": "Sharma & Rao", "user_role": "Owner"}}})")
        << ""
        << "Sharma & Rao"
        << "Owner" << qint64(12) << true;
    // The firm and role are read from the list's first object, with the space after "Partner "
    // trimmed off, but the 9 in the same object is not taken as a billing account.
    QTest::newRow("data a list of one object: no billing account")
        << 200 << QByteArray(R"({"status": 1, "sessionToken": "t1",
             "data": [{"firm_name": "Rao", "user_role": "Partner ", "billing_account_id": 9}]})")
        << ""
        << "Rao"
        << "Partner" << qint64(-1) << true;
    // 12.5 is not a whole number, so it counts as no account instead of being cut to 12. The
    // lower-case role is kept as sent and denies approval.
    QTest::newRow("manager may not approve")
        << 200 << QByteArray(R"({"status": 1, "sessionToken": "t1", "data": {"user_role": "manager",
             "billing_account_id": 12.5}})")
        << ""
        << "<none>"
        << "manager" << qint64(-1) << false;
    QTest::newRow("billing account 0 is none")
        << 200
        << QByteArray(R"({"status": 1, "sessionToken": "t1", "data": {"billing_account_id": 0}})")
        << ""
        << "<none>"
        << "<none>" << qint64(-1) << true;
    // Without any data the sign-in still succeeds, and a missing role permits approval: the right
    // is withheld for certain roles, not granted to certain ones.
    QTest::newRow("no role may approve")
        << 200 << QByteArray(R"({"status": 1, "sessionToken": "t1"})") << ""
        << "<none>"
        << "<none>" << qint64(-1) << true;
    QTest::newRow("wrong password: the service's message")
        << 200 << QByteArray(R"({"status": 0, "message": "Invalid username or password"})")
        << "Invalid username or password"
        << ""
        << "" << qint64(0) << false;
    // Status 1 alone is not enough to sign in; the token must be text and not empty. Without a
    // message from the service the fixed text "Sign-in failed" is used.
    QTest::newRow("empty token") << 200 << QByteArray(R"({"status": 1, "sessionToken": ""})")
                                 << "Sign-in failed"
                                 << ""
                                 << "" << qint64(0) << false;
    QTest::newRow("empty token with a message")
        << 200 << QByteArray(R"({"status": 1, "sessionToken": "", "message": "Try later"})")
        << "Try later"
        << ""
        << "" << qint64(0) << false;
    QTest::newRow("token not text")
        << 200 << QByteArray(R"({"status": 1, "sessionToken": 5})") << "Sign-in failed"
        << ""
        << "" << qint64(0) << false;
    QTest::newRow("status text 1")
        << 200 << QByteArray(R"({"status": "1", "sessionToken": "t"})") << "Sign-in failed"
        << ""
        << "" << qint64(0) << false;
    // Sign-in is stricter than later calls: here HTTP 500 outweighs status 1, while
    // envelope_data() expects the same pair to succeed.
    QTest::newRow("HTTP 500 with status 1")
        << 500 << QByteArray(R"({"status": 1, "sessionToken": "t"})") << "Sign-in failed"
        << ""
        << "" << qint64(0) << false;
    // There is no session to lose at sign-in, so a 401 passes on the service's message and
    // sessionExpired stays false. In later calls the same code ends the session.
    QTest::newRow("HTTP 401 has no session meaning")
        << 401 << QByteArray(R"({"status": 0, "message": "Locked out"})") << "Locked out"
        << ""
        << "" << qint64(0) << false;
    QTest::newRow("Invalid Session has no session meaning")
        << 200 << QByteArray(R"({"status": 0, "message": "Invalid Session"})") << "Invalid Session"
        << ""
        << "" << qint64(0) << false;
    QTest::newRow("HTML page") << 502 << QByteArray("<html>Bad Gateway</html>")
                               << "Unexpected reply from the server (HTTP 502)"
                               << ""
                               << "" << qint64(0) << false;
}

void PelloraEnvelopeTest::signIn()
{
    QFETCH(int, code);
    QFETCH(QByteArray, reply);
    QFETCH(QString, error);
    QFETCH(QString, firm);
    QFETCH(QString, role);
    QFETCH(qint64, billingAccount);
    QFETCH(bool, mayApprove);

    HttpStub stub;
    stub.on("/ca/login", StubAnswer{code, reply});
    PelloraApi api(stub.url());
    const Outcome outcome = outcomeOf(api.login(QStringLiteral("owner"), password));

    if (!error.isEmpty()) {
        QVERIFY(!outcome.ok);
        QCOMPARE(outcome.message, error);
        QVERIFY(!outcome.sessionExpired);
        QVERIFY(!api.hasSession());
        // A refused sign-in must leave nothing behind, not even a firm or role from the reply.
        QVERIFY(!api.firmName() && !api.userRole() && !api.billingAccountId());
        checkNoSecret(outcome.message);
        return;
    }
    QVERIFY2(outcome.ok, qPrintable(outcome.message));
    QVERIFY(api.hasSession());
    QCOMPARE(api.firmName().value_or(QStringLiteral("<none>")), firm);
    QCOMPARE(api.userRole().value_or(QStringLiteral("<none>")), role);
    QCOMPARE(api.billingAccountId().value_or(-1), billingAccount);
    QCOMPARE(api.mayApprove(), mayApprove);
}

void PelloraEnvelopeTest::signInRequest()
{
    // A base URL with a path and two trailing slashes keeps its path.
    HttpStub stub;
    // The answer is set for the joined path only. If the client kept a double slash or dropped the
    // base path, the default answer without a token would come back and the sign-in would fail.
    stub.acceptLogin(token, "{}", "/pellora/api/ca/login");
    PelloraApi api(stub.url() + QStringLiteral("/pellora/api//"));
    runTask(api.login(QStringLiteral("owner@firm.in"), password));

    // A failed QCOMPARE leaves the test, so front() below is not reached with an empty list.
    QCOMPARE(stub.requests().size(), 1);
    const auto &request = stub.requests().front();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QByteArray("/pellora/api/ca/login"));
    QCOMPARE(request.headers.value("content-type"), QByteArray("application/json; charset=UTF-8"));
    QVERIFY(!request.headers.contains("x-session-token"));
    QCOMPARE(request.headers.value("user-agent"), userAgent);
    // Keys in order; the password exactly as typed (compared, never printed).
    const Json sent = Json::parse(request.body.toStdString());
    // Sorted keys would read mode, password, username, so this order also shows that Json keeps
    // the order of insertion.
    QStringList keys;
    for (auto it = sent.begin(); it != sent.end(); ++it)
        keys << QString::fromStdString(it.key());
    QCOMPARE(keys.join(u','), QStringLiteral("username,password,mode"));
    QCOMPARE(fenbridge::jsonTextOr(fenbridge::jsonMember(sent, "username")),
             QStringLiteral("owner@firm.in"));
    QVERIFY(fenbridge::jsonTextOr(fenbridge::jsonMember(sent, "password")) == password);
    QCOMPARE(fenbridge::jsonTextOr(fenbridge::jsonMember(sent, "mode")), QStringLiteral("app"));
}

// After sign-in, the status number in the body decides success, not the HTTP code, with two
// exceptions that end the session: HTTP 401 and the message "Invalid Session". The rows pair these
// signals to fix which one wins.
void PelloraEnvelopeTest::envelope_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QString>("error"); // empty for a success
    QTest::addColumn<bool>("sessionEnds");

    const QByteArray json = "application/json; charset=UTF-8";
    const QByteArray html = "text/html";
    const QByteArray page = "<html><body><h1>502 Bad Gateway</h1></body></html>";

    QTest::newRow("status 1 with HTTP 500 succeeds")
        << 500 << QByteArray(R"({"status": 1})") << json << "" << false;
    // The comparison is by numeric value, so 1.0 passes, while the text "1" in the next row does
    // not.
    QTest::newRow("status 1.0 is the number 1")
        << 200 << QByteArray(R"({"status": 1.0})") << json << "" << false;
    QTest::newRow("status text 1 fails with the message")
        << 200 << QByteArray(R"({"status": "1", "message": "Company is locked"})") << json
        << "Company is locked" << false;
    // The tag before the colon is part of the message and must reach the caller whole.
    QTest::newRow("tagged message unchanged")
        << 200 << QByteArray(R"({"status": 0, "message": "CLASH: item exists"})") << json
        << "CLASH: item exists" << false;
    QTest::newRow("number as message shows as its text")
        << 200 << QByteArray(R"({"status": 0, "message": 42})") << json << "42" << false;
    // With no usable message the text is built from the HTTP code. A missing, a null and a blank
    // message all count as none, as this row and the next two show.
    QTest::newRow("no message") << 418 << QByteArray(R"({"status": 0})") << json
                                << "Request failed (HTTP 418)" << false;
    QTest::newRow("null message") << 200 << QByteArray(R"({"message": null})") << json
                                  << "Request failed (HTTP 200)" << false;
    QTest::newRow("blank message") << 200 << QByteArray(R"({"status": 0, "message": " "})") << json
                                   << "Request failed (HTTP 200)" << false;
    QTest::newRow("HTML page with 502")
        << 502 << page << html << "Unexpected reply from the server (HTTP 502)" << false;
    // The code is judged before the body: this page is not JSON, yet the result is an ended
    // session and not an unexpected reply.
    QTest::newRow("HTML page with 401 ends the session")
        << 401 << page << html << sessionOver << true;
    QTest::newRow("401 even with status 1 ends the session")
        << 401 << QByteArray(R"({"status": 1})") << json << sessionOver << true;
    QTest::newRow("Invalid Session ends the session")
        << 200 << QByteArray(R"({"status": 0, "message": "Invalid Session"})") << json
        << sessionOver << true;
    // The message ends the session even when status says success, so it has to be looked at before
    // the status is accepted.
    QTest::newRow("Invalid Session beside status 1 ends the session")
        << 200 << QByteArray(R"({"status": 1, "message": "Invalid Session"})") << json
        << sessionOver << true;
    // The byte E9 is é in Latin-1 but is not valid UTF-8 before a quote. The declared charset does
    // not rescue it, so the whole reply is refused.
    QTest::newRow("body not UTF-8 whatever the charset")
        << 200 << QByteArray("{\"status\": 1, \"message\": \"caf\xE9\"}")
        << QByteArray("application/json; charset=ISO-8859-1")
        << "Unexpected reply from the server (HTTP 200)" << false;
    QTest::newRow("UTF-8 body declared Latin-1 is read as UTF-8")
        << 200 << QByteArray(R"({"status": 1, "message": "Café"})")
        << QByteArray("application/json; charset=ISO-8859-1") << "" << false;
}

void PelloraEnvelopeTest::envelope()
{
    QFETCH(int, code);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, contentType);
    QFETCH(QString, error);
    QFETCH(bool, sessionEnds);

    HttpStub stub;
    auto api = signedIn(stub);
    // The path is set only after signedIn() has run, and the content type comes from the row, so a
    // wrong charset reaches the client as declared.
    stub.on("/x", StubAnswer{code, reply, contentType});

    try {
        // The call may return or throw, and the row's error column says which is right: a return
        // with an expected error fails here, and a throw with none fails on the message comparison
        // below.
        const Json whole = runTask(api->_post(QStringLiteral("/x"), Json{{"a", 1}}));
        QVERIFY2(error.isEmpty(), "the call succeeded");
        // The caller gets the whole envelope, status included, not just its data. Dumping both
        // sides evens out spacing and makes a mismatch readable.
        QCOMPARE(QByteArray::fromStdString(whole.dump()),
                 QByteArray::fromStdString(Json::parse(reply.toStdString()).dump()));
    } catch (const ApiException &e) {
        QCOMPARE(e.message, error);
        QCOMPARE(e.sessionExpired, sessionEnds);
        QCOMPARE(QString::fromUtf8(e.what()), error);
        checkNoSecret(e.message);
    }
    // Checked after success and failure alike: only the rows marked sessionEnds may cost the
    // client its session.
    QCOMPARE(api->hasSession(), !sessionEnds);
}

void PelloraEnvelopeTest::requestHeadersAndBody()
{
    HttpStub stub;
    auto api = signedIn(stub);
    // The keys are deliberately out of alphabetical order, with a non-ASCII text and a null among
    // the values, for the exact comparison at the end.
    const Json body{{"zeta", 1}, {"alpha", "₹ 1,00,000"}, {"mid", nullptr}};
    std::ignore = runTask(api->_post(QStringLiteral("/account/tally/run/start"), body));

    QCOMPARE(stub.requests().size(), 1);
    const auto &request = stub.requests().front();
    QCOMPARE(request.path, QByteArray("/account/tally/run/start"));
    QCOMPARE(request.headers.value("content-type"), QByteArray("application/json; charset=UTF-8"));
    // QCOMPARE would print both values on a mismatch, so a plain comparison is used for the token.
    QVERIFY(request.headers.value("x-session-token") == token); // never printed
    QCOMPARE(request.headers.value("user-agent"), userAgent);
    // The project's version as CMake gives it: three numbers.
    QVERIFY2(QRegularExpression(QStringLiteral("^Fenbridge/\\d+\\.\\d+\\.\\d+$"))
                 .match(QString::fromLatin1(userAgent))
                 .hasMatch(),
             userAgent.constData());
    // Compared as bytes: no spaces, keys in the order given, the rupee sign as UTF-8 and not as an
    // escape, and the null member kept.
    QCOMPARE(request.body, QByteArray(R"({"zeta":1,"alpha":"₹ 1,00,000","mid":null})"));
}

// A client that has not signed in reports sessionExpired too, so callers can treat both cases as a
// need to sign in.
void PelloraEnvelopeTest::notSignedInSendsNothing()
{
    HttpStub stub;
    PelloraApi api(stub.url());
    const Outcome outcome = outcomeOf(api.twoWay());
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.message, QStringLiteral("Not signed in"));
    QVERIFY(outcome.sessionExpired);
    QVERIFY(stub.requests().isEmpty());
}

void PelloraEnvelopeTest::endedSessionStaysEnded()
{
    HttpStub stub;
    auto api = signedIn(stub);
    stub.on("/account/tally/two-way/get",
            StubAnswer{200, R"({"status": 0, "message": "Invalid Session"})"});
    // The first call does reach the stub; its reply is what makes the client drop its session.
    QCOMPARE(outcomeOf(api->twoWay()).message, sessionOver);

    // Later calls fail before sending anything; the owner may also forget the session.
    const Outcome later = outcomeOf(api->pollSyncRequest());
    QCOMPARE(later.message, QStringLiteral("Not signed in"));
    QVERIFY(later.sessionExpired);
    // The one request is the call that ended the session; the poll after it added none.
    QCOMPARE(stub.requests().size(), 1);

    // Signing in again on the same stub empties its list, so the isEmpty() check below speaks for
    // this second client alone.
    auto other = signedIn(stub);
    other->clearSessionToken();
    QVERIFY(!other->hasSession());
    QCOMPARE(outcomeOf(other->twoWay()).message, QStringLiteral("Not signed in"));
    QVERIFY(stub.requests().isEmpty());
}

// The timedOut column separates a server that keeps quiet from a connection that breaks or is
// refused; callers see the same exception type for all of them.
void PelloraEnvelopeTest::transportErrors_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("atSignIn");
    QTest::addColumn<bool>("timedOut");

    QTest::newRow("silent server") << "silent" << false << true;
    QTest::newRow("silent server at sign-in") << "silent" << true << true;
    QTest::newRow("connection cut mid-body") << "cutOff" << false << false;
    QTest::newRow("nothing listening") << "refused" << false << false;
    QTest::newRow("nothing listening at sign-in") << "refused" << true << false;
}

void PelloraEnvelopeTest::transportErrors()
{
    QFETCH(QString, fault);
    QFETCH(bool, atSignIn);
    QFETCH(bool, timedOut);

    // The 60 and 30 second limits are only defaults.
    QCOMPARE(PelloraApi(QStringLiteral("http://x")).requestLimit(), std::chrono::seconds(60));
    QCOMPARE(PelloraApi(QStringLiteral("http://x")).signInLimit(), std::chrono::seconds(30));

    auto stub = std::make_unique<HttpStub>();
    // The sign-in must come first, while the stub still answers properly and the limit is the long
    // default. Only then is the limit cut to 300 ms, so the silent rows end quickly.
    auto api = signedIn(*stub);
    api->setRequestLimit(std::chrono::milliseconds(300));
    // The URL is taken while the stub exists, because the refused rows destroy it and need the
    // port it had.
    PelloraApi fresh(stub->url(), std::chrono::milliseconds(300), std::chrono::milliseconds(300));

    StubAnswer answer;
    // The refused rows also get the cutOff answer, but it plays no part: their stub is gone before
    // the call.
    answer.mode = fault == "silent" ? StubAnswer::Mode::silent : StubAnswer::Mode::cutOff;
    stub->setDefault(answer);
    // The default covers only paths with no answer of their own, and signedIn() has set one for
    // the login, so that entry has to be replaced as well.
    stub->on("/ca/login", answer);
    if (fault == "refused")
        stub.reset(); // nothing listens on that port any more

    try {
        if (atSignIn)
            runTask(fresh.login(QStringLiteral("owner"), password));
        else
            std::ignore = runTask(api->twoWay());
        QFAIL("the call did not fail");
    } catch (const CloudTransportError &e) {
        QCOMPARE(e.timedOut(), timedOut);
        QVERIFY(!e.message().isEmpty());
        checkNoSecret(e.message());
        checkNoSecret(QString::fromUtf8(e.what()));
    }
    // A transport failure says nothing about the session, so a signed-in client keeps it and may
    // try again. The fresh client has none, whether its sign-in failed or was not tried.
    QVERIFY(api->hasSession());
    QVERIFY(!fresh.hasSession());
}

// Plain http is accepted for this machine only. Rows with an empty refusal must reach the stub;
// the others must be turned down with a text that names the address.
void PelloraEnvelopeTest::plainHttpOnlyToThisMachine_data()
{
    QTest::addColumn<QString>("address"); // %1: the stub's port
    QTest::addColumn<QString>("refusal"); // empty when the sign-in goes ahead

    QTest::newRow("loopback address") << "http://127.0.0.1:%1"
                                      << "";
    // Host names ignore case, so the mixed spelling must still count as this machine.
    QTest::newRow("localhost") << "http://LocalHost:%1/"
                               << "";
    const QString why = QStringLiteral(": plain http to another machine would carry the password "
                                       "and the session unencrypted. Use the service's https:// "
                                       "address.");
    // The refusal names scheme, host and port but not the path: /api is missing from the expected
    // text.
    QTest::newRow("a name") << "http://pellora.example/api"
                            << "Nothing was sent to http://pellora.example" + why;
    // Scheme and host appear in lower case, and the port is kept because it belongs to the
    // address.
    QTest::newRow("a name in capitals") << "HTTP://Pellora.Example:8080"
                                        << "Nothing was sent to http://pellora.example:8080" + why;
    QTest::newRow("an address on the network") << "http://192.0.2.10:%1"
                                               << "Nothing was sent to http://192.0.2.10:%1" + why;
    // It begins with the loopback address but is a longer host name, so comparing only the start
    // of the host would let it pass.
    QTest::newRow("a name that only looks local")
        << "http://127.0.0.1.nip.io:%1"
        << "Nothing was sent to http://127.0.0.1.nip.io:%1" + why;
    // The brackets belong to the way an IPv6 host is written in a URL and stay in the message; the
    // closing slash goes.
    QTest::newRow("an IPv6 address") << "http://[2001:db8::1]/"
                                     << "Nothing was sent to http://[2001:db8::1]" + why;
    QTest::newRow("user and password in the address are not shown")
        << "http://me:pw@pellora.example"
        << "Nothing was sent to http://pellora.example" + why;
}

void PelloraEnvelopeTest::plainHttpOnlyToThisMachine()
{
    QFETCH(QString, address);
    QFETCH(QString, refusal);
    HttpStub stub;
    stub.acceptLogin(token);
    const QString port = QString::number(stub.port());
    // A refusal comes before any connection: were one tried, the unroutable and unknown
    // hosts would end in a transport error instead.
    PelloraApi api(address.arg(port), std::chrono::seconds(5), std::chrono::seconds(5));
    const Outcome outcome = outcomeOf(api.login(QStringLiteral("owner"), password));
    if (refusal.isEmpty()) {
        QVERIFY2(outcome.ok, qPrintable(outcome.message));
        QVERIFY(api.hasSession());
        // The count proves that the sign-in went to this stub and was sent once.
        QCOMPARE(stub.requests().size(), 1);
        return;
    }
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.message, refusal.arg(port));
    QVERIFY(!outcome.sessionExpired);
    QVERIFY(!api.hasSession());
    QVERIFY(stub.requests().isEmpty());
    checkNoSecret(outcome.message);
}

// A redirect is not followed, as that would send the password or session to another address. One
// to https becomes advice that names the new address; the rest are treated as unexpected replies.
void PelloraEnvelopeTest::redirects_data()
{
    QTest::addColumn<bool>("atSignIn");
    QTest::addColumn<QByteArray>("head"); // status line and Location
    QTest::addColumn<QString>("error");

    // The advice must be usable as a base address, so the sign-in's own path is cut off:
    // /base/ca/login becomes /base.
    QTest::newRow("301 to https at sign-in: the base address")
        << true
        << QByteArray("301 Moved Permanently\r\nLocation: https://pellora.example/base/ca/login")
        << "the server asks for https://pellora.example/base: use that address";
    // The query is dropped along with the sign-in path, and the scheme is shown in lower case.
    QTest::newRow("308 to https at sign-in")
        << true
        << QByteArray(
               "308 Permanent Redirect\r\nLocation: HTTPS://pellora.example/base/ca/login?x=1")
        << "the server asks for https://pellora.example/base: use that address";
    // This target does not end in the path that was called, so nothing can be cut off and it is
    // shown whole.
    QTest::newRow("302 to https elsewhere")
        << false << QByteArray("302 Found\r\nLocation: https://login.pellora.example/moved")
        << "the server asks for https://login.pellora.example/moved: use that address";
    // Advice to use plain http would lead to an address the client refuses, so such a target is
    // not offered.
    QTest::newRow("301 to http is an unexpected reply")
        << true
        << QByteArray("301 Moved Permanently\r\nLocation: http://other.example/base/ca/login")
        << "Unexpected reply from the server (HTTP 301)";
    QTest::newRow("302 to a relative path is an unexpected reply")
        << false << QByteArray("302 Found\r\nLocation: /elsewhere")
        << "Unexpected reply from the server (HTTP 302)";
    QTest::newRow("301 without a location") << true << QByteArray("301 Moved Permanently")
                                            << "Unexpected reply from the server (HTTP 301)";
}

void PelloraEnvelopeTest::redirects()
{
    QFETCH(bool, atSignIn);
    QFETCH(QByteArray, head);
    QFETCH(QString, error);

    HttpStub stub;
    stub.acceptLogin(token, "{}", "/base/ca/login");
    PelloraApi api(stub.url() + QStringLiteral("/base"));
    // Only the later-call rows need a session, and it must be won before the login answer is
    // replaced below.
    if (!atSignIn)
        runTask(api.login(QStringLiteral("owner"), password));
    StubAnswer moved;
    moved.mode = StubAnswer::Mode::raw;
    // The row's head has no line end of its own, so it is added here, followed by the blank line
    // that closes the headers. The zero length makes the reply complete.
    moved.body = "HTTP/1.1 " + head + "\r\nContent-Length: 0\r\n\r\n";
    stub.setDefault(moved);
    stub.on("/base/ca/login", moved);
    stub.clearRequests();

    const Outcome outcome = atSignIn ? outcomeOf(api.login(QStringLiteral("owner"), password))
                                     : outcomeOf(api.twoWay());
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.message, error);
    QVERIFY(!outcome.sessionExpired);
    // A redirect does not end a session: the later-call rows still have theirs, and the sign-in
    // rows did not get one.
    QCOMPARE(api.hasSession(), !atSignIn);
    QCOMPARE(stub.requests().size(), 1); // never followed
}

void PelloraEnvelopeTest::replySizeIsBounded_data()
{
    QTest::addColumn<bool>("atSignIn");
    QTest::addColumn<QByteArray>("answer");
    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    QTest::newRow("content-length past 64 MiB")
        << false << ok + "Content-Length: 999999999999999\r\n\r\n{";
    // 64 MiB is 67108864 bytes, so this length is the smallest one over the limit. Only one body
    // byte follows, so the refusal has to come from the announced size, not from counting what
    // arrives.
    QTest::newRow("content-length past 64 MiB at sign-in")
        << true << ok + "Content-Length: 67108865\r\n\r\n{";
    // Chunk sizes are hexadecimal: 4000001 is 67108865, again one byte too many. With no
    // Content-Length, the limit must also be applied to the chunk's size line.
    QTest::newRow("a chunk one byte past 64 MiB")
        << false << ok + "Transfer-Encoding: chunked\r\n\r\n4000001\r\n{";
}

void PelloraEnvelopeTest::replySizeIsBounded()
{
    QFETCH(bool, atSignIn);
    QFETCH(QByteArray, answer);
    QCOMPARE(PelloraApi::maxReplyBytes, qint64(64) * 1024 * 1024);

    HttpStub stub;
    auto api = signedIn(stub);
    StubAnswer huge;
    huge.mode = StubAnswer::Mode::raw;
    huge.body = answer;
    stub.setDefault(huge);
    // The login path has its own answer from signedIn(), so the default alone would not reach the
    // sign-in row.
    stub.on("/ca/login", huge);
    PelloraApi fresh(stub.url());

    const Outcome outcome = atSignIn ? outcomeOf(fresh.login(QStringLiteral("owner"), password))
                                     : outcomeOf(api->twoWay());
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.message,
             QStringLiteral("Pellora sent a reply larger than 64 MiB; it was not read"));
    QVERIFY(!outcome.sessionExpired);
    // An oversized reply is the fault of one call, so the session of the signed-in client stays.
    QVERIFY(api->hasSession());
}

// The service's words are shown as they are; the words the client finds for a reply it could
// not use name Pellora and its address in front.
void PelloraEnvelopeTest::whoseWords_data()
{
    QTest::addColumn<bool>("atSignIn");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("shown"); // %PELLORA: the address, without its user info
    const QByteArray page = "<html><body><h1>502 Bad Gateway</h1></body></html>";
    QTest::newRow("the service's message")
        << false << 200 << QByteArray(R"({"status": 0, "message": "Company is locked"})")
        << "Company is locked";
    QTest::newRow("a tagged message")
        << false << 200 << QByteArray(R"({"status": 0, "message": "CLASH: item exists"})")
        << "CLASH: item exists";
    QTest::newRow("no message") << false << 418 << QByteArray(R"({"status": 0})")
                                << "Pellora at %PELLORA: Request failed (HTTP 418)";
    QTest::newRow("a gateway page")
        << false << 502 << page
        << "Pellora at %PELLORA: Unexpected reply from the server (HTTP 502)";
    // The text for an ended session is complete in itself and gets no address, though the same
    // page with a 502 does.
    QTest::newRow("a session that is over") << false << 401 << page << sessionOver;
    QTest::newRow("sign-in refused in the service's words")
        << true << 200 << QByteArray(R"({"status": 0, "message": "Invalid username or password"})")
        << "Invalid username or password";
    // The fixed sign-in text also stands without an address, unlike "Request failed" in the row
    // for a later call.
    QTest::newRow("sign-in refused without words")
        << true << 200 << QByteArray(R"({"status": 0})") << "Sign-in failed";
    QTest::newRow("sign-in meets a gateway page")
        << true << 502 << page
        << "Pellora at %PELLORA: Unexpected reply from the server (HTTP 502)";
}

void PelloraEnvelopeTest::whoseWords()
{
    QFETCH(bool, atSignIn);
    QFETCH(int, code);
    QFETCH(QByteArray, reply);
    QFETCH(QString, shown);
    HttpStub stub;
    auto api = signedIn(stub);
    // Every reply is labelled text/html, even the JSON ones, so the rows also show that the body
    // is judged by its content and not by its declared type.
    stub.on(atSignIn ? "/ca/login" : "/x", StubAnswer{code, reply, "text/html"});
    PelloraApi fresh(stub.url());
    // A user name and password in the address are never shown.
    QUrl address(stub.url());
    // Only the address handed to shown() carries these; the clients above use the plain one. The
    // expected text has the plain address too, so shown() itself must strip them.
    address.setUserInfo(QStringLiteral("owner:pw"));
    shown.replace("%PELLORA", stub.url());
    try {
        if (atSignIn)
            runTask(fresh.login(QStringLiteral("owner"), password));
        else
            std::ignore = runTask(api->_post(QStringLiteral("/x"), Json::object()));
        QFAIL("the call succeeded");
    } catch (const ApiException &e) {
        // The prefix is added when the text is shown, so e.message must still be the tail of the
        // expected text, or all of it where there is no prefix.
        QCOMPARE(e.shown(address.toString()), shown);
        // The message itself stays as it was built.
        QVERIFY(shown.endsWith(e.message));
    }
}

FENBRIDGE_TEST(PelloraEnvelopeTest);
#include "pellora_envelope_test.moc"
