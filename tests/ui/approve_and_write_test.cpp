// The loop that writes into a client's books, driven on the screens as a user would, against
// both simulators: entries approved on the approvals page, then "Pellora to Tally" writes
// them into Tally and shows what became of each; and the demo's own loop from Tally to
// Pellora and back.

#include "run_task.h"
#include "sim/pellora/pellora_demo.h"
#include "sim/sample/sample_company.h"
#include "test_main.h"
#include "test_world.h"
#include "ui/approvals_screen.h"
#include "ui/fenbridge_app.h"
#include "ui/status_screen.h"
#include "ui/widgets.h"

#include <QDialog>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

using fenbridge::ApprovalsScreen;
using fenbridge::StatusScreen;
using fenbridge::testing::bookOf;
using fenbridge::testing::runTask;
using fenbridge::testing::TestWorld;
using fenbridge::testing::waitUntil;
using fenbridge::testing::withScreens;
using fenbridge::testing::WorldOptions;
using pellorasim::Json;

namespace {

// The path under which the Pellora simulator counts decisions. approveAllOnThePage compares this
// count before and after its click to know that the approval really arrived.
const QString decidePath = QStringLiteral("/account/tally/stage/decide");

// Builds the payload of a receipt or payment. The amount travels as text, a bill's value as a
// number. Without bills the "notes" key is left out altogether rather than sent with an empty
// list. The entryId is what markedVoucher later looks for: 702 here becomes "[PLR:702]" in the
// voucher's narration.
Json money(const QString &party, const QString &amount, const QString &date, qint64 entryId,
           const QList<std::pair<QString, double>> &bills = {})
{
    Json p = Json::object();
    p["partyName"] = party.toStdString();
    p["moneyName"] = "HDFC Bank";
    p["amount"] = amount.toStdString();
    p["date"] = date.toStdString();
    p["entryId"] = entryId;
    p["narration"] = "From the practice";
    if (!bills.isEmpty()) {
        Json list = Json::array();
        for (const auto &[number, value] : bills)
            list.push_back({{"invoiceNumber", number.toStdString()}, {"amount", value}});
        p["notes"] = {{"allocations", list}};
    }
    return p;
}

// Polls for a dialog by its object name, since it opens some time after the click that asks for
// it. Visibility is checked once more at the end: when the wait gives up, the pointer may still
// hold a dialog that is hidden, and callers get null for that.
QDialog *waitForDialog(TestWorld &world, const QString &name)
{
    QDialog *dialog = nullptr;
    waitUntil([&] {
        dialog = world.app().findChild<QDialog *>(name);
        return dialog && dialog->isVisible();
    });
    return dialog && dialog->isVisible() ? dialog : nullptr;
}

// Clicks the named button and waits for the dialog to go away. A null dialog or a missing button
// gives false, so the result of a failed wait can be passed straight in.
bool answer(QDialog *dialog, const char *button)
{
    auto *b = dialog ? dialog->findChild<QPushButton *>(QString::fromLatin1(button)) : nullptr;
    if (!b)
        return false;
    // The click may close and delete the dialog, which would leave the raw pointer dangling. The
    // guard turns null in that case, and a dialog that is merely hidden counts as answered too.
    QPointer<QDialog> guard(dialog);
    QTest::mouseClick(b, Qt::LeftButton);
    return waitUntil([&] { return guard.isNull() || !guard->isVisible(); });
}

// Looks the page up afresh at every call and gives null while it is not open, so the callers use
// it both to reach the page and to tell whether it has been left.
ApprovalsScreen *approvalsPage(TestWorld &world)
{
    StatusScreen *status = world.statusScreen();
    return status ? status->findChild<ApprovalsScreen *>() : nullptr;
}

// Opens "Approvals", ticks every waiting entry, approves them and goes back to the status
// screen. Answers how many were approved (-1 when the screens did not get there).
int approveAllOnThePage(TestWorld &world)
{
    StatusScreen *status = world.statusScreen();
    if (!status || !status->approvalsButton()->isEnabled())
        return -1;
    QTest::mouseClick(status->approvalsButton(), Qt::LeftButton);
    // Ticking has to wait until the page is there and no longer busy; before that there may be no
    // entries to tick.
    if (!waitUntil([&] { return approvalsPage(world) && !approvalsPage(world)->busy(); }))
        return -1;
    ApprovalsScreen *page = approvalsPage(world);
    QTest::mouseClick(page->tickAllButton(), Qt::LeftButton);
    // Read before the approval, because by the time the count is returned the page has been
    // closed.
    const int ticked = int(page->ticked().size());
    if (ticked == 0 || !page->approveTickedButton()->isVisible())
        return -1;
    // Taken before the click, so that the wait below needs a new decision call. Waiting for "not
    // busy" alone could succeed at once, before the page had sent anything.
    const int decisions = world.pellora.sim.calls(decidePath);
    QTest::mouseClick(page->approveTickedButton(), Qt::LeftButton);
    if (!answer(world.waitForDialog(), "confirm"))
        return -1;
    if (!waitUntil([&] {
            return world.pellora.sim.calls(decidePath) > decisions && approvalsPage(world) &&
                   !approvalsPage(world)->busy();
        }))
        return -1;
    QTest::mouseClick(approvalsPage(world)->backButton(), Qt::LeftButton);
    // The idle wait is reached once the page is gone, so the next step starts from a status screen
    // with nothing running.
    if (!waitUntil([&] { return !approvalsPage(world) && world.waitUntilIdle(); }))
        return -1;
    return ticked;
}

// Clicks "Pellora to Tally" and reads the results table as rows of its six cells.
QList<QStringList> pullThroughTheScreen(TestWorld &world)
{
    StatusScreen *status = world.statusScreen();
    // An empty list is the answer both for a table without rows and for screens that did not get
    // there. That is why the tests that expect no rows also compare the book's voucher count.
    if (!status || !status->writeApprovedButton()->isEnabled())
        return {};
    QTest::mouseClick(status->writeApprovedButton(), Qt::LeftButton);
    QDialog *dialog = waitForDialog(world, QStringLiteral("pullDialog"));
    auto *table =
        dialog ? dialog->findChild<QTableWidget *>(QStringLiteral("pullResults")) : nullptr;
    QList<QStringList> rows;
    // Without a table the loop does not run at all. The cells are copied out as text here because
    // the dialog, and the table inside it, may not outlive the answer below.
    for (int r = 0; table && r < table->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < table->columnCount(); ++c)
            cells << table->item(r, c)->text();
        rows << cells;
    }
    if (!answer(dialog, "cancel") || !world.waitUntilIdle())
        return {};
    return rows;
}

