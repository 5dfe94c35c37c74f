// The envelope, sign-in and sessions of the Pellora simulator, over raw HTTP.

#include "pellora_sim_http.h"
#include "test_main.h"

using namespace pellorasimtest;
using pellorasim::PelloraSimulator;

// Each test starts a fresh simulator, so sessions and two-way sync begin empty and off. Refusals
// come in two forms that the tests keep apart: an HTTP error code, or code 200 with status 0 in
// the envelope.
class PelloraSimSessionTest : public QObject {
    Q_OBJECT

private slots:
    // Signs in as the partner by a hand-written body, because the user name is sent with a space
    // at either end; the simulator has to accept it all the same.
    void signInGivesTokenFirmRoleAndBillingAccount()
    {
        PelloraSimulator sim;
        QVERIFY(sim.listen());
        QVERIFY(sim.url().toString().startsWith("http://127.0.0.1:"));
        Client client(sim);
        const HttpReply reply =
            client.post("/ca/login", R"({"username": " partner@sharmarao.in ", )"
                                     R"("password": "partner-test-pass", "mode": "app"})");
        QCOMPARE(reply.code, 200);
        QCOMPARE(reply.status(), 1);
        QVERIFY(reply.contentType.startsWith("application/json"));
        QVERIFY(reply.json["sessionToken"].get<std::string>().size() >= 32);
        JCOMPARE(reply.data()["billing_account_id"], Json(7001));
        const Json &user = reply.rs()[0];
        JCOMPARE(user["firm_name"], Json("Sharma & Rao Associates"));
        JCOMPARE(user["user_role"], Json("partner"));
        // The answer must not echo the password it was given.
        QVERIFY(!reply.body.contains("partner-test-pass"));
    }

