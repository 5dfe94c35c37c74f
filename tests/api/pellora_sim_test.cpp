// The client against the Pellora simulator, in-process: sign-in and roles, the session
// faults, and every operation's round trip, checked in what the simulator holds.

#include "api/pellora_api.h"
#include "api/pellora_envelope_p.h"
#include "pellora_sim.h"
#include "run_task.h"
#include "test_main.h"

#include <QSet>
#include <QTest>
#include <memory>

using fenbridge::ApiException;
using fenbridge::Json;
namespace envelope = fenbridge::envelope;
using fenbridge::JsonRows;
using fenbridge::PelloraApi;
using fenbridge::testing::runTask;
using pellorasim::PelloraSimulator;

namespace {

// The rows as the texts that upsert sends.
QList<QByteArray> texts(const JsonRows &rows)
{
    // One text per row, in the same order, which lets a test match each result of upsert to its
    // row by index.
    QList<QByteArray> out;
    for (const Json &row : rows)
        out.append(QByteArray::fromStdString(row.dump()));
    return out;
}

// Shared by the three sessionFaults rows that end the session, since a 401, an invalid session and
// an expired one must read the same to the user.
const QString sessionOver = QStringLiteral("Your session has expired. Sign in again.");

// Logs in by running the login coroutine to its end, so the returned client already holds a
// session. A refused login leaves here as an ApiException, which is why wrongPassword builds its
// client itself. The base address gets a trailing slash here and none in wrongPassword, so both
// forms are exercised. The simulator must outlive the client's calls.
std::unique_ptr<PelloraApi> signIn(PelloraSimulator &sim, const char *user = pellorasim::ownerUser,
                                   const char *password = pellorasim::ownerPassword)
{
    auto api = std::make_unique<PelloraApi>(sim.url().toString() + "/");
    runTask(api->login(QString::fromLatin1(user), QString::fromLatin1(password)));
    return api;
}

// Builds the same company each time apart from the GUID, which is what tells two companies apart
// in the simulator. Tests rely on the fixed dates: the year starting 2024-04-01 is expected to end
// on 2025-03-31.
fenbridge::TallyCompany tallyCompany(const QString &guid = QStringLiteral("c-guid-1"))
{
    fenbridge::TallyCompany c;
    c.name = QStringLiteral("Acme Traders");
    c.guid = guid;
    c.startingFrom = QDate(2024, 4, 1);
    c.booksFrom = QDate(2024, 4, 1);
    return c;
}

// Runs a task that is expected to fail and returns the text of its ApiException, dropping a result
// if there is one. A task that succeeds gives "<no error>", so a comparison with the expected
// message then fails and shows that text. Exceptions of other types pass through.
template <typename T> QString refusalOf(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task));
    } catch (const ApiException &e) {
        return e.message;
    }
    return QStringLiteral("<no error>");
}

// Turns a JSON value into its compact text, so that QCOMPARE prints both sides on a mismatch and
// the order of keys counts in the comparison.
QString dump(const Json &value)
{
    return QString::fromStdString(value.dump());
}

} // namespace

// Qt Test calls the private slots by name through the meta-object, so a new test must be declared
// among them. As the class lives in a .cpp file, its generated moc code has to be included at the
// end.
class PelloraSimTest : public QObject {
    Q_OBJECT

private slots:
    // Runs before each test function, and again for each data row, so accounts, faults and
    // sessions never carry over. Port 0 leaves the choice of a free port to the system, and signIn
    // reads the result from url(). If listening fails, Qt Test skips the test body.
    void init()
    {
        _sim = std::make_unique<PelloraSimulator>();
        QVERIFY(_sim->listen(0));
    }
    // Runs even when a check made the test return early. The clients are locals of the test
    // functions, so they are gone before the simulator is.
    void cleanup() { _sim.reset(); }

    // Qt Test pairs a slot with the one of the same name ending in _data and runs it once per row,
    // so the two names must change together.
    void signInRoles_data();
    void signInRoles();
    void wrongPassword();
    void sessionFaults_data();
    void sessionFaults();
    void companyRunsAndBatches();
    void refusedItemsComeBackAsResults();
    void stockItemsAndChartOfAccounts();
    void branchesTwoWayAndPoll();
    void backfillAndParties();
    void proposalsArriveAsSent();
    void stageListWalksEveryPage();
    void decisionsCountsPullsAndReports();
    void lookupsAndAccountNames();

private:
    // Each test starts from the simulator's default firm.
    std::unique_ptr<PelloraSimulator> _sim;
};

// Pairs each role with the right to approve. The last two rows vary blanks and capitals, so the
// decision must rest on a trimmed role compared without regard to case.
void PelloraSimTest::signInRoles_data()
{
    // QFETCH finds columns by these names and needs the same types, so a rename here has to be
    // made in signInRoles too.
    QTest::addColumn<QString>("role");
    QTest::addColumn<bool>("mayApprove");

    QTest::newRow("owner") << "owner" << true;
    QTest::newRow("partner") << "partner" << true;
    QTest::newRow("manager") << "manager" << false;
    QTest::newRow("role with a trailing blank") << "Partner " << true;
    QTest::newRow("role in capitals") << "OWNER" << true;
}