// Matches the first two cells, kind and name, and returns the first such row. With no match the
// list is empty, and value(5) on it yields an empty string, so a comparison fails instead of
// reading out of range.
QStringList rowFor(const QList<QStringList> &rows, const QString &kind, const QString &name)
{
    for (const QStringList &row : rows)
        if (row.value(0) == kind && row.value(1) == name)
            return row;
    return {};
}

// Finds the voucher whose narration carries the entry's marker. Null means none or more than one,
// so a non-null result proves exactly one. The closing bracket matters: "[PLR:70]" does not match
// inside "[PLR:701]". The pointer leads into the company's own list, so look it up again after
// anything has been written.
const tallysim::Voucher *markedVoucher(const tallysim::Company &co, qint64 entryId)
{
    const QString marker = QStringLiteral("[PLR:%1]").arg(entryId);
    const tallysim::Voucher *found = nullptr;
    for (const tallysim::Voucher &v : co.vouchers)
        if (v.narration.contains(marker)) {
            if (found)
                return nullptr; // written twice
            found = &v;
        }
    return found;
}

// The last report Pellora took for an entry.
Json lastReport(TestWorld &world, qint64 stageId)
{
    // Later matches overwrite earlier ones, which leaves the newest. A report without a stageId
    // compares as null and is passed over; with no match at all the result is a null Json.
    Json found;
    for (const Json &report : world.pellora.sim.state().reports)
        if (report.value("stageId", Json()) == Json(stageId))
            found = report;
    return found;
}

} // namespace

