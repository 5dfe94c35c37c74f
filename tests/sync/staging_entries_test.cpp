// Proposing journals, contra entries and bills against the Pellora simulator: the payloads of
// the worked cases, the refusals, what goes the plain way, and what is read once per run.

#include "api/json_values.h"
#include "run_task.h"
#include "sync/staging_entries.h"
#include "sync_fixture.h"
#include "test_main.h"

#include <QtTest>

using namespace synctest;
using fenbridge::Json;
using fenbridge::StagingEntries;
using fenbridge::StockLine;
using fenbridge::testing::runTask;

namespace {

// Offers hand-built vouchers to StagingEntries handlers and checks what a Pellora simulator ends
// up holding. World supplies what a run would supply: a registered company, ledger groups, cloud
// accounts and a learned memory. Its handler() wires a handler to them, offer() runs one voucher
// to the end, and staged() finds the resulting proposal. A test then compares four things: the
// outcome's text, the tap lines, the simulator's staged list and what the memory recorded as sent.
// The last test drops World and drives a whole engine several times over memories that outlive
// each run.
const QDate day(2024, 5, 2);

// A company registered on the simulator, its chart of accounts, and a memory that has learned
// that the entry with master id 50 is old.
struct World {
    // Handlers keep the raw api pointer, a reference to the memory and lambdas that capture this
    // World. It must therefore outlive them and must not be moved while one exists.
    Cloud cloud;
    qint64 companyId = 0;
    ScreenMemory memory;
    QHash<QString, QString> parents; // Tally ledger -> Tally group
    QHash<QString, qint64> ids;      // ledger -> its cloud account
    // Tap lines in the order they came. Tests compare the whole list, so an extra line fails them
    // as surely as a missing one.
    QStringList taps;

    World()
    {
        // Registration comes first because it yields the company id that handler() and
        // itemAccount() pass on.
        companyId = runTask(cloud.api->registerCompany(company())).companyId;
        // Vouchers from entry() have master id 201, which is above this cutoff and not in the old
        // set, so they count as new.
        memory.cutoff = 100;
        memory.old = fenbridge::MasterIdSet{50};
        pellorasim::State &s = cloud.sim.state();
        // The Tally group is recorded in any case, but a cloud account is made only when a cloud
        // group is given. An empty cloud group thus makes a ledger that Tally knows and Pellora
        // lacks.
        const auto add = [&](const QString &ledger, const QString &tallyGroup,
                             const QString &cloudGroup, const QString &kind = "ledger") {
            parents.insert(ledger, tallyGroup);
            if (!cloudGroup.isEmpty())
                ids.insert(ledger, s.addAccount(cloudGroup, ledger, kind));
        };
        add("Acme Traders", "Sundry Debtors", "Client", "client");
        // A customer by its Tally group but without a client account, so a sale to it passes the
        // party test and then fails at the account lookup.
        add("Zenith Stores", "Sundry Debtors", "");
        add("Bharat Supplies", "Sundry Creditors", "Vendor", "vendor");
        add("Sales", "Sales Accounts", "Sales Accounts");
        add("Sales B", "Sales Accounts", "Sales Accounts");
        add("Sales C", "Sales Accounts", "Sales Accounts");
        // The two sides name this group differently, plural in Tally and singular in the cloud.
        // The groups lambda in handler() and itemAccount() both have to bridge that.
        add("Purchases", "Purchase Accounts", "Purchase Account");
        add("Output GST", "Duties & Taxes", "Duties & Taxes");
        add("Input GST", "Duties & Taxes", "Duties & Taxes");
        add("Rent", "Indirect Expenses", "Indirect Expenses");
        add("Suspense", "Suspense A/c", "");
        add("HDFC Bank", "Bank Accounts", "Bank Accounts");
        add("ICICI Bank", "Bank Accounts", "Bank Accounts");
        add("Cash", "Cash-in-Hand", "Cash-in-Hand");
    }

    bool under(const QString &ledger, const char *group) const
    {
        // The lookup is exact, including case and spaces. An unknown ledger gives an empty group
        // and so belongs to none, which is why a respelled ledger needs its own entry in parents.
        return parents.value(ledger) == QLatin1String(group);
    }

