// Writing approved entries into Tally through the controller, against both simulators: each
// entry written once, reported, and never written again, whatever fails on the way.

#include "app/app_controller.h"
#include "run_task.h"
#include "sim/sample/sample_company.h"
#include "sim/tally/tally_simulator.h"
#include "sync/month_walk.h"
#include "tally_answers.h"
#include "test_main.h"

#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using fenbridge::AppController;
using fenbridge::PullResult;
using fenbridge::SettingsStore;
using fenbridge::TallyCompany;
using fenbridge::testing::runTask;
using fenbridge::testing::TestWorld;
using fenbridge::testing::waitUntil;
using pellorasim::Json;
using tallyanswers::controllerWorld;
using tallyanswers::firm;
using namespace std::chrono_literals;

namespace {

const QString bookGuid = QStringLiteral("5a1e0000-0000-4000-8000-0000000b00c5");

// The firm's company: a bank, cash, a client with an open bill "INV-7" of 5000 (and one
// named with markup, "INV-&<8>"), a vendor; books from April 2023, the year from April 2024.
tallysim::Book writeBackBook()
{
    // The tests rely on these two dates: an entry dated before 1 April 2024 but after 1 April 2023
    // lies outside the year and still inside the books. The rows "before the year" and the
    // February payment of writingRereadsOnlyItsMonth depend on that gap.
    tallysim::Company co;
    co.name = firm;
    co.guid = bookGuid;
    co.startingFrom = QDate(2024, 4, 1);
    co.booksFrom = QDate(2023, 4, 1);
    for (const tallysim::Group &g : tallysim::sample::defaultGroups())
        co.addGroup(g);
    // The parent decides what a ledger can stand for in the tests: debtors are the clients,
    // creditors the vendors, and "HDFC Bank" is the money side that receipt() names in its
    // payloads.
    const auto ledger = [&](const QString &name, const QString &parent) {
        tallysim::Ledger l;
        l.name = name;
        l.parent = parent;
        co.addLedger(l);
    };
    ledger(QStringLiteral("Cash"), QStringLiteral("Cash-in-Hand"));
    ledger(QStringLiteral("HDFC Bank"), QStringLiteral("Bank Accounts"));
    ledger(QStringLiteral("Sales Account"), QStringLiteral("Sales Accounts"));
    ledger(QStringLiteral("Sharma Traders Pvt. Ltd."), QStringLiteral("Sundry Debtors"));
    ledger(QStringLiteral("Iyer Supplies"), QStringLiteral("Sundry Creditors"));
    // Two sales of 5000 each, on 5 and 6 May 2024. Each opens one bill, so a test can settle
    // against "INV-7" or the marked-up number and be refused for numbers such as "INV-99".
    for (const auto &[bill, day] :
         {std::pair{QStringLiteral("INV-7"), 5}, std::pair{QStringLiteral("INV-&<8>"), 6}}) {
        tallysim::Voucher sale;
        sale.date = QDate(2024, 5, day);
        sale.type = QStringLiteral("Sales");
        // The signs follow one convention in the whole book: a debit is negative, a credit
        // positive, and the lines add up to zero. A sale therefore puts -5000 on the client, a
        // receipt written later puts a positive amount there, and a payment puts a negative one on
        // the vendor.
        sale.entries = {{QStringLiteral("Sharma Traders Pvt. Ltd."),
                         -5000.0,
                         {{bill, QStringLiteral("New Ref"), -5000.0}}},
                        {QStringLiteral("Sales Account"), 5000.0, {}}};
        co.addVoucher(sale);
    }
    tallysim::Book book;
    book.addCompany(co);
    book.activeCompany = firm;
    return book;
}

// Builds the payload of a payment as well as of a receipt: the two differ only in the kind given
// to World::add(). The amount and date stay text, so that tests can send values that do not parse.
// The entry id is Json because it may come as a number (501) or as a string ("502").
Json receipt(const QString &party, const QString &amount, const QString &date, const Json &entryId,
             const QString &narration = QStringLiteral("Paid"))
{
    Json p = Json::object();
    p["partyName"] = party.toStdString();
    p["moneyName"] = "HDFC Bank";
    p["amount"] = amount.toStdString();
    p["date"] = date.toStdString();
    // A null id leaves the key out altogether, while an empty string is kept and sent. The rows
    // "no entryId" and "empty entryId" need these as two different payloads.
    if (!entryId.is_null())
        p["entryId"] = entryId;
    p["narration"] = narration.toStdString();
    return p;
}

// Works on its own copy of the payload, so it can wrap a call of receipt() directly. The bill
// amounts go in as JSON numbers, unlike the entry's own amount, which is text. An existing "notes"
// value would be replaced, not merged.
Json withBills(Json payload, const QList<std::pair<QString, double>> &bills)
{
    Json list = Json::array();
    for (const auto &[number, amount] : bills)
        list.push_back({{"invoiceNumber", number.toStdString()}, {"amount", amount}});
    payload["notes"] = {{"allocations", list}};
    return payload;
}

// Payload of a client or a vendor; the kind given to World::add() tells which. Without a phone the
// key is absent, not empty.
Json party(const QString &name, const QString &phone = {})
{
    Json p = Json::object();
    p["name"] = name.toStdString();
    if (!phone.isEmpty())
        p["phone"] = phone.toStdString();
    return p;
}

// Vouchers in the book whose narration carries the marker.
int marked(const tallysim::Company &co, const QString &entryId)
{
    // The closing bracket is part of the search, so ids that begin alike stay apart: looking for
    // entry 9 does not count a voucher marked [PLR:91].
    const QString marker = QStringLiteral("[PLR:%1]").arg(entryId);
    return int(std::count_if(co.vouchers.begin(), co.vouchers.end(),
                             [&](const auto &v) { return v.narration.contains(marker); }));
}

// Import requests that reached Tally.
int imports(const tallysim::TallySimulator &tally)
{
    // Counts over the requests the simulator has kept, reads included in the list but not in the
    // count. A test that has already written must take the count before its next pull and compare,
    // as markedVoucherIsWrittenWhateverItSaysNow does.
    return int(std::count_if(tally.requests().begin(), tally.requests().end(),
                             [](const QByteArray &body) { return body.contains("Import Data"); }));
}

// No marker is on two vouchers: nothing was written twice.
bool noDuplicates(const tallysim::Company &co)
{
    // Looks at the whole book, whatever the ids, where marked() looks for one id. Vouchers without
    // a marker, such as the two opening sales, are passed over.
    QSet<QString> seen;
    for (const tallysim::Voucher &v : co.vouchers) {
        const qsizetype at = v.narration.indexOf(QLatin1String("[PLR:"));
        if (at < 0)
            continue;
        // The text compared runs from the marker to the end of the narration. The write-back puts
        // the marker last ("Paid [PLR:502]"), so this text is the marker alone. Were something
        // written after it, two vouchers with the same id would no longer compare equal.
        const QString marker = v.narration.mid(at);
        if (seen.contains(marker))
            return false;
        seen.insert(marker);
    }
    return true;
}

// One signed-in controller between the two simulators, with the firm's company selected: the
// starting point of each test here. Tests reach into both sides through it, staging entries on
// Pellora's side with add(), running pull(), and then reading the book and the staged entry to see
// what happened.
struct World {
    TestWorld h{controllerWorld(false)};
    tallysim::TallySimulator tally{writeBackBook()};
    qint64 companyId = 0;

