/*
 * Takes an AppController through sign-in, company choice, the firm check, sign-out and its stored
 * settings, with a simulated web service on one side and prepared Tally answers on the other.
 * Apart from the two name-reduction tests, which call a static function directly, each test builds
 * its own TestWorld, so no state passes from one case to the next. A test first puts settings,
 * answers or faults in place, then runs the controller's tasks to their end with runTask, and last
 * compares what the user would see (state, message, log) with what was stored. The order matters:
 * a fault armed or an answer set after the call it is meant for has no effect on that call.
 */
#include "app/app_controller.h"
#include "run_task.h"
#include "tally_answers.h"
#include "test_main.h"

#include <QRegularExpression>
#include <QTest>

using fenbridge::AppController;
namespace Settings = fenbridge::Settings;
using fenbridge::TallyCompany;
using fenbridge::testing::runTask;
using fenbridge::testing::TestWorld;
using tallyanswers::company;
using tallyanswers::controllerWorld;
using tallyanswers::firm;
using tallyanswers::listing;

// Qt Test runs each private slot as a test and feeds a slot X from the table that X_data fills,
// once per row. Helpers therefore stay above `private slots:`, and a new case is often just a new
// row.
class AppControllerTest : public QObject {
    Q_OBJECT

    static QString storedString(TestWorld &h, const char *key)
    {
        return h.store().getString(QString::fromLatin1(key)).value_or(QStringLiteral("<none>"));
    }

private slots:
    void plain_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("equal");
        // Both sides reduce to "abc traders pvt ltd": the trailing year tag goes with its dash,
        // the full stops go, and the case is folded.
        QTest::newRow("year tag, full stops, case") << "ABC Traders Pvt. Ltd. - (from 1-Apr-2023)"
                                                    << "abc traders pvt ltd" << true;
        // The reduced names must be equal as a whole. One being the start of the other is not a
        // match.
        QTest::newRow("words missing") << "ABC Traders"
                                       << "ABC Traders Pvt Ltd" << false;
        QTest::newRow("year range") << "ABC Traders (2023-24)"
                                    << "abc traders" << true;
        // Tags come off the end until none is left: first "- (FROM 1-apr-23)" with the blanks
        // after it, then "(2023-24)". Removing just one would leave "abc traders (2023-24)".
        QTest::newRow("two tags, trailing blanks") << "ABC Traders (2023-24) - (FROM 1-apr-23)  "
                                                   << "ABC Traders" << true;
        // A year in the middle is part of the name, so it stays and the names differ.
        QTest::newRow("tag not at the end") << "ABC (2023-24) Traders"
                                            << "ABC Traders" << false;
        // Blanks and tabs in a row count as one blank, and those at either end are dropped.
        QTest::newRow("runs of blanks") << "  ABC \t  Traders  "
                                        << "abc traders" << true;
        // Brackets are dropped only around something that reads as a year. "(North)" may be what
        // tells two companies apart.
        QTest::newRow("not a year tag") << "ABC Traders (North)"
                                        << "ABC Traders" << false;
        QTest::newRow("ampersand kept") << "Sharma & Rao Associates"
                                        << "sharma & rao associates" << true;
    }
    void plain()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, equal);
        QCOMPARE(fenbridge::AppSession::_plain(a) == fenbridge::AppSession::_plain(b), equal);
    }

    // plain() only compares two reduced names with each other, so a reduction that damaged both
    // sides alike would still pass its equal rows. This pins the reduced text itself.
    void plainForm()
    {
        QCOMPARE(fenbridge::AppSession::_plain(
                     QStringLiteral("ABC Traders Pvt. Ltd. - (from 1-Apr-2023)")),
                 QStringLiteral("abc traders pvt ltd"));
    }

    // The firm check, with the firm name the sign-in reply gave (or none).
    void nameProblem_data()
    {
        QTest::addColumn<QString>("simFirm");
        QTest::addColumn<QString>("company");
        QTest::addColumn<QString>("problem");
        // An unknown firm counts as a problem, not as a match. Otherwise a sign-in reply without a
        // name would let any company through.
        QTest::newRow("no firm name")
            << "" << firm
            << "Pellora did not give the firm name at sign-in, so the company cannot be checked.";
        // An empty problem means the company may be used. The year tag is ignored here just as in
        // the reduced names above.
        QTest::newRow("same firm, Tally's year tag") << firm << firm + " - (from 1-Apr-2024)"
                                                     << "";
        QTest::newRow("other firm")
            << firm << "Verma Textiles"
            << "Tally company \"Verma Textiles\" does not match your Pellora firm \"" + firm +
                   "\".";
        // Bytes that were not UTF-8 say nothing about the firm.
        const QString broken = QStringLiteral("Sharma & Rao Associ") + QChar(0xFFFD) + "tes";
        // U+FFFD is what a UTF-8 decoder puts in place of bytes it cannot read. The names would
        // differ anyway, but calling this another firm would mislead the user, so the row expects
        // a text of its own that says how to go on.
        QTest::newRow("name in a broken encoding")
            << firm << broken
            << "Tally sent the name of company \"" + broken +
                   "\" in a broken encoding (bytes that are not UTF-8), so it cannot be checked "
                   "against your Pellora firm \"" +
                   firm + "\". Correct the name in Tally, then load the companies again.";
    }
    void nameProblem()
    {
        QFETCH(QString, simFirm);
        QFETCH(QString, company);
        QFETCH(QString, problem);
        TestWorld h{controllerWorld()};
        // The name has to be in the simulator before the sign-in, because the check compares with
        // the name that the sign-in reply brought.
        h.pellora.state().firmName = simFirm;
        h.signIn();
        // The qualified name is needed: the local variable `company` hides the function of the
        // same name that the using-declaration brings in.
        const auto got = h.controller().nameProblem(tallyanswers::company(company, "g1"));
        QCOMPARE(got.value_or(QString()), problem);
    }

    // Which company loadCompanies chooses when none was chosen before, and what it says when
    // the chosen one is gone.
    void companyChoice_data()
    {
        // `active` is the name Tally reports as active, `chosenBefore` and `storedName` are
        // settings left by an earlier session, and `chosen` is the GUID expected afterwards. Empty
        // text stands for "absent" in each of the text columns.
        QTest::addColumn<QList<TallyCompany>>("open");
        QTest::addColumn<QString>("active");
        QTest::addColumn<QString>("chosenBefore");
        QTest::addColumn<QString>("storedName");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("message");
        const TallyCompany a = company("Alpha", "ga");
        const TallyCompany b = company("Beta", "gb");
        // A single open company is chosen even though Tally names none as active.
        QTest::newRow("one open, none chosen") << QList<TallyCompany>{a} << ""
                                               << ""
                                               << ""
                                               << "ga"
                                               << "";
        QTest::newRow("two open, the active one is chosen") << QList<TallyCompany>{a, b} << "Beta"
                                                            << ""
                                                            << ""
                                                            << "gb"
                                                            << "";
        // With two candidates and no active one, either choice would be a guess, so the user has
        // to pick.
        QTest::newRow("two open, none active: none chosen") << QList<TallyCompany>{a, b} << ""
                                                            << ""
                                                            << ""
                                                            << ""
                                                            << "";
        // "beta" and "Beta" differ only in case. The firm check would fold that, but the active
        // name is compared as it stands, so nothing is chosen.
        QTest::newRow("active name matches exactly only") << QList<TallyCompany>{a, b} << "beta"
                                                          << ""
                                                          << ""
                                                          << ""
                                                          << "";
        // An empty list is a valid answer, so there is no message, only the log line with a count
        // of 0.
        QTest::newRow("no company open") << QList<TallyCompany>{} << ""
                                         << ""
                                         << ""
                                         << ""
                                         << "";
        // An earlier choice is kept even when its company is closed. Beta is the only open company
        // and the active one too, yet "gc" stays chosen and the message asks the user to act.
        QTest::newRow("chosen company closed")
            << QList<TallyCompany>{b} << "Beta"
            << "gc"
            << "Gamma Ltd"
            << "gc"
            << "Gamma Ltd is not open in Tally. Open it in Tally, or pick another company.";
        QTest::newRow("chosen company closed, name never stored")
            << QList<TallyCompany>{} << ""
            << "gc"
            << ""
            << "gc"
            << "The selected company is not open in Tally. Open it in Tally, or pick another "
               "company.";
    }
    void companyChoice()
    {
        QFETCH(QList<TallyCompany>, open);
        QFETCH(QString, active);
        QFETCH(QString, chosenBefore);
        QFETCH(QString, storedName);
        QFETCH(QString, chosen);
        QFETCH(QString, message);
        TestWorld h{controllerWorld()};
        // The two settings stand for what an earlier session left. An empty column leaves its key
        // unset instead of storing empty text.
        if (!chosenBefore.isEmpty())
            runTask(h.store().setString("company", chosenBefore));
        if (!storedName.isEmpty())
            runTask(h.store().setString("companyName", storedName));
        h.connection.answer =
            listing(open, active.isEmpty() ? std::nullopt : std::optional(active));
        AppController &c = h.controller();

        runTask(c.loadCompanies());
        QCOMPARE(c.companyGuid().value_or(QString()), chosen);
        // The choice must reach the store as well as the controller's state. When nothing is
        // chosen the key must stay absent, not become empty text.
        QCOMPARE(storedString(h, "company"), chosen.isEmpty() ? "<none>" : chosen);
        QCOMPARE(c.message().value_or(QString()), message);
        QCOMPARE(c.companies(), open);
        QVERIFY(!c.busy());
        // The two leading blanks are the gap after the time stamp, so this matches the line's
        // whole text.
        QVERIFY(c.log().last().endsWith(
            QStringLiteral("  Tally: %1 company(ies) found").arg(open.size())));
        // Rows whose chosen company is closed, or that choose none, have no selected company and
        // so no name to compare.
        if (const auto s = c.selected())
            QCOMPARE(storedString(h, "companyName"), s->name);
    }

    void tallyUnreadable_data()
    {
        QTest::addColumn<bool>("withError");
        QTest::addColumn<QString>("message");
        QTest::newRow("the test's own text") << true << "Tally did not reply within 15 seconds.";
        // A failure that brings no text of its own gets a general message, so the user is not left
        // without one.
        QTest::newRow("no text") << false << "Could not read from Tally";
    }
    void tallyUnreadable()
    {
        QFETCH(bool, withError);
        QFETCH(QString, message);
        TestWorld h{controllerWorld()};
        // The first load succeeds, so that the failing one after it has a list and an active name
        // to keep or lose.
        h.connection.answer = listing({company("Alpha", "ga")}, QStringLiteral("Alpha"));
        AppController &c = h.controller();
        runTask(c.loadCompanies());
        QCOMPARE(c.activeCompanyName().value_or(QString()), QStringLiteral("Alpha"));
        h.connection.answer =
            tallyanswers::failure(withError ? std::optional(message) : std::nullopt);
        runTask(c.loadCompanies());
        QCOMPARE(c.message().value_or(QString()), message);
        QCOMPARE(c.companies().size(), 1); // the last list stays
        // ... but nothing is known to be active in a Tally that does not answer.
        QVERIFY(!c.activeCompanyName());
        QVERIFY(!c.busy());
    }

    // _openSelected, through checkSelected, for each reason a company cannot be used.
    void openSelected_data()
    {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QList<TallyCompany>>("open");
        QTest::addColumn<QString>("message");
        const TallyCompany ours = company(firm + " (2024-25)", "g1");
        QTest::newRow("nothing chosen")
            << "" << QList<TallyCompany>{ours} << "Pick a Tally company first";
        QTest::newRow("closed in Tally")
            << "g9" << QList<TallyCompany>{ours}
            << "The selected company is not open in Tally. Open it in Tally, or pick another "
               "company.";
        // Being open under the chosen GUID is not enough: the company's name must also pass the
        // firm check.
        QTest::newRow("another firm")
            << "g2" << QList<TallyCompany>{ours, company("Verma Textiles", "g2")}
            << "Tally company \"Verma Textiles\" does not match your Pellora firm \"" + firm +
                   "\".";
        QTest::newRow("usable") << "g1" << QList<TallyCompany>{ours} << "";
    }
    void openSelected()
    {
        QFETCH(QString, chosen);
        QFETCH(QList<TallyCompany>, open);
        QFETCH(QString, message);
        TestWorld h{controllerWorld()};
        if (!chosen.isEmpty())
            runTask(h.store().setString("company", chosen));
        h.signIn(); // Tally lists nothing yet, so sign-in chooses nothing
        // The list is set only after the sign-in. With one open company the sign-in would choose
        // it, and the row "nothing chosen" would test something else.
        h.connection.answer = listing(open);
        AppController &c = h.controller();

        const auto got = runTask(c.checkSelected());
        QCOMPARE(c.message().value_or(QString()), message);
        // A company and a message exclude each other: the check gives either the company or the
        // reason why not.
        QCOMPARE(got.has_value(), message.isEmpty());
        if (got)
            QCOMPARE(got->guid, chosen);
        QVERIFY(!c.busy());
    }

    // While a check runs (busy), a second check answers null at once without asking Tally.
    void checkWhileBusy()
    {
        TestWorld h{controllerWorld()};
        runTask(h.store().setString("company", "g1"));
        h.connection.answer = listing({company(firm, "g1")});
        h.signIn();
        AppController &c = h.controller();
        // The delay keeps the first check waiting for its answer while the second one is made.
        h.connection.delay = std::chrono::milliseconds(100);
        // Counted after the sign-in, which asks Tally too.
        const int before = h.connection.calls;
        // The task is kept, not run to its end. It starts at the call itself, which is why busy()
        // is already true on the next line.
        auto first = c.checkSelected();
        QVERIFY(c.busy());
        QVERIFY(!runTask(c.checkSelected()).has_value());
        // Only the first check has asked; the second was turned away before it reached Tally.
        QCOMPARE(h.connection.calls, before + 1);
        QVERIFY(runTask(std::move(first)).has_value());
        QVERIFY(!c.busy());
    }

    void signIn_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<QString>("message"); // a pattern
        QTest::newRow("refused") << "wrong" << true << "^Invalid username or password$";
        // The message quotes the address as it was typed. Its own blank plus the two typed ones
        // make the three blanks on each side.
        QTest::newRow("unreachable")
            << "x" << false << "^Could not reach   http://127\\.0\\.0\\.1:\\d+/   \\(.+\\)$";
        QTest::newRow("signed in") << pellorasim::ownerPassword << true << "";
    }
    void signIn()
    {
        QFETCH(QString, password);
        QFETCH(bool, reachable);
        QFETCH(QString, message);
        TestWorld h{controllerWorld()};
        AppController &c = h.controller();
        const quint16 closedPort = tallyanswers::closedPort();
        const QString address =
            QStringLiteral("  http://127.0.0.1:%1/  ")
                .arg(reachable ? h.pellora.sim.port() : closedPort); // typed with blanks

        // The user name is typed with leading blanks, and further down it must be stored without
        // them. The password is passed on exactly as given.
        runTask(c.signIn(address, QStringLiteral("  ") + pellorasim::ownerUser, password));
        QVERIFY(!c.busy());
        // A successful sign-in is followed by further reads. The two-way state shows that they
        // have got far enough; a refused sign-in has none to wait for.
        QVERIFY(fenbridge::testing::waitUntil(
            [&] { return !c.busy() && (!c.signedIn() || c.twoWay()); }));
        if (message.isEmpty()) {
            QVERIFY(c.signedIn());
            QVERIFY(!c.message());
            QCOMPARE(c.firmName().value_or(QString()), firm);
            // Only the blanks go. The slash at the end stays, both in use and in the store.
            QCOMPARE(c.apiUrl(), address.trimmed());
            QCOMPARE(storedString(h, "apiUrl"), address.trimmed());
            QCOMPARE(storedString(h, "username"), QString::fromLatin1(pellorasim::ownerUser));
        } else {
            QVERIFY(!c.signedIn());
            QVERIFY2(QRegularExpression(message).match(c.message().value_or(QString())).hasMatch(),
                     qPrintable(c.message().value_or(QString())));
            // A failed attempt leaves no trace: the address is neither stored nor taken into use,
            // so the default still stands.
            QCOMPARE(storedString(h, "apiUrl"), QStringLiteral("<none>"));
            QCOMPARE(c.apiUrl(), Settings::defaultApiUrl());
        }
        // The password is in no log line, message or setting.
        QVERIFY(!c.log().join('\n').contains(password));
        QVERIFY(!c.message().value_or(QString()).contains(password));
    }

    // Empty fields are refused at once, without asking the service.
    void signInEmpty_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message");
        // A user name of blanks alone counts as empty.
        QTest::newRow("no user name") << "   "
                                      << "secret"
                                      << "Enter your user name.";
        QTest::newRow("no password") << "owner"
                                     << ""
                                     << "Enter your password.";
        // When both are missing, one message names both, so the user need not correct them one at
        // a time.
        QTest::newRow("neither") << ""
                                 << ""
                                 << "Enter your user name and password.";
    }
    void signInEmpty()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, message);
        TestWorld h{controllerWorld()};
        AppController &c = h.controller();
        int notified = 0;
        connect(&c, &AppController::changed, this, [&] { ++notified; });
        runTask(c.signIn(h.pellora.sim.url().toString(), user, password));
        QCOMPARE(c.message().value_or(QString()), message);
        QVERIFY(!c.signedIn() && !c.busy());
        // A refusal made without any request must still emit `changed`, or a screen that redraws
        // on that signal would not show the message.
        QVERIFY(notified > 0);
        QCOMPARE(h.pellora.sim.totalCalls(), 0);
    }

    // Sign-out forgets the session, the last result and the session's message, keeps the rest.
    void signOut()
    {
        TestWorld h{controllerWorld()};
        // With one company open the sign-in chooses "g1", which the end of the test expects to
        // outlive the sign-out.
        h.connection.answer = listing({company(firm, "g1")});
        h.signIn();
        AppController &c = h.controller();
        QVERIFY(c.pollTimer());
        // The failing load is there to leave a message that the sign-out has to clear.
        h.connection.answer =
            tallyanswers::failure(QStringLiteral("Tally did not reply within 15 seconds."));
        runTask(c.loadCompanies());
        QVERIFY(c.message());
        c.signOut();
        QVERIFY(!c.message());
        QVERIFY(!c.signedIn());
        QVERIFY(!c.api().hasSession());
        // The timers are gone, not merely stopped: both accessors give null.
        QVERIFY(!c.pollTimer() && !c.syncTimer());
        QVERIFY(!c.twoWay() && !c.waiting() && !c.lastSummary());
        QCOMPARE(c.companyGuid().value_or(QString()), QStringLiteral("g1"));
        QCOMPARE(c.firmName().value_or(QString()), firm);
    }

    void extrasNotRead()
    {
        TestWorld h{controllerWorld()};
        h.pellora.faults().refuse.next(1, "/commons/branch/list");
        h.pellora.faults().refuseMessage = "Branches are resting";
        h.signIn();
        QVERIFY(h.controller().log().join('\n').contains(
            QStringLiteral("  Branches: not read: Branches are resting")));
        QVERIFY(h.controller().branches().isEmpty());
        // One refused read must not keep the two-way state from being read.
        QVERIFY(h.controller().twoWay().has_value());
    }

    // The reads that follow a sign-in meet a session that is over: signed out, with the
    // message every other call gives. A refusal of another kind leaves the session alone.
    void sessionEndsReadingExtras_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("ends");
        // The service can say that a session is over in two ways, with status 401 or with an
        // "Invalid Session" answer. Both must end it here.
        QTest::newRow("branches: 401") << "401"
                                       << "/commons/branch/list" << true;
        QTest::newRow("branches: Invalid Session") << "invalid"
                                                   << "/commons/branch/list" << true;
        QTest::newRow("two-way: Invalid Session") << "invalid"
                                                  << "/account/tally/two-way/get" << true;
        // A 502 says nothing about the session, so the user stays signed in and sees no message.
        QTest::newRow("two-way: 502") << "502"
                                      << "/account/tally/two-way/get" << false;
    }
    void sessionEndsReadingExtras()
    {
        QFETCH(QString, fault);
        QFETCH(QString, path);
        QFETCH(bool, ends);
        TestWorld h{controllerWorld()};
        // The fault's name picks one of three queues, and next(1, path) arms it for a single call
        // to that path. The sign-in itself therefore succeeds, and the read after it fails.
        pellorasim::Faults &faults = h.pellora.faults();
        (fault == "401"       ? faults.unauthorized
         : fault == "invalid" ? faults.invalidSession
                              : faults.badGateway)
            .next(1, path);
        h.signIn();
        AppController &c = h.controller();
        QCOMPARE(c.signedIn(), !ends);
        QCOMPARE(c.api().hasSession(), !ends);
        QCOMPARE(c.message().value_or(QString()),
                 ends ? QStringLiteral("Your session has expired. Sign in again.") : QString());
        QCOMPARE(c.pollTimer() != nullptr, !ends);
    }

    void log300()
    {
        TestWorld h{controllerWorld()};
        AppController &c = h.controller();
        for (int i = 1; i <= 301; ++i)
            c._addLog(QStringLiteral("line %1").arg(i));
        QCOMPARE(c.log().size(), 300);
        QVERIFY(c.log().first().endsWith(QStringLiteral("  line 2")));
        QVERIFY(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d  line 301$"))
                    .match(c.log().last())
                    .hasMatch());
    }

    void settingsKept()
    {
        TestWorld h{controllerWorld()};
        AppController &c = h.controller();
        runTask(c.setTallyUrl(QStringLiteral("  http://tally.local:9001 ")));
        runTask(c.setInterval(5));
        runTask(c.setBranch("g1", "12"));
        QCOMPARE(c.tallyUrl(), QStringLiteral("http://tally.local:9001"));
        // A second controller on the same store stands for the next start of the program.
        AppController again(h.store());
        QCOMPARE(again.tallyUrl(), QStringLiteral("http://tally.local:9001"));
        QCOMPARE(again.intervalMinutes(), 5);
        QCOMPARE(again.branchFor("g1").value_or(QString()), QStringLiteral("12"));
        // The branch is kept per company GUID, so setting it for "g1" must not show for "g2".
        QVERIFY(!again.branchFor("g2"));
    }

    void companyIdRefused()
    {
        TestWorld h{controllerWorld()};
        h.signIn();
        h.pellora.faults().refuse.next(1, "/account/tally/company/register");
        QVERIFY(!runTask(h.controller().companyId(company(firm, "g1"))));
        QVERIFY(h.controller().log().last().endsWith(
            QStringLiteral("  Approvals: Refused by the simulator")));
        // A refusal is not remembered. The fault was armed for one call, so asking again reaches
        // the service and gives a real id; value_or(0) makes a missing one fail the test.
        QVERIFY(runTask(h.controller().companyId(company(firm, "g1"))).value_or(0) > 0);
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so the code moc generates for it is included
// below, after the class it needs to see.
FENBRIDGE_TEST(AppControllerTest);
#include "app_controller_test.moc"