    // The handler as a run builds it, with the run's ledger tests over `parents`.
    std::unique_ptr<StagingEntries> handler(const QString &kind,
                                            std::optional<QString> branch = std::nullopt)
    {
        // Selects the party test: creditors for purchases, debtors for every other kind, journals
        // and contras included.
        const bool purchase = kind == QLatin1String("Purchase");
        return std::make_unique<StagingEntries>(
            kind, cloud.api.get(), companyId, memory,
            [this](const QString &line) { taps.append(line); },
            [this](const QString &l) {
                return under(l, "Bank Accounts") || under(l, "Cash-in-Hand");
            },
            [this, purchase](const QString &l) {
                return under(l, purchase ? "Sundry Creditors" : "Sundry Debtors");
            },
            [this](const QString &l) { return under(l, "Duties & Taxes"); },
            [this](const QString &l) -> QStringList {
                // Lists the cloud groups an account may be found in. Acme Traders gives "Client"
                // and "Sundry Debtors", and its account was made under "Client".
                if (under(l, "Sundry Debtors"))
                    return {"Client", "Sundry Debtors"};
                if (under(l, "Sundry Creditors"))
                    return {"Vendor", "Sundry Creditors"};
                const QString parent = parents.value(l);
                if (parent == QLatin1String("Purchase Accounts"))
                    return {parent, "Purchase Account"};
                // Groups with one name on both sides come back as they are. A ledger missing from
                // parents gives a list of one empty name, not an empty list.
                return {parent};
            },
            [this](QString item, QString ledger) { return itemAccount(item, ledger); },
            std::move(branch));
    }

    // Sends the item to the service the way the run does; its refusals come back as errors.
    QCoro::Task<std::optional<qint64>> itemAccount(QString item, QString ledger)
    {
        // The item and ledger names are taken by value because the coroutine can suspend at the
        // co_await. References could dangle by the time it resumes.
        Json body = Json::object();
        // Tests that make the service refuse an item register this very guid, such as "I-Gadget",
        // so the prefix must match theirs.
        body["guid"] = ("I-" + item).toStdString();
        body["name"] = item.toStdString();
        const QString parent = parents.value(ledger);
        // The item goes under the group of the ledger it was sold or bought through, in the
        // cloud's spelling. A name clash is reported for that group.
        body["group"] =
            (parent == QLatin1String("Purchase Accounts") ? QStringLiteral("Purchase Account")
                                                          : parent)
                .toStdString();
        body["alterId"] = 1;
        const qint64 id = co_await cloud.api->itemUpsert(companyId, std::move(body));
        co_return id;
    }

    // The outcome's text: "done", "failed", "other" or "skipped".
    QString offer(StagingEntries &h, const TallyVoucher &v)
    {
        // An exception from the handler is not caught here, so a test can tell an expired session
        // from a "failed" outcome.
        return fenbridge::outcomeText(runTask(h.handle(v)));
    }

