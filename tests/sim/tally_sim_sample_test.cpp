// The sample-company generator: the same seed gives the same books; the books are those of a
// plausible firm (Tally's groups, balanced vouchers, bills settled against bills that exist,
// valid GSTINs) at every size.

#include "sim/sample/sample_company.h"
#include "test_main.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <cmath>

using namespace tallysim;

namespace {

// Checks the fixed 15-character form first, then works out the last character again from the
// fourteen before it. The form check has to come first: it makes sure that gstin[14] exists and
// that the characters are all found in chars, where a miss would give index -1 and spoil the sum.
bool validGstin(const QString &gstin)
{
    static const QRegularExpression form(
        QStringLiteral("^\\d{2}[A-Z]{5}\\d{4}[A-Z][1-9A-Z]Z[0-9A-Z]$"));
    if (!form.match(gstin).hasMatch())
        return false;
    static const QString chars = QStringLiteral("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    int sum = 0;
    for (int i = 0; i < 14; ++i) {
        // The weights run 1, 2, 1, 2 from the left, and each product is folded into its two
        // base-36 digits. A Z (35) at an odd index gives 70, which adds 70 / 36 + 70 % 36 = 1 + 34
        // = 35.
        const int product = int(chars.indexOf(gstin[i])) * (i % 2 ? 2 : 1);
        sum += product / 36 + product % 36;
    }
    // The check character brings the sum up to a multiple of 36: a sum of 40 leaves 4, so index
    // 32, the letter W. The outer % 36 turns 36 into 0 when nothing is left over, as chars ends at
    // index 35.
    return gstin[14] == chars[(36 - sum % 36) % 36];
}

} // namespace

class TallySimSampleTest : public QObject {
    Q_OBJECT

private slots:
    void sameSeedSameBooks()
    {
        const QByteArray a = sample::generate(7, 400).toJson();
        QCOMPARE(sample::generate(7, 400).toJson(), a);
        // A generator that ignored its seed would pass the comparison above, so another seed has
        // to give other bytes.
        QVERIFY(sample::generate(8, 400).toJson() != a);
        const Book named = sample::generate(7, 50, "Mehta Agencies");
        QCOMPARE(named.companies[0].name, QStringLiteral("Mehta Agencies"));
        // The given name must show both in the company list and through current().
        QCOMPARE(named.current()->name, QStringLiteral("Mehta Agencies"));
    }

    // Details typed by hand: four customers with flaws of their own, the rest of the book
    // unchanged.
    void handTypedDetails()
    {
        sample::Options options;
        options.seed = 5;
        options.vouchers = 200;
        // Both companies are made from the same seed and size and differ only in handTyped, so
        // ledger i of one can be compared with ledger i of the other.
        const Company plain = sample::generateCompany(options);
        options.handTyped = true;
        const Company typed = sample::generateCompany(options);
        const QStringList names = sample::handTypedLedgers(typed);
        QCOMPARE(names.size(), 4);
        // The list must not depend on the flaws being present: the plain book names the same four
        // ledgers in the same order.
        QCOMPARE(sample::handTypedLedgers(plain), names);
        QCOMPARE(typed.ledgers.size(), plain.ledgers.size());
        for (qsizetype i = 0; i < typed.ledgers.size(); ++i) {
            const Ledger &t = typed.ledgers[i];
            const Ledger &p = plain.ledgers[i];
            // The position in names tells which flaw to expect; -1 means the ledger is not among
            // the four and must match its twin.
            const qsizetype flaw = names.indexOf(t.name);
            // last() must not be called on an empty list, so a ledger without mailing details
            // gives an empty PIN.
            const QString pin = t.mailing.isEmpty() ? QString() : t.mailing.last().pinCode;
            const QString plainPin = p.mailing.isEmpty() ? QString() : p.mailing.last().pinCode;
            switch (flaw) {
            case -1:
                QCOMPARE(t.gstin, p.gstin);
                QCOMPARE(t.pan, p.pan);
                QCOMPARE(t.mailing.size(), p.mailing.size());
                break;
            case 0:
                QCOMPARE(t.gstin, p.gstin.toLower());
                break;
            case 1:
                // A space after the third digit: 411001 becomes 411 001.
                QCOMPARE(pin, plainPin.left(3) + ' ' + plainPin.mid(3));
                break;
            case 2:
                // The PAN is one character short while the GSTIN still passes its check, so the
                // two cannot agree on this ledger.
                QCOMPARE(t.pan.size(), 9);
                QVERIFY(validGstin(t.gstin));
                break;
            // Only index 3 gets here, as the list was checked to hold four names. This ledger has
            // several flaws at once; the X sits where the form demands a Z, which is enough for
            // validGstin to refuse it.
            default:
                QCOMPARE(pin, plainPin.left(5));
                QVERIFY(t.mailing.last().address.isEmpty());
                QCOMPARE(t.pan.size(), 9);
                QVERIFY(!validGstin(t.gstin));
                QCOMPARE(t.gstin.mid(13, 1), QStringLiteral("X"));
            }
        }
        QCOMPARE(typed.vouchers.size(), plain.vouchers.size());
        // Equal counts and an equal last GUID are a short check that the flaws did not shift the
        // vouchers made from the seed.
        QCOMPARE(typed.vouchers.last().guid, plain.vouchers.last().guid);
    }