// Two independent runs of the loop, each in a TestWorld of its own: the first with hand-made
// entries that cover the outcomes one by one, the second with the demo's generated book and seeded
// entries.
class ApproveAndWriteTest : public QObject {
    Q_OBJECT

private slots:
    // Six entries are approved and pulled: four are written, two refused. The four are then
    // offered a second time to show that the markers keep them from being written twice.
    void approvedOnThePageIsWrittenOnceAndShown()
    {
        TestWorld world{withScreens()};
        world.pellora.sim.state().twoWayEnabled = true;
        // Tally has an open bill of Mehta Traders to settle.
        tallysim::Voucher sale;
        sale.date = QDate(2024, 5, 2);
        sale.type = QStringLiteral("Sales");
        sale.number = QStringLiteral("INV-21");
        sale.partyLedger = QStringLiteral("Mehta Traders");
        // The two sides cancel out, -1500 for the party and 1500 for sales. The "New Ref" opens
        // bill INV-21, which entry 702 settles further down.
        sale.entries = {{QStringLiteral("Mehta Traders"),
                         -1500.0,
                         {{QStringLiteral("INV-21"), QStringLiteral("New Ref"), -1500.0}}},
                        {QStringLiteral("Sales Account"), 1500.0, {}}};
        world.tally.sim.addVoucher(world.companyName(), sale);
        QVERIFY(world.signInAsOwner());
        const qint64 companyId =
            runTask(world.controller().companyId(*world.controller().selected())).value_or(0);
        QVERIFY(companyId > 0);

        // Entries proposed on Pellora's side for Tally, waiting for a decision. The receipt of
        // the new client comes before the client itself.
        const QString longName(278, u'x');
        // The text around the name takes 22 characters, so 278 + 22 gives the 300 checked below,
        // 45 more than the 255 that are reported.
        const QString tooLong = QStringLiteral("Tally has no ledger \"%1\"").arg(longName);
        QCOMPARE(tooLong.size(), 300);
        pellorasim::State &state = world.pellora.sim.state();
        // Sets the status to Pending by hand, so that the entry has to pass through the approvals
        // page before it can be written.
        const auto waiting = [&](const QString &kind, Json payload) {
            const qint64 id = state.addToTally(companyId, kind, std::move(payload));
            state.stagedEntry(id)->status = QStringLiteral("Pending");
            return id;
        };
        const qint64 early = waiting(QStringLiteral("Receipt"),
                                     money(QStringLiteral("Kapoor & Sons"), QStringLiteral("1000"),
                                           QStringLiteral("2024-06-10"), 701));
        // A client has no entryId and hence no voucher marker. Whether it is created twice shows
        // in the ledger count instead.
        const qint64 client = waiting(QStringLiteral("Client"),
                                      Json{{"name", "Kapoor & Sons"}, {"phone", "98200 11223"}});
        // Allocates the whole 1500 to INV-21, the bill opened by the sale above.
        const qint64 settles =
            waiting(QStringLiteral("Receipt"),
                    money(QStringLiteral("Mehta Traders"), QStringLiteral("1500"),
                          QStringLiteral("2024-06-11"), 702, {{QStringLiteral("INV-21"), 1500.0}}));
        // Tally has an unmarked receipt of that party, day and amount (April's).
        const qint64 alike = waiting(QStringLiteral("Receipt"),
                                     money(QStringLiteral("Mehta Traders"), QStringLiteral("1000"),
                                           QStringLiteral("2024-04-10"), 703));
        // Names a bill that the book does not have, which must end in a refusal and not in a
        // payment without its bill.
        const qint64 noBill =
            waiting(QStringLiteral("Payment"),
                    money(QStringLiteral("Kumar Supplies"), QStringLiteral("300"),
                          QStringLiteral("2024-06-12"), 704, {{QStringLiteral("KS-404"), 300.0}}));
        const qint64 refused =
            waiting(QStringLiteral("Receipt"),
                    money(longName, QStringLiteral("10"), QStringLiteral("2024-06-13"), 705));
        // A reference to the simulator's live book, so later reads see what was written. The two
        // counts below are copies and stay at the state before the first pull.
        const tallysim::Company &book = world.tally.sim.company(world.companyName());
        const qsizetype vouchers = book.vouchers.size();
        const qsizetype ledgers = book.ledgers.size();

        // Nothing is written before the approval.
        QCOMPARE(pullThroughTheScreen(world).size(), 0);
        QCOMPARE(book.vouchers.size(), vouchers);

        QCOMPARE(approveAllOnThePage(world), 6);
        for (const qint64 id : {early, client, settles, alike, noBill, refused})
            QCOMPARE(state.stagedEntry(id)->status, QStringLiteral("Approved"));

        const QList<QStringList> rows = pullThroughTheScreen(world);
        QCOMPARE(rows.size(), 6);
        // The party first, so the receipt that needs it finds its ledger.
        QCOMPARE(rows[0], (QStringList{"Client", "Kapoor & Sons", "", "", "", "written"}));
        QCOMPARE(rowFor(rows, "Receipt", "Kapoor & Sons"),
                 (QStringList{"Receipt", "Kapoor & Sons", "2024-06-10", "1000.00", "", "written"}));
        QCOMPARE(rowFor(rows, "Receipt", "Mehta Traders"),
                 (QStringList{"Receipt", "Mehta Traders", "2024-06-11", "1500.00", "", "written"}));
        // Picked by position, since rowFor would return the other Mehta Traders receipt: after the
        // client come 701, 702 and 703 in the order they were added. The remark in the fifth cell
        // is a notice and does not stop the write.
        QCOMPARE(rows[3], (QStringList{"Receipt", "Mehta Traders", "2024-04-10", "1000.00",
                                       "Tally already has one like it", "written"}));
        QCOMPARE(rowFor(rows, "Payment", "Kumar Supplies").value(5),
                 QStringLiteral("refused: Tally has no bill KS-404"));
        // Shown whole, reported cut to what the service takes.
        QCOMPARE(rowFor(rows, "Receipt", longName).value(5), QStringLiteral("refused: ") + tooLong);
        QCOMPARE(QString::fromStdString(lastReport(world, refused)["message"].get<std::string>()),
                 tooLong.left(255));
        QCOMPARE(*state.stagedEntry(refused)->resultMsg, tooLong.left(255));
        QCOMPARE(state.stagedEntry(noBill)->status, QStringLiteral("Failed"));

        // In Tally: the new ledger and one voucher per written entry, each once.
        QCOMPARE(book.ledgers.size(), ledgers + 1);
        QCOMPARE(book.ledger(QStringLiteral("Kapoor & Sons"))->parent,
                 QStringLiteral("Sundry Debtors"));
        // Three vouchers for 701, 702 and 703; the client adds a ledger, and the refused 704 and
        // 705 add nothing.
        QCOMPARE(book.vouchers.size(), vouchers + 3);
        const tallysim::Voucher *settled = markedVoucher(book, 702);
        QVERIFY(settled);
        QCOMPARE(settled->entries[0].ledger, QStringLiteral("Mehta Traders"));
        QCOMPARE(settled->entries[0].bills[0].name, QStringLiteral("INV-21"));
        // The bill is settled against the existing reference; a second "New Ref" would open
        // another bill and leave INV-21 unpaid.
        QCOMPARE(settled->entries[0].bills[0].type, QStringLiteral("Agst Ref"));
        QCOMPARE(markedVoucher(book, 701)->entries[0].ledger, QStringLiteral("Kapoor & Sons"));
        QVERIFY(markedVoucher(book, 703));
        // Null could also mean written twice, but the count of three above rules that out.
        QVERIFY(!markedVoucher(book, 704));

        // Pellora offers the written entries again, as if it had lost the reports: nothing
        // more is written, and each is reported with the voucher its marker finds.
        for (const qint64 id : {early, client, settles, alike})
            state.stagedEntry(id)->status = QStringLiteral("Approved");
        // Four rows, not six: the two refused entries were not set back to Approved and are not
        // offered again.
        const QList<QStringList> again = pullThroughTheScreen(world);
        QCOMPARE(again.size(), 4);
        for (const QStringList &row : again)
            QCOMPARE(row.value(5), QStringLiteral("written"));
        QCOMPARE(book.vouchers.size(), vouchers + 3);
        QCOMPARE(book.ledgers.size(), ledgers + 1);
        // The client is left out because it has no voucher whose guid and alterId could be
        // compared.
        for (const auto &[id, entryId] :
             {std::pair{early, 701}, std::pair{settles, 702}, std::pair{alike, 703}}) {
            const tallysim::Voucher *v = markedVoucher(book, entryId);
            QVERIFY(v);
            const Json report = lastReport(world, id);
            QVERIFY(report["ok"] == Json(true));
            QCOMPARE(QString::fromStdString(report["tallyGuid"].get<std::string>()), v->guid);
            QCOMPARE(report["alterId"].get<qint64>(), v->alterId);
            QCOMPARE(state.stagedEntry(id)->status, QStringLiteral("Applied"));
        }
        // One report from each pull, so the second pull did report the entry although it wrote
        // nothing.
        QCOMPARE(state.stagedEntry(early)->reports, 2);
    }