void PelloraSimTest::signInRoles()
{
    // With the row "role in capitals", role is "OWNER" and mayApprove is true.
    QFETCH(QString, role);
    QFETCH(bool, mayApprove);

    // The user must be in the simulator before signIn, which uses the same name and password. The
    // role goes in untrimmed, as the row gives it.
    _sim->state().users.append({QStringLiteral("new@firm.in"), QStringLiteral("s3cret"), role,
                                QStringLiteral("New User")});
    auto api = signIn(*_sim, "new@firm.in", "s3cret");
    QVERIFY(api->hasSession());
    QCOMPARE(api->mayApprove(), mayApprove);
    // The client trims the role but keeps its case: "Partner " comes back as "Partner", while
    // "OWNER" stays "OWNER".
    QCOMPARE(api->userRole(), std::optional<QString>(role.trimmed()));
    // The firm's name and billing account are compared with the simulator's own state, so changing
    // its default firm doesn't break this test.
    QCOMPARE(api->firmName(), std::optional<QString>(_sim->state().firmName));
    QCOMPARE(api->billingAccountId(), std::optional<qint64>(_sim->state().billingAccountId));
}

// Covers a login that the service refuses: its message reaches the caller unchanged and the client
// stays signed out.
void PelloraSimTest::wrongPassword()
{
    PelloraApi api(_sim->url().toString());
    const QString message = refusalOf(
        api.login(QString::fromLatin1(pellorasim::ownerUser), QStringLiteral("not-the-password")));
    QCOMPARE(message, QStringLiteral("Invalid username or password"));
    // A failed login must leave nothing half set, neither a session nor a firm name.
    QVERIFY(!api.hasSession());
    QVERIFY(!api.firmName());
}

// Sorts faults into those that end the session and those that leave it usable. The fault text
// selects a branch in sessionFaults, so a new row for another kind of fault needs a branch there
// as well.
void PelloraSimTest::sessionFaults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message");
    // One flag drives two checks: the mark on the exception and whether the client still has its
    // session afterwards.
    QTest::addColumn<bool>("sessionEnds");

    QTest::newRow("HTTP 401") << "unauthorized" << sessionOver << true;
    QTest::newRow("Invalid Session") << "invalidSession" << sessionOver << true;
    // This row goes through expireSessions on the simulator, while the others arm an entry in its
    // faults.
    QTest::newRow("expired sessions") << "expire" << sessionOver << true;
    // An HTML page holds no message the client could show, so the text is built from the HTTP
    // status. A gateway error says nothing about the session, which therefore stays.
    QTest::newRow("HTML 502 page") << "badGateway"
                                   << "Unexpected reply from the server (HTTP 502)" << false;
    // A refusal is an answer to a valid session. Its message, tag included, must arrive word for
    // word.
    QTest::newRow("refusal") << "refuse"
                             << "CLASH: taken" << false;
}

// Signs in, arms one fault, makes one call and then checks both the exception and the state the
// client is left in.
void PelloraSimTest::sessionFaults()
{
    QFETCH(QString, fault);
    QFETCH(QString, message);
    QFETCH(bool, sessionEnds);

    // Sign-in comes before the fault is armed, so that the fault meets the twoWay call and not the
    // login.
    auto api = signIn(*_sim);
    auto &faults = _sim->faults();
    // The last branch takes any name not matched before it, which for the present rows means
    // "refuse".
    if (fault == "unauthorized")
        faults.unauthorized.next();
    else if (fault == "invalidSession")
        faults.invalidSession.next();
    else if (fault == "expire")
        _sim->expireSessions();
    else if (fault == "badGateway")
        faults.badGateway.next();
    else {
        // The text must equal the message column of the "refusal" row, because the simulator hands
        // it back as the reason.
        faults.refuseMessage = QStringLiteral("CLASH: taken");
        faults.refuse.next();
    }

    // twoWay stands in for any call. QFAIL records the failure and returns, so a call that
    // unexpectedly succeeds never reaches the check at the end.
    try {
        std::ignore = runTask(api->twoWay());
        QFAIL("no error");
    } catch (const ApiException &e) {
        QCOMPARE(e.message, message);
        QCOMPARE(e.sessionExpired, sessionEnds);
    }
    // The exception and the client must agree: when sessionExpired is true, the client has dropped
    // its session, and otherwise it can go on calling.
    QCOMPARE(api->hasSession(), !sessionEnds);
}

