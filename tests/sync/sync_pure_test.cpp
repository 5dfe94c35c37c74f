// The sync engine's pure pieces: group nature, the summary's text, the screen memory's
// stored form and its rule for old entries, and the small text helpers.

#include "api/cloud_transport_error.h"
#include "sync/group_nature.h"
#include "sync/screen_sync.h"
#include "sync/sync_engine.h"
#include "tally/tally_client.h"
#include "test_main.h"

#include <QtTest>

using namespace fenbridge;

using GroupList = QList<TallyGroup>;
// These let the types be carried in the data columns of the tests below. The macro has to stand
// outside any namespace, which is why the lines come before the anonymous one.
Q_DECLARE_METATYPE(std::exception_ptr)
Q_DECLARE_METATYPE(GroupList)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<qint64>)
Q_DECLARE_METATYPE(SyncSummary)

namespace {
// The GUID is made from the name and the last value is fixed, so a case differs only in names and
// parents, the two things the walk up the groups uses.
TallyGroup g(const QString &name, const QString &parent)
{
    return TallyGroup{QStringLiteral("G-") + name, name, parent, 1};
}
} // namespace

// Each slot ending in _data fills a table, and Qt Test runs the slot of the same name once for
// each row. The tests call pure functions, so they need neither a Tally nor a cloud.
class SyncPureTest : public QObject {
    Q_OBJECT

private slots:
    // A stop names the side that failed; a failure of the cloud names its address too.
    void plainReason_data()
    {
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<QString>("words");
        // The end of the expected text comes from tallyBusyAdvice itself, so rewording that advice
        // does not break this row.
        QTest::newRow("Tally silent")
            << std::make_exception_ptr(TallyTimeoutError("Tally did not reply within 15 seconds"))
            << "Tally did not answer in time. " + fenbridge::tallyBusyAdvice();
        QTest::newRow("Tally refuses")
            << std::make_exception_ptr(TallyTransportError("Tally replied HTTP 500", 500))
            << "the connection failed (Tally replied HTTP 500)";
        // The second argument marks a timeout. With true, the error's own words are dropped and
        // the advice is to wait; with false, they are shown in brackets and the advice is to check
        // the connection. Both tell the user that Tally is not the cause.
        QTest::newRow("Pellora silent")
            << std::make_exception_ptr(CloudTransportError("no reply within 60 s", true))
            << "Pellora at https://cloud.example/api did not answer in time. Tally is fine; sync "
               "again in a while";
        QTest::newRow("Pellora unreachable")
            << std::make_exception_ptr(CloudTransportError("Connection refused", false))
            << "Pellora at https://cloud.example/api could not be reached (Connection refused). "
               "Tally is fine; check the internet connection and sync again";
        // The service's own refusal is shown word for word, without the address: the service was
        // reached, so where it is does not matter.
        QTest::newRow("the service refuses")
            << std::make_exception_ptr(ApiException("No room")) << "No room";
    }
    void plainReason()
    {
        // The address passed in has a user part before the host, while the expected texts show
        // only the scheme, host and path.
        QFETCH(std::exception_ptr, error);
        QFETCH(QString, words);
        // Whatever the address carries besides, only where it is shows.
        QCOMPARE(SyncEngine::_plainReason(error, "https://user:pw@cloud.example/api"), words);
    }

