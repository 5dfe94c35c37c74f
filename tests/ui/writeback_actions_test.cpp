// "Pellora to Tally" and "Link old entries" driven on the status screen as a user would.

#include "run_task.h"
#include "test_main.h"
#include "test_world.h"
#include "ui/fenbridge_app.h"
#include "ui/status_actions.h"
#include "ui/status_screen.h"
#include "ui/theme.h"
#include "ui/widgets.h"

#include <QDialog>

#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

using fenbridge::StatusScreen;
using fenbridge::testing::runTask;
using fenbridge::testing::TestWorld;
using fenbridge::testing::waitUntil;
using fenbridge::testing::withScreens;
using pellorasim::Json;

namespace {

// Plays the two write-back actions from the click on the status screen to the dialog that reports
// them, with both simulators behind the controller. A test prepares the Pellora simulator's state
// directly, switching two-way sync on before signing in and adding approved items or old vouchers
// once the company has an id. It then clicks, finds the dialog by its object name, and compares
// the texts shown with what the simulators hold afterwards. A dialog has to be gone before the
// next is awaited, since the search goes by name.
QDialog *waitForDialog(TestWorld &world, const QString &name)
{
    QDialog *dialog = nullptr;
    waitUntil([&] {
        dialog = world.app().findChild<QDialog *>(name);
        return dialog && dialog->isVisible();
    });
    // The last search result is returned even when the wait ran out: null if no such dialog was
    // found, else a dialog that may still be hidden.
    return dialog;
}

// QVERIFY leaves only the function it stands in and needs a void one. A missing button is recorded
// as a failure, but the calling test goes on to its next line.
void click(QWidget *parent, const char *button)
{
    auto *b = parent->findChild<QPushButton *>(QString::fromLatin1(button));
    QVERIFY(b);
    QTest::mouseClick(b, Qt::LeftButton);
}

// The texts come in the order of the dialog's children, so comparing them checks the buttons'
// order as well as their number.
QStringList buttons(QDialog *dialog)
{
    QStringList texts;
    for (const QPushButton *b : dialog->findChildren<QPushButton *>())
        texts.append(b->text());
    return texts;
}

// The company's id at Pellora, registering it.
qint64 companyId(TestWorld &world)
{
    // A company must already be selected, so call this after signing in. An answer of 0 means that
    // no id was given, and callers check for it.
    return runTask(world.controller().companyId(*world.controller().selected())).value_or(0);
}

} // namespace