// Follows one whole sync run: register the company, start a run, send groups, ledgers and
// vouchers, log errors, finish, and register again. The company id and run id from the first steps
// feed all later ones. Ledgers name their group and voucher lines name their ledgers, which sets
// the order of the batches.
void PelloraSimTest::companyRunsAndBatches()
{
    auto api = signIn(*_sim);
    const auto state = runTask(api->registerCompany(tallyCompany()));
    // A company seen for the first time gets a real id and a mark of 0, meaning that nothing of it
    // has been synced yet.
    QVERIFY(state.companyId > 0);
    QCOMPARE(state.lastMasterAlterId, 0);

    const auto *held = _sim->state().company(QStringLiteral("c-guid-1"));
    QVERIFY(held);
    QCOMPARE(held->name, QStringLiteral("Acme Traders"));
    // tallyCompany gives no year end, so 2025-03-31 is derived from the start of 2024-04-01: one
    // year on, less a day. Joining the three texts checks them in one comparison.
    QCOMPARE(held->fyStart + ' ' + held->fyEnd + ' ' + held->booksFrom,
             QStringLiteral("2024-04-01 2025-03-31 2024-04-01"));

    // A company without financial-year dates sends empty texts.
    fenbridge::TallyCompany undated = tallyCompany(QStringLiteral("c-guid-2"));
    // With no start date there is also nothing to derive a year end from, so all three texts must
    // be empty.
    undated.startingFrom.reset();
    undated.booksFrom.reset();
    runTask(api->registerCompany(undated));
    const auto *other = _sim->state().company(QStringLiteral("c-guid-2"));
    // The pointer is tested first, so a company that was not stored fails the check instead of
    // crashing the test.
    QVERIFY(other && other->fyStart.isEmpty() && other->fyEnd.isEmpty() &&
            other->booksFrom.isEmpty());

    // The caller passes the company id alone; the check below shows that the client adds its own
    // version to the run.
    const qint64 runId = runTask(api->runStart(state.companyId));
    QCOMPARE(_sim->state().run(runId)->agentVersion, QStringLiteral(FENBRIDGE_VERSION));

    // A null parent marks a top-level group. The alterId values run on from 10 to 14 across the
    // three batches, and the marks passed to runFinish come from them.
    const auto groups = runTask(api->upsert(fenbridge::UpsertKind::group, state.companyId, runId,
                                            texts(JsonRows{Json{{"guid", "g-1"},
                                                                {"name", "Sundry Debtors"},
                                                                {"nature", "Assets"},
                                                                {"parent", nullptr},
                                                                {"alterId", 10}},
                                                           Json{{"guid", "g-2"},
                                                                {"name", "Sales Accounts"},
                                                                {"nature", "Income"},
                                                                {"parent", nullptr},
                                                                {"alterId", 11}}})));
    // Each row sent gets its own result, in the order sent, so groups[0] speaks for g-1.
    QCOMPARE(groups.size(), 2);
    QCOMPARE(groups[0].guid, std::optional<QString>(QStringLiteral("g-1")));
    QVERIFY(!groups[0].refused() && !groups[1].refused());

    // The two ledgers cover both shapes of a row: l-1 is marked as a client and carries contact
    // keys, while l-2 leaves those keys out and has a null opening balance.
    const auto ledgers = runTask(api->upsert(fenbridge::UpsertKind::ledger, state.companyId, runId,
                                             texts(JsonRows{Json{{"guid", "l-1"},
                                                                 {"name", "Asha Stores"},
                                                                 {"group", "Sundry Debtors"},
                                                                 {"openingBalance", -1500.5},
                                                                 {"gstin", nullptr},
                                                                 {"pan", nullptr},
                                                                 {"alterId", 12},
                                                                 {"isClient", true},
                                                                 {"phone", "98450 00000"},
                                                                 {"email", nullptr}},
                                                            Json{{"guid", "l-2"},
                                                                 {"name", "Sales"},
                                                                 {"group", "Sales Accounts"},
                                                                 {"openingBalance", nullptr},
                                                                 {"gstin", nullptr},
                                                                 {"pan", nullptr},
                                                                 {"alterId", 13}}})));
    QCOMPARE(ledgers.size(), 2);
    // For a ledger marked isClient the result also tells what became of the client record, here
    // newly created.
    QCOMPARE(ledgers[0].client, std::optional<QString>(QStringLiteral("created")));

    // A balanced sale: Asha Stores is debited 1180 and Sales credited 1180. Lines refer to ledgers
    // by name, so these must match the names sent in the ledger batch.
    const auto vouchers = runTask(api->upsert(
        fenbridge::UpsertKind::voucher, state.companyId, runId,
        texts(JsonRows{
            Json{{"guid", "v-1"},
                 {"alterId", 14},
                 {"date", "2024-05-02"},
                 {"type", "Sales"},
                 {"number", "S/1"},
                 {"narration", "May sale"},
                 {"lines",
                  Json::array({Json{{"ledger", "Asha Stores"}, {"debit", 1180.0}, {"credit", 0}},
                               Json{{"ledger", "Sales"}, {"debit", 0}, {"credit", 1180.0}}})}}})));
    QCOMPARE(vouchers.size(), 1);
    QCOMPARE(vouchers[0].action, QStringLiteral("created"));

    // Looked up afresh instead of using held, which was taken before the second company was
    // registered.
    const auto *company = _sim->state().company(QStringLiteral("c-guid-1"));
    QCOMPARE(company->groups.size(), 2);
    QCOMPARE(company->ledgers.value("l-1").phone, std::optional<QString>("98450 00000"));
    // The sign must survive the trip: -1500.5 arrives as -1500.5.
    QCOMPARE(company->ledgers.value("l-1").openingBalance, std::optional<double>(-1500.5));
    QCOMPARE(company->vouchers.value("v-1").lines.size(), 2);
    // The count of upserts shows that the voucher was sent once, which a silent repeat of the
    // request would raise to 2.
    QCOMPARE(company->vouchers.value("v-1").upserts, 1);

    // One character over the limit: 1001 go in and 1000 are held, so a long message is cut and the
    // error is still recorded.
    runTask(api->addError(runId, QStringLiteral("voucher"), QStringLiteral("v-9"),
                          QString(1001, u'e')));
    // An error that concerns the run as a whole has no record behind it, so it goes without a GUID
    // and must be held without one.
    runTask(api->addError(runId, QStringLiteral("run"), std::nullopt, QStringLiteral("Stopped")));
    QCOMPARE(_sim->state().errors.size(), 2);
    QCOMPARE(_sim->state().errors[0].message.size(), 1000);
    QCOMPARE(_sim->state().errors[0].guid, std::optional<QString>(QStringLiteral("v-9")));
    QVERIFY(!_sim->state().errors[1].guid);

    // The numbers match what was sent: 2 groups, 2 ledgers, 1 voucher and 2 errors. The marks are
    // the highest alterId of each sort: 13 from ledger l-2 for masters and 14 from v-1 for
    // vouchers. The next registration must hand both back.
    runTask(api->runFinish(runId, QStringLiteral("partial"), 2, 2, 1, 2, 13, 14));
    const auto *run = _sim->state().run(runId);
    QVERIFY(run->finished);
    QCOMPARE(run->status, QStringLiteral("partial"));
    QCOMPARE(run->errors, 2);

    // The next registration returns the same id with the raised marks.
    const auto again = runTask(api->registerCompany(tallyCompany()));
    QCOMPARE(again.companyId, state.companyId);
    QCOMPARE(again.lastMasterAlterId, 13);
    QCOMPARE(again.lastVoucherAlterId, 14);
}