    World()
    {
        // The order matters. The simulator must listen before its address can be handed to the
        // controller, and the address must be set before signing in, because the wait below needs
        // a company to be selected. Two-way sync is switched on first; without it a pull stops, as
        // twoWayOffStopsAndSaysSo shows.
        QVERIFY(tally.listen());
        h.pellora.state().twoWayEnabled = true;
        runTask(h.controller().setTallyUrl(tally.url().toString()));
        h.signIn();
        QVERIFY(waitUntil([&] { return h.controller().selected().has_value(); }));
        // A company without an id becomes 0, which the next check rejects. add() needs this id to
        // stage entries under the right company.
        companyId = runTask(h.controller().companyId(*h.controller().selected())).value_or(0);
        QVERIFY(companyId > 0);
    }

    AppController &c() { return h.controller(); }
    // A reference into the simulator, not a copy: what a test changes here is what the next pull
    // reads from Tally.
    tallysim::Company &book() { return tally.company(firm); }
    // The id must come from add(), since the result is dereferenced unchecked. The reference leads
    // into Pellora's state, so setting its status back to "Approved" makes the next pull receive
    // the entry again.
    pellorasim::StagedEntry &entry(qint64 id) { return *h.pellora.state().stagedEntry(id); }
    // Entries are staged in the order of the calls, and are offered to the next pull without a
    // further step. The returned id is Pellora's own and differs from the payload's entryId, which
    // is what the marker in Tally carries.
    qint64 add(const QString &kind, Json payload)
    {
        return h.pellora.state().addToTally(companyId, kind, std::move(payload));
    }

    // Empty when the run stopped before its end, for example with two-way sync off or the session
    // gone. A refused entry does not empty it: the refusal is one of the results in the list.
    std::optional<QList<PullResult>> pull() { return runTask(c().pullApproved(*c().selected())); }
    // The entry's result of one pull.
    static PullResult resultFor(const QList<PullResult> &results, const QString &name)
    {
        for (const PullResult &r : results)
            if (r.name == name)
                return r;
        // With no match an empty result comes back, so the caller's comparison fails on its text
        // and nothing is dereferenced. With equal names the first one counts.
        return {};
    }
};

} // namespace

class AppWriteBackTest : public QObject {
    Q_OBJECT

private slots:
    // Covers the plain run from end to end: two parties and three vouchers in one pull, then the
    // same five offered again. The first half checks what Tally holds and what was reported, the
    // second that the book did not grow.
    void pullWritesEachEntryOnceAndReportsIt()
    {
        World w;
        const qint64 client = w.add(QStringLiteral("Client"), party(QStringLiteral("Kapoor & Sons"),
                                                                    QStringLiteral("98200")));
        const qint64 vendor = w.add(QStringLiteral("Vendor"), party(QStringLiteral("Rao Metals")));
        // The receipt comes first from Pellora but needs the client created in the same pull.
        const qint64 early = w.add(QStringLiteral("Receipt"),
                                   receipt(QStringLiteral("Kapoor & Sons"), QStringLiteral("1000"),
                                           QStringLiteral("2024-06-10"), 501));
        // Staged as client, vendor, receipt, the list becomes receipt, vendor, client. A pull that
        // wrote in this order would find no ledger for "Kapoor & Sons". It also explains the
        // results below, where the vendor comes before the client.
        std::swap(w.h.pellora.state().staged[0], w.h.pellora.state().staged[2]);
        // Three things in one entry: a party spelled "Private Limited" where the ledger says "Pvt.
        // Ltd.", an id sent as a string, and a bill that takes 2000 of the 3000. The remaining
        // 1000 has to become a second bill line, "On Account".
        const qint64 settles =
            w.add(QStringLiteral("Receipt"),
                  withBills(receipt(QStringLiteral("Sharma Traders Private Limited"),
                                    QStringLiteral("3000.00"), QStringLiteral("2024-06-11"), "502"),
                            {{QStringLiteral("INV-7"), 2000.0}}));
        const qint64 payment =
            w.add(QStringLiteral("Payment"),
                  receipt(QStringLiteral("Iyer Supplies"), QStringLiteral("750.5"),
                          QStringLiteral("2024-07-01"), 503));
        // The book starts with the two sales, so this is 2. The vouchers written follow in order
        // of the entries: 501 at before, 502 at before + 1, 503 at before + 2.
        const qsizetype before = w.book().vouchers.size();

        const auto results = w.pull();
        QVERIFY(results);
        QCOMPARE(results->size(), 5);
        // Parties first, then the vouchers in the order received.
        QCOMPARE(results->at(0).kind, QStringLiteral("Vendor"));
        QCOMPARE(results->at(1).kind, QStringLiteral("Client"));
        QCOMPARE(results->at(2).name, QStringLiteral("Kapoor & Sons"));
        for (const PullResult &r : *results)
            QCOMPARE(r.result, QStringLiteral("written"));
        const PullResult settled =
            World::resultFor(*results, QStringLiteral("Sharma Traders Private Limited"));
        QCOMPARE(settled.amount, QStringLiteral("3000.00"));
        QCOMPARE(settled.date, QStringLiteral("2024-06-11"));
        // A different spelling of the party and a part left on account are ordinary cases and
        // bring no warning.
        QCOMPARE(settled.warning, QString());

        QCOMPARE(w.book().vouchers.size(), before + 3);
        QVERIFY(w.book().ledger(QStringLiteral("Kapoor & Sons")));
        QCOMPARE(w.book().ledger(QStringLiteral("Kapoor & Sons"))->parent,
                 QStringLiteral("Sundry Debtors"));
        QCOMPARE(w.book().ledger(QStringLiteral("Kapoor & Sons"))->mobile, QStringLiteral("98200"));
        QCOMPARE(w.book().ledger(QStringLiteral("Rao Metals"))->parent,
                 QStringLiteral("Sundry Creditors"));
        // Stays a reference into the voucher list through the second pull too. That holds because
        // the second pull must not append; the size is compared again before v is read again.
        const tallysim::Voucher &v = w.book().vouchers[before + 1];
        QCOMPARE(v.narration, QStringLiteral("Paid [PLR:502]"));
        QCOMPARE(v.entries[0].ledger, QStringLiteral("Sharma Traders Pvt. Ltd."));
        QCOMPARE(v.entries[0].bills.size(), 2);
        QCOMPARE(v.entries[0].bills[0].name, QStringLiteral("INV-7"));
        QCOMPARE(v.entries[0].bills[1].type, QStringLiteral("On Account"));
        // The payment is the last voucher written, and its vendor line is a debit, hence the minus
        // on the 750.5 that was sent without a sign.
        QCOMPARE(w.book().vouchers.last().entries[0].amount, -750.5);

        for (const qint64 id : {client, vendor, early, settles, payment}) {
            // "Applied" with one report means that Pellora was told once. The guid must be there
            // for the client and the vendor as well, not only for the vouchers.
            QCOMPARE(w.entry(id).status, QStringLiteral("Applied"));
            QCOMPARE(w.entry(id).reports, 1);
            QVERIFY(w.entry(id).tallyGuid);
        }
        QCOMPARE(w.entry(settles).tallyGuid, v.guid);
        QCOMPARE(w.entry(settles).tallyAlterId, v.alterId);
        // Nothing is left running after the pull, and the counts of waiting entries have been read
        // by the time it returns.
        QVERIFY(!w.c().syncing());
        QVERIFY(w.c().waiting());

        // Pellora offers them again (as if it had lost the reports): nothing more is written,
        // and each is reported with what the marker finds.
        for (const qint64 id : {client, vendor, early, settles, payment})
            w.entry(id).status = QStringLiteral("Approved");
        const auto again = w.pull();
        QVERIFY(again);
        QCOMPARE(again->size(), 5);
        for (const PullResult &r : *again)
            QCOMPARE(r.result, QStringLiteral("written"));
        QCOMPARE(w.book().vouchers.size(), before + 3);
        // The report is sent again although nothing was written, since otherwise Pellora would
        // keep offering the entry. Guid and alter id are those of the first voucher, which shows
        // that the second report describes what was found, not something new.
        QCOMPARE(w.entry(settles).reports, 2);
        QCOMPARE(w.entry(settles).tallyGuid, v.guid);
        QCOMPARE(w.entry(settles).tallyAlterId, v.alterId);
        QVERIFY(noDuplicates(w.book()));
    }