class WriteBackActionsTest : public QObject {
    Q_OBJECT

private slots:
    void pelloraToTallyShowsTheResults()
    {
        TestWorld world{withScreens()};
        // Set before sign-in, so that the link button is already there when the status screen is
        // first examined.
        world.pellora.sim.state().twoWayEnabled = true;
        QVERIFY(world.signInAsOwner());
        StatusScreen *status = world.statusScreen();
        QVERIFY(status->writeApprovedButton()->isVisible());
        QVERIFY(status->writeApprovedButton()->isEnabled());
        QVERIFY(status->linkOldButton()->isVisible());

        const qint64 id = companyId(world);
        QVERIFY(id > 0);
        Json receipt{{"partyName", "Mehta Traders"},
                     {"moneyName", "HDFC Bank"},
                     {"amount", "1234.5"},
                     {"date", "2024-06-01"},
                     {"entryId", 11},
                     {"narration", "June"}};
        world.pellora.sim.state().addToTally(id, QStringLiteral("Receipt"), receipt);
        // The same receipt under a second entry id, now allocating 100 to a bill that Tally's book
        // does not have. It is there to be refused while the first is written.
        receipt["entryId"] = 12;
        receipt["notes"] = {{"allocations", {{{"invoiceNumber", "INV-404"}, {"amount", 100}}}}};
        world.pellora.sim.state().addToTally(id, QStringLiteral("Receipt"), receipt);
        world.pellora.sim.state().addToTally(id, QStringLiteral("Client"),
                                             Json{{"name", "Joshi Brothers"}});
        // Counted before the run, so the check below measures only what the run adds: one voucher
        // from the first receipt, none from the refused one, and none from the client, which is
        // not a voucher.
        const qsizetype vouchers = world.tally.sim.company(world.companyName()).vouchers.size();

        QTest::mouseClick(status->writeApprovedButton(), Qt::LeftButton);
        QDialog *dialog = waitForDialog(world, QStringLiteral("pullDialog"));
        QVERIFY(dialog);
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("dialogTitle"))->text(),
                 QStringLiteral("Pellora to Tally"));
        auto *table = dialog->findChild<QTableWidget *>(QStringLiteral("pullResults"));
        QVERIFY(table);
        QCOMPARE(table->columnCount(), 6);
        QStringList headers;
        for (int c = 0; c < table->columnCount(); ++c)
            headers << table->horizontalHeaderItem(c)->text();
        QCOMPARE(headers, (QStringList{"Kind", "Name", "Date", "Amount", "Warning", "Result"}));
        QCOMPARE(table->rowCount(), 3);
        // QTableWidget gives a null item for a cell that was never filled, so this may be used
        // only for cells known to have one.
        const auto cell = [&](int row, int column) { return table->item(row, column)->text(); };
        // The client was added last but is listed first, ahead of both receipts.
        QCOMPARE(cell(0, 0), QStringLiteral("Client"));
        QCOMPARE(cell(0, 1), QStringLiteral("Joshi Brothers"));
        QCOMPARE(cell(0, 5), QStringLiteral("written"));
        QCOMPARE(cell(1, 2), QStringLiteral("2024-06-01"));
        // The amount was given as the text 1234.5 and is shown with two decimals.
        QCOMPARE(cell(1, 3), QStringLiteral("1234.50"));
        QVERIFY(table->item(1, 3)->textAlignment() & Qt::AlignRight);
        QCOMPARE(cell(1, 5), QStringLiteral("written"));
        QCOMPARE(cell(2, 5), QStringLiteral("refused: Tally has no bill INV-404"));
        QCOMPARE(buttons(dialog), QStringList{QStringLiteral("Close")});
        QCOMPARE(world.tally.sim.company(world.companyName()).vouchers.size(), vouchers + 1);

        click(dialog, "cancel");
        // Waits for the dialog to be destroyed, not just hidden; otherwise the second wait for
        // pullDialog could pick up this one.
        QVERIFY(waitUntil([&] { return !world.app().findChild<QDialog *>(); }));
        QVERIFY(world.waitUntilIdle());
        QVERIFY(status->writeApprovedButton()->isEnabled());

        // Nothing waits now.
        QTest::mouseClick(status->writeApprovedButton(), Qt::LeftButton);
        dialog = waitForDialog(world, QStringLiteral("pullDialog"));
        QVERIFY(dialog);
        // The refused receipt is not offered again: after one run, refused and written items alike
        // have left the queue.
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("dialogText"))->text(),
                 QStringLiteral("Nothing approved is waiting to be written."));
        QVERIFY(!dialog->findChild<QTableWidget *>());
        click(dialog, "cancel");
        QVERIFY(waitUntil([&] { return !world.app().findChild<QDialog *>(); }));
    }

    void pelloraToTallyWithTwoWayOffShowsOnlyTheStop()
    {
        // Two-way sync is left as the simulator starts it, and this test relies on that being off.
        TestWorld world{withScreens()};
        QVERIFY(world.signInAsOwner());
        StatusScreen *status = world.statusScreen();
        QVERIFY(status->writeApprovedButton()->isVisible());
        QVERIFY(!status->linkOldButton()->isVisible());
        QTest::mouseClick(status->writeApprovedButton(), Qt::LeftButton);
        QVERIFY(waitUntil([&] {
            return world.controller().log().join('\n').contains(
                QStringLiteral("Get from Pellora stopped: Two-way sync is off for this firm"));
        }));
        QVERIFY(world.waitUntilIdle());
        // Looked at only once the controller is idle, since an earlier check could pass before a
        // dialog had the chance to open.
        QVERIFY(!world.app().findChild<QDialog *>());
        QVERIFY(status->messageBanner()->isVisible());
    }

    void linkDialogOffersLinkOnlyWhenThereIsSomething_data()
    {
        // What is left to link is received less duplicates less conflicts: 5 - 1 - 4 = 0 in the
        // first row, 6 - 1 - 1 = 4 in the second.
        QTest::addColumn<int>("received");
        QTest::addColumn<int>("duplicate");
        QTest::addColumn<int>("conflict");
        QTest::addColumn<QString>("counts");
        QTest::newRow("nothing to link")
            << 5 << 1 << 4
            << "Entries synced the old way: 5. To link: 0. Duplicates: 1. Conflicts: 4.";
        QTest::newRow("four to link")
            << 6 << 1 << 1
            << "Entries synced the old way: 6. To link: 4. Duplicates: 1. Conflicts: 1.";
    }
    void linkDialogOffersLinkOnlyWhenThereIsSomething()
    {
        QFETCH(int, received);
        QFETCH(int, duplicate);
        QFETCH(int, conflict);
        QFETCH(QString, counts);
        TestWorld world{withScreens()};
        world.pellora.sim.state().twoWayEnabled = true;
        QVERIFY(world.signInAsOwner());
        const qint64 id = companyId(world);
        pellorasim::Company *co = world.pellora.sim.state().companyById(id);
        QVERIFY(co);
        // Each voucher needs its own guid, as that is its key; old-0 to old-5 make six entries.
        for (int i = 0; i < received; ++i) {
            pellorasim::ReceivedVoucher v;
            v.guid = QStringLiteral("old-%1").arg(i);
            co->vouchers.insert(v.guid, v);
        }
        // Duplicates and conflicts are bare counts, so no particular voucher is marked as either.
        co->backfillDuplicate = duplicate;
        co->backfillConflict = conflict;
        const qint64 day = 1717200000000; // a whole day, in milliseconds
        co->backfillRows = {Json{{"guid", "5A1E0000-ABCD-4000-8000-000000000001"},
                                 {"proposed_at", day},
                                 {"name", "Sales 4 of Mehta Traders"},
                                 {"note", nullptr}}};

        StatusScreen *status = world.statusScreen();
        QVERIFY(status->linkOldButton()->isVisible());
        QTest::mouseClick(status->linkOldButton(), Qt::LeftButton);
        QDialog *dialog = waitForDialog(world, QStringLiteral("linkDialog"));
        QVERIFY(dialog);
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("linkCounts"))->text(), counts);
        const QList<QLabel *> rows = dialog->findChildren<QLabel *>(QStringLiteral("linkRow"));
        // The list follows backfillRows, not the counts, so there is one row in both cases. Its
        // guid and its null note are left out of the text.
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0]->text(), fenbridge::serverTime(Json(day)) +
                                      QStringLiteral("  \u00b7  Sales 4 of Mehta Traders"));
        const bool toLink = received - duplicate - conflict > 0;
        if (!toLink) {
            QCOMPARE(buttons(dialog), QStringList{QStringLiteral("Close")});
            click(dialog, "cancel");
            QVERIFY(waitUntil([&] { return !world.app().findChild<QDialog *>(); }));
            // Closing must change nothing at Pellora. Taking the first voucher is valid because
            // both data rows receive at least one.
            QVERIFY(!co->vouchers.begin()->linked);
            return;
        }
        QCOMPARE(buttons(dialog), (QStringList{QStringLiteral("Close"), QStringLiteral("Link 4")}));
        click(dialog, "confirm");
        // The label is searched for again on each poll, among the screen's direct children only,
        // so a label of the same name deeper down does not match. Its 6 is the number of vouchers
        // put in above, not the 4 on the button.
        QVERIFY(waitUntil([&] {
            auto *label =
                status->findChild<QLabel *>(QStringLiteral("note"), Qt::FindDirectChildrenOnly);
            return label && label->text() == QStringLiteral("Linked 6 entries.");
        }));
        QVERIFY(co->vouchers.begin()->linked);
    }

    void linkRowsLeaveOutGuidsAndAbsentValues()
    {
        // The keys say nothing, so the values alone decide. The first is dropped although only its
        // beginning looks like a guid, and a small number such as 12 is shown as it is.
        const Json row{{"a", "0123abcd-ef01-rest"}, {"b", nullptr}, {"c", "Name"}, {"d", 12}};
        QCOMPARE(fenbridge::StatusActions::linkRow(row), QStringLiteral("Name  \u00b7  12"));
        // A count sent as text is still used as a number. One that is not a number is shown
        // unchanged but takes nothing off, and an absent one shows as 0, so 7 remain to link.
        QCOMPARE(
            fenbridge::StatusActions::linkCounts(Json{{"candidates", "7"}, {"duplicate", "x"}}),
            QStringLiteral(
                "Entries synced the old way: 7. To link: 7. Duplicates: x. Conflicts: 0."));
    }
};

FENBRIDGE_TEST(WriteBackActionsTest);
#include "writeback_actions_test.moc"
