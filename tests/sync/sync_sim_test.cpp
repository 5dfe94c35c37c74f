// The sync run end to end: the real Tally source over HTTP against the Tally simulator's
// generated company, and the Pellora simulator. Each scenario compares what Pellora
// received with the simulator's books: nothing lost, nothing twice.

#include "run_task.h"
#include "sim/sample/sample_company.h"
#include "sim/tally/tally_simulator.h"
#include "sync_fixture.h"
#include "tally/tally_client.h"
#include "tally/tally_readers.h"
#include "tally/tally_requests.h"
#include "test_main.h"

#include <QtTest>
#include <cmath>

using namespace synctest;
using fenbridge::TallyClient;
using fenbridge::TallyHttpSource;
using fenbridge::testing::runTask;

namespace {

constexpr int sampleVouchers = 240;

bool hasMarker(const QString &narration)
{
    return narration.contains(QLatin1String("[PLR:")) ||
           narration.contains(QLatin1String("[PLRB:"));
}

// The vouchers a run must deliver: all but the cancelled, optional and written-back ones.
QHash<QString, const tallysim::Voucher *> deliverable(const tallysim::Company &c, QDate from,
                                                      QDate to)
{
    QHash<QString, const tallysim::Voucher *> out;
    for (const tallysim::Voucher &v : c.vouchers)
        if (!v.isCancelled && !v.isOptional && !hasMarker(v.narration) && v.date >= from &&
            v.date <= to)
            out.insert(v.guid, &v);
    return out;
}

// Debits of a voucher as Tally keeps it: its own entries and its inventory allocations.
double bookDebits(const tallysim::Voucher &v)
{
    double sum = 0;
    for (const tallysim::LedgerEntry &e : v.entries)
        sum += e.amount < 0 ? -e.amount : 0;
    for (const tallysim::InventoryEntry &i : v.inventory)
        for (const tallysim::LedgerEntry &a : i.allocations)
            sum += a.amount < 0 ? -a.amount : 0;
    return sum;
}

// Every deliverable voucher arrived `times` times with Tally's debits, and nothing else did.
void expectBooksMatch(const tallysim::Company &book, const pellorasim::Company &cloud, QDate from,
                      QDate to, int times = 1)
{
    const auto expected = deliverable(book, from, to);
    QCOMPARE(cloud.vouchers.size(), expected.size());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        QVERIFY2(cloud.vouchers.contains(it.key()), qPrintable(it.key()));
        const pellorasim::ReceivedVoucher &got = cloud.vouchers.value(it.key());
        QCOMPARE(got.upserts, times);
        double debits = 0;
        for (const pellorasim::ReceivedLine &line : got.lines)
            debits += line.debit;
        QVERIFY2(std::abs(debits - bookDebits(**it)) < 0.005, qPrintable(it.key()));
    }
    QCOMPARE(cloud.groups.size(), book.groups.size() + 1); // and the made-up Vendor group
    QCOMPARE(cloud.ledgers.size(), book.ledgers.size());
}

// Tally read as it was before replies were read off the event loop: the whole reply decoded
// and read on the spot, by the same readers.
class OnTheSpotSource : public fenbridge::TallySource {
public:
    OnTheSpotSource(TallyClient client, QString company)
        : _client(std::move(client)), _company(std::move(company))
    {
    }
    QCoro::Task<QList<TallyGroup>> groups() override
    {
        co_return fenbridge::tallyreaders::parseGroups(
            co_await _client.request(fenbridge::tallyrequests::groupsRequest(_company)));
    }
    QCoro::Task<QList<TallyLedger>> ledgers(qint64 afterAlter) override
    {
        co_return fenbridge::tallyreaders::parseLedgers(co_await _client.request(
            fenbridge::tallyrequests::ledgersRequest(_company, afterAlter)));
    }
    QCoro::Task<QList<TallyLedger>> stockItems() override
    {
        co_return fenbridge::tallyreaders::parseStockItems(
            co_await _client.request(fenbridge::tallyrequests::stockItemsRequest(_company)));
    }
    QCoro::Task<QList<TallyVoucher>> vouchers(QDate from, QDate to, qint64 afterAlter) override
    {
        co_return fenbridge::tallyreaders::parseVouchers(co_await _client.request(
            fenbridge::tallyrequests::vouchersRequest(_company, from, to, afterAlter)));
    }

private:
    TallyClient _client;
    QString _company;
};