    // Amounts and dates where a careless comparison would miss the voucher written before.
    void writtenOnceAtTheEdges_data()
    {
        QTest::addColumn<QString>("amount");
        QTest::addColumn<QString>("date");
        QTest::addColumn<double>("written");
        // The amount is written as 1000.01, so a search for exactly 1000.005 would miss it. The
        // nearest double to 1000.005 also lies slightly below it, so rounding that double to two
        // places would give 1000.00.
        QTest::newRow("half a cent") << "1000.005"
                                     << "2024-06-10" << 1000.01;
        // The year begins on 1 April 2024 and ends on 31 March 2025. This date and the next row's
        // lie on either side of it, so a search of that year alone would find neither voucher.
        QTest::newRow("before the year") << "400"
                                         << "2024-03-20" << 400.0;
        QTest::newRow("after the year") << "400"
                                        << "2025-05-02" << 400.0;
        // The date arrives with a time and a zone, while a voucher in Tally has a date only. Both
        // the writing and the later search have to arrive at 10 June 2024.
        QTest::newRow("a time of day") << "400"
                                       << "2024-06-10T00:00:00Z" << 400.0;
    }
    void writtenOnceAtTheEdges()
    {
        QFETCH(QString, amount);
        QFETCH(QString, date);
        QFETCH(double, written);
        World w;
        const qint64 id =
            w.add(QStringLiteral("Receipt"),
                  receipt(QStringLiteral("Sharma Traders Pvt. Ltd."), amount, date, 9));
        const auto first = w.pull();
        QVERIFY(first);
        QCOMPARE(first->first().result, QStringLiteral("written"));
        QCOMPARE(w.book().vouchers.last().entries[0].amount, written);
        // Two further rounds, so that the state left by a pull that only found the voucher is
        // tested as well as that left by the pull that wrote it.
        for (int round = 0; round < 2; ++round) {
            w.entry(id).status = QStringLiteral("Approved");
            const auto again = w.pull();
            QVERIFY(again);
            QCOMPARE(again->first().result, QStringLiteral("written"));
        }
        QCOMPARE(marked(w.book(), QStringLiteral("9")), 1);
    }

    // A voucher that carries the entry's marker is the entry written, whatever was done to it
    // in Tally since: the entry is reported with it and never written a second time.
    void markedVoucherIsWrittenWhateverItSaysNow_data()
    {
        QTest::addColumn<QString>("change");
        // Each row changes one thing a comparison by content could rest on: amount, date, party,
        // whether the voucher still counts, and the party's own ledger. The marker in the
        // narration is left alone in all of them.
        QTest::newRow("amount altered") << "amount";
        QTest::newRow("moved to another month") << "date";
        QTest::newRow("booked to another party") << "party";
        QTest::newRow("cancelled") << "cancel";
        QTest::newRow("party ledger renamed") << "rename";
    }
    void markedVoucherIsWrittenWhateverItSaysNow()
    {
        QFETCH(QString, change);
        World w;
        const QString sharma = QStringLiteral("Sharma Traders Pvt. Ltd.");
        const qint64 id =
            w.add(QStringLiteral("Receipt"),
                  receipt(sharma, QStringLiteral("450"), QStringLiteral("2024-06-12"), 91));
        const auto first = w.pull();
        QVERIFY(first);
        QCOMPARE(first->first().result, QStringLiteral("written"));

        // The voucher written is the last in the book. The reference is used to alter it in place,
        // so no voucher may be added until the changes are done.
        tallysim::Voucher &v = w.book().vouchers.last();
        QVERIFY(v.narration.contains(QLatin1String("[PLR:91]")));
        const QString guid = v.guid;
        // The party stands in two places of a voucher, its first line and its party ledger. Both
        // are changed together, so that the voucher stays consistent.
        const auto rebook = [&](const QString &ledger) {
            v.entries[0].ledger = ledger;
            v.partyLedger = ledger;
        };
        if (change == QLatin1String("amount")) {
            // Both lines change by the same 5, so the voucher still adds up to zero.
            v.entries[0].amount = 455.0;
            v.entries[1].amount = -455.0;
        } else if (change == QLatin1String("date")) {
            // From June to September, which is still inside the year. The marker has to be found
            // in another month than the entry's own.
            v.date = QDate(2024, 9, 3);
        } else if (change == QLatin1String("party")) {
            rebook(QStringLiteral("Iyer Supplies"));
        } else if (change == QLatin1String("cancel")) {
            v.isCancelled = true;
        } else {
            // The entry's party is no longer known by its name in Tally.
            w.book().ledger(sharma)->name = QStringLiteral("Sharma Traders (closed)");
            // The ledger and the voucher that names it change together. The entry still says
            // "Sharma Traders Pvt. Ltd.", which no ledger carries now, so a pull that looked up
            // the party before the marker would refuse an entry that is already written.
            rebook(QStringLiteral("Sharma Traders (closed)"));
        }
        // A change in Tally raises the voucher's alter id; the test does it by hand because it
        // edits the simulator's data directly.
        ++v.alterId;

        w.entry(id).status = QStringLiteral("Approved");
        const int before = imports(w.tally);
        const auto again = w.pull();
        QVERIFY(again);
        QCOMPARE(again->first().result, QStringLiteral("written"));
        // Counting import requests is stricter than counting vouchers: it also rules out an
        // attempt that Tally turned down.
        QCOMPARE(imports(w.tally), before);
        QCOMPARE(w.entry(id).status, QStringLiteral("Applied"));
        QCOMPARE(w.entry(id).tallyGuid, guid);
        QCOMPARE(marked(w.book(), QStringLiteral("91")), 1);
        QVERIFY(noDuplicates(w.book()));
    }

