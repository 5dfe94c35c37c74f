// The simulator's fault switches and its HTTP handling: status 500, a request never answered
// (and a simulator dropped while one is parked), a slow answer (and a client that gives up
// first), XML cut short, invalid UTF-8, a company that closes after N requests.

#include "sim/tally/tally_simulator.h"
#include "tally_sim_support.h"
#include "test_main.h"

#include <QStringDecoder>
#include <QTcpSocket>
#include <QTest>

using namespace tallysimtest;
using tallysim::TallySimulator;

// Sets fault switches on a simulator reached over local HTTP and checks both what the client
// receives and what is left in the book. A new simulator is built from the same fixture before a
// test runs and destroyed after it, so switches, request counts and imported data do not leak into
// the next one. The usual path is to set a switch, send a request through post and look at the
// status, the error or the names parsed from the body. Where exact bytes or the closing of the
// connection matter, a plain QTcpSocket takes the place of post.
class TallySimFaultTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TallySimulator> _sim;
    // Already escaped, because it is pasted into request XML as it stands. Lookups through
    // company() take the plain form, "Acme & Sons".
    const QByteArray acme = "Acme &amp; Sons";

    // Spins the event loop for a while without waiting on anything in particular.
    static void idle(int ms)
    {
        QElapsedTimer clock;
        clock.start();
        // The loop keeps running while the clock is watched, so timers and sockets of this thread
        // are still served. A plain sleep would hold them up and the awaited event would not
        // happen.
        fenbridge::testing::waitUntil([&] { return clock.elapsed() >= ms; });
    }