// Separates two kinds of refusal. A row refused inside an accepted batch comes back as a result,
// so the other rows can still be judged, while a batch refused as a whole throws.
void PelloraSimTest::refusedItemsComeBackAsResults()
{
    auto api = signIn(*_sim);
    const auto state = runTask(api->registerCompany(tallyCompany()));
    const qint64 runId = runTask(api->runStart(state.companyId));
    // Makes the simulator refuse this one GUID with a fixed text. The other row, g-odd, is refused
    // for its own content, as "Sideways" is no known nature.
    _sim->faults().rejectGuids.insert(QStringLiteral("g-bad"), QStringLiteral("Not today"));

    const auto results = runTask(api->upsert(fenbridge::UpsertKind::group, state.companyId, runId,
                                             texts(JsonRows{Json{{"guid", "g-bad"},
                                                                 {"name", "X"},
                                                                 {"nature", "Assets"},
                                                                 {"parent", nullptr},
                                                                 {"alterId", 1}},
                                                            Json{{"guid", "g-odd"},
                                                                 {"name", "Y"},
                                                                 {"nature", "Sideways"},
                                                                 {"parent", nullptr},
                                                                 {"alterId", 2}}})));
    QCOMPARE(results.size(), 2);
    QVERIFY(results[0].refused() && results[1].refused());
    // The injected reason can be compared exactly. For the second row it is enough that some
    // reason is given.
    QCOMPARE(results[0].message, std::optional<QString>(QStringLiteral("Not today")));
    QVERIFY(results[1].message.has_value());
    // Refused rows must leave no trace in the company's groups.
    QVERIFY(_sim->state().company(QStringLiteral("c-guid-1"))->groups.isEmpty());

    // A batch that the service refuses as a whole is an error of the call.
    const QString message = refusalOf(api->upsert(fenbridge::UpsertKind::group, state.companyId,
                                                  runId + 1000, texts(JsonRows{})));
    // The simulator is fresh and has started one run, so runId + 1000 names none. The batch is
    // empty, so the error can't come from a row.
    QVERIFY2(message.startsWith("Unknown run"), qPrintable(message));
}

// Covers stock items, which are held as accounts within a group, and the lookups that find them
// again. No run is needed for these calls.
void PelloraSimTest::stockItemsAndChartOfAccounts()
{
    auto api = signIn(*_sim);
    const auto state = runTask(api->registerCompany(tallyCompany()));

    const Json item{
        {"guid", "s-1"}, {"name", "Steel Rod"}, {"group", "Purchase Account"}, {"alterId", 21}};
    // Returns the account id, which must stay the same when the item with GUID s-1 is sent again.
    const qint64 id = runTask(api->itemUpsert(state.companyId, item));
    QCOMPARE(_sim->state().account(id)->name, QStringLiteral("Steel Rod"));
    QCOMPARE(runTask(api->itemUpsert(state.companyId, item)), id); // same GUID, same account

    // Another item of the same name in that group clashes.
    const QString clash =
        refusalOf(api->itemUpsert(state.companyId, Json{{"guid", "s-2"},
                                                        {"name", "steel rod"},
                                                        {"group", "Purchase Account"},
                                                        {"alterId", 1}}));
    // The clash ignores case: "steel rod" under s-2 meets "Steel Rod" of s-1 in the same group.
    // The tag at the start lets a caller tell this refusal from others.
    QVERIFY2(clash.startsWith("CLASH:"), qPrintable(clash));

    // The lookup forgives outer blanks and case, so " purchase account " finds "Purchase Account".
    // An unknown name gives an empty optional and no exception.
    const auto group = runTask(api->groupId(QStringLiteral(" purchase account ")));
    QVERIFY(group.has_value());
    QVERIFY(!runTask(api->groupId(QStringLiteral("No Such Group"))).has_value());
    // Reading the optional is allowed here because the check above returns from the test when it
    // is empty.
    const JsonRows rows = runTask(api->accounts(*group));
    // One row proves that neither the repeated upsert of s-1 nor the refused s-2 added an account.
    QCOMPARE(rows.size(), 1);
    QCOMPARE(envelope::_int(fenbridge::jsonMember(rows.front(), "account_id")), id);
    QCOMPARE(fenbridge::jsonTextOr(fenbridge::jsonMember(rows.front(), "account_name")),
             QStringLiteral("Steel Rod"));
}