    void sizes_data()
    {
        QTest::addColumn<int>("vouchers");
        QTest::addColumn<int>("ledgers");
        QTest::addColumn<int>("expectedLedgers"); // 0: any
        QTest::newRow("no vouchers") << 0 << 0 << 0;
        QTest::newRow("demo") << 300 << 0 << 0;
        QTest::newRow("a year of a busy firm") << 20000 << 1500 << 1500;
    }
    void sizes()
    {
        QFETCH(int, vouchers);
        QFETCH(int, ledgers);
        QFETCH(int, expectedLedgers);
        sample::Options options;
        options.seed = 3;
        options.vouchers = vouchers;
        options.ledgers = ledgers;
        const Company c = sample::generateCompany(options);
        QCOMPARE(int(c.vouchers.size()), vouchers);
        if (expectedLedgers)
            QCOMPARE(int(c.ledgers.size()), expectedLedgers);
        // The year is the same at each size, even with no vouchers. QCOMPARE wants one type on
        // both sides, hence the explicit optional.
        QCOMPARE(c.startingFrom, std::optional<QDate>(QDate(2024, 4, 1)));
        QCOMPARE(c.endingAt, std::optional<QDate>(QDate(2025, 3, 31)));
    }

    void booksAreThoseOfAPlausibleFirm()
    {
        sample::Options options;
        options.seed = 11;
        options.vouchers = 3000;
        const Company c = sample::generateCompany(options);

        // Tally's predefined groups, every parent known.
        QCOMPARE(c.groups.size(), 28);
        QSet<QString> groups;
        // All names are collected before a parent is looked up, so a group may be listed ahead of
        // its parent.
        for (const auto &g : c.groups)
            groups.insert(g.name);
        for (const auto &g : c.groups)
            QVERIFY(g.parent.isEmpty() || groups.contains(g.parent));
        QVERIFY(groups.contains("Sundry Debtors") && groups.contains("Duties & Taxes"));

        // Ledgers: unique names under known groups; parties with their details.
        QSet<QString> ledgers;
        QHash<QString, QString> parentOf;
        double opening = 0;
        int parties = 0, withGstin = 0, phoneOnly = 0, moved = 0;
        for (const auto &l : c.ledgers) {
            // Names are compared in lower case, so two ledgers that differ only in case count as
            // duplicates.
            QVERIFY2(!ledgers.contains(l.name.toLower()), qPrintable(l.name));
            ledgers.insert(l.name.toLower());
            parentOf.insert(l.name, l.parent);
            QVERIFY(l.parent.isEmpty() || groups.contains(l.parent));
            // Opening balances are signed, so debits and credits cancel out in the sum; a ledger
            // without one counts as 0.
            opening += l.openingBalance.value_or(0);
            if (l.parent != QLatin1String("Sundry Debtors") &&
                l.parent != QLatin1String("Sundry Creditors"))
                continue;
            ++parties;
            if (!l.gstin.isEmpty()) {
                ++withGstin;
                QVERIFY2(validGstin(l.gstin), qPrintable(l.gstin));
                // Characters 3 to 12 of a GSTIN are the holder's PAN.
                QCOMPARE(l.gstin.mid(2, 10), l.pan);
            }
            phoneOnly += l.mobile.isEmpty() && !l.phone.isEmpty();
            moved += l.mailing.size() > 1;
            for (const auto &m : l.mailing) {
                QCOMPARE(m.pinCode.size(), 6);
                QVERIFY(!m.address.isEmpty());
            }
        }
        // The sum of many doubles is rarely exactly 0, so less than half a paisa passes as
        // balanced.
        QVERIFY(std::abs(opening) < 0.005);
        QVERIFY(parties >= 100);
        QVERIFY(withGstin > parties / 2);
        QVERIFY(phoneOnly > 0);
        QVERIFY(moved > 0);
        QSet<QString> items;
        for (const auto &s : c.stockItems)
            items.insert(s.name);
        QCOMPARE(items.size(), int(c.stockItems.size()));

        // Vouchers: in date order over the year, balanced, naming what exists, bills settled
        // only against bills of the same party that were raised before.
        QSet<QString> guids;
        QSet<qint64> alterIds;
        QHash<QString, int> types;
        QHash<QString, QString> billParty; // bill name to party ledger
        int cancelled = 0, optional = 0, agst = 0, onAccount = 0, advances = 0, withStock = 0;
        // Starting from the first day of the year makes the check below also the lower bound for
        // the first voucher. Several vouchers may share a day.
        QDate previous = *c.startingFrom;
        for (const auto &v : c.vouchers) {
            QVERIFY(v.date >= previous && v.date <= *c.endingAt);
            previous = v.date;
            QVERIFY(!guids.contains(v.guid));
            guids.insert(v.guid);
            QVERIFY(!alterIds.contains(v.alterId));
            alterIds.insert(v.alterId);
            QVERIFY(v.alterId <= c.lastAlterId);
            types[v.type]++;
            cancelled += v.isCancelled;
            optional += v.isOptional;
            QVERIFY(v.partyLedger.isEmpty() || ledgers.contains(v.partyLedger.toLower()));
            double total = 0;
            for (const auto &e : v.entries) {
                QVERIFY2(ledgers.contains(e.ledger.toLower()), qPrintable(e.ledger));
                QVERIFY(e.amount != 0);
                total += e.amount;
                for (const auto &b : e.bills) {
                    QVERIFY((b.amount < 0) == (e.amount < 0));
                    if (b.type == QLatin1String("New Ref")) {
                        // Bills of cancelled and optional vouchers are not recorded, so a later
                        // settlement against one of them fails the Agst Ref check.
                        if (!v.isCancelled && !v.isOptional)
                            billParty.insert(b.name, e.ledger);
                        advances += v.type == QLatin1String("Receipt");
                    } else if (b.type == QLatin1String("Agst Ref")) {
                        ++agst;
                        // The map is filled in voucher order, so a bill that is unknown or raised
                        // only later gives an empty string here, which is not the ledger's name.
                        QVERIFY2(billParty.value(b.name) == e.ledger, qPrintable(b.name));
                    } else {
                        QCOMPARE(b.type, QStringLiteral("On Account"));
                        QVERIFY(b.name.isEmpty());
                        ++onAccount;
                    }
                }
            }
            for (const auto &i : v.inventory) {
                QVERIFY(items.contains(i.item));
                QVERIFY(i.quantity > 0);
                QCOMPARE(i.allocations.size(), 1);
                QCOMPARE(i.allocations[0].amount, i.amount);
                // The amount carries a sign and quantity times rate does not, so sizes are
                // compared. The limit lets the two differ by one paisa of rounding.
                QVERIFY(std::abs(std::abs(i.amount) - std::round(i.quantity * i.rate * 100) / 100) <
                        0.011);
                // The value of goods is booked in the stock line's allocation and must be added to
                // the entries: -1180 for the party, 180 of tax and 1000 allocated make 0.
                total += i.allocations[0].amount;
            }
            withStock += !v.inventory.isEmpty();
            QVERIFY2(std::abs(total) < 0.005, qPrintable(v.number));
        }
        for (const char *type :
             {"Sales", "Purchase", "Receipt", "Payment", "Journal", "Contra", "Credit Note"})
            QVERIFY2(types.value(type) > 0, type);
        QVERIFY(types.value("Sales") > types.value("Journal"));
        QVERIFY(cancelled > 0 && cancelled < 50);
        QVERIFY(optional > 0 && optional < 50);
        QVERIFY(agst > 500);
        QVERIFY(onAccount > 0);
        QVERIFY(advances > 0);
        QVERIFY(withStock > 1000);
        // Some vouchers were altered after they were made.
        int outOfOrder = 0;
        for (qsizetype i = 1; i < c.vouchers.size(); ++i)
            outOfOrder += c.vouchers[i].alterId < c.vouchers[i - 1].alterId;
        QVERIFY(outOfOrder > 0);
    }
};

FENBRIDGE_TEST(TallySimSampleTest);
#include "tally_sim_sample_test.moc"