// What the service holds of a company, as text in GUID order, to compare two runs by.
QStringList held(const pellorasim::Company &c)
{
    QStringList out;
    const auto text = [](const std::optional<QString> &t) { return t.value_or(u"<null>"_qs); };
    for (const pellorasim::ReceivedGroup &g : c.groups)
        out << QStringList{u"group"_qs,
                           g.guid,
                           g.name,
                           g.nature,
                           text(g.parent),
                           QString::number(g.alterId),
                           QString::number(g.upserts)}
                   .join(u'|');
    for (const pellorasim::ReceivedLedger &l : c.ledgers)
        out << QStringList{u"ledger"_qs,
                           l.guid,
                           l.name,
                           l.group,
                           l.openingBalance ? QString::number(*l.openingBalance, 'g', 17)
                                            : u"<null>"_qs,
                           text(l.gstin),
                           text(l.pan),
                           text(l.phone),
                           text(l.email),
                           QString::number(l.isClient),
                           QString::number(l.alterId),
                           QString::number(l.upserts)}
                   .join(u'|');
    for (const pellorasim::ReceivedVoucher &v : c.vouchers) {
        QStringList fields{u"voucher"_qs,
                           v.guid,
                           QString::number(v.alterId),
                           v.date.toString(Qt::ISODate),
                           v.type,
                           v.number,
                           v.narration,
                           QString::number(v.upserts)};
        for (const pellorasim::ReceivedLine &line : v.lines)
            fields << line.ledger + u'=' + QString::number(line.debit, 'g', 17) + u'/' +
                          QString::number(line.credit, 'g', 17);
        out << fields.join(u'|');
    }
    out.sort();
    return out;
}

// The Tally simulator's sample company, without the Profit & Loss A/c: it sits at the top
// level, where the service has no group for it, and would make every run "partial".
tallysim::Book sampleBook()
{
    tallysim::Book book = tallysim::sample::generate(7, sampleVouchers);
    for (tallysim::Company &c : book.companies)
        c.ledgers.removeIf([](const tallysim::Ledger &l) { return l.parent.isEmpty(); });
    return book;
}

// The world's two sides, and the company Tally lists.
struct Both {
    fenbridge::testing::TallySide side;
    tallysim::TallySimulator &tally = side.sim;
    Cloud cloud;
    TallyCompany chosen;

    explicit Both(tallysim::Book book = sampleBook()) : side(std::move(book))
    {
        const auto test = runTask(client().test());
        fenbridge::testing::requireSetup(test.succeeded() && !test.companies.isEmpty(),
                                         "the Tally simulator did not list its company");
        chosen = test.companies.first();
    }
    TallyClient client() const { return TallyClient(tally.url().toString()); }
    tallysim::Company &book() { return tally.company(chosen.name); }
    pellorasim::Company &received() { return *cloud.company(chosen.guid); }
    fenbridge::testing::Holdings tallyHolds() const { return side.holds(chosen.name); }
    fenbridge::testing::Holdings pelloraHolds() const { return cloud.holds(chosen.guid); }

    // A run as the controller makes it: a fresh client and source, and the open check.
    SyncSummary sync(QStringList *log = nullptr)
    {
        TallyHttpSource source(client(), chosen.name);
        return syncWith(source, cloud, log);
    }

    SyncSummary syncWith(fenbridge::TallySource &source, Cloud &into, QStringList *log = nullptr,
                         std::function<qint64()> malformedBytes = {})
    {
        SyncInputs in;
        in.source = &source;
        in.api = into.api.get();
        in.malformedBytes = std::move(malformedBytes);
        in.log = [log](const QString &line) {
            if (log)
                log->append(line);
        };
        const TallyClient open = client();
        const QString guid = chosen.guid;
        const QString name = chosen.name;
        in.stillOpen = [open, guid, name]() { return stillOpen(open, guid, name); };
        SyncEngine engine(std::move(in));
        return runTask(engine.run(chosen));
    }

    static QCoro::Task<bool> stillOpen(TallyClient client, QString guid, QString name)
    {
        const QList<TallyCompany> companies = co_await client.companies();
        for (const TallyCompany &c : companies)
            if (c.guid == guid && c.name == name)
                co_return true;
        co_return false;
    }
};

} // namespace