    void natureOfGroups_data()
    {
        QTest::addColumn<GroupList>("groups");
        QTest::addColumn<QString>("name");
        QTest::addColumn<std::optional<QString>>("nature");
        // Three levels, so that Local Debtors needs two steps up: first to Sundry Debtors, which
        // is not primary, then to Current Assets, which gives Assets.
        const GroupList standard = {g("Current Assets", ""), g("Sundry Debtors", "Current Assets"),
                                    g("Local Debtors", "Sundry Debtors")};
        const auto some = [](const char *s) {
            return std::optional<QString>(QString::fromUtf8(s));
        };
        QTest::newRow("primary itself") << standard << "Current Assets" << some("Assets");
        QTest::newRow("sales accounts at the top")
            << GroupList{g("Sales Accounts", "")} << "Sales Accounts" << some("Income");
        QTest::newRow("through sundry debtors") << standard << "Local Debtors" << some("Assets");
        // The parent is missing from the list, but its name alone is in the primary table, and
        // that is enough. The next row has a parent found in neither place and so gets no nature.
        QTest::newRow("parent not returned, but primary")
            << GroupList{g("Staff Loans", "Loans (Liability)")} << "Staff Loans"
            << some("Liabilities");
        QTest::newRow("parent not returned, unknown")
            << GroupList{g("Orphans", "Nowhere")} << "Orphans" << std::optional<QString>();
        // Standing at the top is not enough; the group's name must also be in the primary table.
        QTest::newRow("top level, not primary")
            << GroupList{g("My Group", "")} << "My Group" << std::optional<QString>();
        QTest::newRow("names are case-sensitive")
            << GroupList{g("Cash", "current assets")} << "Cash" << std::optional<QString>();
        // Neither group of the loop leads to a primary one, so the walk must end by itself and
        // give no nature.
        QTest::newRow("loop") << GroupList{g("A", "B"), g("B", "A")} << "A"
                              << std::optional<QString>();
        QTest::newRow("self loop") << GroupList{g("A", "A")} << "A" << std::optional<QString>();

        // A chain of n groups under "Fixed Assets": the walk takes at most 24 steps up to
        // a known parent and gives up at the 25th.
        for (int depth : {24, 25}) {
            GroupList chain{g("Fixed Assets", "")};
            QString parent = QStringLiteral("Fixed Assets");
            // After the loop `parent` holds the name of the deepest group, which is the one asked
            // about. L24 is 24 steps below Fixed Assets and still gets Assets; L25 is one step too
            // far.
            for (int i = 1; i <= depth; ++i) {
                const QString name = QStringLiteral("L%1").arg(i);
                chain.append(g(name, parent));
                parent = name;
            }
            QTest::addRow("%d levels deep", depth)
                << chain << parent << (depth == 24 ? some("Assets") : std::optional<QString>());
        }
        QTest::newRow("every primary group has its nature")
            << GroupList{g("Misc. Expenses (ASSET)", ""), g("X", "Misc. Expenses (ASSET)")} << "X"
            << some("Assets");
    }
    void natureOfGroups()
    {
        QFETCH(GroupList, groups);
        QFETCH(QString, name);
        QFETCH(std::optional<QString>, nature);
        // Groups are looked up by name, as a group names its parent by name and not by GUID. Of
        // two groups with the same name, the later would replace the earlier.
        QHash<QString, TallyGroup> byName;
        for (const TallyGroup &group : groups)
            byName.insert(group.name, group);
        QCOMPARE(natureOf(byName.value(name), byName), nature);
    }

    void primaryTable()
    {
        // The whole table is written out again, so a changed nature fails here even if no walk
        // uses that group. Two are easy to get wrong: Misc. Expenses (ASSET) is an asset in spite
        // of its name, and Suspense A/c is a liability.
        const QList<QPair<QString, QString>> table = {{"Branch / Divisions", "Liabilities"},
                                                      {"Capital Account", "Liabilities"},
                                                      {"Current Assets", "Assets"},
                                                      {"Current Liabilities", "Liabilities"},
                                                      {"Direct Expenses", "Expenses"},
                                                      {"Direct Incomes", "Income"},
                                                      {"Fixed Assets", "Assets"},
                                                      {"Indirect Expenses", "Expenses"},
                                                      {"Indirect Incomes", "Income"},
                                                      {"Investments", "Assets"},
                                                      {"Loans (Liability)", "Liabilities"},
                                                      {"Misc. Expenses (ASSET)", "Assets"},
                                                      {"Purchase Accounts", "Expenses"},
                                                      {"Sales Accounts", "Income"},
                                                      {"Suspense A/c", "Liabilities"}};
        for (const auto &[name, nature] : table)
            QCOMPARE(primaryNature(name), std::optional<QString>(nature));
        // Sundry Debtors is a standard group but not a primary one. It gets its nature only by the
        // walk up to Current Assets.
        QCOMPARE(primaryNature(QStringLiteral("Sundry Debtors")), std::optional<QString>());
    }

