// The book model: JSON in and out, the IDs Tally would assign, and the changes a test makes
// between sync runs.

#include "sim/sample/tally_book.h"
#include "tally_sim_support.h"
#include "test_main.h"

#include <QSet>
#include <QTest>

using namespace tallysimtest;
using tallysim::Book;
using tallysim::BookError;

// Reads book files and JSON text straight into a Book, with no server running, and checks the
// values that come out. Tests that need a full book load the same fixture again, so what one of
// them changes can't reach another. The checks go from reading and writing back, through the
// numbering of objects without IDs and the error texts for unreadable input, to the counters as a
// company is changed. unreadableBooks runs once for each row that unreadableBooks_data sets up.
class TallySimBookTest : public QObject {
    Q_OBJECT

private slots:
    void fixtureReadsAndWritesBackTheSame()
    {
        const Book book = Book::fromFile(fixture("two_companies.json"));
        QCOMPARE(book.companies.size(), 2);
        QCOMPARE(book.current()->name, QStringLiteral("Acme & Sons"));
        // The written text is compared with the text after another read and write, not with the
        // fixture, whose layout may differ. A field lost on reading would be missing from both
        // texts, so single fields are checked below as well.
        const QByteArray json = book.toJson();
        QCOMPARE(Book::fromJson(json).toJson(), json);

        const tallysim::Company &acme = book.companies[0];
        QCOMPARE(acme.startingFrom, std::optional<QDate>(QDate(2024, 4, 1)));
        QCOMPARE(acme.vouchers[1].entries[0].bills[0].type, QStringLiteral("Agst Ref"));
        QCOMPARE(acme.ledgers[1].mailing.size(), 2);
        QVERIFY(!acme.ledgers[2].openingBalance);
        QCOMPARE(book.companies[1].endingAt, std::nullopt);
        QVERIFY(book.companies[1].legacyEntries);
    }

    void missingIdsAreAssignedAboveTheGivenOnes()
    {
        const Book book = Book::fromFile(fixture("two_companies.json"));
        const tallysim::Company &acme = book.companies[0];
        // The vouchers keep their AlterIDs; everything else is numbered after them.
        QCOMPARE(acme.vouchers[2].alterId, qint64(103));
        // Sets drop duplicates, so their sizes match the count of objects only if no GUID or
        // MasterID was given out twice, not even between a group, a ledger and a voucher.
        QSet<QString> guids;
        QSet<qint64> masterIds;
        int objects = 0;
        // A failed QVERIFY returns from the lambda, not from the test, but the failure is still
        // recorded.
        auto see = [&](const QString &guid, qint64 masterId, qint64 alterId) {
            ++objects;
            guids.insert(guid);
            masterIds.insert(masterId);
            QVERIFY(guid.startsWith(acme.guid + "-"));
            QVERIFY(alterId > 0 && alterId <= acme.lastAlterId);
            QVERIFY(masterId > 0 && masterId <= acme.lastMasterId);
        };
        for (const auto &g : acme.groups)
            see(g.guid, g.masterId, g.alterId);
        for (const auto &l : acme.ledgers)
            see(l.guid, l.masterId, l.alterId);
        for (const auto &v : acme.vouchers)
            see(v.guid, v.masterId, v.alterId);
        QCOMPARE(guids.size(), objects);
        QCOMPARE(masterIds.size(), objects);
        // The first group gets the number after the given ones, so a voucher with a higher AlterID
        // in the fixture would move this 121.
        QCOMPARE(acme.groups[0].alterId, qint64(121));
        // A company without a GUID gets a stable one.
        QCOMPARE(book.companies[1].guid,
                 Book::fromFile(fixture("two_companies.json")).companies[1].guid);
        // Two empty GUIDs would pass the comparison above too.
        QVERIFY(!book.companies[1].guid.isEmpty());
    }