    // The year is read once in a pull; after each voucher written only its month is read
    // again, and an entry dated before the year is looked for in its own month.
    void writingRereadsOnlyItsMonth()
    {
        // Three entries in three different months, the last of them before the year starts.
        // Counting the voucher reads then shows both that the year is not read again for each
        // entry and that no month is skipped after a write.
        World w;
        const QString sharma = QStringLiteral("Sharma Traders Pvt. Ltd.");
        w.add(QStringLiteral("Receipt"),
              receipt(sharma, QStringLiteral("100"), QStringLiteral("2024-06-12"), 92));
        w.add(QStringLiteral("Receipt"),
              receipt(sharma, QStringLiteral("200"), QStringLiteral("2024-09-03"), 93));
        w.add(QStringLiteral("Payment"),
              receipt(QStringLiteral("Iyer Supplies"), QStringLiteral("300"),
                      QStringLiteral("2024-02-10"), 94));
        const TallyCompany co = *w.c().selected();
        // The number of months is taken from the company's own dates with the same walk, so the
        // expected count follows the span that is read and is not fixed at 12.
        const qsizetype months = fenbridge::monthWalk(*co.startingFrom, *co.syncTo()).size();
        QVERIFY(months >= 12);
        QList<QByteArray> reads;
        // Connected after World has signed in and just before the pull, so reads from the
        // setting-up do not count. "PLRVouchers" picks out the voucher reads; requests for other
        // data and the imports are not recorded.
        QObject::connect(&w.tally, &tallysim::TallySimulator::requestServed, &w.tally,
                         [&](const QByteArray &body) {
                             if (body.contains("PLRVouchers"))
                                 reads.append(body);
                         });

        const auto results = w.pull();
        QVERIFY(results);
        for (const PullResult &r : *results)
            QCOMPARE(r.result, QStringLiteral("written"));
        // The year; June again; September again; February (its own month) and again.
        QCOMPARE(reads.size(), months + 4);
        // Checks the first and last day that a request asks for. The reads are kept in the order
        // served, so index months is the first one after the whole year.
        const auto span = [&](qsizetype i, const char *from, const char *to) {
            return reads[i].contains(QByteArray("<SVFROMDATE>") + from) &&
                   reads[i].contains(QByteArray("<SVTODATE>") + to);
        };
        QVERIFY(span(months, "20240601", "20240630"));
        QVERIFY(span(months + 1, "20240901", "20240930"));
        // February appears twice: once to look for the marker before writing, as it was not part
        // of the year read, and once after the write. June and September need only the second. The
        // last day is the 29th because 2024 is a leap year.
        QVERIFY(span(months + 2, "20240201", "20240229"));
        QVERIFY(span(months + 3, "20240201", "20240229"));
        QVERIFY(noDuplicates(w.book()));
    }

    // Four entries, of which one is written. The refusals in between must neither stop the run nor
    // keep the later entries from being handled, and each one reaches both the user and Pellora.
    void refusalsAreResults()
    {
        World w;
        // Tally has an unmarked receipt like this one: written all the same, with a warning.
        tallysim::Voucher like;
        // Same party, type, date and amount as entry 601, but no marker. It may be a payment
        // somebody typed in by hand or a different one of the same size, so it leads to a warning
        // and does not count as the entry written.
        like.date = QDate(2024, 8, 1);
        like.type = QStringLiteral("Receipt");
        like.entries = {{QStringLiteral("Sharma Traders Pvt. Ltd."), 600.0, {}},
                        {QStringLiteral("HDFC Bank"), -600.0, {}}};
        w.tally.addVoucher(firm, like);
        w.add(QStringLiteral("Receipt"),
              receipt(QStringLiteral("Sharma Traders Pvt. Ltd."), QStringLiteral("600"),
                      QStringLiteral("2024-08-01"), 601));
        // INV-7 exists, the other two do not. The bills add up to 600, less than the 900, so only
        // the missing numbers can be the reason. The message names both, in the order of the
        // payload, and nothing is written for the part that would have fitted.
        const qint64 noBill =
            w.add(QStringLiteral("Receipt"),
                  withBills(receipt(QStringLiteral("Sharma Traders Pvt. Ltd."),
                                    QStringLiteral("900"), QStringLiteral("2024-08-02"), 602),
                            {{QStringLiteral("INV-7"), 100.0},
                             {QStringLiteral("INV-99"), 200.0},
                             {QStringLiteral("INV-98"), 300.0}}));
        // A party that Tally knows under another spelling.
        const qint64 known = w.add(QStringLiteral("Client"),
                                   party(QStringLiteral("Sharma Traders Private Limited")));
        // Refused with a text of exactly 300 characters.
        const QString longName = QString(278, u'x');
        const qint64 tooLong =
            w.add(QStringLiteral("Receipt"),
                  receipt(longName, QStringLiteral("10"), QStringLiteral("2024-08-03"), 603));
        // Taken after the look-alike receipt was added, so before is 3 and the book must end with
        // 4.
        const qsizetype before = w.book().vouchers.size();

        const auto results = w.pull();
        QVERIFY(results);
        QCOMPARE(results->size(), 4);
        // The client comes first although it was staged third, as parties go before vouchers. The
        // text quotes the name of the ledger in Tally, not the spelling that was sent, so the user
        // can find it there.
        QCOMPARE(results->at(0).result,
                 QStringLiteral("refused: Tally already has ledger \"Sharma Traders Pvt. Ltd.\""));
        QCOMPARE(w.entry(known).status, QStringLiteral("Failed"));
        QCOMPARE(results->at(1).result, QStringLiteral("written"));
        QCOMPARE(results->at(1).warning, QStringLiteral("Tally already has one like it"));
        QCOMPARE(results->at(2).result,
                 QStringLiteral("refused: Tally has no bill INV-99, INV-98"));
        QCOMPARE(*w.entry(noBill).resultMsg, QStringLiteral("Tally has no bill INV-99, INV-98"));
        const QString refusal = QStringLiteral("Tally has no ledger \"%1\"").arg(longName);
        // The fixed words are 20 characters and the quotes 2, which with a name of 278 gives 300.
        // This guards the premise: with a changed wording the length would no longer be the one
        // meant to be tested.
        QCOMPARE(refusal.size(), 300);
        QCOMPARE(results->at(3).result, QStringLiteral("refused: ") + refusal);
        // Pellora gets the first 255 characters, while the user's result above keeps the whole
        // text.
        QCOMPARE(*w.entry(tooLong).resultMsg, refusal.left(255));
        QCOMPARE(w.book().vouchers.size(), before + 1);
    }