    // Returns the last match, or null if there is none. The pointer leads into the simulator's own
    // list, so fetch it again after another offer, which may grow or replace entries there.
    const pellorasim::StagedEntry *staged(const QString &guid, const QString &action = "post")
    {
        const pellorasim::StagedEntry *found = nullptr;
        for (const pellorasim::StagedEntry &e : cloud.sim.state().staged)
            if (e.guid == guid && e.action == action)
                found = &e;
        return found;
    }
};

// A new voucher (not among the memory's old ones); lines as (ledger, signed amount),
// negative for a debit.
TallyVoucher entry(const QString &type, const QString &number,
                   const QList<QPair<QString, double>> &lines, qint64 alterId = 201)
{
    // The guid comes from the number, so two entries with the same number are the same voucher to
    // the memory and the service. The master id stays 201 whatever alterId is given.
    TallyVoucher v = voucher("V-" + number, alterId, 201, day, type, number, lines);
    v.narration = "Entered by the test";
    return v;
}

StockLine stock(const QString &item, const QString &ledger, double quantity, double rate,
                double amount)
{
    // The amount is stored as given, not worked out from quantity and rate, so callers keep them
    // in step: 50 at 2 is 100.
    return StockLine{item, ledger, quantity, QStringLiteral("Nos"), rate, amount};
}

TallyVoucher sale1180()
{
    // The debit of 1180 equals 1000 + 180, which makes the tax 18% of the sale.
    TallyVoucher v =
        entry("Sales", "101", {{"Acme Traders", -1180}, {"Sales", 1000}, {"Output GST", 180}});
    // Differs from the voucher number 101 on purpose: the proposal must carry the bill's name,
    // while tap lines use the voucher number.
    v.newBill = "S-101";
    return v;
}

QString text(const Json &value)
{
    // Comparing dumps gives readable failures and is strict about form: 1 and 1.0 differ, and so
    // does the order of keys. Expected objects must list their keys in the order the handler
    // writes them.
    return QString::fromStdString(value.dump());
}

// One refusal of the failure table: how the world is set up, what is offered, what comes out.
struct Refusal {
    // Doubles as the name of the test row, so keep it unique within the table.
    const char *name;
    const char *kind;
    // May be null when the plain World will do. Otherwise it runs before the handler is built and
    // before the voucher is offered.
    std::function<void(World &)> setUp;
    // A function instead of a stored voucher, so the voucher is built when its row runs.
    std::function<TallyVoucher()> voucher;
    // Also decides the other checks: "done" demands a staged post and a guid in the memory, any
    // other outcome demands neither.
    ScreenOutcome outcome;
    const char *tap; // "" for none
};

const QList<Refusal> &refusals()
{
    // Built once and constant from then on, so the rows can be passed as indexes and a reference
    // to a case stays valid.
    static const QList<Refusal> cases = {
        {"bill that cannot be split: two customers debited", "Sales", nullptr,
         [] {
             // The entry balances, as 600 + 580 is 1180, so the second customer is what rules it
             // out. Zenith Stores also has no cloud account, yet the result must be "other" and
             // not "failed": the shape counts before the lookup.
             return entry("Sales", "102",
                          {{"Acme Traders", -600}, {"Zenith Stores", -580}, {"Sales", 1180}});
         },
         ScreenOutcome::other, ""},
        {"journal of a single amount line", "Journal", nullptr,
         [] {
             // The zero line carries no amount, which leaves Rent as the one line that counts.
             return entry("Journal", "7", {{"Rent", -500}, {"Cash", 0}});
         },
         ScreenOutcome::other, ""},
        {"unbalanced journal", "Journal", nullptr,
         [] {
             // A single paisa is enough: -500 + 499.99 leaves -0.01.
             return entry("Journal", "7", {{"Rent", -500}, {"Cash", 499.99}});
         },
         ScreenOutcome::other, ""},
        {"contra to a party", "Contra", nullptr,
         [] {
             // Zenith Stores is neither bank nor cash, so this is no contra between money
             // accounts. Its missing account must not turn the outcome into "failed".
             return entry("Contra", "3", {{"HDFC Bank", -500}, {"Zenith Stores", 500}});
         },
         ScreenOutcome::other, ""},
        {"contra between the same account twice", "Contra",
         [](World &w) { w.parents.insert("HDFC Bank ", "Bank Accounts"); },
         [] {
             // The names differ by one trailing space. The set-up files the second spelling under
             // Bank Accounts too. Without that it would not pass as a money ledger, and the row
             // would end in "other" for the wrong reason.
             return entry("Contra", "3", {{"HDFC Bank", -500}, {"HDFC Bank ", 500}});
         },
         ScreenOutcome::other, ""},
        {"customer without a cloud account", "Sales", nullptr,
         [] {
             // The amounts are those of sale1180(), so only the customer differs from a sale that
             // is accepted.
             return entry("Sales", "103",
                          {{"Zenith Stores", -1180}, {"Sales", 1000}, {"Output GST", 180}});
         },
         ScreenOutcome::failed, "Sales 103: pellora has no client \"Zenith Stores\""},
        {"ledger without a cloud account", "Journal", nullptr,
         [] {
             // Suspense is in the Tally chart without a cloud account. The journal is sound, so it
             // fails aloud instead of going the plain way.
             return entry("Journal", "8", {{"Suspense", -75}, {"Cash", 75}});
         },
         ScreenOutcome::failed, "Journal 8: pellora has no account \"Suspense\""},
        {"item clashing with an account of its name", "Sales",
         [](World &w) { w.cloud.sim.state().addAccount("Sales Accounts", "Widget"); },
         [] {
             // The goods are on the stock line, not on a ledger line: 100 of stock and 18 of tax
             // make up the party's 118.
             TallyVoucher v = entry("Sales", "104", {{"Acme Traders", -118}, {"Output GST", 18}});
             v.stock = {stock("Widget", "Sales", 1, 100, 100)};
             return v;
         },
         ScreenOutcome::failed,
         "Sales 104: \"Widget\": CLASH: an account named \"Widget\" already exists in \"Sales "
         "Accounts\"; not sent"},
        {"item refused otherwise", "Sales",
         [](World &w) { w.cloud.sim.faults().rejectGuids.insert("I-Gadget", "Item codes locked"); },
         [] {
             // The same bill shape as for the clash, but here the service refuses the item's guid.
             // Its message has to reach the tap behind the item's name.
             TallyVoucher v = entry("Sales", "105", {{"Acme Traders", -118}, {"Output GST", 18}});
             v.stock = {stock("Gadget", "Sales", 1, 100, 100)};
             return v;
         },
         ScreenOutcome::failed, "Sales 105: \"Gadget\": Item codes locked"},
        {"several branches and none chosen", "Sales",
         [](World &w) {
             // The simulator already has Head Office as branch 1. With a second branch and none
             // passed to handler(), the handler must refuse and not pick one itself.
             pellorasim::Branch pune;
             pune.id = 2;
             pune.name = "Pune";
             w.cloud.sim.state().branches.append(pune);
         },
         sale1180, ScreenOutcome::failed, "Sales 101: choose a branch for this company; not sent"},
        {"proposal refused by the service", "Journal",
         [](World &w) { w.cloud.sim.faults().rejectStage.insert("V-9", "April is closed"); },
         [] {
             // The number 9 gives the guid "V-9", which is the one the set-up makes the service
             // refuse.
             return entry("Journal", "9", {{"Rent", -500}, {"Cash", 500}});
         },
         ScreenOutcome::failed, "Journal 9: April is closed"},
        {"removal of what the service never had", "Purchase", nullptr,
         [] {
             // Cancelled before it was ever proposed, so there is nothing to remove: no line, no
             // staged entry and no error.
             TallyVoucher v =
                 entry("Purchase", "P-4", {{"Purchases", -100}, {"Bharat Supplies", 100}});
             v.isCancelled = true;
             return v;
         },
         ScreenOutcome::skipped, ""},
        {"proposal accepted", "Journal", nullptr,
         [] {
             // The same lines as the refused journal 9 but without the fault. It shows that the
             // checks for a staged entry and a remembered guid can succeed at all.
             return entry("Journal", "10", {{"Rent", -500}, {"Cash", 500}});
         },
         ScreenOutcome::done, "Journal 10: sent for approval"},
    };
    return cases;
}

} // namespace