    // The message column holds the part of the error text that must appear. Where it has a path,
    // such as companies[0].name, it also pins down which value is blamed, with list positions
    // counted from 0.
    void unreadableBooks_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("message");
        QTest::newRow("not JSON") << QByteArray("{\"companies\": [")
                                  << QStringLiteral("not readable");
        // The byte 0xFF can't occur in UTF-8, so the text must be refused although its JSON
        // structure is fine.
        QTest::newRow("invalid UTF-8")
            << QByteArray("{\"activeCompany\": \"\xff\"}") << QStringLiteral("not readable");
        QTest::newRow("not an object")
            << QByteArray("[]") << QStringLiteral("expected an object (at the top)");
        QTest::newRow("companies not a list")
            << QByteArray("{\"companies\": {}}")
            << QStringLiteral("expected a list (at the top.companies)");
        QTest::newRow("name not text")
            << QByteArray("{\"companies\": [{\"name\": 5}]}")
            << QStringLiteral("expected text (at the top.companies[0].name)");
        QTest::newRow("company without a name")
            << QByteArray("{\"companies\": [{}]}") << QStringLiteral("a company needs a \"name\"");
        // The text has the right shape, but there is no month 13.
        QTest::newRow("bad date")
            << QByteArray("{\"companies\": [{\"name\": \"A\", \"startingFrom\": \"2024-13-01\"}]}")
            << QStringLiteral("expected a date YYYY-MM-DD (at the top.companies[0].startingFrom)");
        QTest::newRow("AlterID not whole")
            << QByteArray("{\"companies\": [{\"name\": \"A\", \"groups\": [{\"name\": \"G\", "
                          "\"alterId\": 1.5}]}]}")
            << QStringLiteral(
                   "expected a whole number (at the top.companies[0].groups[0].alterId)");
        QTest::newRow("voucher without date")
            << QByteArray(
                   "{\"companies\": [{\"name\": \"A\", \"vouchers\": [{\"type\": \"Sales\"}]}]}")
            << QStringLiteral("a voucher needs a \"date\" (at the top.companies[0].vouchers[0])");
        QTest::newRow("entry without ledger")
            << QByteArray(
                   "{\"companies\": [{\"name\": \"A\", \"vouchers\": [{\"date\": \"2024-04-01\", "
                   "\"entries\": [{\"amount\": 1}]}]}]}")
            << QStringLiteral("a ledger entry needs a \"ledger\"");
        // Names that differ in case alone count as the same company, and the message quotes the
        // second spelling.
        QTest::newRow("two companies of one name")
            << QByteArray("{\"companies\": [{\"name\": \"A\"}, {\"name\": \"a\"}]}")
            << QStringLiteral("two companies named \"a\"");
    }
    void unreadableBooks()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, message);
        try {
            Book::fromJson(json);
            QFAIL("no error");
        } catch (const BookError &e) {
            // The expected part may stand anywhere in the text, so the rest of the message is free
            // to change; on failure the whole message is printed.
            QVERIFY2(QString::fromUtf8(e.what()).contains(message), e.what());
        }
    }

    void missingFileIsABookError()
    {
        // A missing file throws the same type as bad content, so a caller needs one catch for
        // both.
        QVERIFY_THROWS_EXCEPTION(BookError, Book::fromFile(fixture("no_such_book.json")));
    }

    void changesRaiseAlterIds()
    {
        Book book = Book::fromFile(fixture("two_companies.json"));
        tallysim::Company &acme = *book.company("acme & sons");
        // Both counters are copied first, because the calls below move them on. An AlterID is used
        // up by adding and by altering, a MasterID by adding alone. With the counters at 200 and
        // 50, the new voucher gets 201 and 51, the altered one 202, and the new ledger 203 and 52.
        const qint64 last = acme.lastAlterId;
        const qint64 lastMaster = acme.lastMasterId;

        tallysim::Voucher v;
        v.date = QDate(2024, 7, 1);
        v.type = "Journal";
        v.guid = "ignored?";
        v.entries = {{"Rao Stores", -10, {}}, {"Sales @ 18%", 10, {}}};
        v.alterId = 5; // whatever a caller puts here, Tally numbers it
        const tallysim::Voucher &added = acme.addVoucher(v);
        QCOMPARE(added.alterId, last + 1);
        QCOMPARE(added.masterId, lastMaster + 1);
        QCOMPARE(added.guid, QStringLiteral("ignored?")); // a GUID given is kept

        tallysim::Voucher &first = acme.vouchers[0];
        acme.alter(first);
        QCOMPARE(first.alterId, last + 2);
        QCOMPARE(acme.maxVoucherAlterId(), last + 2);

        tallysim::Ledger l;
        l.name = "New Ledger";
        l.parent = "Sundry Debtors";
        const tallysim::Ledger &ledger = acme.addLedger(l);
        // No GUID was set on this ledger, so it is made from its new MasterID.
        QCOMPARE(ledger.guid, acme.guidFor(lastMaster + 2));
        // Vouchers and masters draw their AlterIDs from one counter, so the ledger follows the two
        // voucher changes.
        QCOMPARE(acme.maxMasterAlterId(), last + 3);
        QVERIFY(acme.ledger("NEW LEDGER"));
        // A lookup ignores case but needs the whole name; the start of one finds nothing.
        QVERIFY(!acme.ledger("New"));
    }
};

FENBRIDGE_TEST(TallySimBookTest);
#include "tally_sim_book_test.moc"