    void pelloraGroupWord_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("word");
        QTest::newRow("exact") << "Purchase Accounts"
                               << "Purchase Account";
        // Spaces around the name and its case are ignored for the comparison only. When nothing
        // matches, the name comes back untouched, which is why the next row keeps its leading
        // space.
        QTest::newRow("any case, spaces") << "  purchase ACCOUNTS "
                                          << "Purchase Account";
        QTest::newRow("other kept as is") << " Sales Accounts"
                                          << " Sales Accounts";
        QTest::newRow("singular kept") << "Purchase Account"
                                       << "Purchase Account";
    }
    void pelloraGroupWord()
    {
        QFETCH(QString, name);
        QFETCH(QString, word);
        QCOMPARE(pelloraGroup(name), word);
    }

    void summaryText_data()
    {
        QTest::addColumn<SyncSummary>("summary");
        QTest::addColumn<QString>("text");
        SyncSummary ok;
        ok.status = QStringLiteral("success");
        ok.groups = 28;
        ok.ledgers = 140;
        ok.vouchers = 3012;
        QTest::newRow("success") << ok
                                 << "success: 28 groups, 140 ledgers, 3012 vouchers, 0 errors";
        // Starts as a copy, so the counts stay and only the status, the errors and the note
        // differ. The note goes in brackets at the end, and without one there are no brackets.
        SyncSummary stopped = ok;
        stopped.status = QStringLiteral("partial");
        stopped.errors = 3;
        stopped.note = QStringLiteral("Acme is no longer open in Tally");
        QTest::newRow("with note")
            << stopped
            << "partial: 28 groups, 140 ledgers, 3012 vouchers, 3 errors (Acme is no longer open "
               "in Tally)";
        // A fresh summary, not a copy: its counts must start at 0 for the expected text to hold.
        SyncSummary failed;
        failed.status = QStringLiteral("failed");
        failed.note = QStringLiteral("Tally did not report the company's financial year");
        QTest::newRow("nothing done")
            << failed
            << "failed: 0 groups, 0 ledgers, 0 vouchers, 0 errors (Tally did not report the "
               "company's financial year)";
    }
    void summaryText()
    {
        QFETCH(SyncSummary, summary);
        QFETCH(QString, text);
        QCOMPARE(summary.text(), text);
    }

    void isOldRule_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<qint64>("masterId");
        QTest::addColumn<bool>("old");
        // With both present the set alone decides. 9 is above the cutoff of 7 but listed, so it is
        // old; 6 is below the cutoff but not listed, so it is not.
        const QString both = QStringLiteral("{\"cutoff\":7,\"old\":[5,9],\"sent\":{}}");
        const QString cutoffOnly = QStringLiteral("{\"cutoff\":7,\"old\":null,\"sent\":{}}");
        QTest::newRow("set wins: listed above cutoff") << both << qint64(9) << true;
        QTest::newRow("set wins: unlisted below cutoff") << both << qint64(6) << false;
        // Without a set the cutoff decides, and it includes itself: 7 is old, 8 is not.
        QTest::newRow("cutoff: at it") << cutoffOnly << qint64(7) << true;
        QTest::newRow("cutoff: above it") << cutoffOnly << qint64(8) << false;
        // With neither a set nor a cutoff even a very high ID is old, so a memory that has not
        // learned treats no voucher as new. An empty set means the opposite, as the next row
        // shows.
        QTest::newRow("nothing learned: all old") << QString() << qint64(1000000) << true;
        QTest::newRow("empty set: nothing old")
            << QStringLiteral("{\"old\":[]}") << qint64(1) << false;
    }
    void isOldRule()
    {
        QFETCH(QString, stored);
        QFETCH(qint64, masterId);
        QFETCH(bool, old);
        QCOMPARE(ScreenMemory::fromJson(stored).isOld(masterId), old);
    }

    void memoryRoundTrip()
    {
        ScreenMemory memory;
        memory.cutoff = 42;
        // The repeated 3 is dropped and the order of adding is kept, giving 9, 3, 7 both in the
        // text and when read back.
        memory.old = MasterIdSet{9, 3, 7, 3};
        // Added in the order b, a but written as a, b: the keys are sorted, so equal memories give
        // equal text. The negative value shows that the sign is kept.
        memory.sent.insert(QStringLiteral("guid-b"), 12);
        memory.sent.insert(QStringLiteral("guid-a"), -5);
        const QString text = memory.toJson();
        QCOMPARE(text,
                 QStringLiteral(
                     "{\"cutoff\":42,\"old\":[9,3,7],\"sent\":{\"guid-a\":-5,\"guid-b\":12}}"));
        QCOMPARE(ScreenMemory::fromJson(text), memory);
        QCOMPARE(ScreenMemory::fromJson(text).old->values(), (QList<qint64>{9, 3, 7}));

        // A blank memory is written with its members spelled out. Reading accepts less: missing
        // members, a null "sent" and an empty text all give the same blank memory.
        const QString blank = QStringLiteral("{\"cutoff\":null,\"old\":null,\"sent\":{}}");
        QCOMPARE(ScreenMemory().toJson(), blank);
        QCOMPARE(ScreenMemory::fromJson(blank), ScreenMemory());
        QCOMPARE(ScreenMemory::fromJson(QStringLiteral("{}")), ScreenMemory());
        QCOMPARE(ScreenMemory::fromJson(QString()), ScreenMemory());
        QCOMPARE(ScreenMemory::fromJson(QStringLiteral("{\"sent\":null}")), ScreenMemory());

        // The AlterIDs proposed at follow "sent", and only when there are any.
        memory.sentAt.insert(QStringLiteral("guid-a"), 305);
        const QString withAt = memory.toJson();
        QCOMPARE(withAt, QStringLiteral("{\"cutoff\":42,\"old\":[9,3,7],\"sent\":{\"guid-a\":-5,"
                                        "\"guid-b\":12},\"sentAt\":{\"guid-a\":305}}"));
        QCOMPARE(ScreenMemory::fromJson(withAt), memory);
        QVERIFY_THROWS_EXCEPTION(ScreenMemoryError, ScreenMemory::fromJson(QStringLiteral(
                                                        "{\"sentAt\":{\"g\":\"1\"}}")));

        // The mark of a run that was proposing comes last, and only when set.
        memory.proposing = true;
        // The expected text is the earlier one with its closing brace cut off and the mark added,
        // so the mark must not disturb anything before it.
        const QString marked = memory.toJson();
        QCOMPARE(marked, withAt.chopped(1) + QStringLiteral(",\"proposing\":true}"));
        QCOMPARE(ScreenMemory::fromJson(marked), memory);

        // Non-ASCII GUIDs and 64-bit ids survive.
        ScreenMemory wide;
        // The number is 2^53 + 1, which a double cannot hold. If the value passed through one, it
        // would come back as 9007199254740992.
        wide.sent.insert(QStringLiteral("ग-1"), Q_INT64_C(9007199254740993));
        QCOMPARE(ScreenMemory::fromJson(wide.toJson()), wide);
    }

    void memoryUnreadable_data()
    {
        // Text that is there but wrong must throw and not give a blank memory, since a blank one
        // would forget what was learned and sent. Only an empty text stands for no memory.
        QTest::addColumn<QString>("stored");
        QTest::newRow("not JSON") << "{\"cutoff\":";
        QTest::newRow("a list") << "[]";
        QTest::newRow("a number") << "7";
        QTest::newRow("cutoff a text") << "{\"cutoff\":\"7\"}";
        // A real is refused even where its value is whole, as with 7.0.
        QTest::newRow("cutoff a real") << "{\"cutoff\":7.0}";
        // This is 2^64 - 1, above the largest qint64, so it has to be refused and not wrapped
        // round to -1.
        QTest::newRow("cutoff too large") << "{\"cutoff\":18446744073709551615}";
        QTest::newRow("old an object") << "{\"old\":{}}";
        // One bad entry spoils the whole memory, although the 1 before it is fine: nothing is read
        // in part.
        QTest::newRow("old holds a text") << "{\"old\":[1,\"2\"]}";
        QTest::newRow("old holds null") << "{\"old\":[1,null]}";
        QTest::newRow("sent a list") << "{\"sent\":[]}";
        QTest::newRow("sent value a text") << "{\"sent\":{\"g\":\"3\"}}";
        QTest::newRow("sent value a real") << "{\"sent\":{\"g\":3.5}}";
        QTest::newRow("proposing a text") << "{\"proposing\":\"yes\"}";
    }
    void memoryUnreadable()
    {
        QFETCH(QString, stored);
        QVERIFY_THROWS_EXCEPTION(ScreenMemoryError, ScreenMemory::fromJson(stored));
    }

    void textHelpers()
    {
        QCOMPARE(ymd(QDate(2024, 4, 5)), QStringLiteral("2024-04-05"));
        // The year is padded to four digits, which keeps such dates in the right order when they
        // are sorted as text.
        QCOMPARE(ymd(QDate(999, 12, 31)), QStringLiteral("0999-12-31"));
        // In these cases the result is what follows the first dash, with the closing bracket
        // added. A text without a dash is kept whole, and one that ends in its dash leaves only
        // the bracket.
        QCOMPARE(tagEnd(QStringLiteral("abc-12-34")), QStringLiteral("12-34]"));
        QCOMPARE(tagEnd(QStringLiteral("abc")), QStringLiteral("abc]"));
        QCOMPARE(tagEnd(QStringLiteral("abc-")), QStringLiteral("]"));
        // The month names are expected in English whatever the language of the machine that runs
        // the tests.
        QCOMPARE(SyncEngine::monthLabel(QDate(2024, 4, 1)), QStringLiteral("Apr 2024"));
        QCOMPARE(SyncEngine::monthLabel(QDate(2025, 12, 1)), QStringLiteral("Dec 2025"));
    }
};

FENBRIDGE_TEST(SyncPureTest);
#include "sync_pure_test.moc"