    // Code 200 goes with a JSON object whose contents are refused, and 400 with a body that is no
    // JSON object to begin with.
    void signInRefused_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        // One letter short of the real password. The message is the same as for an unknown user,
        // so the answer does not tell which of the two was wrong.
        QTest::newRow("wrong password")
            << QByteArray(R"({"username": "owner@sharmarao.in", "password": "owner-test-pas",)"
                          R"( "mode": "app"})")
            << 200 << "Invalid username or password";
        QTest::newRow("unknown user")
            << QByteArray(
                   R"({"username": "who@x.in", "password": "owner-test-pass", "mode": "app"})")
            << 200 << "Invalid username or password";
        QTest::newRow("no mode")
            << QByteArray(R"({"username": "owner@sharmarao.in", "password": "owner-test-pass"})")
            << 200 << "Sign-in mode must be \"app\"";
        // A value of the wrong type gets a message naming the field, and not the general one for a
        // failed sign-in.
        QTest::newRow("password not text")
            << QByteArray(R"({"username": "owner@sharmarao.in", "password": 7, "mode": "app"})")
            << 200 << "\"password\" must be text";
        QTest::newRow("not JSON") << QByteArray("username=owner") << 400
                                  << "The request body is not JSON";
        // The byte 0xff cannot occur in UTF-8, so the text is refused as JSON even though its
        // braces and quotes are in order.
        QTest::newRow("invalid UTF-8")
            << QByteArray("{\"username\": \"\xff\"}") << 400 << "The request body is not JSON";
        QTest::newRow("a list") << QByteArray("[1]") << 400
                                << "The request body must be a JSON object";
    }
    void signInRefused()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, code);
        QFETCH(QString, message);
        PelloraSimulator sim;
        QVERIFY(sim.listen());
        Client client(sim);
        const HttpReply reply = client.post("/ca/login", body);
        QCOMPARE(reply.code, code);
        QCOMPARE(reply.status(), 0);
        QCOMPARE(reply.message(), message);
        QVERIFY(!reply.json.contains("sessionToken"));
        // A refusal must leave no session behind, not merely withhold its token.
        QVERIFY(sim.state().sessions.isEmpty());
    }

    // Walks one client through the four conditions a session can be in: no token, an unknown
    // token, a live one and an expired one.
    void callsNeedALiveSession()
    {
        PelloraSimulator sim;
        QVERIFY(sim.listen());
        Client client(sim);

        // The client has no token yet and sends no header, which gives 401; the made-up token
        // further down gives 200 with "Invalid Session".
        HttpReply reply = client.post("/account/tally/two-way/get", "{}");
        QCOMPARE(reply.code, 401);
        QCOMPARE(reply.status(), 0);

        client.token = "0123456789abcdef";
        reply = client.post("/account/tally/two-way/get", "{}");
        QCOMPARE(reply.code, 200);
        QCOMPARE(reply.message(), "Invalid Session");

        QCOMPARE(client.loginOwner().status(), 1);
        reply = client.post("/account/tally/two-way/get", "{}");
        QCOMPARE(reply.status(), 1);
        JCOMPARE(reply.rs()[0]["two_way_enabled"], Json(0));

        // The client goes on sending its old token, which the simulator no longer accepts.
        sim.expireSessions();
        reply = client.post("/account/tally/two-way/get", "{}");
        QCOMPARE(reply.message(), "Invalid Session");
        // A new sign-in gives a new session that lives on.
        QCOMPARE(client.loginOwner().status(), 1);
        QCOMPARE(client.post("/account/tally/two-way/get", "{}").status(), 1);
    }

    // The manager's session is a valid one, as the company registration below goes through with
    // it; the two refusals therefore come from the role.
    void managerMayNotApproveOrSwitch()
    {
        PelloraSimulator sim;
        QVERIFY(sim.listen());
        Client client(sim);
        const HttpReply login = client.login(pellorasim::managerUser, pellorasim::managerPassword);
        JCOMPARE(login.rs()[0]["user_role"], Json("manager"));
        JCOMPARE(login.data()["authorize"]["approve"], Json(false));

        HttpReply reply = client.post("/account/tally/two-way/set", R"({"on": true})");
        QCOMPARE(reply.status(), 0);
        QCOMPARE(reply.message(), "Only an owner or partner may switch two-way sync");
        QVERIFY(!sim.state().twoWayEnabled);

        const qint64 company = client
                                   .post("/account/tally/company/register",
                                         R"({"guid": "g-1", "name": "A", "fyStart": "",)"
                                         R"( "fyEnd": "", "booksFrom": ""})")
                                   .rs()[0]["tally_company_id"]
                                   .get<qint64>();
        pellorasim::StagedEntry entry;
        entry.companyId = company;
        entry.kind = "Journal";
        // Put straight into the state, so the test needs no valid proposal, only a waiting entry
        // to decide on.
        const qint64 id = sim.state().addStaged(entry);
        reply = client.post(
            "/account/tally/stage/decide",
            QByteArray::fromStdString(
                Json{{"companyId", company}, {"ids", {id}}, {"decision", "approve"}}.dump()));
        QCOMPARE(reply.message(), "Your role may not decide entries");
        // Checked in the state as well, since a refusal message alone would not prove that the
        // entry was left undecided.
        QCOMPARE(sim.state().stagedEntry(id)->status, "Pending");
    }

    // Sign-in comes first so that there is a live token which the dump could give away.
    void stateDumpLeavesOutSecrets()
    {
        PelloraSimulator sim;
        QVERIFY(sim.listen());
        Client client(sim);
        QCOMPARE(client.loginOwner().status(), 1);

        const HttpReply dump = client.get("/_sim/state");
        QCOMPARE(dump.code, 200);
        JCOMPARE(dump.json["firmName"], Json("Sharma & Rao Associates"));
        QCOMPARE(dump.json["users"].size(), 3u);
        JCOMPARE(dump.json["sessions"][0]["username"], Json(pellorasim::ownerUser));
        // The page served over HTTP and the value from stateJson have to be the same, so the
        // checks on the body hold for both.
        JCOMPARE(dump.json, sim.stateJson());
        for (const char *secret :
             {pellorasim::ownerPassword, pellorasim::partnerPassword, pellorasim::managerPassword})
            QVERIFY(!dump.body.contains(secret));
        QVERIFY(!dump.body.contains(client.token.toUtf8()));
        // Stricter than the loop above: even the word may not appear, so a field of that name
        // would fail whatever it held.
        QVERIFY(!dump.body.contains("password"));
    }
};

FENBRIDGE_TEST(PelloraSimSessionTest);
#include "pellora_sim_session_test.moc"