    // Bad input from the cloud: written as literal text, or refused before Tally sees it.
    void badInputNeverReachesTallyAsXml_data()
    {
        QTest::addColumn<QString>("kind");
        // The payload travels as JSON text and is parsed again in the test, so the column can be a
        // plain QByteArray and the value goes through a real dump and parse.
        QTest::addColumn<QByteArray>("payload"); // JSON
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("literal"); // what the book then holds, when written

        // Holds the characters that matter to XML, both kinds of quotes, the end of a CDATA
        // section and a closing NARRATION tag followed by a new element. Pasted into the request
        // unescaped, it would end the narration early and add an element of its own.
        const QString markup = QStringLiteral("A&B <i>\"x\"</i> 'y' ]]> </NARRATION><X/>");
        const auto json = [](const Json &j) { return QByteArray::fromStdString(j.dump()); };
        // This local hides the free function party() for the rest of the function, which is why
        // the rows below call party_().
        const QString party = QStringLiteral("Sharma Traders Pvt. Ltd.");
        const QString date = QStringLiteral("2024-09-01");
        QTest::newRow("narration with markup")
            << "Receipt" << json(receipt(party, "10", date, 1, markup)) << "written"
            << markup + QStringLiteral(" [PLR:1]");
        QTest::newRow("client name with markup")
            << "Client" << json(party_(markup)) << "written" << markup;
        // The number has to match a bill already in the book, so it is checked in both directions:
        // read from Tally as the open bill and written back as the bill settled.
        QTest::newRow("bill number with markup")
            << "Receipt"
            << json(withBills(receipt(party, "10", date, 2), {{QStringLiteral("INV-&<8>"), 10.0}}))
            << "written" << QStringLiteral("INV-&<8>");
        // XML 1.0 does not allow these characters even when escaped, so they cannot be written as
        // literal text as the markup above is. The three rows try the three places where text from
        // the cloud enters a request.
        QTest::newRow("control character in the narration")
            << "Receipt" << json(receipt(party, "10", date, 3, QStringLiteral("a\u0001b")))
            << "refused: The narration holds a control character; not written" << QString();
        QTest::newRow("control character in a name")
            << "Vendor" << json(party_(QStringLiteral("Bad\u0007Name")))
            << "refused: The name holds a control character; not written" << QString();
        QTest::newRow("control character in a bill number")
            << "Receipt"
            << json(withBills(receipt(party, "10", date, 4), {{QStringLiteral("INV\u001b7"), 5.0}}))
            << "refused: The invoice number holds a control character; not written" << QString();
        // Without an id there is nothing to put into the marker, and a later pull could not tell
        // that the entry was written. Refusing keeps the promise of one voucher for each entry.
        const QString noId = QStringLiteral("refused: Pellora gave no entry id; not written");
        QTest::newRow("no entryId")
            << "Receipt" << json(receipt(party, "10", date, nullptr)) << noId << QString();
        QTest::newRow("empty entryId")
            << "Receipt" << json(receipt(party, "10", date, "")) << noId << QString();
        // The id would give "[PLR:12]]", which contains "[PLR:12]". A search for entry 12 would
        // then take this voucher for its own.
        QTest::newRow("entryId ending the marker")
            << "Receipt" << json(receipt(party, "10", date, "12]"))
            << "refused: Pellora gave an entry id that cannot be marked in Tally (\"12]\"); not "
               "written"
            << QString();
        // Written as it is, this voucher would carry the markers of 4 and 5, and entry 4 would
        // count as written although it never was.
        QTest::newRow("narration with a marker")
            << "Receipt" << json(receipt(party, "10", date, 5, QStringLiteral("copy of [PLR:4]")))
            << "refused: The narration holds a write-back marker ([PLR:...]); not written"
            << QString();
        const QString noAmount = QStringLiteral("refused: No date or amount");
        // The texts fail for different reasons: "inf" and "nan" are not finite, 1e999 is beyond
        // the range of a double, -5 is negative, 0.004 rounds to 0.00, and the last two are no
        // number. All of them end in the same refusal.
        for (const char *amount : {"inf", "nan", "1e999", "-5", "0.004", "abc", ""})
            QTest::addRow("amount \"%s\"", amount)
                << "Receipt" << json(receipt(party, QString::fromLatin1(amount), date, 6))
                << noAmount << QString();
        QTest::newRow("unreadable date")
            << "Receipt" << json(receipt(party, "10", QStringLiteral("01/09/2024"), 7)) << noAmount
            << QString();
        // Both bills exist with 5000 open, so the sum is the only reason to refuse: 300 + 300.004
        // = 600.004, shown as 600.00, against 500.00.
        QTest::newRow("bills above the amount")
            << "Receipt"
            << json(withBills(
                   receipt(party, "500", date, 8),
                   {{QStringLiteral("INV-7"), 300.0}, {QStringLiteral("INV-&<8>"), 300.004}}))
            << "refused: The bills add up to 600.00, more than the amount 500.00" << QString();
        // Takes the bill as ready JSON because withBills() always writes both keys and a numeric
        // amount. The rows below need a key left out or an amount sent as text.
        const auto oneBill = [&](const Json &bill) {
            Json p = receipt(party, "500", date, 10);
            p["notes"] = {{"allocations", Json::array({bill})}};
            return json(p);
        };
        QTest::newRow("bill without an invoice number")
            << "Receipt" << oneBill(Json{{"amount", 100}})
            << "refused: A bill of the entry has no invoice number" << QString();
        QTest::newRow("bill amount not a number")
            << "Receipt" << oneBill(Json{{"invoiceNumber", "INV-7"}, {"amount", "inf"}})
            << "refused: A bill of the entry has an amount that is not a number" << QString();
        QTest::newRow("not a receipt or payment")
            << "Journal" << json(receipt(party, "10", date, 9))
            << "refused: Only receipts and payments are written into Tally, not \"Journal\""
            << QString();
    }
    // One run for each row. An empty literal marks the rows that must be refused; the others name
    // the text the book must hold afterwards, character for character.
    void badInputNeverReachesTallyAsXml()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, payload);
        QFETCH(QString, result);
        QFETCH(QString, literal);
        World w;
        const qint64 id = w.add(kind, Json::parse(payload.toStdString()));
        // Counted before the pull, so the checks hold for the ledgers and vouchers the book starts
        // with.
        const qsizetype vouchers = w.book().vouchers.size();
        const qsizetype ledgers = w.book().ledgers.size();
        const int requests = w.tally.requestCount();

        const auto results = w.pull();
        QVERIFY(results);
        QCOMPARE(results->size(), 1);
        QCOMPARE(results->first().result, result);
        if (literal.isEmpty()) {
            // Refused before anything was sent to Tally, and reported.
            QCOMPARE(w.book().vouchers.size(), vouchers);
            QCOMPARE(w.book().ledgers.size(), ledgers);
            QCOMPARE(w.entry(id).status, QStringLiteral("Failed"));
            // Reading from Tally is allowed before a refusal; an import is not.
            QCOMPARE(imports(w.tally), 0);
            Q_UNUSED(requests);
            return;
        }
        QCOMPARE(w.entry(id).status, QStringLiteral("Applied"));
        if (kind == QLatin1String("Client")) {
            QVERIFY(w.book().ledger(literal));
            QCOMPARE(w.book().ledgers.size(), ledgers + 1);
        } else {
            QCOMPARE(w.book().vouchers.size(), vouchers + 1);
            const tallysim::Voucher &v = w.book().vouchers.last();
            // The voucher rows put their literal in different places: the narration or the number
            // of the first bill. Either match will do, since in the row for the bill the narration
            // is just "Paid [PLR:2]".
            QVERIFY(v.narration == literal ||
                    (!v.entries[0].bills.isEmpty() && v.entries[0].bills[0].name == literal));
        }
    }

    // Switched off after World has signed in and selected the company, so the refusal comes from
    // the pull itself. The entry stays staged, and the user reads the same sentence in the message
    // and at the end of the log.
    void twoWayOffStopsAndSaysSo()
    {
        World w;
        w.h.pellora.state().twoWayEnabled = false;
        w.add(QStringLiteral("Receipt"), receipt(QStringLiteral("Cash"), QStringLiteral("1"),
                                                 QStringLiteral("2024-06-01"), 1));
        QVERIFY(!w.pull());
        const QString stop =
            QStringLiteral("Get from Pellora stopped: Two-way sync is off for this firm");
        QVERIFY(w.c().log().last().endsWith(stop));
        QCOMPARE(w.c().message(), stop);
        QVERIFY(!w.c().syncing());
        QCOMPARE(imports(w.tally), 0);
    }

    // Faults after Tally took the voucher: the next pull writes nothing and reports it.
    void exactlyOnceUnderFaults_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("report refused") << "refuse";
        QTest::newRow("report times out") << "slow";
        QTest::newRow("Tally's reply lost") << "drop";
    }
    // Two entries, so that the test sees whether the run goes on after the fault. After the first
    // pull entry 71 is in the book once in all three cases; 72 is there only if the run went on.
    // The second pull, without faults, has to bring all cases to the same end.
    void exactlyOnceUnderFaults()
    {
        QFETCH(QString, fault);
        World w;
        const qint64 first =
            w.add(QStringLiteral("Receipt"),
                  receipt(QStringLiteral("Sharma Traders Pvt. Ltd."), QStringLiteral("250"),
                          QStringLiteral("2024-10-01"), 71));
        const qint64 second =
            w.add(QStringLiteral("Receipt"),
                  receipt(QStringLiteral("Sharma Traders Pvt. Ltd."), QStringLiteral("260"),
                          QStringLiteral("2024-10-02"), 72));
        const QString report = QStringLiteral("/account/tally/stage/report");
        if (fault == QLatin1String("refuse")) {
            w.h.pellora.faults().refuse.next(1, report);
        } else if (fault == QLatin1String("slow")) {
            // The controller waits one second and the simulator takes three, so the report times
            // out with a wide margin on a slow machine.
            w.c().setApiLimits(1000ms, 30s);
            w.h.pellora.faults().slowMs = 3000;
            w.h.pellora.faults().slow.next(1, report);
        } else {
            // Tally stores the voucher and then does not answer. Narrowing the fault to the id
            // "Vouchers" lets the other requests through; otherwise the run would stop before it
            // had written anything.
            w.tally.faults().dropReply = true;
            w.tally.faults().onlyId = QStringLiteral("Vouchers");
        }

        const auto results = w.pull();
        if (fault == QLatin1String("refuse")) {
            // A refused report is a result; the run goes on.
            QVERIFY(results);
            QCOMPARE(results->at(0).result,
                     QStringLiteral("written; not reported: Refused by the simulator"));
            QCOMPARE(results->at(1).result, QStringLiteral("written"));
            // Pellora did not take the report, so the entry is still open there and the next pull
            // receives it without help from the test.
            QCOMPARE(w.entry(first).status, QStringLiteral("Approved"));
        } else {
            // The run stops at the first entry, and the user is told.
            QVERIFY(!results);
            // Pellora's silence is told in the sync card, naming it; Tally's under its address.
            const bool cloud = fault == QLatin1String("slow");
            const std::optional<QString> told = cloud ? w.c().cloudProblem() : w.c().message();
            QVERIFY(told && told->startsWith(QStringLiteral("Get from Pellora stopped: ")));
            // The problem is told in one place only; the other one has to stay empty.
            QCOMPARE(cloud ? w.c().message() : w.c().cloudProblem(), std::optional<QString>());
            if (cloud)
                QCOMPARE(*told, QStringLiteral("Get from Pellora stopped: Pellora at %1 did not "
                                               "answer in time. Tally is fine; try again in a "
                                               "while")
                                    .arg(w.c().apiUrl()));
            QVERIFY(w.c().log().join('\n').contains(QStringLiteral("Get from Pellora stopped: ")));
            // A run that goes on after losing contact could not say what became of the entries.
            // The second one is therefore left unwritten until the next pull.
            QCOMPARE(marked(w.book(), QStringLiteral("72")), 0);
            // However it ended on Pellora's side, it is offered again.
            w.entry(first).status = QStringLiteral("Approved");
        }
        QVERIFY(!w.c().syncing());
        QCOMPARE(marked(w.book(), QStringLiteral("71")), 1);

        // The Tally fault is a lasting switch and has to be cleared, whereas those set with
        // next(1) are used up by the first pull. The longer limit takes back the one second set
        // for the slow case.
        w.tally.faults() = {};
        w.c().setApiLimits(10s, 30s);
        const auto next = w.pull();
        QVERIFY(next);
        // In the refused case only the first entry is still open, in the others both are. The loop
        // holds for either number.
        for (const PullResult &r : *next)
            QCOMPARE(r.result, QStringLiteral("written"));
        QCOMPARE(w.entry(first).status, QStringLiteral("Applied"));
        QCOMPARE(w.entry(second).status, QStringLiteral("Applied"));
        QCOMPARE(marked(w.book(), QStringLiteral("71")), 1);
        QCOMPARE(marked(w.book(), QStringLiteral("72")), 1);
        QVERIFY(noDuplicates(w.book()));
    }

    // The program killed between Tally's acceptance and the report: a child process pulls,
    // and dies the moment Tally has taken the voucher. A new start then pulls again.
    void killedBetweenWriteAndReport()
    {
        World w;
        const qint64 id = w.add(QStringLiteral("Receipt"),
                                receipt(QStringLiteral("Sharma Traders Pvt. Ltd."),
                                        QStringLiteral("880"), QStringLiteral("2024-11-05"), 81));
        // A real second process is needed here: only the death of one leaves the settings, the
        // lock and the entry just as a crash would. The simulators stay in this process and
        // outlive it.
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("FENBRIDGE_CHILD_TALLY"), w.tally.url().toString());
        env.insert(QStringLiteral("FENBRIDGE_CHILD_PELLORA"), w.h.pellora.sim.url().toString());
        // On this program's settings, as a second copy started on the same computer: the
        // write-back lock it dies holding must not keep the next pull out.
        env.insert(QStringLiteral("FENBRIDGE_CHILD_SETTINGS"), w.h.store().path());
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Killed while the simulator is still answering the import: the child cannot have
        // read the reply, let alone reported it.
        bool killed = false;
        // The request must be an import and carry this entry's marker, so the child survives its
        // earlier reads of Tally and dies at exactly this write. The flag keeps the kill to one
        // and proves afterwards that the point was reached.
        QObject::connect(&w.tally, &tallysim::TallySimulator::requestServed, &child,
                         [&](const QByteArray &body) {
                             if (!killed && body.contains("Import Data") &&
                                 body.contains("[PLR:81]")) {
                                 killed = true;
                                 child.kill();
                             }
                         });
        // Starts this same test program again and has it run only the class WriteBackChild, picked
        // by name.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("WriteBackChild")});
        // The simulators that serve the child live in this process, so the wait goes through
        // waitUntil() and not through a blocking wait on the process. The 90 seconds cover the
        // start, the sign-in and the reads before the write.
        QVERIFY(waitUntil([&] { return child.state() == QProcess::NotRunning; }, 90s));
        QVERIFY(killed);
        // Tells a kill from an ordinary end. Had the child's pull returned, its QFAIL would have
        // ended the process normally and this check would fail.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QCOMPARE(marked(w.book(), QStringLiteral("81")), 1);
        QCOMPARE(w.entry(id).status, QStringLiteral("Approved"));
        QCOMPARE(w.entry(id).reports, 0);
        // The lock file is still there because its owner had no chance to remove it. QLockFile
        // records the owner's process id and treats a lock as stale once that process is gone, so
        // the pull below can take it over.
        QVERIFY(QFile::exists(AppController::writeBackLockPath(w.h.store().path())));

        const auto next = w.pull();
        QVERIFY(next);
        QCOMPARE(next->size(), 1);
        QCOMPARE(next->first().result, QStringLiteral("written"));
        QCOMPARE(w.entry(id).status, QStringLiteral("Applied"));
        QCOMPARE(marked(w.book(), QStringLiteral("81")), 1);
        QVERIFY(noDuplicates(w.book()));
    }

    // The session ends on the report after Tally took the voucher: the run stops, the user is
    // signed out, and after a new sign-in the next pull only reports what the marker finds.
    void sessionEndsAfterTheWrite()
    {
        // Differs from a refused report in that the run cannot go on: without a session no further
        // entry could be reported, so the payment, 97, must stay unwritten.
        World w;
        const qint64 first =
            w.add(QStringLiteral("Receipt"),
                  receipt(QStringLiteral("Sharma Traders Pvt. Ltd."), QStringLiteral("310"),
                          QStringLiteral("2024-10-08"), 96));
        const qint64 second = w.add(QStringLiteral("Payment"),
                                    receipt(QStringLiteral("Iyer Supplies"), QStringLiteral("320"),
                                            QStringLiteral("2024-10-09"), 97));
        w.h.pellora.faults().invalidSession.next(1, QStringLiteral("/account/tally/stage/report"));

        QVERIFY(!w.pull());
        QVERIFY(!w.c().signedIn());
        QVERIFY(!w.c().syncing());
        QCOMPARE(w.c().message(), QStringLiteral("Your session has expired. Sign in again."));
        QVERIFY(w.c().log().join('\n').contains(QStringLiteral("Get from Pellora stopped: ")));
        QCOMPARE(marked(w.book(), QStringLiteral("96")), 1);
        QCOMPARE(marked(w.book(), QStringLiteral("97")), 0);
        // The report did not count, so the first entry is still "Approved" and is offered again
        // without the test resetting it.
        QCOMPARE(w.entry(first).reports, 0);

        w.h.signIn();
        QVERIFY(waitUntil([&] { return w.c().selected().has_value(); }));
        const auto next = w.pull();
        QVERIFY(next);
        // Both come back as written, but for different reasons: 96 is found by its marker, 97 is
        // written only now.
        QCOMPARE(next->size(), 2);
        for (const PullResult &r : *next)
            QCOMPARE(r.result, QStringLiteral("written"));
        QCOMPARE(w.entry(first).status, QStringLiteral("Applied"));
        QCOMPARE(w.entry(second).status, QStringLiteral("Applied"));
        QCOMPARE(marked(w.book(), QStringLiteral("96")), 1);
        QCOMPARE(marked(w.book(), QStringLiteral("97")), 1);
        QVERIFY(noDuplicates(w.book()));
    }

    // Pellora cannot be reached for the counts once every entry was written and reported: the
    // pull still answers its results (the user must see what was written), and says nothing
    // stopped.
    void countsUnreadAfterThePullKeepTheResults()
    {
        // The fault is bound to the path of the counts, so the write and its report, which has a
        // path of its own, go through. What is left to check is that a failure after the work does
        // not turn the work into a failed run.
        World w;
        const qint64 id = w.add(QStringLiteral("Receipt"),
                                receipt(QStringLiteral("Sharma Traders Pvt. Ltd."),
                                        QStringLiteral("150"), QStringLiteral("2024-12-04"), 99));
        // Twice: a reply lost on a kept-alive connection is asked for once more.
        w.h.pellora.faults().dropReply.next(2, QStringLiteral("/account/tally/stage/list"));
        const auto results = w.pull();
        QVERIFY(results);
        QCOMPARE(results->size(), 1);
        QCOMPARE(results->first().result, QStringLiteral("written"));
        QCOMPARE(w.entry(id).status, QStringLiteral("Applied"));
        const QString log = w.c().log().join('\n');
        QVERIFY(!log.contains(QStringLiteral("Get from Pellora stopped")));
        // The failure is kept in the log only. A message would suggest to the user that entries
        // are missing.
        QVERIFY(log.contains(QStringLiteral("Waiting counts: not read")));
        QVERIFY(!w.c().message());
        QVERIFY(!w.c().syncing());
        QVERIFY(w.c().signedIn());
    }

    // A second Fenbridge on the same settings (started twice) that is writing into Tally keeps
    // this one from writing beside it: both would find the entry unwritten and write it.
    void anotherWriteBackOnTheMachineWaits()
    {
        World w;
        const qint64 id = w.add(QStringLiteral("Receipt"),
                                receipt(QStringLiteral("Sharma Traders Pvt. Ltd."),
                                        QStringLiteral("140"), QStringLiteral("2024-12-03"), 98));
        QLockFile other(AppController::writeBackLockPath(w.h.store().path()));
        // QLockFile also keeps out a second lock object of the same process, so no child process
        // is needed here. The 0 means no waiting: the lock has to be free at once.
        QVERIFY(other.tryLock(0));
        QVERIFY(!w.pull());
        QCOMPARE(imports(w.tally), 0);
        // The entry was neither written nor reported as failed. Being locked out says nothing
        // about the entry, so it stays open for the next pull.
        QCOMPARE(w.entry(id).status, QStringLiteral("Approved"));
        QVERIFY(!w.c().syncing());
        QVERIFY(w.c().message()->contains(QStringLiteral("another Fenbridge")));

        other.unlock();
        const auto results = w.pull();
        QVERIFY(results);
        QCOMPARE(results->first().result, QStringLiteral("written"));
        QCOMPARE(marked(w.book(), QStringLiteral("98")), 1);
        // Released at the end: a later pull (or the other program) may write again.
        QVERIFY(other.tryLock(0));
    }

    // Signing out while a write-back runs waits for its end, as for a sync run: the entry is
    // written and reported, and then the user is signed out.
    void signOutWaitsForTheWriteBack()
    {
        World w;
        const qint64 id = w.add(QStringLiteral("Receipt"),
                                receipt(QStringLiteral("Sharma Traders Pvt. Ltd."),
                                        QStringLiteral("125"), QStringLiteral("2024-12-02"), 95));
        // The pull starts with this call, not with runTask(): syncing() is already true on the
        // next line. That leaves room to sign out while the run is under way.
        auto task = w.c().pullApproved(*w.c().selected());
        QVERIFY(w.c().syncing());
        w.c().signOut();
        // The sign-out has been asked for but not carried out. Ending the session here could leave
        // a voucher in Tally that can no longer be reported.
        QVERIFY(w.c().signedIn());
        const auto results = runTask(std::move(task));
        QVERIFY(results);
        QCOMPARE(results->first().result, QStringLiteral("written"));
        QCOMPARE(w.entry(id).status, QStringLiteral("Applied"));
        QVERIFY(!w.c().syncing());
        QVERIFY(!w.c().signedIn());
    }

    // The call has two forms: without the flag it only counts, with true it links. The counting
    // comes first so that the user can see the numbers before anything changes on Pellora's side.
    void linkOldEntriesCountsThenLinks()
    {
        World w;
        pellorasim::Company *co = w.h.pellora.state().companyById(w.companyId);
        QVERIFY(co);
        co->backfillDuplicate = 1;
        co->backfillRows = {Json{{"guid", "5a1e0000-0000"}, {"name", "Sales 4"}}};
        // Three vouchers that Pellora has already received, with the guids g0 to g2. They are the
        // 3 candidates counted below and the 3 linked after that.
        for (int i = 0; i < 3; ++i) {
            pellorasim::ReceivedVoucher v;
            v.guid = QStringLiteral("g%1").arg(i);
            co->vouchers.insert(v.guid, v);
        }
        const auto counted = runTask(w.c().linkOldEntries(*w.c().selected()));
        QVERIFY(counted);
        QCOMPARE(counted->counts["candidates"].get<int>(), 3);
        QCOMPARE(counted->counts["duplicate"].get<int>(), 1);
        QCOMPARE(counted->rows.size(), 1);
        const auto linked = runTask(w.c().linkOldEntries(*w.c().selected(), true));
        QVERIFY(linked);
        QCOMPARE(linked->counts["linked"].get<int>(), 3);

        // Refuses the next request, which is a plain count. The answer is then empty and not a set
        // of zeros, and the reason is found in the log.
        w.h.pellora.faults().refuse.next(1, QStringLiteral("/account/tally/link/backfill"));
        QVERIFY(!runTask(w.c().linkOldEntries(*w.c().selected())));
        QVERIFY(w.c().log().last().endsWith(
            QStringLiteral("Linking old entries: Refused by the simulator")));
    }

