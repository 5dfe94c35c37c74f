// TallyClient and TallyHttpSource against the Tally simulator in-process: the messages of the
// connection test, the readers on replies with every quirk of real ones, and the two import
// requests accepted into the simulator's books.

#include "run_task.h"
#include "sim/sample/sample_company.h"
#include "sim/tally/tally_simulator.h"
#include "tally/tally_client.h"
#include "tally/tally_readers.h"
#include "tally/tally_requests.h"
#include "tally/tally_source.h"
#include "test_main.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>
#include <nlohmann/json.hpp>

using fenbridge::TallyClient;
using fenbridge::TallyHttpSource;
using fenbridge::testing::runTask;
using tallysim::TallySimulator;

namespace {

// Turns empty text into nullopt. An optional that holds an empty string is not equal to nullopt,
// so without this step a blank field in the book would count as a difference from a field that was
// read as absent.
std::optional<QString> nonEmpty(const QString &text)
{
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

// What the readers should make of the simulator's books.
fenbridge::TallyCompany expected(const tallysim::Company &c)
{
    // Filled by position, so the order of values here has to follow the order of the target's
    // fields.
    return {c.name, c.guid, c.startingFrom, c.booksFrom, c.endingAt};
}

fenbridge::TallyGroup expected(const tallysim::Group &g)
{
    return {g.guid, g.name, g.parent, g.alterId};
}

// Builds the ledger a correct read should give. Blank GSTIN, PAN, phone and email become nullopt,
// and guid and alterId are copied as they are.
fenbridge::TallyLedger expected(const tallysim::Ledger &l)
{
    fenbridge::TallyLedger t;
    t.guid = l.guid;
    t.name = l.name;
    t.parent = l.parent;
    t.openingBalance = l.openingBalance;
    t.gstin = nonEmpty(l.gstin);
    t.pan = nonEmpty(l.pan);
    // The mobile number wins over the phone. The phone is used only when there is no mobile, and
    // with both empty the result is nullopt.
    t.phone = l.mobile.isEmpty() ? nonEmpty(l.phone) : l.mobile;
    t.email = nonEmpty(l.email);
    // Only the last mailing entry counts, so earlier ones are ignored. With no entry at all,
    // address and PIN code keep their defaults.
    if (!l.mailing.isEmpty()) {
        QStringList lines;
        for (const QString &line : l.mailing.last().address)
            if (!line.trimmed().isEmpty())
                lines << line.trimmed();
        // The lines were trimmed and the blank ones dropped before joining, so "12 MG Road ", ""
        // and "Pune" give "12 MG Road, Pune". If no line has text the address is nullopt.
        t.address = nonEmpty(lines.join(QStringLiteral(", ")));
        t.pinCode = nonEmpty(l.mailing.last().pinCode);
    }
    t.alterId = l.alterId;
    return t;
}

// Stock items are read into the same type as ledgers. Only these three fields are filled; the
// others stay at their defaults.
fenbridge::TallyLedger expected(const tallysim::StockItem &s)
{
    fenbridge::TallyLedger t;
    t.guid = s.guid;
    t.name = s.name;
    t.alterId = s.alterId;
    return t;
}

// Splits one signed amount into two unsigned columns: -150 gives {ledger, 150, 0} and 150 gives
// {ledger, 0, 150}. Callers skip zero amounts beforehand, as a zero would give a line with both
// columns empty.
fenbridge::VoucherLine line(const tallysim::LedgerEntry &e)
{
    return e.amount < 0 ? fenbridge::VoucherLine{e.ledger, -e.amount, 0.0}
                        : fenbridge::VoucherLine{e.ledger, 0.0, e.amount};
}

// Builds the voucher a correct read should give. The legacy flag says which reply form the
// simulator is sending and affects only the lines; stock and bills are worked out the same way for
// both forms.
fenbridge::TallyVoucher expected(const tallysim::Voucher &v, bool legacy)
{
    fenbridge::TallyVoucher t;
    t.guid = v.guid;
    t.alterId = v.alterId;
    t.masterId = v.masterId;
    t.date = v.date;
    t.type = v.type;
    t.number = v.number;
    t.reference = v.reference;
    t.narration = v.narration;
    t.isCancelled = v.isCancelled;
    t.isOptional = v.isOptional;
    // Zero entries must be left out here, because the test for an empty list below decides whether
    // the inventory allocations stand in for the ledger entries.
    for (const auto &e : v.entries)
        if (e.amount != 0)
            t.lines.append(line(e));
    // The accounting allocations of inventory count as lines only in the older form, or
    // when no ledger entry gave a line.
    if (legacy || t.lines.isEmpty())
        for (const auto &i : v.inventory)
            for (const auto &a : i.allocations)
                if (a.amount != 0)
                    t.lines.append(line(a));
    // Stock is all or nothing. If the second of three inventory entries has two allocations, the
    // loop stops there and the first one, already appended, is cleared again, so a partly
    // described voucher never shows some of its items.
    bool whole = true;
    for (const auto &i : v.inventory) {
        if (i.allocations.size() != 1 || i.quantity <= 0) {
            whole = false;
            break;
        }
        // Indexing the first allocation is valid because the check above let through only entries
        // with exactly one. The amount loses its sign, while the quantity is already known to be
        // positive.
        t.stock.append(
            {i.item, i.allocations[0].ledger, i.quantity, i.unit, i.rate, std::abs(i.amount)});
    }
    if (!whole)
        t.stock.clear();
    for (const auto &e : v.entries)
        for (const auto &b : e.bills) {
            // The first named new reference wins, across all entries; later ones are ignored.
            if (b.type == QLatin1String("New Ref") && !b.name.isEmpty() && t.newBill.isEmpty())
                t.newBill = b.name;
            // Each named bill settled by the voucher is recorded with its amount as a positive
            // number, whichever side the entry is on.
            if (b.type == QLatin1String("Agst Ref") && !b.name.isEmpty())
                t.againstBills.set(b.name, std::abs(b.amount));
        }
    return t;
}

// "" when equal, else where the lists first differ.
template <typename T> QString difference(const QList<T> &got, const QList<T> &want)
{
    // Walks the shared length before looking at the counts, so a missing item is reported where it
    // is missing: got A, C against wanted A, B, C names item 1 with the guid of B.
    for (qsizetype i = 0; i < std::min(got.size(), want.size()); ++i)
        if (!(got[i] == want[i]))
            return QStringLiteral("item %1 (%2) differs").arg(i).arg(want[i].guid);
    // Reached only when the shared part is equal, so one list is the beginning of the other.
    if (got.size() != want.size())
        return QStringLiteral("%1 items read, %2 in the book").arg(got.size()).arg(want.size());
    return {};
}

// Fetches the simulator's books as JSON over HTTP. The result is empty if the reply did not finish
// in the wait. The reply is declared after the manager so that it is destroyed first; the manager
// owns its replies and would otherwise delete it a second time.
QByteArray getBook(const QUrl &base)
{
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(
        manager.get(QNetworkRequest(QUrl(base.toString() + "/_sim/book"))));
    if (!fenbridge::testing::waitUntil([&] { return reply->isFinished(); }))
        return {};
    return reply->readAll();
}

} // namespace

// Each test talks over HTTP to a simulator of its own, changes its books or faults directly
// through _sim, and compares what the client or source reads with values built by the expected()
// overloads.
class TallySimIntegrationTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TallySimulator> _sim;
    // Name of the generated company, taken before a test can add or activate another, and used to
    // look up its book.
    QString _company;

private slots:
    // Qt Test runs this before every test function and every data row, so faults and edits made by
    // one test do not reach the next.
    void init()
    {
        _sim = std::make_unique<TallySimulator>(tallysim::sample::generate(21, 600));
        QVERIFY(_sim->listen());
        _company = _sim->currentCompany().name;
    }
    void cleanup() { _sim.reset(); }