// Checks the branch list, the two-way switch with its role rule, and the sync request that is
// handed out once.
void PelloraSimTest::branchesTwoWayAndPoll()
{
    // A reference into the running simulator, so later checks see what the calls have changed
    // since.
    auto &state = _sim->state();
    // An id given as text, next to the numeric ids of the other branches, shows that both forms
    // are accepted.
    pellorasim::Branch text;
    text.id = "B-2";
    text.name = QStringLiteral("Branch Two");
    pellorasim::Branch closed;
    closed.id = 3;
    closed.name = QStringLiteral("Closed");
    closed.status = QStringLiteral("Inactive");
    state.branches.append(text);
    state.branches.append(closed);

    auto api = signIn(*_sim);
    const auto branches = PelloraApi::parseBranches(runTask(api->branches()));
    // The simulator holds three branches, Head Office and the two added here. The inactive one is
    // left out, so two remain.
    QCOMPARE(branches.size(), 2);
    // The id keeps its JSON type, the number 1 here, while idText gives the printable form used
    // for "B-2".
    QVERIFY(branches[0].id == Json(1));
    QCOMPARE(branches[0].name, QStringLiteral("Head Office"));
    QCOMPARE(branches[1].idText(), QStringLiteral("B-2"));

    QVERIFY(!runTask(api->twoWay()).enabled);
    // Each switch is checked from both sides: in the simulator's state and through a fresh read by
    // the client.
    runTask(api->setTwoWay(true));
    QVERIFY(state.twoWayEnabled);
    QVERIFY(runTask(api->twoWay()).enabled);
    runTask(api->setTwoWay(false));
    const auto off = runTask(api->twoWay());
    QVERIFY(!off.enabled);
    // When two-way is off, the reply must also say why, so that a caller has something to show.
    QVERIFY(!off.reason.isEmpty());

    // A manager may read but not switch.
    auto manager = signIn(*_sim, pellorasim::managerUser, pellorasim::managerPassword);
    // The manager has a session of their own beside the owner's. Besides the message, the state is
    // checked to show that the refused call switched nothing.
    QVERIFY(refusalOf(manager->setTwoWay(true)).startsWith("Only an owner or partner"));
    QVERIFY(!state.twoWayEnabled);

    // The three polls give false, true, false: a raised request is consumed by the poll that
    // reports it, so one request can't start two syncs.
    QVERIFY(!runTask(api->pollSyncRequest()));
    _sim->raiseSyncRequest();
    QVERIFY(runTask(api->pollSyncRequest()));
    QVERIFY(!runTask(api->pollSyncRequest()));
    QCOMPARE(state.syncPolls, 3);
}

// Prepares a client with one receipt, links it by backfill, and then checks how a party's details
// and contact data are stored. The group, both ledgers and the voucher are needed before backfill
// has a candidate.
void PelloraSimTest::backfillAndParties()
{
    auto api = signIn(*_sim);
    const auto company = runTask(api->registerCompany(tallyCompany()));
    const qint64 runId = runTask(api->runStart(company.companyId));
    std::ignore = runTask(api->upsert(fenbridge::UpsertKind::group, company.companyId, runId,
                                      texts(JsonRows{Json{{"guid", "g-1"},
                                                          {"name", "Sundry Debtors"},
                                                          {"nature", "Assets"},
                                                          {"parent", nullptr},
                                                          {"alterId", 1}}})));
    std::ignore = runTask(api->upsert(fenbridge::UpsertKind::ledger, company.companyId, runId,
                                      texts(JsonRows{Json{{"guid", "l-1"},
                                                          {"name", "Asha Stores"},
                                                          {"group", "Sundry Debtors"},
                                                          {"openingBalance", nullptr},
                                                          {"gstin", nullptr},
                                                          {"pan", nullptr},
                                                          {"alterId", 2},
                                                          {"isClient", true},
                                                          {"phone", nullptr},
                                                          {"email", nullptr}},
                                                     Json{{"guid", "l-2"},
                                                          {"name", "Cash"},
                                                          {"group", "Sundry Debtors"},
                                                          {"openingBalance", nullptr},
                                                          {"gstin", nullptr},
                                                          {"pan", nullptr},
                                                          {"alterId", 3}}})));
    // Cash is debited 50 and the client Asha Stores credited 50. This is the voucher that backfill
    // counts as its one candidate.
    std::ignore = runTask(api->upsert(
        fenbridge::UpsertKind::voucher, company.companyId, runId,
        texts(JsonRows{Json{
            {"guid", "v-1"},
            {"alterId", 4},
            {"date", "2024-05-02"},
            {"type", "Receipt"},
            {"number", "R/1"},
            {"narration", ""},
            {"lines",
             Json::array({Json{{"ledger", "Cash"}, {"debit", 50}, {"credit", 0}},
                          Json{{"ledger", "Asha Stores"}, {"debit", 0}, {"credit", 50}}})}}})));
    // Planted straight into the simulator so that the reply has a row to carry, which the check on
    // count.rows looks for.
    _sim->state()
        .company(QStringLiteral("c-guid-1"))
        ->backfillRows.append(Json{{"guid", "v-0"}, {"result", "duplicate"}});

    // With false the call just counts: one candidate, and no "linked" key at all. With true it
    // does the linking and reports how many were linked.
    const auto count = runTask(api->backfill(company.companyId, false));
    QCOMPARE(envelope::_int(fenbridge::jsonMember(count.counts, "candidates")), 1);
    QVERIFY(!count.counts.contains("linked"));
    QCOMPARE(count.rows.size(), 1);
    const auto applied = runTask(api->backfill(company.companyId, true));
    QCOMPARE(envelope::_int(fenbridge::jsonMember(applied.counts, "linked")), 1);
    // The reply is confirmed in the simulator: voucher v-1 itself is now marked as linked.
    QVERIFY(_sim->state().company(QStringLiteral("c-guid-1"))->vouchers.value("v-1").linked);

    // The first details for a party fill empty fields and are stored at once, which the answer
    // "set" reports.
    const Json details{{"companyId", company.companyId},
                       {"ledgerGuid", "l-1"},
                       {"address", "12 MG Road, Bengaluru"},
                       {"pincode", "560001"}};
    QCOMPARE(runTask(api->partyDetails(details)), QStringLiteral("set"));
    // A copy that differs in the pincode alone. As it would overwrite a stored value, it is staged
    // for a decision instead of being applied.
    Json changed = details;
    changed["pincode"] = "560002";
    QCOMPARE(runTask(api->partyDetails(changed)), QStringLiteral("staged"));

    runTask(api->partyContact(Json{{"companyId", company.companyId},
                                   {"ledgerGuid", "l-1"},
                                   {"phone", "98450 11111"},
                                   {"email", "asha@example.in"}}));
    const auto party = _sim->state().company(QStringLiteral("c-guid-1"))->parties.value("l-1");
    // The staged change has not touched the party: the pincode is still 560001 and not 560002. The
    // e-mail address came through the separate contact call and is stored directly.
    QCOMPARE(party.pincode, std::optional<QString>(QStringLiteral("560001")));
    QCOMPARE(party.email, std::optional<QString>(QStringLiteral("asha@example.in")));
}