private:
    // Forwards to the free party() under another name, for the data function whose local variable
    // is called party.
    static Json party_(const QString &name) { return party(name); }
};

FENBRIDGE_TEST(AppWriteBackTest);

// The program of killedBetweenWriteAndReport: signs in to the simulators named in its
// environment and pulls. Skipped when run on its own.
class WriteBackChild : public QObject {
    Q_OBJECT

private slots:
    // Runs in the child process and is meant never to finish: the parent kills it during the pull.
    // Everything before the pull repeats what World does, but with an address for both simulators
    // from outside.
    void pull()
    {
        const QString tally = qEnvironmentVariable("FENBRIDGE_CHILD_TALLY");
        const QString pellora = qEnvironmentVariable("FENBRIDGE_CHILD_PELLORA");
        if (tally.isEmpty() || pellora.isEmpty())
            QSKIP("only as the child of killedBetweenWriteAndReport");
        QTemporaryDir dir;
        // Set before the settings store and the controller are created, so that whatever they
        // place in the configuration directory lands in the temporary one and not with the user's
        // own.
        qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
        const QString settings = qEnvironmentVariable("FENBRIDGE_CHILD_SETTINGS");
        // The parent's settings file, when given. The path of the write-back lock is derived from
        // it, so parent and child compete for the same lock.
        SettingsStore store(settings.isEmpty() ? dir.filePath(QStringLiteral("settings.json"))
                                               : settings);
        runTask(store.open());
        AppController c(store);
        runTask(c.setTallyUrl(tally));
        runTask(c.signIn(pellora, QString::fromLatin1(pellorasim::ownerUser),
                         QString::fromLatin1(pellorasim::ownerPassword)));
        // Waits for the controller to be idle as well as for the selection, so that the pull does
        // not meet work still running from the sign-in.
        QVERIFY(waitUntil([&] { return c.selected().has_value() && !c.busy(); }));
        runTask(c.pullApproved(*c.selected()));
        // Reached only if the kill did not come in time. The process then ends normally, which the
        // parent notices by the exit status.
        QFAIL("the pull should not have come back");
    }
};

FENBRIDGE_TEST(WriteBackChild);
#include "app_writeback_test.moc"