class SyncSimTest : public QObject {
    Q_OBJECT

private slots:
    void firstAndIncrementalRuns()
    {
        Both both;
        QStringList log;
        const SyncSummary first = both.sync(&log);
        QVERIFY2(first.status == "success",
                 qPrintable(first.text() + "\n" + first.problems.join('\n')));
        const QDate from = *both.chosen.startingFrom;
        const QDate to = *both.chosen.syncTo();
        expectBooksMatch(both.book(), both.received(), from, to);
        QCOMPARE(first.vouchers, int(deliverable(both.book(), from, to).size()));
        QCOMPARE(both.cloud.lastRun().voucherAlterId, both.book().maxVoucherAlterId());
        QCOMPARE(both.cloud.lastRun().masterAlterId, both.book().maxMasterAlterId());

        // Tally alters one voucher, writes one back from Pellora, gains one and alters a
        // ledger: the next run sends exactly the changed ones.
        tallysim::Company &book = both.book();
        const QString altered = book.vouchers[10].guid;
        const QString markedGuid = book.vouchers[20].guid;
        both.tally.alterVoucher(book.name, altered,
                                [](tallysim::Voucher &v) { v.narration = "Corrected"; });
        both.tally.alterVoucher(book.name, markedGuid,
                                [](tallysim::Voucher &v) { v.narration += " [PLR:41]"; });
        tallysim::Voucher extra;
        extra.date = QDate(2024, 11, 5);
        extra.type = "Journal";
        extra.number = "J-EXTRA";
        extra.entries = {{"Rent", -1500.0, {}}, {"Cash", 1500.0, {}}};
        const QString extraGuid = both.tally.addVoucher(book.name, extra).guid;
        const QString ledgerName = book.ledgers[3].name;
        both.tally.alterLedger(book.name, ledgerName,
                               [](tallysim::Ledger &l) { l.email = "a@b.in"; });

        log.clear();
        const SyncSummary second = both.sync(&log);
        QVERIFY2(second.status == "success", qPrintable(second.problems.join(QLatin1Char(10))));
        QCOMPARE(second.ledgers, 1);
        QCOMPARE(second.vouchers, 2);
        QVERIFY(log.contains(book.voucher(markedGuid)->type + ' ' +
                             book.voucher(markedGuid)->number +
                             ": came from pellora; not sent back"));
        pellorasim::Company &got = both.received();
        QCOMPARE(got.vouchers.value(altered).upserts, 2);
        QCOMPARE(got.vouchers.value(altered).narration, QStringLiteral("Corrected"));
        QCOMPARE(got.vouchers.value(extraGuid).upserts, 1);
        QCOMPARE(got.vouchers.value(markedGuid).upserts, 1); // sent before it was marked
        QCOMPARE(both.cloud.lastRun().voucherAlterId, book.maxVoucherAlterId());
        int twice = 0;
        for (const auto &v : got.vouchers)
            twice += v.upserts > 1 ? 1 : 0;
        QCOMPARE(twice, 1);
    }

    // Reading a reply off the event loop sends the service exactly what reading it on the
    // spot did, on the sample company with Tally's quirks, and with malformed bytes.
    void sameRowsAsReadingOnTheSpot_data()
    {
        QTest::addColumn<QString>("invalidUtf8In"); // the replies with malformed bytes
        QTest::newRow("sample company") << QString();
        QTest::newRow("a malformed byte after every voucher's names") << u"PLRVouchers"_qs;
        QTest::newRow("a malformed byte after every ledger's names") << u"PLRLedgers"_qs;
    }

    void sameRowsAsReadingOnTheSpot()
    {
        QFETCH(QString, invalidUtf8In);
        const bool invalidUtf8 = !invalidUtf8In.isEmpty();
        Both both;
        both.tally.faults().invalidUtf8 = invalidUtf8;
        both.tally.faults().onlyId = invalidUtf8In;
        const auto counted = [&both](std::shared_ptr<qint64> bytes) {
            TallyClient client = both.client();
            client.onMalformed = [bytes](qsizetype n) { *bytes += n; };
            return client;
        };
        const auto nowBytes = std::make_shared<qint64>(0);
        TallyHttpSource now(counted(nowBytes), both.chosen.name);
        const SyncSummary nowSummary =
            both.syncWith(now, both.cloud, nullptr, [nowBytes] { return *nowBytes; });

        Cloud before;
        const auto spotBytes = std::make_shared<qint64>(0);
        OnTheSpotSource spot(counted(spotBytes), both.chosen.name);
        const SyncSummary spotSummary =
            both.syncWith(spot, before, nullptr, [spotBytes] { return *spotBytes; });

        QCOMPARE(*nowBytes, *spotBytes);
        QCOMPARE(*nowBytes > 0, invalidUtf8);
        QCOMPARE(nowSummary, spotSummary);
        QCOMPARE(nowSummary.status,
                 invalidUtf8 ? QStringLiteral("partial") : QStringLiteral("success"));
        const QStringList got = held(both.received());
        // Not two empty lists alike (with mended text, less reaches the service).
        QVERIFY(got.size() > (invalidUtf8 ? 0 : sampleVouchers));
        QCOMPARE(got, held(*before.company(both.chosen.guid)));
    }