// Sends a proposal and compares what the simulator holds with what was sent, then tries to void an
// entry that is not there.
void PelloraSimTest::proposalsArriveAsSent()
{
    auto &state = _sim->state();
    // Proposal lines name accounts by id, so both accounts have to exist before the journal is
    // built.
    const qint64 cash = state.addAccount(QStringLiteral("Cash-in-Hand"), QStringLiteral("Cash"));
    const qint64 rent =
        state.addAccount(QStringLiteral("Indirect Expenses"), QStringLiteral("Rent"), "ledger",
                         QStringLiteral("Expenses"));
    auto api = signIn(*_sim);
    const auto company = runTask(api->registerCompany(tallyCompany()));

    // Amounts travel as decimal texts, which keeps "25000.00" exactly as written. Each line
    // carries either a debit or a credit, and the two sides are equal.
    const Json journal{{"companyId", company.companyId},
                       {"kind", "Journal"},
                       {"guid", "v-j1"},
                       {"alterId", 31},
                       {"date", "2024-06-30"},
                       {"number", "J/4"},
                       {"action", "post"},
                       {"narration", "June rent"},
                       {"lines", Json::array({Json{{"accountId", rent}, {"debit", "25000.00"}},
                                              Json{{"accountId", cash}, {"credit", "25000.00"}}})}};
    runTask(api->stageAdd(journal));
    QCOMPARE(state.staged.size(), 1);
    QCOMPARE(dump(state.staged.front().payload), dump(journal)); // keys in the order sent
    // A proposal is not posted on arrival; it waits as Pending until someone decides on it.
    QCOMPARE(state.staged.front().status, QStringLiteral("Pending"));

    // Removing an entry that never reached Pellora is refused with a tag.
    const QString nolink = refusalOf(api->stageAdd(Json{{"companyId", company.companyId},
                                                        {"kind", "Sales"},
                                                        {"guid", "v-never"},
                                                        {"alterId", 2},
                                                        {"date", "2024-06-01"},
                                                        {"number", "S/9"},
                                                        {"action", "void"},
                                                        {"reason", "Cancelled"},
                                                        {"summary", "Void Sales S/9"}}));
    // No earlier call sent the GUID v-never, so there is nothing to void. The tag must stay at the
    // front of the message for a caller to recognise the case.
    QVERIFY2(nolink.startsWith("NOLINK:"), qPrintable(nolink));
}