    void connectionTestSucceeds()
    {
        tallysim::Company second =
            tallysim::sample::generateCompany({4, 20, 0, 0, "Mehta Agencies", 2023});
        _sim->book().addCompany(second);
        // The active company is deliberately not the first in the list, so taking the first one as
        // active would fail. The list itself is still expected in the order of adding.
        _sim->setActiveCompany("Mehta Agencies");
        const auto result = runTask(TallyClient(_sim->url().toString()).test());
        QVERIFY(result.succeeded());
        QCOMPARE(result.activeCompany, std::optional<QString>("Mehta Agencies"));
        QCOMPARE(result.companies.size(), 2);
        QVERIFY(result.companies[0] == expected(_sim->company(_company)));
        QVERIFY(result.companies[1] == expected(_sim->company("Mehta Agencies")));
    }

    // The start text stops before the port, so the rows do not depend on which port is in use.
    // Note the meaning of reached: a reply with status 500 counts as not reached, while a reply
    // that arrives but cannot be parsed counts as reached.
    void connectionTestMessages_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("reached");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("inside");
        QTest::newRow("Tally not running")
            << "closed" << false << "Nothing answered at http://127.0.0.1:"
            << "(F1 Help > Settings > Connectivity > Client/Server, port 9000)";
        QTest::newRow("status 500") << "500" << false << "Tally at http://127.0.0.1:"
                                    << "answered but refused the request (HTTP 500)";
        QTest::newRow("silent") << "silent" << false << "Tally did not reply within 15 seconds."
                                << "";
        QTest::newRow("reply cut short") << "malformed" << true << "Could not parse the reply: "
                                         << "";
    }
    void connectionTestMessages()
    {
        QFETCH(QString, fault);
        QFETCH(bool, reached);
        QFETCH(QString, start);
        QFETCH(QString, inside);
        std::chrono::milliseconds limit = TallyClient::defaultLimit;
        if (fault == QLatin1String("closed")) {
            // The address is still taken from the simulator after this, so the client is sent to a
            // port where nothing listens.
            _sim->close();
        } else if (fault == QLatin1String("500")) {
            _sim->faults().httpStatus = 500;
        } else if (fault == QLatin1String("silent")) {
            _sim->faults().neverAnswer = true;
            // Shortened so that the row does not wait out the default limit. The expected message
            // names 15 seconds all the same.
            limit = std::chrono::milliseconds(300);
        } else {
            // Takes every other fault name, so a row with a new fault needs its own branch above.
            _sim->faults().malformedXml = true;
        }
        const auto result = runTask(TallyClient(_sim->url().toString(), limit).test());
        QCOMPARE(result.reached, reached);
        // Must come before the lines that dereference the error; a failed QVERIFY leaves the
        // function.
        QVERIFY(result.error);
        QVERIFY2(result.error->startsWith(start), qPrintable(*result.error));
        QVERIFY2(result.error->contains(inside), qPrintable(*result.error));
        QVERIFY(result.companies.isEmpty());
    }

    void namesWithInvalidUtf8StillParse()
    {
        _sim->faults().invalidUtf8 = true;
        const auto result = runTask(TallyClient(_sim->url().toString()).test());
        QVERIFY(result.succeeded());
        QCOMPARE(result.companies.size(), 1);
        // The bad bytes are expected to become a single replacement character at the end of the
        // name, with the rest intact.
        QCOMPARE(result.companies[0].name, _company + QChar(0xFFFD));
    }

    // Reads each kind of record in full and compares it with the book, order included.
    void sourceReadsWhatTheBookHolds()
    {
        TallyHttpSource source(TallyClient(_sim->url().toString()), _company);
        const tallysim::Company &book = _sim->company(_company);

        QList<fenbridge::TallyGroup> groups;
        for (const auto &g : book.groups)
            groups << expected(g);
        QCOMPARE(difference(runTask(source.groups()), groups), QString());

        QList<fenbridge::TallyLedger> ledgers;
        for (const auto &l : book.ledgers)
            ledgers << expected(l);
        QCOMPARE(difference(runTask(source.ledgers()), ledgers), QString());

        QList<fenbridge::TallyLedger> items;
        for (const auto &s : book.stockItems)
            items << expected(s);
        QCOMPARE(difference(runTask(source.stockItems()), items), QString());

        const QDate from(2024, 5, 1), to(2024, 5, 31);
        QList<fenbridge::TallyVoucher> may;
        for (const auto &v : book.vouchers)
            if (v.date >= from && v.date <= to)
                may << expected(v, false);
        // Guards the comparison below, which would pass without proving much if the month held few
        // or no vouchers. Both ends of the range are inclusive.
        QVERIFY(may.size() > 20);
        QCOMPARE(difference(runTask(source.vouchers(from, to)), may), QString());
    }

    void incrementalReadsFindOnlyWhatChanged()
    {
        TallyHttpSource source(TallyClient(_sim->url().toString()), _company);
        tallysim::Company &book = _sim->company(_company);
        // The highest alter id so far. A read above it has to be empty until something changes,
        // which the next line checks before the ledger is edited.
        const qint64 masters = book.lastAlterId;
        QVERIFY(runTask(source.ledgers(masters)).isEmpty());
        const tallysim::Ledger &changed = _sim->alterLedger(
            _company, book.ledgers[40].name, [](tallysim::Ledger &l) { l.email = "new@mail.in"; });
        const auto ledgers = runTask(source.ledgers(masters));
        QCOMPARE(ledgers.size(), 1);
        QVERIFY(ledgers[0] == expected(changed));

        const QString guid = book.vouchers[100].guid;
        const QDate date = book.vouchers[100].date;
        // Taken again after the ledger edit and just before the voucher edit, so that only the
        // voucher lies above it. The date range alone would also bring in other vouchers of that
        // day.
        const qint64 before = book.lastAlterId;
        _sim->alterVoucher(_company, guid, [](tallysim::Voucher &v) { v.narration = "Corrected"; });
        const auto vouchers = runTask(source.vouchers(date, date, before));
        QCOMPARE(vouchers.size(), 1);
        QCOMPARE(vouchers[0].guid, guid);
        QCOMPARE(vouchers[0].narration, QStringLiteral("Corrected"));
    }

    // Switches the book to the older reply form, where the allocations of inventory count as lines
    // beside the ledger entries, hence true for expected().
    void olderRepliesReadTheSame()
    {
        tallysim::Company &book = _sim->company(_company);
        book.legacyEntries = true;
        TallyHttpSource source(TallyClient(_sim->url().toString()), _company);
        const QDate from(2024, 6, 1), to(2024, 6, 30);
        QList<fenbridge::TallyVoucher> june;
        for (const auto &v : book.vouchers)
            if (v.date >= from && v.date <= to)
                june << expected(v, true);
        QCOMPARE(difference(runTask(source.vouchers(from, to)), june), QString());
    }

    void importRequestsAreAccepted()
    {
        TallyClient client(_sim->url().toString());
        tallysim::Company &book = _sim->company(_company);
        // A receipt against the first sales bill of the year.
        const tallysim::Voucher *sale = nullptr;
        // The first entry is taken to be the party's, with the bill on it; the ledger and bill
        // name below come from there.
        for (const auto &v : book.vouchers)
            if (v.type == QLatin1String("Sales") && !v.entries[0].bills.isEmpty() &&
                !v.isCancelled) {
                sale = &v;
                break;
            }
        QVERIFY(sale);
        // Copied out of the voucher, because the import adds to the same list and may move its
        // elements, after which the sale pointer must not be used.
        const QString party = sale->entries[0].ledger;
        const QString billName = sale->entries[0].bills[0].name;
        // Only 100 of the 150 is set against the bill. The remaining 50 should appear as a second
        // bill entry, "On Account", which is checked below.
        const QString request = fenbridge::tallyrequests::createVoucherRequest(
            _company, fenbridge::BillAmounts{{billName, 100.0}}, QDate(2024, 9, 2), "HDFC Bank",
            "Part payment [PLR:991]", party, 150.0, "Receipt");
        // No refusal means the import was accepted.
        QCOMPARE(fenbridge::tallyreaders::importRefusal(runTask(client.request(request))),
                 std::nullopt);

        // The name holds an ampersand, quotes and angle brackets, so it survives only if the
        // request escapes them for XML and the reader restores them.
        const QString ledgerRequest = fenbridge::tallyrequests::createLedgerRequest(
            _company, QStringLiteral("ravi@example.in"), "Ravi & \"Sons\" <Pune>", "Sundry Debtors",
            QStringLiteral("98220 00000"));
        QCOMPARE(fenbridge::tallyreaders::importRefusal(runTask(client.request(ledgerRequest))),
                 std::nullopt);

        const auto json = nlohmann::ordered_json::parse(getBook(_sim->url()).toStdString());
        const auto &company = json["companies"][0];
        // Relies on the simulator adding imported records at the end of its lists.
        const auto &v = company["vouchers"].back();
        QCOMPARE(v["narration"].get<std::string>(), std::string("Part payment [PLR:991]"));
        QCOMPARE(v["type"].get<std::string>(), std::string("Receipt"));
        QCOMPARE(v["date"].get<std::string>(), std::string("2024-09-02"));
        QCOMPARE(QString::fromStdString(v["entries"][0]["ledger"].get<std::string>()), party);
        QCOMPARE(v["entries"][0]["amount"].get<double>(), 150.0);
        QCOMPARE(v["entries"][0]["bills"].size(), std::size_t(2));
        QCOMPARE(v["entries"][0]["bills"][1]["type"].get<std::string>(), std::string("On Account"));
        // The bank's entry balances the party's: 150 and -150 add up to zero.
        QCOMPARE(v["entries"][1]["amount"].get<double>(), -150.0);
        const auto &l = company["ledgers"].back();
        QCOMPARE(l["name"].get<std::string>(), std::string("Ravi & \"Sons\" <Pune>"));
        QCOMPARE(l["parent"].get<std::string>(), std::string("Sundry Debtors"));
        QCOMPARE(l["mobile"].get<std::string>(), std::string("98220 00000"));
        QCOMPARE(l["email"].get<std::string>(), std::string("ravi@example.in"));

        // The write-back finds both where it looks for them.
        TallyHttpSource source(client, _company);
        const auto vouchers = runTask(source.vouchers(QDate(2024, 9, 2), QDate(2024, 9, 2)));
        QVERIFY(std::any_of(vouchers.begin(), vouchers.end(),
                            [](const auto &x) { return x.narration.contains("[PLR:991]"); }));
        const auto ledgers = runTask(source.ledgers());
        QCOMPARE(ledgers.last().name, QStringLiteral("Ravi & \"Sons\" <Pune>"));

        // Refusals come back as Tally words them.
        const QString unknown = fenbridge::tallyrequests::createVoucherRequest(
            _company, {}, QDate(2024, 9, 2), "No Such Bank", "x", party, 10.0, "Payment");
        QCOMPARE(fenbridge::tallyreaders::importRefusal(runTask(client.request(unknown))),
                 std::optional<QString>("Ledger 'No Such Bank' does not exist!"));
        // The same ledger was accepted above, so sending it again is a duplicate. This refusal is
        // expected as the general message.
        QCOMPARE(fenbridge::tallyreaders::importRefusal(runTask(client.request(ledgerRequest))),
                 std::optional<QString>("Tally did not accept it"));
    }
};

// The moc include after this is needed because the Q_OBJECT class is defined in a .cpp file.
FENBRIDGE_TEST(TallySimIntegrationTest);
#include "tally_sim_integration_test.moc"