    // The demo: two-way switched on, a run proposes the book's last day, the proposals are
    // approved on the page, and "Pellora to Tally" writes what Pellora approved.
    void theDemoLoop()
    {
        pellorasim::State firmState = pellorasim::defaultState();
        tallysim::sample::Options options;
        options.vouchers = 1000;
        // The book takes the firm's name from Pellora's default state, so both simulators speak of
        // the same company.
        options.companyName = firmState.firmName;
        const tallysim::Company company = tallysim::sample::generateCompany(options);
        WorldOptions worldOptions;
        worldOptions.tally = bookOf(company);
        TestWorld world{withScreens(worldOptions)};
        // Fills Pellora's state to fit this very book and returns what the test needs later: the
        // company's guid, the last old master id and the ids of the entries meant for Tally.
        const pellorasim::DemoSeed seed = pellorasim::seedDemo(world.pellora.sim.state(), company);
        // The demo's settings: every kind learned the book up to the day before its last.
        const QString memory = QStringLiteral("{\"cutoff\": %1, \"old\": null, \"sent\": {}}")
                                   .arg(seed.lastOldMasterId);
        // One setting per kind, keyed like "receipts_" plus the company's guid. They must be
        // stored before the first run, which reads from them where the already known part of the
        // book ends.
        for (const char *kind :
             {"receipts", "payments", "contras", "journals", "sales", "purchases"})
            runTask(world.store().setString(
                QStringLiteral("%1_%2").arg(QLatin1String(kind), seed.companyGuid), memory));
        QVERIFY(world.signInAsOwner());
        StatusScreen *status = world.statusScreen();

        // The click alone does not switch it on: a confirmation follows, and the switch is awaited
        // as checked before the run starts.
        QTest::mouseClick(status->twoWaySwitch(), Qt::LeftButton);
        QVERIFY(answer(world.waitForDialog(), "confirm"));
        QVERIFY(waitUntil([&] { return status->twoWaySwitch()->isChecked(); }));

        QVERIFY(world.syncThroughTheScreen());
        QVERIFY(world.waitUntilIdle());
        QVERIFY(world.controller().lastSummary());
        // Collected anew at each call, so entries added by a later run would show. The direction
        // has to be filtered because the staged list also holds the seeded entries for Tally.
        const auto proposed = [&] {
            QList<qint64> ids;
            for (const pellorasim::StagedEntry &e : world.pellora.sim.state().staged)
                if (e.direction == QLatin1String("from_tally"))
                    ids << e.id;
            return ids;
        };
        const qsizetype proposals = proposed().size();
        QVERIFY(proposals > 0);
        // Equal counts mean that the page ticked the run's proposals and nothing else; the seeded
        // entries were not waiting for a decision.
        QCOMPARE(approveAllOnThePage(world), int(proposals));
        // Entries from Tally are Applied as soon as they are approved, whereas those for Tally
        // stay Approved until a pull has written them.
        for (const qint64 id : proposed())
            QCOMPARE(world.pellora.sim.state().stagedEntry(id)->status, QStringLiteral("Applied"));

        const tallysim::Company &book = world.tally.sim.company(world.companyName());
        // Counted just before the pull, so the difference of three below is the pull's work alone.
        const qsizetype vouchers = book.vouchers.size();
        const QList<QStringList> rows = pullThroughTheScreen(world);
        QCOMPARE(rows.size(), seed.entries.size());
        for (const QStringList &row : rows)
            QCOMPARE(row.value(5), QStringLiteral("written"));
        QCOMPARE(book.vouchers.size(), vouchers + 3);
        QVERIFY(book.ledger(QStringLiteral("Kavya Interiors Pvt Ltd")));
        for (const qint64 id : seed.entries)
            QCOMPARE(world.pellora.sim.state().stagedEntry(id)->status, QStringLiteral("Applied"));

        // A run after the write-back sends the written vouchers nowhere: they came from Pellora.
        QVERIFY(world.syncThroughTheScreen());
        QVERIFY(world.waitUntilIdle());
        // The number of proposals is unchanged although the book has three more vouchers than at
        // the first run.
        QCOMPARE(proposed().size(), proposals);
        QCOMPARE(pullThroughTheScreen(world).size(), 0);
        QCOMPARE(book.vouchers.size(), vouchers + 3);
    }
};

FENBRIDGE_TEST(ApproveAndWriteTest);
#include "approve_and_write_test.moc"
