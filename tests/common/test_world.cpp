/*
 * Joins a Pellora simulator, a Tally simulator, a settings store in a temporary folder and an
 * AppController into one world that a test drives. Building the world starts both simulators and
 * stores their addresses as the options ask; the controller comes at its first use, and signIn and
 * syncOnce run its tasks to their end. What each side holds is put into the same text form, so
 * that a test can compare Tally's books with what Pellora received. The world waits for work under
 * way before it lets go of a controller.
 */
#include "test_world.h"

#include "api/pellora_api.h"
#include "sim/sample/sample_company.h"

#include <QCoro/QCoroTimer>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <tuple>

namespace fenbridge::testing {

// QTest prints a failed comparison with this and frees the text with delete[], hence qstrdup.
char *toString(const Holdings &h)
{
    QStringList lines;
    lines
        << QStringLiteral("marks %1 (masters) %2 (vouchers)").arg(h.masterMark).arg(h.voucherMark);
    for (auto it = h.groups.cbegin(); it != h.groups.cend(); ++it)
        lines << QStringLiteral("group %1 %2").arg(it.key(), it.value());
    for (auto it = h.ledgers.cbegin(); it != h.ledgers.cend(); ++it)
        lines << QStringLiteral("ledger %1 %2").arg(it.key(), it.value());
    for (auto it = h.vouchers.cbegin(); it != h.vouchers.cend(); ++it)
        lines << QStringLiteral("voucher %1 %2").arg(it.key(), it.value());
    return qstrdup(lines.join(QLatin1Char('\n')).prepend(QLatin1Char('\n')).toUtf8().constData());
}

namespace {

// Both sides write their vouchers through this, so a difference in one of these fields shows as a
// different text, such as "7|2024-04-10|Receipt|1|Received from Mehta Traders".
QString voucherText(qint64 alterId, QDate date, const QString &type, const QString &number,
                    const QString &narration)
{
    // The four texts go in with one arg call, so a "%2" inside a narration is not taken for a
    // place to fill.
    return QStringLiteral("%1|%2|%3|%4|%5")
        .arg(alterId)
        .arg(date.toString(Qt::ISODate), type, number, narration);
}

QString ledgerText(const QString &name, qint64 alterId)
{
    return QStringLiteral("%1|%2").arg(name).arg(alterId);
}

// Takes the answer by value: it lives in the coroutine, and a test may set another answer while
// this one is still waiting.
QCoro::Task<TallyConnectionResult> answerLater(TallyConnectionResult result,
                                               std::chrono::milliseconds delay)
{
    if (delay.count() > 0)
        co_await QCoro::sleepFor(delay);
    co_return result;
}

tallysim::Book withMoreCompanies(tallysim::Book book, const QStringList &names)
{
    quint32 seed = 100;
    // The seed goes up before use, so the first name gets seed 101 and GUID "more-company-101".
    // Each company thus has data and a GUID of its own, even when two names are equal.
    for (const QString &name : names) {
        tallysim::sample::Options more;
        more.seed = ++seed;
        more.vouchers = 5;
        more.companyName = name;
        tallysim::Company company = tallysim::sample::generateCompany(more);
        company.guid = QStringLiteral("more-company-%1").arg(seed);
        book.addCompany(std::move(company));
    }
    return book;
}

} // namespace

PelloraSide::PelloraSide(pellorasim::State state) : sim(std::move(state))
{
    // Port 0 leaves the choice of a free port to the system, so that several worlds can run at the
    // same time.
    requireSetup(sim.listen(0), "the Pellora simulator did not listen");
}

QList<pellorasim::RunError> PelloraSide::errorsOf(const QString &entityType) const
{
    QList<pellorasim::RunError> out;
    for (const pellorasim::RunError &e : sim.state().errors)
        if (e.entityType == entityType)
            out.append(e);
    return out;
}

// The login has ended when this returns; an exception from it leaves through runTask, and the
// caller gets no api.
std::unique_ptr<PelloraApi> PelloraSide::signedIn(const QString &user, const QString &password)
{
    auto api = std::make_unique<PelloraApi>(url());
    runTask(api->login(user, password));
    return api;
}

Holdings PelloraSide::holds(const QString &companyGuid) const
{
    Holdings h;
    const pellorasim::Company *company = sim.state().company(companyGuid);
    // A company that Pellora has not received gives empty holdings rather than a failure, so a
    // test can ask before the first sync.
    if (!company)
        return h;
    // The group whose GUID is the company's plus "-vendor-group" is left out, so that a comparison
    // with TallySide::holds does not turn on it.
    for (const pellorasim::ReceivedGroup &g : company->groups)
        if (g.guid != companyGuid + QStringLiteral("-vendor-group"))
            h.groups.insert(g.guid, g.name);
    for (const pellorasim::ReceivedLedger &l : company->ledgers)
        h.ledgers.insert(l.guid, ledgerText(l.name, l.alterId));
    for (const pellorasim::ReceivedVoucher &v : company->vouchers)
        h.vouchers.insert(v.guid, voucherText(v.alterId, v.date, v.type, v.number, v.narration));
    h.masterMark = company->lastMasterAlterId;
    h.voucherMark = company->lastVoucherAlterId;
    return h;
}

TallySide::TallySide(tallysim::Book book) : sim(std::move(book))
{
    requireSetup(sim.listen(0), "the Tally simulator did not listen");
}

// The counterpart of PelloraSide::holds, but looked up by company name instead of GUID.
Holdings TallySide::holds(const QString &companyName) const
{
    Holdings h;
    const tallysim::Company *co = sim.book().company(companyName);
    if (!co)
        return h;
    // Groups and ledgers share one mark, the highest alterId among both: groups up to 28 and
    // ledgers up to 34 give 34.
    for (const tallysim::Group &g : co->groups) {
        h.groups.insert(g.guid, g.name);
        h.masterMark = std::max(h.masterMark, g.alterId);
    }
    for (const tallysim::Ledger &l : co->ledgers) {
        h.ledgers.insert(l.guid, ledgerText(l.name, l.alterId));
        h.masterMark = std::max(h.masterMark, l.alterId);
    }
    // Cancelled and optional vouchers are left out here, so a comparison expects Pellora not to
    // hold them.
    for (const tallysim::Voucher &v : co->vouchers)
        if (!v.isCancelled && !v.isOptional)
            h.vouchers.insert(v.guid,
                              voucherText(v.alterId, v.date, v.type, v.number, v.narration));
    // Asked of the company itself, not worked out from the vouchers listed above.
    h.voucherMark = co->maxVoucherAlterId();
    return h;
}

// Has a fixed GUID, so two plain companies of different names still count as the same company
// wherever the GUID decides.
tallysim::Company plainCompany(const QString &name)
{
    tallysim::Company company;
    company.name = name;
    company.guid = QStringLiteral("5f0c8e2a-ui00-4c1d-9b7e-000000000001");
    company.startingFrom = QDate(2024, 4, 1);
    company.booksFrom = QDate(2024, 4, 1);
    company.endingAt = QDate(2025, 3, 31);
    for (tallysim::Group group : tallysim::sample::defaultGroups())
        company.addGroup(std::move(group));
    const QList<QPair<QString, QString>> ledgers{
        {QStringLiteral("HDFC Bank"), QStringLiteral("Bank Accounts")},
        {QStringLiteral("Cash"), QStringLiteral("Cash-in-Hand")},
        {QStringLiteral("Sales Account"), QStringLiteral("Sales Accounts")},
        {QStringLiteral("Office Rent"), QStringLiteral("Indirect Expenses")},
        {QStringLiteral("Mehta Traders"), QStringLiteral("Sundry Debtors")},
        {QStringLiteral("Kumar Supplies"), QStringLiteral("Sundry Creditors")}};
    for (const auto &[ledgerName, parent] : ledgers) {
        tallysim::Ledger ledger;
        ledger.name = ledgerName;
        ledger.parent = parent;
        company.addLedger(std::move(ledger));
    }
    // Amounts as Tally signs them: negative is a debit.
    auto entry = [](const QString &ledger, double amount) {
        tallysim::LedgerEntry e;
        e.ledger = ledger;
        e.amount = amount;
        return e;
    };
    // Two vouchers a month over the company's year: month 0 gives a receipt of 1000 on 10 April
    // 2024 and a payment on 15 April, month 11 a receipt of 1011 on 10 March 2025 and a payment on
    // 15 March. Both of a month carry the same number, so only the type tells them apart by it.
    for (int month = 0; month < 12; ++month) {
        const QDate day = QDate(2024, 4, 10).addMonths(month);
        tallysim::Voucher receipt;
        receipt.date = day;
        receipt.type = QStringLiteral("Receipt");
        receipt.number = QString::number(month + 1);
        receipt.narration = QStringLiteral("Received from Mehta Traders");
        receipt.partyLedger = QStringLiteral("Mehta Traders");
        receipt.entries = {entry(QStringLiteral("Mehta Traders"), 1000.0 + month),
                           entry(QStringLiteral("HDFC Bank"), -(1000.0 + month))};
        company.addVoucher(std::move(receipt));
        tallysim::Voucher payment;
        payment.date = day.addDays(5);
        payment.type = QStringLiteral("Payment");
        payment.number = QString::number(month + 1);
        payment.narration = QStringLiteral("Rent for the month");
        payment.entries = {entry(QStringLiteral("Office Rent"), -500.0),
                           entry(QStringLiteral("Cash"), 500.0)};
        company.addVoucher(std::move(payment));
    }
    return company;
}

tallysim::Book plainBook(const QString &companyName)
{
    return bookOf(plainCompany(companyName));
}

tallysim::Book bookOf(tallysim::Company company)
{
    tallysim::Book book;
    // Reads the name before the company is moved into the book on the next line.
    book.activeCompany = company.name;
    book.addCompany(std::move(company));
    return book;
}

TallyConnectionResult FakeConnection::reachedWith(QList<TallyCompany> companies,
                                                  std::optional<QString> active)
{
    TallyConnectionResult r;
    r.reached = true;
    r.companies = std::move(companies);
    r.activeCompany = std::move(active);
    return r;
}

// The default Tally book takes its company name from Pellora's firm, so pellora must stay declared
// before tally in the class: members are built in the order of their declaration, not of this
// list.
TestWorld::TestWorld(WorldOptions options)
    : pellora(std::move(options.pellora)),
      tally(withMoreCompanies(options.tally ? std::move(*options.tally)
                                            : plainBook(pellora.state().firmName),
                              options.moreCompanies)),
      _fakeConnection(options.fakeConnection), _screens(options.screens)
{
    requireSetup(dir.isValid(), "no temporary settings folder");
    // Qt looks up its configuration folder through this variable on Linux, so files written there
    // land in the temporary folder as well. It is set for the whole process, not just for this
    // world.
    qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
    _store = std::make_unique<SettingsStore>(dir.filePath(QStringLiteral("settings.json")));
    _controllerStore = _store.get();
    // The store is opened before the addresses are written into it, and runTask ends each step
    // before the next begins.
    runTask(_store->open());
    if (options.storeApiUrl)
        runTask(_store->setString(QStringLiteral("apiUrl"), pellora.url()));
    if (options.storeTallyUrl)
        runTask(_store->setString(QStringLiteral("tallyUrl"), tally.url()));
    // Comes last, so that the screens start on settings that already hold the addresses.
    if (_screens)
        _showScreens();
}

TestWorld::~TestWorld()
{
    // The settings are written on the thread pool: not into a folder that is going.
    waitUntilIdle();
    if (_controller && _controller->signedIn())
        _controller->signOut(); // stops the timers
    // The screens go first, while the controller they were shown for is still there.
    _app.reset();
    // As in the program, a controller and its store are never torn down: work that a
    // controller started without waiting (company loading, branches) may still be under
    // way, and it must not resume into a deleted controller or store.
    std::ignore = _controller.release();
    std::ignore = _store.release();
}

// Made at the first call, so a test can still change the store before a controller reads it. After
// restart() without screens, the next call here makes the new one.
AppController &TestWorld::controller()
{
    if (!_controller)
        _makeController();
    return *_controller;
}

void TestWorld::_makeController()
{
    // Uses _controllerStore rather than _store, since restart() may have put a test's own store in
    // its place.
    _controller = std::make_unique<AppController>(*_controllerStore);
    if (_screens) {
        _controller->setTallyLimit(std::chrono::seconds(5));
        _controller->setApiLimits(std::chrono::seconds(10), std::chrono::seconds(10));
    }
    // The address is ignored. The answer and delay are read at each call, so a test can change
    // them between two connection tests, and the call is counted as soon as it is made, before the
    // delay has passed.
    if (_fakeConnection)
        _controller->connectionTester = [this](QString) {
            ++connection.calls;
            return answerLater(connection.answer, connection.delay);
        };
}

// Lets go of the old controller as a program's exit would, and lets a new one start from saved
// settings.
void TestWorld::restart(SettingsStore *store)
{
    // Waits while _controllerStore is still the old store, so that its saves are finished before
    // the next controller reads.
    waitUntilIdle();
    if (_controller && _controller->signedIn())
        _controller->signOut();
    _app.reset();
    // Left as the program leaves it (see the destructor); signed out, it does nothing more.
    std::ignore = _controller.release();
    // Null goes back to the world's own store, even after a restart with another one. A store
    // passed in stays the caller's, and the controller that uses it is released rather than
    // deleted, so it must outlive that controller's work.
    _controllerStore = store ? store : _store.get();
    if (_screens)
        _showScreens();
}

void signIn(AppController &c, const QString &address, const QString &user, const QString &password)
{
    runTask(c.signIn(address, user, password));
    requireSetup(c.signedIn(), "sign-in did not succeed");
    // The task of signIn ends before the work it starts does. This waits until the controller is
    // at rest, the settings are saved and the two-way state is either known or spoken of in the
    // log; the log line ends the wait where no value comes.
    requireSetup(
        waitUntil([&] {
            return !c.busy() && !c.settings().saving() &&
                   (c.twoWay().has_value() ||
                    c.log().join(QLatin1Char('\n')).contains(QStringLiteral("Two-way sync:")));
        }),
        "what sign-in starts did not end");
}

void TestWorld::signIn(const QString &user, const QString &password)
{
    AppController &c = controller();
    fenbridge::testing::signIn(c, pellora.url(), user, password);
    // Tally's companies are read beside the rest, and may still be on their way.
    requireSetup(waitForStep([&] {
                     return !c.busy() && !_store->saving() &&
                            (c.selected() || c.message() ||
                             // Each line begins with its time.
                             std::any_of(c.log().cbegin(), c.log().cend(), [](const QString &line) {
                                 return line.contains(QStringLiteral("  Tally: ")) ||
                                        line.contains(QStringLiteral("  Companies: stopped"));
                             }));
                 }),
                 "Tally's companies were not read after sign-in");
}

// The summary is read only after the sync has ended; an exception from syncNow goes on to the test
// instead.
std::optional<SyncSummary> TestWorld::syncOnce()
{
    runTask(controller().syncNow());
    return controller().lastSummary();
}

bool TestWorld::waitForStep(const std::function<bool()> &reached, std::chrono::milliseconds bound)
{
    return waitUntil(reached, bound);
}

// Searches the whole log at each turn, so a line from an earlier step ends the wait at once. To
// wait for a second run, choose a text that the first did not log.
bool TestWorld::waitForLog(const QString &text, std::chrono::milliseconds bound)
{
    return waitUntil(
        [&] {
            const QStringList &log = controller().log();
            return std::any_of(log.cbegin(), log.cend(),
                               [&](const QString &line) { return line.contains(text); });
        },
        bound);
}

// Looks at both stores, since after restart() the controller may save to another than the world's
// own. It reads _controller directly, so waiting does not make a controller; having none counts as
// idle.
bool TestWorld::waitUntilIdle(std::chrono::milliseconds bound)
{
    return waitUntil(
        [this] {
            return !_store->saving() && !_controllerStore->saving() &&
                   (!_controller || (!_controller->busy() && !_controller->syncing()));
        },
        bound);
}

// The controller's selection comes first, then the simulator's current company, then an empty
// name. companyGuid() follows the same order, so that the two name the same company.
QString TestWorld::companyName() const
{
    if (_controller && _controller->selected())
        return _controller->selected()->name;
    const tallysim::Company *current = tally.sim.book().current();
    return current ? current->name : QString();
}

QString TestWorld::companyGuid() const
{
    if (_controller && _controller->selected())
        return _controller->selected()->guid;
    const tallysim::Company *current = tally.sim.book().current();
    return current ? current->guid : QString();
}

// Tally's side is found by name and Pellora's by GUID, both from the same choice of company, so
// the two results can be compared directly after a sync.
Holdings TestWorld::tallyHolds() const
{
    return tally.holds(companyName());
}

Holdings TestWorld::pelloraHolds() const
{
    return pellora.holds(companyGuid());
}

} // namespace fenbridge::testing