private slots:
    // QTest calls this before every test function and every data row, and skips the test if a
    // check in here fails. No test therefore runs against a simulator that is not listening.
    void init()
    {
        _sim = std::make_unique<TallySimulator>(
            tallysim::Book::fromFile(fixture("two_companies.json")));
        QVERIFY(_sim->listen());
    }
    // Runs after failed tests too. A test may already have dropped the simulator itself; resetting
    // an empty pointer does nothing.
    void cleanup() { _sim.reset(); }

    void statusFaultAnswersWithoutDoingAnything()
    {
        _sim->faults().httpStatus = 500;
        // The whole book is kept as text, so any change the refused request made would show in the
        // comparison below, whichever object it touched.
        const QByteArray before = _sim->bookJson();
        const Http r = post(_sim->url(), ledgersRequest(acme));
        QCOMPARE(r.status, 500);
        QCOMPARE(r.error, QNetworkReply::InternalServerError);
        // A request refused by the fault still counts as received. The count is read here, before
        // the GET below is sent.
        QCOMPARE(_sim->requestCount(), 1);
        QCOMPARE(_sim->bookJson(), before);
        // The book stays readable.
        QCOMPARE(get(QUrl(_sim->url().toString() + "/_sim/book")).status, 200);
    }

    void neverAnsweredUntilTheClientGivesUp()
    {
        _sim->faults().neverAnswer = true;
        // The last argument is the client's patience in milliseconds; when it runs out the request
        // is aborted, which Qt reports as OperationCanceledError.
        const Http r = post(_sim->url(), companyListRequest, 200);
        QCOMPARE(r.error, QNetworkReply::OperationCanceledError);
        // The lower bound shows that the client waited its full time and was not cut off early.
        QVERIFY(r.elapsedMs >= 200);
        QCOMPARE(_sim->requestCount(), 1);
        // The switch off, the next request is answered.
        _sim->faults().neverAnswer = false;
        QCOMPARE(post(_sim->url(), companyListRequest).status, 200);
    }

    // The request is sent by hand here because post returns only with a finished result, while
    // this test must destroy the simulator in between.
    void droppingTheSimulatorWithAParkedRequest()
    {
        _sim->faults().neverAnswer = true;
        // Declared before the reply so that it is destroyed after it. The manager is the reply's
        // parent; in the reverse order it would delete the reply first and the unique_ptr would
        // delete it again.
        QNetworkAccessManager manager;
        QNetworkRequest request(_sim->url());
        request.setHeader(QNetworkRequest::ContentTypeHeader, "text/xml");
        std::unique_ptr<QNetworkReply> reply(manager.post(request, companyListRequest));
        // Waits until the request has arrived. Dropping the simulator earlier would only test a
        // failed connection, not a parked request.
        QVERIFY(fenbridge::testing::waitUntil([&] { return _sim->requestCount() == 1; }));
        _sim.reset();
        QVERIFY(fenbridge::testing::waitUntil([&] { return reply->isFinished(); }));
        // The client must be released with an error; a reply that never finished would already
        // have failed the wait above.
        QVERIFY(reply->error() != QNetworkReply::NoError);
    }

    void slowAnswerArrivesLate()
    {
        _sim->faults().delayMs = 250;
        const Http r = post(_sim->url(), companyListRequest);
        QCOMPARE(r.status, 200);
        // Only a lower bound is checked, so a slow machine cannot fail the test by taking longer
        // than 250 ms.
        QVERIFY(r.elapsedMs >= 250);
        QCOMPARE(names(r.body, "COMPANY").size(), 2);
    }

    void slowAnswerToAClientThatLeft()
    {
        // The import happens at once; the late answer finds nobody and is dropped.
        // Far enough apart that a loaded machine still serves the import before the client
        // gives up, and gives up before the answer.
        _sim->faults().delayMs = 1500;
        const int before = int(_sim->company("Acme & Sons").ledgers.size());
        const Http r =
            post(_sim->url(),
                 "<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER><BODY>"
                 "<IMPORTDATA><REQUESTDESC><REPORTNAME>All Masters</REPORTNAME>"
                 "<STATICVARIABLES><SVCURRENTCOMPANY>Acme &amp; Sons</SVCURRENTCOMPANY>"
                 "</STATICVARIABLES></REQUESTDESC><REQUESTDATA><TALLYMESSAGE>"
                 "<LEDGER NAME=\"Late Party\"><PARENT>Sundry Debtors</PARENT></LEDGER>"
                 "</TALLYMESSAGE></REQUESTDATA></IMPORTDATA></BODY></ENVELOPE>",
                 500);
        QCOMPARE(r.error, QNetworkReply::OperationCanceledError);
        // Read when the client gives up, about 500 ms in, well before the 1500 ms answer is due.
        // The extra ledger shows that the delay holds back the answer and not the import.
        QCOMPARE(int(_sim->company("Acme & Sons").ledgers.size()), before + 1);
        // 500 ms of waiting plus 1100 ms here makes 1600 ms, past the 1500 ms delay, so the late
        // answer comes due while the simulator is still alive to handle it.
        idle(1100);
        // Without this the next request would take another 1500 ms.
        _sim->faults().delayMs = 0;
        QCOMPARE(post(_sim->url(), companyListRequest).status, 200);
    }

    void malformedXmlIsCutShort()
    {
        _sim->faults().malformedXml = true;
        const Http r = post(_sim->url(), ledgersRequest(acme));
        QCOMPARE(r.status, 200);
        // The beginning is intact, so the parse failure below comes from a missing end and not
        // from a different kind of reply.
        QVERIFY(r.body.startsWith("<ENVELOPE>"));
        QString error;
        QVERIFY(!tallysim::parseXml(cleaned(r.body), &error));
        QVERIFY(!error.isEmpty());
        // Valid UTF-8 all the same: this fault is about XML only.
        QStringDecoder utf8(QStringDecoder::Utf8);
        // The decoder works lazily: the bytes are decoded when the result is turned into a
        // QString. Without this assignment hasError would have nothing to report.
        const QString text = utf8(r.body);
        QVERIFY(!utf8.hasError());
        Q_UNUSED(text);
    }

    // Reads the raw reply, since the test has to compare the length promised in the header with
    // the bytes that really came.
    void bodyCutHalfway()
    {
        _sim->faults().cutBody = true;
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, _sim->port());
        QVERIFY(fenbridge::testing::waitUntil(
            [&] { return socket.state() == QAbstractSocket::ConnectedState; }));
        const QByteArray body = ledgersRequest(acme);
        socket.write("POST / HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size()) +
                     "\r\n\r\n" + body);
        QByteArray got;
        // The simulator closing the connection is the signal that nothing more will come. Bytes
        // are gathered on every pass because they may arrive in several pieces.
        QVERIFY(fenbridge::testing::waitUntil([&] {
            got += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        }));
        // Data still buffered when the closing was noticed can be read after the disconnect.
        got += socket.readAll();
        const qsizetype end = got.indexOf("\r\n\r\n");
        QVERIFY2(end > 0, got.constData());
        const QByteArray head = got.left(end);
        const qsizetype at = head.indexOf("Content-Length: ");
        QVERIFY(at > 0);
        // 16 is the length of "Content-Length: ", so the number starts there and ends at the next
        // carriage return.
        const qint64 promised = head.mid(at + 16).split('\r').first().toLongLong();
        // The 4 is the blank line "\r\n\r\n" between head and body. With the head ending at 100
        // and 304 bytes received, 200 bytes of body were sent.
        const qint64 sent = got.size() - end - 4;
        // More than nothing and less than promised: an empty body or a complete one would both
        // miss the point of the fault.
        QVERIFY2(sent > 0 && sent < promised,
                 qPrintable(QStringLiteral("%1 of %2").arg(sent).arg(promised)));
        // The switch off, the whole reply comes.
        _sim->faults().cutBody = false;
        QCOMPARE(names(post(_sim->url(), ledgersRequest(acme)).body, "LEDGER").size(), 6);
    }

    void invalidUtf8InNames()
    {
        _sim->faults().invalidUtf8 = true;
        const Http r = post(_sim->url(), companyListRequest);
        QCOMPARE(r.status, 200);
        QStringDecoder utf8(QStringDecoder::Utf8);
        // Bytes that are not valid UTF-8 become U+FFFD here, and toUtf8 below turns the text back
        // into valid bytes for the XML parser.
        const QString text = utf8(r.body);
        QVERIFY(utf8.hasError());
        // Decoded with replacement characters, it is still well-formed XML.
        const QStringList companies = names(text.toUtf8(), "COMPANY");
        QCOMPARE(companies.size(), 2);
        QVERIFY(companies[0].startsWith(QStringLiteral("Acme & Sons")));
        QVERIFY(companies[0].contains(QChar(0xFFFD)));
    }

    void invalidUtf8AfterOneText()
    {
        // Read before the fault is switched on, both to learn the true names and to have a list to
        // compare with.
        const QStringList clean = names(post(_sim->url(), ledgersRequest(acme)).body, "LEDGER");
        // With at least three names there is one before and one after the chosen second name, so
        // damage in the wrong place would be seen.
        QVERIFY(clean.size() > 2);
        _sim->faults().invalidUtf8 = true;
        _sim->faults().invalidUtf8After = clean[1];
        QStringDecoder utf8(QStringDecoder::Utf8);
        const QString text = utf8(post(_sim->url(), ledgersRequest(acme)).body);
        QVERIFY(utf8.hasError());
        const QStringList mangled = names(text.toUtf8(), "LEDGER");
        QCOMPARE(mangled.size(), clean.size());
        // The replacement character must be in the name at index 1 and in no other.
        for (int i = 0; i < clean.size(); ++i)
            QCOMPARE(mangled[i].contains(QChar(0xFFFD)), i == 1);
    }

    void companyClosesAsARequestArrives()
    {
        // The first matching request is let through by the skip of 1. The company list in between
        // does not match the id and uses nothing up; the second ledger request closes the company
        // before it is answered.
        _sim->faults().closeAtId = "PLRLedgers";
        _sim->faults().closeAtSkip = 1;
        QCOMPARE(names(post(_sim->url(), ledgersRequest(acme)).body, "LEDGER").size(), 6);
        QCOMPARE(names(post(_sim->url(), companyListRequest).body, "COMPANY").size(), 2);
        // Closed just after the look at the list: the request that arrives finds nothing.
        QVERIFY(names(post(_sim->url(), ledgersRequest(acme)).body, "LEDGER").isEmpty());
        QCOMPARE(names(post(_sim->url(), companyListRequest).body, "COMPANY"),
                 QStringList{"Beta Traders"});
        // The switch clears itself once it has fired.
        QVERIFY(_sim->faults().closeAtId.isEmpty());
    }

    void faultsOnlyForOneRequestAndAfterSkipping()
    {
        _sim->faults().httpStatus = 500;
        // The status fault now applies to the voucher export alone, so the company list and the
        // ledgers are answered normally with the 500 still set.
        _sim->faults().onlyId = "PLRVouchers";
        QCOMPARE(post(_sim->url(), companyListRequest).status, 200);
        QCOMPARE(post(_sim->url(), ledgersRequest(acme)).status, 200);
        QCOMPARE(post(_sim->url(),
                      vouchersRequest(acme, "20240401", "20240430", "1-Apr-2024", "1-May-2024"))
                     .status,
                 500);

        _sim->faults().onlyId.clear();
        // Skipping starts from the moment it is set: the three requests above do not count, the
        // next two pass and the third gets the 500.
        _sim->faults().skipRequests = 2;
        QCOMPARE(post(_sim->url(), companyListRequest).status, 200);
        QCOMPARE(post(_sim->url(), companyListRequest).status, 200);
        QCOMPARE(post(_sim->url(), companyListRequest).status, 500);
    }

    void companyClosesAfterNRequests()
    {
        // The second request is still answered in full although it reaches the limit; the closing
        // shows from the third on.
        _sim->faults().closeAfterRequests = 2;
        QCOMPARE(names(post(_sim->url(), companyListRequest).body, "COMPANY").size(), 2);
        QCOMPARE(names(post(_sim->url(), ledgersRequest(acme)).body, "LEDGER").size(), 6);
        // The current company has closed: not listed, and its collections are empty.
        QCOMPARE(names(post(_sim->url(), companyListRequest).body, "COMPANY"),
                 QStringList{"Beta Traders"});
        QVERIFY(names(post(_sim->url(), ledgersRequest(acme)).body, "LEDGER").isEmpty());
        QVERIFY(!_sim->company("Acme & Sons").open);
        // Spent after firing, so the count does not close another company later. The closed one
        // stays in the book and can still be looked up, marked as not open.
        QVERIFY(!_sim->faults().closeAfterRequests);
        QVERIFY(_sim->bookJson().contains("\"open\": false"));
    }

    void namedCompanyCloses()
    {
        _sim->faults().closeAfterRequests = 1;
        // Overrides the default of closing the current company: here "Acme & Sons" stays listed.
        _sim->faults().closeCompany = "Beta Traders";
        // Sent only to use up the count of 1; its reply does not matter.
        post(_sim->url(), companyListRequest);
        QCOMPARE(names(post(_sim->url(), companyListRequest).body, "COMPANY"),
                 QStringList{"Acme & Sons"});
    }

    void httpRequestsTheSimulatorRefuses_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QByteArray>("statusLine");
        // The expected text stops after the status code and a space, so the wording of the reason
        // is left open. Every request has its closing blank line, so the simulator is not left
        // waiting for the rest of a head.
        QTest::newRow("not HTTP") << QByteArray("HELLO\r\n\r\n") << QByteArray("HTTP/1.1 400 ");
        QTest::newRow("chunked body")
            << QByteArray("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                          "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
            << QByteArray("HTTP/1.1 501 ");
        QTest::newRow("length not a number")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: many\r\n\r\n")
            << QByteArray("HTTP/1.1 400 ");
        // No body follows, so the refusal has to come from the declared length alone.
        QTest::newRow("body too large")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: 999999999999\r\n\r\n")
            << QByteArray("HTTP/1.1 413 ");
        QTest::newRow("unknown page")
            << QByteArray("GET /nothing HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 404 ");
        QTest::newRow("Tally's greeting")
            << QByteArray("GET / HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 200 ");
        // A body that comes in pieces, after a 100-continue.
        QTest::newRow("expect continue")
            << QByteArray(
                   "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n<RESP")
            << QByteArray("HTTP/1.1 100 Continue");
    }
    void httpRequestsTheSimulatorRefuses()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QByteArray, statusLine);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, _sim->port());
        QVERIFY(fenbridge::testing::waitUntil(
            [&] { return socket.state() == QAbstractSocket::ConnectedState; }));
        socket.write(raw);
        QByteArray got;
        QVERIFY(fenbridge::testing::waitUntil([&] {
            got += socket.readAll();
            // The first blank line ends the head of a reply, or the whole of an interim 100
            // Continue.
            return got.contains("\r\n\r\n");
        }));
        QVERIFY2(got.startsWith(statusLine), got.constData());
        if (raw.contains("100-continue")) {
            // The declared length is 10: "<RESP" gave 5 bytes and these are the other 5. The
            // simulator has to join both pieces before it answers.
            socket.write("ONSE>");
            QVERIFY(fenbridge::testing::waitUntil([&] {
                got += socket.readAll();
                return got.contains("Unknown Request");
            }));
            // Searched for anywhere in the text, because the 100 Continue still stands at the
            // front of what was gathered.
            QVERIFY(got.contains("HTTP/1.1 200 OK"));
        }
    }
};

// The moc include that follows is needed because a class with Q_OBJECT is defined in a .cpp file.
FENBRIDGE_TEST(TallySimFaultTest);
#include "tally_sim_fault_test.moc"
