// The fault switches of the Pellora simulator.

#include "pellora_sim_http.h"
#include "test_main.h"

#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTimer>
#include <memory>

using namespace pellorasimtest;
using pellorasim::PelloraSimulator;

// Each test starts a simulator of its own, signs in before arming a switch, and then checks two
// things apart: what the client was answered, and whether the call changed the simulator's state.
// Switching two-way sync on serves as the visible change, since twoWayEnabled starts out false.
class PelloraSimFaultTest : public QObject {
    Q_OBJECT

private slots:
    // A row names the switch, the HTTP code and the message expected from it. Two refusals arrive
    // with code 200, so there the envelope's status and message carry the failure.
    void eachFaultHitsTheNextCallOnly_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message"); // empty: the body is not JSON
        QTest::newRow("401") << "unauthorized" << 401 << "Unauthorized";
        QTest::newRow("Invalid Session") << "invalidSession" << 200 << "Invalid Session";
        QTest::newRow("502 page") << "badGateway" << 502 << "";
        QTest::newRow("tagged refusal") << "refuse" << 200 << "CLASH: Widget exists";
        QTest::newRow("canned bytes") << "canned" << 500 << "";
    }
    // Arms one switch for one call, then makes four calls: one on another path, the one that is
    // hit, and the same call again, which must now work. The sign-in comes before the arming and
    // so stays clear of it.
    void eachFaultHitsTheNextCallOnly()
    {
        QFETCH(QString, fault);
        QFETCH(int, code);
        QFETCH(QString, message);
        PelloraSimulator sim;
        QVERIFY(sim.listen());
        Client client(sim);
        QCOMPARE(client.loginOwner().status(), 1);

        pellorasim::Faults &faults = sim.faults();
        // The texts for "refuse" and "canned" are set in each row; they have no effect until their
        // own switch is armed.
        faults.refuseMessage = "CLASH: Widget exists";
        faults.cannedHttp = 500;
        // Valid JSON of the wrong types: status is text and message is a number. HttpReply would
        // read them as -1 and an empty string, which is why this row compares the raw bytes.
        faults.cannedBody = R"({"status": "1", "message": 42})";
        // A name not listed here falls through to refuse, so a new row with another fault needs
        // its own branch.
        pellorasim::FaultSwitch &which = fault == "unauthorized"     ? faults.unauthorized
                                         : fault == "invalidSession" ? faults.invalidSession
                                         : fault == "badGateway"     ? faults.badGateway
                                         : fault == "canned"         ? faults.canned
                                                                     : faults.refuse;
        // The armed path is shorter than the one called: "/account/tally/two-way" also covers
        // "/account/tally/two-way/set".
        which.next(1, "/account/tally/two-way");
        // Another path is not hit, nor does it use the fault up.
        QCOMPARE(client.post("/account/tally/sync-request/poll", "{}").status(), 1);

        const HttpReply hit = client.post("/account/tally/two-way/set", R"({"on": true})");
        QCOMPARE(hit.code, code);
        if (fault == "canned") {
            QCOMPARE(hit.body, faults.cannedBody);
        } else if (message.isEmpty()) {
            // The client turns a body that does not parse into a null value, so null here means
            // the page was not JSON.
            QVERIFY(hit.json.is_null());
            QVERIFY(hit.contentType.startsWith("text/html"));
            QVERIFY(hit.body.contains("502 Bad Gateway"));
        } else {
            QCOMPARE(hit.status(), 0);
            QCOMPARE(hit.message(), message);
        }
        // The faulted call was not carried out; the next one is.
        QVERIFY(!sim.state().twoWayEnabled);
        QCOMPARE(client.post("/account/tally/two-way/set", R"({"on": true})").status(), 1);
        QVERIFY(sim.state().twoWayEnabled);
        // The count includes the faulted call: one hit by the fault and one carried out make 2.
        QCOMPARE(sim.calls("/account/tally/two-way/set"), 2);
    }

    // A switch may pass over a few calls of its path first.
    void aSwitchCanSkipCalls()
    {
        PelloraSimulator sim;
        QVERIFY(sim.listen());
        Client client(sim);
        client.loginOwner();
        // One hit after two calls let through. On this path the first and second calls succeed,
        // the third gets "Invalid Session" and the fourth succeeds again; the poll in between is
        // on another path and does not count as one of the two.
        sim.faults().invalidSession.next(1, "/account/tally/two-way/get", 2);
        QCOMPARE(client.post("/account/tally/two-way/get", "{}").status(), 1);
        QCOMPARE(client.post("/account/tally/sync-request/poll", "{}").status(), 1);
        QCOMPARE(client.post("/account/tally/two-way/get", "{}").status(), 1);
        QCOMPARE(client.post("/account/tally/two-way/get", "{}").message(), "Invalid Session");
        QCOMPARE(client.post("/account/tally/two-way/get", "{}").status(), 1);
    }

    // The call is carried out; its answer stops halfway through the body it announced.
    void aCutBodyIsDoneButHalfAnswered()
    {
        PelloraSimulator sim;
        QVERIFY(sim.listen());
        Client client(sim);
        client.loginOwner();
        sim.faults().cutBody.next(1, "/account/tally/two-way/set");
        // A plain socket shows the bytes as they came, so the length promised in the head can be
        // compared with what was really sent.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, sim.port());
        QVERIFY(fenbridge::testing::waitUntil(
            [&] { return socket.state() == QAbstractSocket::ConnectedState; }));
        const QByteArray body = R"({"on": true})";
        socket.write("POST /account/tally/two-way/set HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Content-Type: application/json\r\nX-Session-Token: " +
                     client.token.toUtf8() +
                     "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        QByteArray got;
        // Collects while it waits; the wait ends when the simulator closes the connection, as a
        // cut body leaves no complete answer to wait for.
        QVERIFY(fenbridge::testing::waitUntil([&] {
            got += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        }));
        // Picks up bytes that came in between the last read and the end of the connection.
        got += socket.readAll();
        QVERIFY(sim.state().twoWayEnabled);
        // The blank line ends the head; the body starts 4 bytes after this index.
        const qsizetype end = got.indexOf("\r\n\r\n");
        QVERIFY2(end > 0, got.constData());
        const qsizetype at = got.left(end).indexOf("Content-Length: ");
        QVERIFY(at > 0);
        // The 16 is the length of "Content-Length: ". The text from there to the end of the head
        // is read as one number, and toLongLong gives 0 if anything else follows, so this relies
        // on Content-Length being the last header.
        const qint64 promised = got.mid(at + 16, end - at - 16).trimmed().toLongLong();
        // With the blank line at 100 and 120 bytes received, 120 - 100 - 4 = 16 bytes of body were
        // sent.
        const qint64 sent = got.size() - end - 4;
        // Both bounds matter: some of the body must have arrived, or this would look like a
        // dropped reply, and less than promised, or nothing was cut.
        QVERIFY2(sent > 0 && sent < promised, got.constData());
        // Worn off: the next call is answered whole.
        QCOMPARE(client.post("/account/tally/two-way/get", "{}").status(), 1);
    }

    void aSwitchCanStayOn()
    {
        PelloraSimulator sim;
        QVERIFY(sim.listen());
        Client client(sim);
        client.loginOwner();
        // Unlike next, this does not wear off by itself: three calls in a row are refused, and the
        // session works again after off() without a new sign-in.
        sim.faults().invalidSession.always();
        for (int i = 0; i < 3; ++i)
            QCOMPARE(client.post("/account/tally/two-way/get", "{}").message(), "Invalid Session");
        sim.faults().invalidSession.off();
        QCOMPARE(client.post("/account/tally/two-way/get", "{}").status(), 1);
    }

    void aSlowAnswerComesLateButTheCallIsDoneAtOnce()
    {
        PelloraSimulator sim;
        QVERIFY(sim.listen());
        Client client(sim);
        client.loginOwner();
        // Long enough to look at the state while the answer is still on its way.
        sim.faults().slowMs = 300;
        // Armed without a path, and so only after the sign-in, which would otherwise be the call
        // that uses it up.
        sim.faults().slow.next(1);

        // Client::post returns only when the reply is finished or timed out. The test has to look
        // in between, so it builds the request itself with the same headers.
        QNetworkAccessManager nam;
        QNetworkRequest request(QUrl(sim.url().toString() + "/account/tally/two-way/set"));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json; charset=UTF-8");
        request.setRawHeader("X-Session-Token", client.token.toUtf8());
        // The spy must exist before the request is sent, or the signal could pass unseen.
        QSignalSpy handled(&sim, &PelloraSimulator::requestHandled);
        QNetworkReply *reply = nam.post(request, R"({"on": true})");
        // The signal marks the call as carried out, not as answered. That gap is what the next two
        // checks measure: the state has changed and the reply is still open.
        QVERIFY(fenbridge::testing::waitUntil([&] { return handled.count() == 1; }));
        QVERIFY(sim.state().twoWayEnabled);
        QVERIFY(!reply->isFinished());
        QVERIFY(fenbridge::testing::waitUntil([&] { return reply->isFinished(); }));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QVERIFY(reply->readAll().contains("\"status\":1"));
        delete reply;
    }

    void aHeldAnswerWaitsForItsRelease()
    {
        PelloraSimulator sim;
        QVERIFY(sim.listen());
        Client client(sim);
        client.loginOwner();
        sim.faults().hold.next(1, "/account/tally/two-way/set");

        QNetworkAccessManager nam;
        QNetworkRequest request(QUrl(sim.url().toString() + "/account/tally/two-way/set"));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json; charset=UTF-8");
        request.setRawHeader("X-Session-Token", client.token.toUtf8());
        // Owned here so that a failing QVERIFY, which returns from the test at once, still frees
        // the reply. Being declared after the manager, it is also destroyed before it.
        std::unique_ptr<QNetworkReply> reply(nam.post(request, R"({"on": true})"));
        // A held answer is counted once its call is done, so the state may be checked as soon as
        // the count is 1.
        QVERIFY(fenbridge::testing::waitUntil([&] { return sim.heldAnswers() == 1; }));
        QVERIFY(sim.state().twoWayEnabled);
        // Other calls are answered meanwhile.
        QCOMPARE(client.post("/account/tally/sync-request/poll", "{}").status(), 1);
        QVERIFY(!reply->isFinished());

        // The count falls to 0 at once, but the answer still has to travel, so the reply needs a
        // wait of its own.
        sim.releaseHeld();
        QCOMPARE(sim.heldAnswers(), 0);
        QVERIFY(fenbridge::testing::waitUntil([&] { return reply->isFinished(); }));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QVERIFY(reply->readAll().contains("\"status\":1"));
    }

    void aDroppedReplyIsACallCarriedOutWithoutAnAnswer()
    {
        PelloraSimulator sim;
        QVERIFY(sim.listen());
        Client client(sim);
        client.loginOwner();
        sim.faults().dropReply.next(1, "/account/tally/two-way/set");

        // By hand on a socket: QNetworkAccessManager would send the request again by itself.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(sim.url().port()));
        QVERIFY(fenbridge::testing::waitUntil(
            [&] { return socket.state() == QAbstractSocket::ConnectedState; }));
        const QByteArray body = R"({"on": true})";
        socket.write("POST /account/tally/two-way/set HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Content-Type: application/json\r\nX-Session-Token: " +
                     client.token.toUtf8() +
                     "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        QByteArray answer;
        // Gathers whatever arrives before the close, so that a failure can show the bytes that
        // should not have come.
        QObject::connect(&socket, &QTcpSocket::readyRead, [&] { answer += socket.readAll(); });
        QVERIFY(fenbridge::testing::waitUntil(
            [&] { return socket.state() == QAbstractSocket::UnconnectedState; }));
        QVERIFY2(answer.isEmpty(), answer.constData());
        QVERIFY(sim.state().twoWayEnabled);
        // Exactly one call was counted, so the change in state came from the request written above
        // and not from a repeat.
        QCOMPARE(sim.calls("/account/tally/two-way/set"), 1);
        // Only the next call on that path was hit.
        QCOMPARE(client.post("/account/tally/two-way/set", R"({"on": false})").status(), 1);
        QVERIFY(!sim.state().twoWayEnabled);
    }

    void aClientThatGivesUpOnASlowAnswerHarmsNothing()
    {
        PelloraSimulator sim;
        QVERIFY(sim.listen());
        Client client(sim);
        client.loginOwner();
        // Long enough apart that a loaded machine still serves the call before the client
        // gives up, and gives up before the answer.
        sim.faults().slowMs = 3000;
        // The shortened path covers the poll call and leaves others, such as sign-in, undelayed.
        sim.faults().slow.always("/account/tally/sync-request");
        {
            Client impatient(sim);
            // Borrowing the token puts both clients in one session, so the second one needs no
            // sign-in of its own.
            impatient.token = client.token;
            // Gives up long before the answer, and its connection goes with it.
            QCOMPARE(impatient.post("/account/tally/sync-request/poll", "{}", 500).code, 0);
        }
        // The poll was counted although its caller never saw an answer.
        QCOMPARE(sim.state().syncPolls, 1);
        // The late answer finds no connection and is dropped.
        QVERIFY(fenbridge::testing::waitUntil(
            [&] { return sim.findChildren<QTimer *>(Qt::FindDirectChildrenOnly).isEmpty(); }));
        // Switched off first, or this last poll would take 3 seconds as well.
        sim.faults().slow.off();
        QCOMPARE(client.post("/account/tally/sync-request/poll", "{}").status(), 1);
    }

    void aSimulatorGoneWithAnswersHeldBack()
    {
        // A pointer, because the client can be made only once the simulator listens, yet has to
        // outlive it.
        Client *client = nullptr;
        {
            PelloraSimulator sim;
            QVERIFY(sim.listen());
            client = new Client(sim);
            client->loginOwner();
            // A minute is far longer than the block lasts, so the answer is still pending when the
            // simulator is destroyed.
            sim.faults().slowMs = 60000;
            sim.faults().slow.always();
            QNetworkAccessManager nam;
            QNetworkRequest request(QUrl(sim.url().toString() + "/account/tally/two-way/get"));
            request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
            request.setRawHeader("X-Session-Token", client->token.toUtf8());
            QSignalSpy handled(&sim, &PelloraSimulator::requestHandled);
            std::unique_ptr<QNetworkReply> reply(nam.post(request, "{}"));
            // Without this wait the block could end before the call was served, and no answer
            // would be held back at all.
            QVERIFY(fenbridge::testing::waitUntil([&] { return handled.count() == 1; }));
        }
        delete client; // no crash, no leak of the held answer under the sanitizers
    }
};

FENBRIDGE_TEST(PelloraSimFaultTest);
#include "pellora_sim_fault_test.moc"