// Each test makes its own simulator and memory, so nothing carries over and the order of the tests
// does not matter.
class StagingEntriesTest : public QObject {
    Q_OBJECT

private slots:
    void refusalsOfTheFailureTable_data()
    {
        // Only the index travels through Qt's data table, which spares Refusal and its functions
        // from being registered as a Qt type.
        QTest::addColumn<int>("index");
        for (int i = 0; i < refusals().size(); ++i)
            QTest::newRow(refusals()[i].name) << i;
    }
    void refusalsOfTheFailureTable()
    {
        QFETCH(int, index);
        const Refusal &c = refusals()[index];
        World w;
        // Calling an empty std::function would throw, hence the test. The set-up comes first so
        // the handler meets the changed world from its first request.
        if (c.setUp)
            c.setUp(w);
        const auto h = w.handler(c.kind);
        const TallyVoucher v = c.voucher();
        QCOMPARE(w.offer(*h, v), fenbridge::outcomeText(c.outcome));
        const QString tap = QString::fromUtf8(c.tap);
        QCOMPARE(w.taps, tap.isEmpty() ? QStringList() : QStringList{tap});
        const bool proposed = c.outcome == ScreenOutcome::done;
        // staged() looks for a "post" here, so a removal would not count as a proposal.
        QCOMPARE(w.staged(v.guid) != nullptr, proposed);
        // A refused voucher must stay out of the memory. Once its guid is there it passes for
        // already proposed.
        QCOMPARE(w.memory.sent.contains(v.guid), proposed);
    }

    void aSessionExpiryReachesTheRun()
    {
        World w;
        const auto h = w.handler("Journal");
        // Comes after World has registered its company, since that call needs a live session
        // itself.
        w.cloud.sim.expireSessions();
        try {
            w.offer(*h, entry("Journal", "11", {{"Rent", -500}, {"Cash", 500}}));
            QFAIL("no error");
        } catch (const fenbridge::ApiException &e) {
            // The expiry has to escape as an exception. Turned into "failed", it would look like a
            // fault of this one voucher and the run would carry on.
            QVERIFY(e.sessionExpired);
        }
        // Nothing is said about the voucher, because it was not judged at all.
        QVERIFY(w.taps.isEmpty());
    }