// Lists staged entries page by page, first without a filter and then by status, and checks that
// nothing is lost or repeated.
void PelloraSimTest::stageListWalksEveryPage()
{
    auto api = signIn(*_sim);
    const auto company = runTask(api->registerCompany(tallyCompany()));
    auto &state = _sim->state();
    // Two rows a page split the five entries over at least three pages, so the cursor really is
    // put to use.
    state.pageSize = 2;
    // Mixed on purpose: 3 Pending, 1 Failed and 1 Applied, the numbers expected in the counts of
    // each page.
    const QStringList statuses{"Pending", "Failed", "Pending", "Applied", "Pending"};
    // The entries go straight into the simulator's state. They must carry the registered company's
    // id, since the list is asked for by company.
    for (const QString &status : statuses) {
        pellorasim::StagedEntry entry;
        entry.companyId = company.companyId;
        entry.status = status;
        entry.kind = QStringLiteral("Journal");
        state.addStaged(entry);
    }

    // Every page carries the counts of all statuses; the cursor walks to the end.
    bool countsRight = true;
    // Collects the stage ids of all pages for one status, or for all statuses when it is empty.
    // The counts are gathered in countsRight and checked afterwards, because QVERIFY returns
    // without a value and can't be used in a lambda that returns a list.
    const auto walk = [&](std::optional<QString> status) {
        QList<qint64> ids;
        // An empty cursor asks for the first page; after that each page supplies the cursor for
        // the next.
        std::optional<qint64> cursor;
        int pages = 0;
        do {
            const auto page = runTask(api->stageList(company.companyId, cursor, status));
            // The filter narrows the rows and not the counts: a walk over Pending must still
            // report 1 Failed and 1 Applied.
            countsRight = countsRight && page.counts.value("Pending") == 3 &&
                          page.counts.value("Failed") == 1 && page.counts.value("Applied") == 1;
            for (const Json &row : page.rows)
                ids << envelope::_int(fenbridge::jsonMember(row, "stage_id"));
            // An empty cursor ends the walk. The page counter stops it after ten requests, so a
            // cursor that never ends makes the test fail instead of hang.
            cursor = page.nextCursor;
        } while (cursor && ++pages < 10);
        return ids;
    };
    const QList<qint64> all = walk(std::nullopt);
    // Five ids show that none is missing, and five distinct ones that no page overlaps another.
    QCOMPARE(all.size(), 5);
    QCOMPARE(QSet<qint64>(all.begin(), all.end()).size(), 5); // none twice
    QCOMPARE(walk(QStringLiteral("Pending")).size(), 3);
    QVERIFY(countsRight);

    const auto counts = runTask(api->stageCounts(company.companyId));
    QCOMPARE(counts.pending, 3);
    // Nothing here was approved for Tally, so this count stays 0 although one entry is Applied.
    QCOMPARE(counts.approved, 0);
}

// Takes staged entries in both directions: those decided here, and those approved on Pellora that
// are pulled for Tally and reported back.
void PelloraSimTest::decisionsCountsPullsAndReports()
{
    auto api = signIn(*_sim);
    const auto company = runTask(api->registerCompany(tallyCompany()));
    auto &state = _sim->state();
    // Adds one undecided entry for the company and returns its id. The status is left at its
    // default, which must be one that can still be decided.
    const auto addPending = [&] {
        pellorasim::StagedEntry entry;
        entry.companyId = company.companyId;
        entry.kind = QStringLiteral("Contra");
        entry.action = QStringLiteral("void"); // applying a removal needs no accounts
        return state.addStaged(entry);
    };
    const qint64 first = addPending();
    const qint64 second = addPending();
    const qint64 third = addPending();

    // The ids are given in reverse order of creation, so the check on decided[0] proves that
    // results follow the order asked for.
    const JsonRows decided =
        runTask(api->stageDecide(company.companyId, {second, first}, true, QStringLiteral(" ok ")));
    QCOMPARE(decided.size(), 2);
    QCOMPARE(envelope::_int(fenbridge::jsonMember(decided[0], "stage_id")), second);
    QCOMPARE(fenbridge::jsonTextOr(fenbridge::jsonMember(decided[0], "stage_status")),
             QStringLiteral("Applied"));
    // The note " ok " is held as "ok", without its outer blanks.
    QCOMPARE(state.stagedEntry(first)->decisionNote, std::optional<QString>(QStringLiteral("ok")));

    // The false rejects the entry. A note of blanks alone counts as no note, so the optional must
    // be empty and not hold an empty text.
    std::ignore =
        runTask(api->stageDecide(company.companyId, {third}, false, QStringLiteral("  ")));
    QCOMPARE(state.stagedEntry(third)->status, QStringLiteral("Rejected"));
    QVERIFY(!state.stagedEntry(third)->decisionNote);

    // A manager's decision is refused.
    auto manager = signIn(*_sim, pellorasim::managerUser, pellorasim::managerPassword);
    QVERIFY(!refusalOf(manager->stageDecide(company.companyId, {first}, true, {})).isEmpty());

    // Entries approved on Pellora for Tally: counted, pulled, reported.
    const qint64 client = state.addToTally(company.companyId, QStringLiteral("Client"),
                                           Json{{"name", "Nila Foods"}, {"phone", "98"}});
    // The receipt refers to its party and its cash account by name, and the party is the client
    // queued just before it.
    const qint64 receipt = state.addToTally(company.companyId, QStringLiteral("Receipt"),
                                            Json{{"partyName", "Nila Foods"},
                                                 {"moneyName", "Cash"},
                                                 {"amount", "900.00"},
                                                 {"date", "2024-07-01"},
                                                 {"entryId", 55},
                                                 {"narration", ""}});
    // The two entries just added are the approved ones. None is pending any more, since first and
    // second were applied and third was rejected.
    const auto counts = runTask(api->stageCounts(company.companyId));
    QCOMPARE(counts.approved, 2);
    QCOMPARE(counts.pending, 0);

    // The scan takes a range of dates and must arrive as ISO texts, the start before the end.
    runTask(api->stageScan(company.companyId, QDate(2024, 4, 1), QDate(2025, 3, 31)));
    QCOMPARE(state.scans.size(), 1);
    QCOMPARE(state.scans.front().from + ' ' + state.scans.front().to,
             QStringLiteral("2024-04-01 2025-03-31"));

    // Entries come in the order they were queued, so the client precedes the receipt that names
    // it.
    const JsonRows pulled = runTask(api->stagePull(company.companyId, QStringLiteral("c-guid-1")));
    QCOMPARE(pulled.size(), 2);
    QCOMPARE(fenbridge::jsonTextOr(fenbridge::jsonMember(pulled[0], "kind")),
             QStringLiteral("Client"));
    // The payload must be a JSON object ready for reading, not a text that holds JSON.
    QVERIFY(fenbridge::jsonMember(pulled[1], "payload").is_object());

    // The stage id is passed back just as it was pulled. A successful report closes the entry as
    // Applied and stores the alterId from Tally, here 90.
    runTask(api->stageReport(Json{{"companyId", company.companyId},
                                  {"companyGuid", "c-guid-1"},
                                  {"stageId", fenbridge::jsonMember(pulled[0], "stage_id")},
                                  {"ok", true},
                                  {"tallyGuid", "t-guid-9"},
                                  {"alterId", 90}}));
    QCOMPARE(state.stagedEntry(client)->status, QStringLiteral("Applied"));
    QCOMPARE(state.stagedEntry(client)->tallyAlterId, std::optional<qint64>(90));

    // A long refusal reason arrives cut to what the service takes.
    runTask(api->stageReport(Json{{"companyId", company.companyId},
                                  {"companyGuid", "c-guid-1"},
                                  {"stageId", std::to_string(receipt)},
                                  {"ok", false},
                                  {"message", std::string(300, 'z')}}));
    // The report with ok set to false marks the entry Failed. Of the 300 characters sent, 255 are
    // held.
    QCOMPARE(state.stagedEntry(receipt)->status, QStringLiteral("Failed"));
    QCOMPARE(state.stagedEntry(receipt)->resultMsg, std::optional<QString>(QString(255, u'z')));
}