    // Rows that a batch's answer leaves out (status 1, no result for them) are errors of the
    // run, in one problem line for the batch's kind and month, and Pellora's run record says
    // so; the next run sends them, after which Pellora holds what Tally holds.
    void rowsLeftUnanswered_data()
    {
        QTest::addColumn<bool>("empty"); // every result left out, else the batch's last row's
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("skip"); // batches of that path answered in full first
        QTest::addColumn<QString>("problem");
        QTest::addColumn<int>("errors");
        QTest::addColumn<int>("ledgers");
        QTest::addColumn<int>("vouchers");
        const QString vouchers = QStringLiteral("/account/tally/voucher/upsert");
        QTest::newRow("one voucher of a month")
            << false << vouchers << 5
            << "Pellora gave no answer for 1 voucher of Sep 2024; it is sent again next time" << 1
            << 6 << 23;
        QTest::newRow("a month's batch answered with no results")
            << true << vouchers << 5
            << "Pellora gave no answer for 2 vouchers of Sep 2024; they are sent again next time"
            << 2 << 6 << 22;
        QTest::newRow("one ledger of a batch")
            << false << u"/account/tally/ledger/upsert"_qs << 0
            << "Pellora gave no answer for 1 ledger; it is sent again next time" << 1 << 5 << 24;
    }

    void rowsLeftUnanswered()
    {
        QFETCH(bool, empty);
        QFETCH(QString, path);
        QFETCH(int, skip);
        QFETCH(QString, problem);
        QFETCH(int, errors);
        QFETCH(int, ledgers);
        QFETCH(int, vouchers);
        // The world's small plain company: six ledgers, two vouchers a month.
        Both world(fenbridge::testing::plainBook(QStringLiteral("Plain Traders")));
        pellorasim::Faults &faults = world.cloud.faults();
        (empty ? faults.emptyResults : faults.dropResult).next(1, path, skip);

        const SyncSummary faulty = world.sync();
        QCOMPARE(faulty.status, QStringLiteral("partial"));
        QCOMPARE(faulty.errors, errors);
        QCOMPARE(faulty.problems, QStringList{problem});
        QCOMPARE(faulty.ledgers, ledgers);
        QCOMPARE(faulty.vouchers, vouchers);
        const fenbridge::testing::Holdings held = world.pelloraHolds();
        QCOMPARE(held.ledgers.size(), ledgers);
        QCOMPARE(held.vouchers.size(), vouchers);
        const pellorasim::Run &run = world.cloud.lastRun();
        QCOMPARE(run.status, QStringLiteral("partial"));
        QCOMPARE(run.errors, qint64(errors));

        const SyncSummary clean = world.sync();
        QVERIFY2(clean.status == QStringLiteral("success"), qPrintable(clean.text()));
        QCOMPARE(world.pelloraHolds(), world.tallyHolds());
    }

    void companyClosedMidRun()
    {
        Both both;
        // Enough requests for the masters and a few months, then the company closes.
        both.tally.faults().closeAfterRequests = 14;
        const SyncSummary stopped = both.sync();
        QCOMPARE(stopped.status, QStringLiteral("partial"));
        QCOMPARE(stopped.note,
                 std::optional<QString>(both.chosen.name + " is no longer open in Tally"));
        QVERIFY(stopped.problems.last().startsWith("Stopped while "));
        const pellorasim::Run &run = both.cloud.lastRun();
        QCOMPARE(run.status, QStringLiteral("partial"));
        QCOMPARE(run.masterAlterId, qint64(0));
        QCOMPARE(run.voucherAlterId, qint64(0));
        QCOMPARE(run.errors, qint64(stopped.errors));
        QCOMPARE(both.received().lastVoucherAlterId, qint64(0));
        QVERIFY(stopped.vouchers > 0);
        QCOMPARE(both.received().vouchers.size(), stopped.vouchers);

        // Opened again, the next run delivers the whole year: nothing lost.
        both.tally.openCompany(both.chosen.name);
        const SyncSummary again = both.sync();
        QCOMPARE(again.status, QStringLiteral("success"));
        const QDate from = *both.chosen.startingFrom;
        const QDate to = *both.chosen.syncTo();
        const auto expected = deliverable(both.book(), from, to);
        QCOMPARE(both.received().vouchers.size(), expected.size());
        for (const auto &v : both.received().vouchers)
            QVERIFY(v.upserts <= 2);
        QCOMPARE(both.received().lastVoucherAlterId, both.book().maxVoucherAlterId());
    }
};

FENBRIDGE_TEST(SyncSimTest);
#include "sync_sim_test.moc"