    void whichVouchersAreThisKindsBusiness_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<qint64>("masterId");
        QTest::addColumn<bool>("sentBefore");
        QTest::addColumn<QString>("outcome");
        // The type is matched without regard to outer spaces or case.
        QTest::newRow("type with spaces, any case") << " sALES " << qint64(201) << false << "done";
        // Begins with "Sales" but is another type, so a match on the start of the name would be
        // too loose.
        QTest::newRow("another type") << "Sales Return" << qint64(201) << false << "other";
        // World's memory holds 50 as old, so this voucher belongs to the plain way.
        QTest::newRow("old and never proposed") << "Sales" << qint64(50) << false << "other";
        // Having been proposed outweighs being old. Otherwise a later change to the voucher would
        // go the plain way beside its proposal.
        QTest::newRow("old but proposed before") << "Sales" << qint64(50) << true << "done";
    }
    void whichVouchersAreThisKindsBusiness()
    {
        QFETCH(QString, type);
        QFETCH(qint64, masterId);
        QFETCH(bool, sentBefore);
        QFETCH(QString, outcome);
        World w;
        const auto h = w.handler("Sales");
        TallyVoucher v = sale1180();
        v.type = type;
        v.masterId = masterId;
        // What matters is that the guid is present; the 1 merely fills the account's place. No
        // alteration is recorded with it, so the voucher is still due to be proposed.
        if (sentBefore)
            w.memory.sent.insert(v.guid, 1);
        QCOMPARE(w.offer(*h, v), outcome);
    }

    void aSaleOf1180IsProposedWithItsTaxRate()
    {
        World w;
        const auto h = w.handler("Sales");
        TallyVoucher v = sale1180();
        v.reference = "PO-5531"; // a sale's number ignores it
        QCOMPARE(w.offer(*h, v), "done");
        QCOMPARE(w.taps, QStringList{"Sales 101: sent for approval"});
        // The memory keeps the party's cloud account under the voucher's guid.
        QCOMPARE(w.memory.sent.value(v.guid), w.ids["Acme Traders"]);
        const pellorasim::StagedEntry *e = w.staged(v.guid);
        QVERIFY(e);
        // Tax gets no line of its own. It is folded into the sales line, whose amount is 1000 +
        // 180 = 1180.00, while unitPrice stays at the net 1000 and gstRate is 180 / 1000 = 18%.
        // Without a stock line the quantity is 1 and the unit is null. Amounts are strings with
        // two decimals, but the figures in the description are numbers.
        const Json expected = {{"companyId", w.companyId},
                               {"kind", "Sales"},
                               {"guid", "V-101"},
                               {"alterId", 201},
                               {"date", "2024-05-02"},
                               {"number", "S-101"},
                               {"action", "post"},
                               {"narration", "Entered by the test"},
                               {"partyId", w.ids["Acme Traders"]},
                               {"branchId", 1},
                               {"branchName", "Head Office"},
                               {"total", "1180.00"},
                               {"lines",
                                {{{"accountId", w.ids["Sales"]},
                                  {"amount", "1180.00"},
                                  {"description",
                                   {{"quantity", 1.0},
                                    {"uom", nullptr},
                                    {"unitPrice", 1000.0},
                                    {"gstRate", 18.0},
                                    {"total", 1180.0}}}}}}};
        QCOMPARE(text(e->payload), text(expected));
        // The service shows it whole.
        const Json state = w.cloud.sim.stateJson();
        QCOMPARE(text(state["staged"].back()["payload"]), text(expected));
    }

    void taxOfTenOverThreeStockLines()
    {
        World w;
        const auto h = w.handler("Purchase");
        // A purchase invoice as Tally writes it: the goods only on its stock lines.
        TallyVoucher v = entry("Purchase", "P-7", {{"Input GST", -10}, {"Bharat Supplies", 310}});
        // Three lines of 100 make 300, and with the tax of 10 the supplier is owed 310.
        v.stock = {stock("Bolt", "Purchases", 50, 2, 100), stock("Nut", "Purchases", 100, 1, 100),
                   stock("Washer", "Purchases", 200, 0.5, 100)};
        // A purchase goes by the supplier's reference, so "BILL-77" must win over both the bill
        // name and the voucher number "P-7". A sale does the opposite.
        v.reference = "BILL-77";
        v.newBill = "P-7";
        QCOMPARE(w.offer(*h, v), "done");
        const pellorasim::StagedEntry *e = w.staged(v.guid);
        QVERIFY(e);
        const Json &p = e->payload;
        QCOMPARE(text(p["number"]), text("BILL-77"));
        QCOMPARE(text(p["partyId"]), text(w.ids["Bharat Supplies"]));
        QCOMPARE(text(p["total"]), text("310.00"));
        QStringList amounts;
        QStringList rates;
        QList<qint64> accounts;
        for (const Json &line : p["lines"]) {
            amounts.append(QString::fromStdString(line["amount"].get<std::string>()));
            rates.append(QString::number(line["description"]["gstRate"].get<double>()));
            accounts.append(line["accountId"].get<qint64>());
        }
        // 10 / 3 does not come out even: two lines take 3.33 and the last takes the remaining
        // 3.34, so the amounts add up to exactly 310.00.
        QCOMPARE(amounts, (QStringList{"103.33", "103.33", "103.34"}));
        // Each rate follows from the rounded share, 3.33 on 100 being 3.33%, so the last line
        // shows 3.34 although the goods were taxed alike.
        QCOMPARE(rates, (QStringList{"3.33", "3.33", "3.34"}));
        // Each line goes to its item's account.
        for (int i = 0; i < 3; ++i) {
            const pellorasim::Account *a = w.cloud.sim.state().account(accounts[i]);
            QVERIFY(a);
            // The kind tells an item's account from the Purchases ledger named on the stock line,
            // which must not be used here.
            QCOMPARE(a->kind, QStringLiteral("item"));
        }
        // unitPrice is the net rate of 2 while total includes the tax share. The text also pins
        // the order of the keys and the decimals. Single quotes keep the literal readable and are
        // swapped before comparing.
        QCOMPARE(text(p["lines"][0]["description"]),
                 QStringLiteral("{'quantity':50.0,'uom':'Nos','unitPrice':2.0,"
                                "'gstRate':3.33,'total':103.33}")
                     .replace(u'\'', u'"'));
    }

    void aContraBetweenTwoBanks()
    {
        World w;
        const auto h = w.handler("Contra");
        const TallyVoucher v =
            entry("Contra", "C-1", {{"ICICI Bank", -25000}, {"HDFC Bank", 25000}});
        QCOMPARE(w.offer(*h, v), "done");
        const pellorasim::StagedEntry *e = w.staged(v.guid);
        QVERIFY(e);
        // Here a line has a "debit" or a "credit" key, where bills have "amount". The value is
        // unsigned and the lines keep the voucher's order.
        const Json lines = {{{"accountId", w.ids["ICICI Bank"]}, {"debit", "25000.00"}},
                            {{"accountId", w.ids["HDFC Bank"]}, {"credit", "25000.00"}}};
        QCOMPARE(text(e->payload["lines"]), text(lines));
        QCOMPARE(text(e->payload["number"]), text("C-1"));
        // With no party to remember, the account stored is that of the first line, which is also
        // the debited one.
        QCOMPARE(w.memory.sent.value(v.guid), w.ids["ICICI Bank"]);
    }

    void journalsOf60LinesAreProposedAnd61GoThePlainWay()
    {
        World w;
        const auto h = w.handler("Journal");
        const auto journal = [](const QString &number, int lines) {
            QList<QPair<QString, double>> l;
            for (int i = 0; i < lines - 1; ++i)
                l.append({"Rent", -10});
            // Balances the debits whatever the count: 60 lines are 59 of Rent at 10 and one of
            // Cash at 590. The length is then the only thing that differs between the two
            // journals.
            l.append({"Cash", 10.0 * (lines - 1)});
            return entry("Journal", number, l);
        };
        QCOMPARE(w.offer(*h, journal("60", 60)), "done");
        // The 59 lines on Rent stay separate and are not merged into one.
        QCOMPARE(int(w.staged("V-60")->payload["lines"].size()), 60);
        QCOMPARE(w.offer(*h, journal("61", 61)), "other");
        QVERIFY(!w.staged("V-61"));
        // The longer journal leaves no line, as going the plain way is not a refusal.
        QCOMPARE(w.taps, QStringList{"Journal 60: sent for approval"});
    }

    void anAlteredVoucherIsProposedAgainThenItsCancellationRemovesIt()
    {
        World w;
        const auto h = w.handler("Sales");
        TallyVoucher v = sale1180();
        QCOMPARE(w.offer(*h, v), "done");

        // Altered in Tally: a new AlterID and amount. It is proposed again, replacing the
        // waiting proposal.
        v.alterId = 305;
        // Only the lines are taken from the new entry, so guid, bill name and alteration id stay
        // those of v.
        v.lines =
            entry("Sales", "101", {{"Acme Traders", -2360}, {"Sales", 2000}, {"Output GST", 360}})
                .lines;
        QCOMPARE(w.offer(*h, v), "done");
        const pellorasim::StagedEntry *e = w.staged(v.guid);
        QVERIFY(e);
        // staged() would return a later duplicate as well. That the first proposal was really
        // replaced shows in the final count.
        QCOMPARE(text(e->payload["alterId"]), text(305));
        QCOMPARE(text(e->payload["total"]), text("2360.00"));

        // Cancelled: the removal is proposed.
        v.alterId = 306;
        v.isCancelled = true;
        QCOMPARE(w.offer(*h, v), "done");
        const pellorasim::StagedEntry *removal = w.staged(v.guid, "void");
        QVERIFY(removal);
        // A removal carries no party, lines or total. Its number is the voucher's own 101, not the
        // bill name S-101 that the proposal used.
        QCOMPARE(text(removal->payload),
                 text(Json{{"companyId", w.companyId},
                           {"kind", "Sales"},
                           {"guid", "V-101"},
                           {"alterId", 306},
                           {"date", "2024-05-02"},
                           {"number", "101"},
                           {"action", "void"},
                           {"reason", "Cancelled"},
                           {"summary", "Void Sales 101 of 2024-05-02 (Cancelled)"}}));
        QCOMPARE(w.taps,
                 (QStringList{"Sales 101: sent for approval", "Sales 101: sent for approval",
                              "Sales 101: removal sent for approval"}));
        // One post, replaced in place by the alteration, and one removal. A third entry would mean
        // that the altered sale was added beside the first.
        QCOMPARE(int(w.cloud.sim.state().staged.size()), 2);
    }

    // A run that reads a voucher again at the alteration it proposed (after a stop, or below
    // a held watermark) must not make a second proposal: once the first was decided the
    // service would hold two of one entry.
    void theSameAlterationIsProposedOnce()
    {
        World w;
        const auto h = w.handler("Sales");
        TallyVoucher v = sale1180();
        QCOMPARE(w.offer(*h, v), "done");
        QCOMPARE(int(w.cloud.sim.state().staged.size()), 1);
        // A decided proposal is no longer waiting, so a repeat could not simply replace it.
        // Without this step a second proposal might go unnoticed in the count.
        w.cloud.sim.state().staged.first().status = QStringLiteral("Applied");

        // The outcome is still "done", so the run treats the voucher as dealt with. Only the tap
        // line tells that nothing was sent.
        QCOMPARE(w.offer(*h, v), "done");
        QCOMPARE(int(w.cloud.sim.state().staged.size()), 1);
        QCOMPARE(w.taps.last(), QStringLiteral("Sales 101: already sent for approval"));

        // Read back from the stored form, as the next start does.
        ScreenMemory restored = ScreenMemory::fromJson(w.memory.toJson());
        // The alteration id has to survive being stored, or a restart would propose the same
        // alteration again.
        QCOMPARE(restored.sentAt.value(v.guid), v.alterId);

        // One step up is a new alteration. As the first proposal is already applied, this one
        // stands beside it and the count rises to 2.
        v.alterId += 1;
        QCOMPARE(w.offer(*h, v), "done");
        QCOMPARE(int(w.cloud.sim.state().staged.size()), 2);
        QCOMPARE(w.taps.last(), QStringLiteral("Sales 101: sent for approval"));
    }

    void lookupsAreMadeOncePerRun()
    {
        World w;
        w.cloud.sim.state().branches.append({Json(2), "Pune", "Active"});
        const auto journals = w.handler("Journal");
        const QString master = QStringLiteral("/account/master/list");

        QCOMPARE(w.offer(*journals, entry("Journal", "1", {{"Suspense", -5}, {"Cash", 5}})),
                 "failed");
        // Taken as a baseline instead of a fixed number, since one miss may cost several requests
        // for the candidate groups.
        const int afterFirst = w.cloud.sim.calls(master);
        // The miss is remembered: the same ledger, in any spelling, is not looked up again.
        QCOMPARE(w.offer(*journals, entry("Journal", "2", {{" SUSPENSE", -5}, {"Cash", 5}})),
                 "failed");
        QCOMPARE(w.cloud.sim.calls(master), afterFirst);

        // The chosen branch is passed as text, while the payload below must carry the number 2 and
        // the name Pune.
        const auto sales = w.handler("Sales", QStringLiteral("2"));
        TallyVoucher first = sale1180();
        TallyVoucher second = sale1180();
        // Without its own guid the second sale would count as already sent and would not need the
        // branch at all.
        second.guid = "V-101b";
        QCOMPARE(w.offer(*sales, first), "done");
        QCOMPARE(w.offer(*sales, second), "done");
        // Counted over the whole test, so neither the second sale nor the journals before it may
        // ask for branches again.
        QCOMPARE(w.cloud.sim.calls("/commons/branch/list"), 1);
        QCOMPARE(text(w.staged("V-101b")->payload["branchId"]), text(2));
        QCOMPARE(text(w.staged("V-101b")->payload["branchName"]), text("Pune"));
    }

    // Through a whole run, the handlers built from what the run gives them: the first run
    // learns, later ones propose what is new or altered, and removals of what was cancelled.
    void throughTheRun()
    {
        FakeTally tally = FakeTally::standard();
        // Replaces the standard vouchers, so the counts and list positions used below depend on
        // these two entries and the later appends.
        tally.voucherList = {
            payment("P1", 1, QDate(2024, 4, 3)),
            voucher("J1", 2, 2, QDate(2024, 4, 5), "Journal", "1", {{"Rent", -50}, {"Cash", 50}})};
        Cloud cloud;
        cloud.sim.state().twoWayEnabled = true;
        // The memories live outside the lambda because every run gets a new engine and new
        // handlers. They are what carries knowledge from one run to the next.
        ScreenMemory journals;
        ScreenMemory contras;
        ScreenMemory sales;
        ScreenMemory purchases;
        QStringList log;
        const auto run = [&] {
            SyncInputs in = inputs(tally, cloud, &log);
            in.journals = &journals;
            in.contras = &contras;
            in.sales = &sales;
            in.purchases = &purchases;
            TestEngine engine(in);
            engine.makeHandlers = [&](const HandlerTools &t) {
                std::vector<std::unique_ptr<VoucherHandler>> out;
                const auto add = [&](const char *kind, ScreenMemory &memory,
                                     const fenbridge::LedgerTest &isParty) {
                    out.push_back(std::make_unique<StagingEntries>(
                        kind, t.api, t.companyId, memory, t.tap, t.isMoney, isParty, t.isTax,
                        t.groupsOf, t.itemAccount, t.branch));
                };
                // The party test follows the kind: creditors for purchases and debtors for the
                // rest, just as World::handler() does it.
                add("Journal", journals, t.isDebtorLedger);
                add("Contra", contras, t.isDebtorLedger);
                add("Sales", sales, t.isDebtorLedger);
                add("Purchase", purchases, t.isCreditorLedger);
                return out;
            };
            return runTask(engine.run(company()));
        };
        const auto stagedGuids = [&] {
            QStringList guids;
            for (const pellorasim::StagedEntry &e : cloud.sim.state().staged)
                guids.append(e.guid + u' ' + e.action);
            return guids;
        };

        // Learning: everything goes the plain way, the memories learn what is old.
        QCOMPARE(run().text(),
                 QStringLiteral("success: 11 groups, 8 ledgers, 2 vouchers, 0 errors"));
        QVERIFY(stagedGuids().isEmpty());
        // Holds P1's id as well, though that is a payment: a memory learns the master ids of all
        // vouchers seen, not just those of its own kind.
        QCOMPARE(journals.old, std::optional(fenbridge::MasterIdSet{1, 2}));

        TallyVoucher sale =
            voucher("S1", 4, 4, QDate(2024, 4, 20), "Sales", "1",
                    {{"Acme Traders", -1180}, {"Sales", 1000}, {"Output GST", 180}});
        sale.newBill = "S-1";
        tally.voucherList.append(
            voucher("J2", 3, 3, QDate(2024, 4, 10), "Journal", "2", {{"Rent", -75}, {"Cash", 75}}));
        tally.voucherList.append(sale);
        tally.voucherList.append(voucher("C1", 5, 5, QDate(2024, 4, 25), "Contra", "1",
                                         {{"HDFC Bank", -500}, {"Cash", 500}}));
        QCOMPARE(run().text(),
                 QStringLiteral("success: 11 groups, 0 ledgers, 3 vouchers, 0 errors"));
        // Proposals follow the order of Tally's list, so index 1 below is the sale.
        QCOMPARE(stagedGuids(), (QStringList{"J2 post", "S1 post", "C1 post"}));
        QVERIFY(log.contains("Sales 1: sent for approval"));
        QCOMPARE(text(cloud.sim.state().staged[1].payload["total"]), text("1180.00"));
        // Never both: what was proposed was not sent plain.
        const pellorasim::Company *held = cloud.company();
        // Compared as sets because only presence matters: the three proposed vouchers must not
        // show up among the plain ones.
        QCOMPARE(QSet<QString>(held->voucherOrder.begin(), held->voucherOrder.end()),
                 (QSet<QString>{"P1", "J1"}));

        // Nothing changed: nothing proposed again.
        run();
        QCOMPARE(int(cloud.sim.state().staged.size()), 3);

        // Altered, then cancelled.
        tally.voucherList[3].alterId = 6;
        // Debit and credit are raised together, 1020 + 180 = 1200, as an unbalanced sale could not
        // be split. Index 3 is S1 and index 2 is J2.
        tally.voucherList[3].lines[0].debit = 1200;
        tally.voucherList[3].lines[1].credit = 1020;
        tally.voucherList[2].alterId = 7;
        tally.voucherList[2].isCancelled = true;
        QCOMPARE(run().text(),
                 QStringLiteral("success: 11 groups, 0 ledgers, 2 vouchers, 0 errors"));
        // The altered sale keeps its place, while the cancelled journal keeps its post and gains a
        // void at the end.
        QCOMPARE(stagedGuids(), (QStringList{"J2 post", "S1 post", "C1 post", "J2 void"}));
        QCOMPARE(text(cloud.sim.state().staged[1].payload["alterId"]), text(6));
        QCOMPARE(text(cloud.sim.state().staged[1].payload["total"]), text("1200.00"));
        QVERIFY(log.contains("Journal 2: removal sent for approval"));
        QCOMPARE(sales.sent.keys(), QStringList{"S1"});
    }
};

// The Q_OBJECT class is defined in a .cpp, so moc's output has to be included after it or the test
// will not link.
FENBRIDGE_TEST(StagingEntriesTest);
#include "staging_entries_test.moc"