// Fills the simulator with a client, a vendor, one sales invoice and one receipt, then checks the
// lookups for entries, invoices and account names.
void PelloraSimTest::lookupsAndAccountNames()
{
    auto &state = _sim->state();
    // The client and the vendor are set up as different account types so that each should turn up
    // in a catalog of its own.
    const qint64 client = state.addAccount(QStringLiteral("Client"), QStringLiteral("Asha Stores"),
                                           QStringLiteral("client"));
    const qint64 vendor = state.addAccount(QStringLiteral("Vendor"), QStringLiteral("Steel Co"),
                                           QStringLiteral("vendor"), QStringLiteral("Liabilities"));
    const qint64 sales = state.addAccount(QStringLiteral("Sales Accounts"), QStringLiteral("Sales"),
                                          QStringLiteral("ledger"), QStringLiteral("Income"));

    pellorasim::Invoice bill;
    bill.journalType = QStringLiteral("SalesInvoice");
    bill.partyId = client;
    bill.invoiceNo = QStringLiteral("S/1");
    bill.date = QDate(2024, 5, 2);
    // The client is debited 1180 and Sales credited the same. These two lines become the two rows
    // that the invoice lookup returns.
    bill.lines = {{client, 1180, 0}, {sales, 0, 1180}};
    const qint64 billId = state.addInvoice(bill);

    pellorasim::MoneyEntry money;
    money.kind = QStringLiteral("receipt");
    money.partyId = client;
    money.amount = 500;
    money.date = QDate(2024, 6, 1);
    money.description = QStringLiteral("Receipt R/1");
    // The receipt settles 500 of the 1180. The allocation needs billId, so the invoice has to be
    // added before the money entry.
    money.notes =
        Json{{"allocations", Json::array({Json{{"invoiceId", billId}, {"amount", 500}}})}};
    state.addMoneyEntry(money);

    auto api = signIn(*_sim);
    // Entries are chosen by screen and party together.
    const JsonRows receipts = runTask(api->entries(fenbridge::Screen::receipt, client));
    QCOMPARE(receipts.size(), 1);
    QCOMPARE(fenbridge::jsonTextOr(fenbridge::jsonMember(receipts[0], "description")),
             QStringLiteral("Receipt R/1"));
    // The vendor has no payments, which gives an empty list and not an error.
    QVERIFY(runTask(api->entries(fenbridge::Screen::payment, vendor)).isEmpty());

    const JsonRows salesLines = runTask(api->invoices(fenbridge::Screen::receipt));
    QCOMPARE(salesLines.size(), 2); // one row per journal line
    // Rows of one invoice share its journal_entry_id, which is how a caller can group the lines
    // again.
    QCOMPARE(envelope::_int(fenbridge::jsonMember(salesLines[0], "journal_entry_id")), billId);
    // The single invoice is a sale, so the payment screen must not offer it.
    QVERIFY(runTask(api->invoices(fenbridge::Screen::payment)).isEmpty());

    // One map gathers the names from the sales and purchase catalogs, so client and vendor are
    // both found by account id.
    const auto names = runTask(api->accountNames());
    QCOMPARE(names.value(client), QStringLiteral("Asha Stores"));
    QCOMPARE(names.value(vendor), QStringLiteral("Steel Co"));

    // One catalog refused: the other's names still come back.
    _sim->faults().refuse.next(1, QStringLiteral("/account/purchase/transaction/catalog"));
    // The refusal is armed for one request to the purchase catalog. The call must not throw: the
    // client's name is still there, the vendor's is missing, and the session goes on.
    const auto salesOnly = runTask(api->accountNames());
    QVERIFY(salesOnly.contains(client));
    QVERIFY(!salesOnly.contains(vendor));
    QVERIFY(api->hasSession());
}

FENBRIDGE_TEST(PelloraSimTest);
#include "pellora_sim_test.moc"
