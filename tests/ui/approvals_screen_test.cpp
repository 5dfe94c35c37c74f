/*
 * Drives the approvals page with simulated clicks and keys against an in-process simulator of the
 * service, then compares what the page shows with what the simulator holds. Apart from the check
 * of the reason texts, each test builds its own ApprovalsWorld, calls ready() to sign in and learn
 * the company id, seeds entries and then opens the page. Faults are armed just before the click
 * they are meant to hit. Since replies arrive through the event loop, tests poll with waitUntil on
 * the page's busy flag, on guarded pointers and on the simulator's call counts.
 */
#include "run_task.h"
#include "test_main.h"
#include "test_world.h"
#include "ui/approvals_screen.h"
#include "ui/fenbridge_app.h"
#include "ui/status_screen.h"
#include "ui/theme.h"

#include <QDialog>

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

using fenbridge::ApprovalsScreen;
using fenbridge::StageCard;
using fenbridge::StatusScreen;
using fenbridge::testing::runTask;
using fenbridge::testing::TestWorld;
using fenbridge::testing::waitUntil;
using fenbridge::testing::withScreens;
using Json = nlohmann::ordered_json;

namespace {

// Both paths serve two purposes: they pick the calls that are counted and they aim a fault at one
// endpoint, so the other calls made around the same time go through untouched.
const QString listPath = QStringLiteral("/account/tally/stage/list");
const QString decidePath = QStringLiteral("/account/tally/stage/decide");

// The status screen signed in as the owner, its company registered with the simulated
// Pellora, and helpers that seed staged entries and drive the approvals page.
struct ApprovalsWorld {
    TestWorld world{withScreens()};
    // Zero stands for "not registered yet": ready() fails on it, and entries seeded before ready()
    // would carry this zero in place of the company the page asks about.
    qint64 companyId = 0;

    // Has to succeed before add() or open() is of use. The selected company is read once the
    // start-up work is idle, and a failed id lookup is folded into 0, so a false result covers a
    // failed sign-in, no selection and no registration alike.
    bool ready()
    {
        if (!world.signInAsOwner() || !world.waitUntilIdle())
            return false;
        const std::optional<fenbridge::TallyCompany> company = world.controller().selected();
        if (!company)
            return false;
        companyId = runTask(world.controller().companyId(*company)).value_or(0);
        return companyId != 0;
    }

    // Stores a new entry and returns the simulator's own copy of it, looked up by the id it was
    // given, so a test can go on setting fields such as payload or warning. Tests finish with one
    // reference before adding the next entry and keep the id when they need the entry later.
    pellorasim::StagedEntry &add(const QString &status = QStringLiteral("Pending"),
                                 const QString &kind = QStringLiteral("Journal"))
    {
        pellorasim::StagedEntry entry;
        entry.companyId = companyId;
        entry.status = status;
        entry.kind = kind;
        entry.summary = QStringLiteral("%1 entry").arg(kind);
        const qint64 id = world.pellora.sim.state().addStaged(entry);
        return *world.pellora.sim.state().stagedEntry(id);
    }

    // Looks the entry up afresh on each call, so it shows the status after a decision. The result
    // is dereferenced unchecked: the id must be one that add() produced.
    pellorasim::StagedEntry &entry(qint64 id) { return *world.pellora.sim.state().stagedEntry(id); }

    // Searches the status screen's children each time instead of remembering a pointer, so it
    // gives null before the page opens and after it is destroyed. The waits below and the check
    // that no page opened both depend on that.
    ApprovalsScreen *page() const
    {
        StatusScreen *status = world.statusScreen();
        return status ? status->findChild<ApprovalsScreen *>() : nullptr;
    }

    // Clicks "Approvals" and waits for the page's first list.
    ApprovalsScreen *open()
    {
        StatusScreen *status = world.statusScreen();
        // A hidden or disabled button gives null at once, so the caller's check fails here and not
        // after a long wait for a page that cannot come.
        if (!status || !status->approvalsButton()->isVisible() ||
            !status->approvalsButton()->isEnabled())
            return nullptr;
        QTest::mouseClick(status->approvalsButton(), Qt::LeftButton);
        // The order of the conditions matters, as page() is null until the page has been created.
        // Not being busy speaks for the list alone: the account names may still be on their way
        // when open() returns, so tests that need names wait for them separately.
        if (!waitUntil([&] { return page() && page()->isVisible() && !page()->busy(); }))
            return nullptr;
        return page();
    }

    // Presses a button that asks first, answers, and waits until the decision and the load
    // after it are done.
    bool decideThrough(QPushButton *button, bool confirm, const QString &reason = {})
    {
        // Counted before the click, so that a decision made earlier in the same test cannot
        // satisfy the wait at the end.
        const int before = world.pellora.sim.calls(decidePath);
        QTest::mouseClick(button, Qt::LeftButton);
        QDialog *dialog = world.waitForDialog();
        if (!dialog)
            return false;
        // The approval dialog has no reason field, so there the reason is ignored. An empty reason
        // types nothing.
        if (auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("reason")))
            QTest::keyClicks(field, reason);
        auto *answer = dialog->findChild<QPushButton *>(confirm ? QStringLiteral("confirm")
                                                                : QStringLiteral("cancel"));
        if (!answer)
            return false;
        // The click may lead to the dialog's deletion, so the guard is set up first. It turns null
        // when the dialog is destroyed, which is the sign to wait for after cancelling, since no
        // request is sent then.
        QPointer<QDialog> guard(dialog);
        QTest::mouseClick(answer, Qt::LeftButton);
        if (!confirm)
            return waitUntil([&] { return guard.isNull(); });
        // Both halves are needed. The count alone would end the wait while the reply or the
        // following load is still open, and the busy flag alone could pass before the request has
        // gone out.
        return waitUntil([&] {
            return world.pellora.sim.calls(decidePath) > before && page() && !page()->busy();
        });
    }
};

// Returns the first card whose title matches, or null. Titles are made of kind, action and state,
// such as "Receipt · New entry · Failed", so a test that looks cards up this way seeds entries
// that differ in at least one of the three.
StageCard *cardTitled(ApprovalsScreen *page, const QString &title)
{
    for (StageCard *card : page->cards()) {
        if (card->findChild<QLabel *>(QStringLiteral("cardTitle"))->text() == title)
            return card;
    }
    return nullptr;
}

QString labelText(QWidget *card, const char *name)
{
    auto *label = card->findChild<QLabel *>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<none>");
}

// Keeps the order in which the labels are found, so comparing the list checks the order of the
// lines as well as their texts.
QStringList lineTexts(QWidget *card)
{
    QStringList texts;
    for (QLabel *label : card->findChildren<QLabel *>(QStringLiteral("cardLine")))
        texts.append(label->text());
    return texts;
}

// Clicks where the box itself is drawn (its widget may be wider than that).
void clickTick(QCheckBox *box)
{
    // QCheckBox accepts a press only inside the rectangle its style reports, so the middle of a
    // wide widget could miss. The option must be filled from the box first, because the style
    // works the rectangle out from its size and state.
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect area = box->style()->subElementRect(QStyle::SE_CheckBoxClickRect, &option, box);
    QTest::mouseClick(box, Qt::LeftButton, {}, area.center());
}

// Chips are found by the service's word for the status, not by their label: "Applied" finds the
// chip that reads "Done (0)" and "Pending" the one that reads "Waiting (2)".
QPushButton *chip(ApprovalsScreen *page, const char *status)
{
    return page->findChild<QPushButton *>(QStringLiteral("chip") + QString::fromLatin1(status));
}

} // namespace

// A slot whose name ends in _data supplies the rows for the slot of the same name, which Qt Test
// runs once per row. The worlds are local variables, so no entry, fault or count carries over from
// one test or row to the next.
class ApprovalsScreenTest : public QObject {
    Q_OBJECT

private slots:
    // Covers opening the page and two ways for it to go: its back arrow and the end of the
    // session.
    void opensOverTheStatusScreenAndClosingReadsTheCountsAgain()
    {
        ApprovalsWorld w;
        QVERIFY(w.ready());
        w.add();
        const qint64 second = w.add().id;
        StatusScreen *status = w.world.statusScreen();
        QCOMPARE(status->approvalsButton()->text(), QStringLiteral("Approvals"));

        ApprovalsScreen *page = w.open();
        QVERIFY(page);
        QCOMPARE(page->companyId(), w.companyId);
        // The page covers the status screen; its controls are out of reach.
        QVERIFY(!status->syncCard()->isVisible());
        // The page is a child of the status screen, so its geometry is in that screen's
        // coordinates; being equal to rect() means it starts at the origin and fills the whole
        // screen.
        QCOMPARE(page->geometry(), status->rect());
        QCOMPARE(page->cards().size(), 2);
        QCOMPARE(chip(page, "Pending")->text(), QStringLiteral("Waiting (2)"));
        QVERIFY(chip(page, "Pending")->isChecked());
        QCOMPARE(chip(page, "Failed")->text(), QStringLiteral("Failed (0)"));
        QCOMPARE(chip(page, "Applied")->text(), QStringLiteral("Done (0)"));
        QCOMPARE(chip(page, "Rejected")->text(), QStringLiteral("Rejected (0)"));
        QCOMPARE(chip(page, "All")->text(), QStringLiteral("All"));
        QVERIFY(!page->messageBanner()->isVisible());
        QCOMPARE(page->refreshButton()->toolTip(), QStringLiteral("Refresh"));

        // Approved on the web meanwhile: closing the page shows the new counts.
        w.entry(second).status = QStringLiteral("Approved");
        // A plain pointer could not tell that the page has been destroyed. The guard turns null at
        // that moment, which shows that going back deletes the page and does not just hide it.
        QPointer<ApprovalsScreen> guard(page);
        QTest::mouseClick(page->backButton(), Qt::LeftButton);
        QVERIFY(waitUntil([&] { return guard.isNull(); }));
        QVERIFY(status->syncCard()->isVisible());
        // Of the two pending entries one was approved directly in the simulator's state, so "1
        // waiting, 1 approved" can appear only if closing the page reads the counts again; the
        // numbers from before would still say two waiting.
        QVERIFY(waitUntil([&] {
            return status->waitingLabel()->isVisible() &&
                   status->waitingLabel()->text() ==
                       QStringLiteral("Waiting for approval: 1. Approved, to write into Tally: 1.");
        }));

        // A page goes with its screen when the session ends.
        guard = w.open();
        QVERIFY(guard);
        w.world.controller().signOut();
        QVERIFY(waitUntil([&] { return w.world.signInScreen() != nullptr && guard.isNull(); }));
    }

    // Esc and Alt+Left leave the page as its back arrow does.
    void keysGoBack_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Esc") << int(Qt::Key_Escape) << int(Qt::NoModifier);
        QTest::newRow("Alt+Left") << int(Qt::Key_Left) << int(Qt::AltModifier);
    }
    void keysGoBack()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        ApprovalsWorld w;
        QVERIFY(w.ready());
        w.add();
        QPointer<ApprovalsScreen> page(w.open());
        QVERIFY(page);
        // A Qt shortcut with the usual window context fires only while its window is active, and
        // plain key events go to a given widget. Activating the window and focusing the page first
        // serves both routes.
        page->activateWindow();
        page->setFocus();
        QTest::keyClick(page.data(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QVERIFY(waitUntil([&] { return page.isNull(); }));
        QVERIFY(w.world.statusScreen()->syncCard()->isVisible());
    }

    // The page is opened only after the company has been registered again, so a refusal of that
    // call must leave the user on the status screen with the reason in the log.
    void aRefusedRegistrationOpensNoPage()
    {
        ApprovalsWorld w;
        QVERIFY(w.ready());
        const QString registerPath = QStringLiteral("/account/tally/company/register");
        // ready() has already registered the company, so the count does not start from zero; the
        // wait below compares against this value to recognise the call made by the click.
        const int before = w.world.pellora.sim.calls(registerPath);
        w.world.pellora.sim.faults().refuse.next(1, registerPath);
        StatusScreen *status = w.world.statusScreen();
        QTest::mouseClick(status->approvalsButton(), Qt::LeftButton);
        // The call count is tested first, because right after the click the world may still look
        // idle. Only once the request has arrived does waiting for idle mean that its refusal was
        // dealt with, and then the last log line is compared by its ending.
        QVERIFY(waitUntil([&] {
            return w.world.pellora.sim.calls(registerPath) > before && w.world.waitUntilIdle() &&
                   w.world.controller().log().last().endsWith(
                       QStringLiteral("Approvals: Refused by the simulator"));
        }));
        QVERIFY(!w.page());
        QVERIFY(status->syncCard()->isVisible());
    }

    // The single entry is already applied, so the opening filter and "Rejected" are both empty
    // while "All" shows one card. The waiting list has a sentence of its own; the rejected list
    // gets the general one.
    void emptyListsSayWhichFilterIsEmpty()
    {
        ApprovalsWorld w;
        QVERIFY(w.ready());
        w.add(QStringLiteral("Applied"));
        ApprovalsScreen *page = w.open();
        QVERIFY(page);
        QVERIFY(page->cards().isEmpty());
        QVERIFY(page->emptyLabel()->isVisible());
        QCOMPARE(page->emptyLabel()->text(), QStringLiteral("Nothing is waiting for approval."));
        QVERIFY(!page->tickBar()->isVisible());
        QVERIFY(!page->showMoreButton()->isVisible());

        QTest::mouseClick(chip(page, "Rejected"), Qt::LeftButton);
        // Waiting for the busy flag alone is enough after a chip click: the page turns busy within
        // the click itself, so this cannot pass before the load has begun.
        QVERIFY(waitUntil([&] { return !page->busy(); }));
        QCOMPARE(page->filter(), std::optional<QString>(QStringLiteral("Rejected")));
        QCOMPARE(page->emptyLabel()->text(), QStringLiteral("Nothing here."));
        // The counts come from the last reply, whatever the filter.
        QCOMPARE(chip(page, "Applied")->text(), QStringLiteral("Done (1)"));

        QTest::mouseClick(chip(page, "All"), Qt::LeftButton);
        QVERIFY(waitUntil([&] { return !page->busy(); }));
        // "All" is the absence of a filter, not a status with that name, hence the empty optional.
        QCOMPARE(page->filter(), std::nullopt);
        QCOMPARE(page->cards().size(), 1);
        QVERIFY(!page->emptyLabel()->isVisible());
    }

    // Seeds five entries that differ in kind, action, status and payload, and checks the card of
    // each. The bank account exists so that one id on the lines can be resolved to a name.
    void cardsShowTheEntryAsTheServiceListsIt()
    {
        ApprovalsWorld w;
        QVERIFY(w.ready());
        const qint64 bank = w.world.pellora.sim.state().addAccount(QStringLiteral("Bank Accounts"),
                                                                   QStringLiteral("HDFC Bank"));

        pellorasim::StagedEntry &failed =
            w.add(QStringLiteral("Failed"), QStringLiteral("Receipt"));
        failed.direction = QStringLiteral("to_tally");
        failed.proposedAt = 1'699'920'000'000; // a whole day
        failed.warning = QStringLiteral("The party has an open advance");
        failed.resultMsg = QStringLiteral("Tally has no bill B-9");
        // The summary carries an ISO date and a plain amount, and the card rewrites both:
        // 2024-05-02 becomes 02 May 2024, and 118000.00 becomes ₹1,18,000.00, grouped by three
        // digits and then by twos. The voucher number 52 stays as it is. The result message above
        // has no full stop, and the card adds one.
        failed.summary = QStringLiteral("Receipt 52 of 2024-05-02, 118000.00");

        pellorasim::StagedEntry &applied = w.add(QStringLiteral("Applied"));
        applied.decisionNote = QStringLiteral("checked with the client");
        w.add(QStringLiteral("Rejected"), QStringLiteral("Sales"));

        // A payload given as JSON text, with each kind of line.
        pellorasim::StagedEntry &removal = w.add(QStringLiteral("Pending"));
        removal.action = QStringLiteral("void");
        // Five items make four lines on the card. They cover a known account, an unknown one with
        // a null unit, an id that is text with no amount at all, a bare string that is skipped,
        // and an amount that is neither debit nor credit with a full description.
        const Json lines =
            Json::array({{{"accountId", bank}, {"debit", "100.00"}},
                         {{"accountId", 999999},
                          {"credit", "100.00"},
                          {"description", {{"quantity", 2}, {"uom", nullptr}, {"unitPrice", 50}}}},
                         {{"accountId", "x"}},
                         "not a line",
                         {{"accountId", bank},
                          {"amount", "118000.00"},
                          {"description",
                           {{"quantity", 10.0},
                            {"uom", "Nos"},
                            {"unitPrice", 10000},
                            {"gstRate", 18.0},
                            {"total", 118000}}}}});
        // The inner object is turned into text and wrapped again, so the payload is one JSON
        // string that the page has to parse a second time. The other form, a plain object, is used
        // in the test of late names.
        removal.payload = Json(Json{{"total", "100.00"}, {"lines", lines}}.dump());
        pellorasim::StagedEntry &contact =
            w.add(QStringLiteral("Pending"), QStringLiteral("Client"));
        contact.action = QStringLiteral("contact");
        // This text breaks off in the middle. The card must still appear with its title, just
        // without lines or a total.
        contact.payload = Json("{\"lines\": [{\"accountId\": 1");

        ApprovalsScreen *page = w.open();
        QVERIFY(page);
        QTest::mouseClick(chip(page, "All"), Qt::LeftButton);
        // The names come by separate calls that the busy flag does not cover, so the test also
        // waits for the bank's name; otherwise the lines could still read "Account" and the id.
        QVERIFY(waitUntil([&] { return !page->busy() && page->accountNames().contains(bank); }));
        QCOMPARE(page->cards().size(), 5);

        StageCard *card = cardTitled(page, QStringLiteral("Receipt · New entry · Failed"));
        QVERIFY(card);
        // The service's dates and amount as the rest of the screens show them.
        QCOMPARE(labelText(card, "cardSummary"),
                 QStringLiteral("Receipt 52 of 02 May 2024, \u20B91,18,000.00"));
        // The expected time is made with serverTime itself, so this checks that the card shows the
        // proposal time and the direction, whatever form that function gives the time.
        QCOMPARE(labelText(card, "cardMeta"), QStringLiteral("Pellora → Tally · proposed ") +
                                                  fenbridge::serverTime(Json(1'699'920'000'000)));
        auto *warning = card->findChild<fenbridge::StatusBanner *>(QStringLiteral("cardWarning"));
        QVERIFY(warning);
        QCOMPARE(warning->text(), QStringLiteral("The party has an open advance"));
        QCOMPARE(warning->colour(), QColor::fromRgba(fenbridge::theme::warning));
        QCOMPARE(labelText(card, "cardResult"), QStringLiteral("Tally has no bill B-9."));
        // Why it failed, in the error colour.
        QCOMPARE(card->findChild<QLabel *>(QStringLiteral("cardResult"))
                     ->palette()
                     .color(QPalette::WindowText),
                 fenbridge::theme::towardBlack(QColor::fromRgba(fenbridge::theme::error), 0.25));
        // A failed entry can be ticked and approved again but not rejected, while the waiting one
        // further down has both buttons.
        QVERIFY(card->findChild<QCheckBox *>(QStringLiteral("tick")));
        QCOMPARE(card->findChild<QPushButton *>(QStringLiteral("approve"))->text(),
                 QStringLiteral("Approve again"));
        QVERIFY(!card->findChild<QPushButton *>(QStringLiteral("reject")));

        // Decided entries are for reading only. The searches name no object, so a tick box or push
        // button of any name on the card would fail the test.
        for (const QString &title : {QStringLiteral("Journal · New entry · Posted in Pellora"),
                                     QStringLiteral("Sales · New entry · Rejected")}) {
            card = cardTitled(page, title);
            QVERIFY2(card, qPrintable(title));
            QVERIFY(!card->findChild<QCheckBox *>());
            QVERIFY(!card->findChild<QPushButton *>());
        }
        card = cardTitled(page, QStringLiteral("Journal · New entry · Posted in Pellora"));
        QCOMPARE(labelText(card, "cardNote"), QStringLiteral("Note: checked with the client"));
        QVERIFY(labelText(card, "cardMeta").startsWith(QStringLiteral("Tally → Pellora · ")));

        card = cardTitled(page, QStringLiteral("Journal · Void · Waiting for approval"));
        QVERIFY(card);
        // The quantity 10.0 is shown as 10 and the rate 18.0 as 18%, without the decimals. A null
        // unit is left out, giving "2 × ₹50.00", and a line without an amount ends in "-". Dr and
        // Cr appear only where the line has a debit or a credit.
        QCOMPARE(
            lineTexts(card),
            QStringList({QStringLiteral("HDFC Bank  ·  Dr \u20B9100.00"),
                         QStringLiteral("Account 999999  ·  2 \u00D7 \u20B950.00  ·  "
                                        "Cr \u20B9100.00"),
                         QStringLiteral("Account x  ·  -"),
                         QStringLiteral("HDFC Bank  ·  10 Nos \u00D7 \u20B910,000.00, GST 18%  ·  "
                                        "\u20B91,18,000.00")}));
        QCOMPARE(labelText(card, "cardTotal"), QStringLiteral("Total \u20B9100.00"));
        QCOMPARE(card->findChild<QPushButton *>(QStringLiteral("approve"))->text(),
                 QStringLiteral("Approve"));
        QVERIFY(card->findChild<QPushButton *>(QStringLiteral("reject")));

        card = cardTitled(page, QStringLiteral("Client · Contact details · Waiting for approval"));
        QVERIFY(card);
        QVERIFY(lineTexts(card).isEmpty());
        QCOMPARE(labelText(card, "cardTotal"), QStringLiteral("<none>"));
    }

    // The names come from the catalogs, read beside the list; cards drawn before they arrive
    // name their accounts by id until then, and are redrawn when they come.
    void cardsDrawnBeforeTheNamesAreRedrawnWithThem()
    {
        ApprovalsWorld w;
        QVERIFY(w.ready());
        pellorasim::PelloraSimulator &sim = w.world.pellora.sim;
        const qint64 bank =
            sim.state().addAccount(QStringLiteral("Bank Accounts"), QStringLiteral("HDFC Bank"));
        const qint64 rent =
            sim.state().addAccount(QStringLiteral("Indirect Expenses"), QStringLiteral("Rent"));
        pellorasim::StagedEntry &journal = w.add();
        journal.payload =
            Json{{"lines", Json::array({{{"accountId", rent}, {"debit", "500.00"}},
                                        {{"accountId", bank}, {"credit", "500.00"}}})}};

        // The hold is set before the page opens, because the catalogs are requested along with the
        // first list. open() still returns, as the list's answer is not held.
        sim.faults().hold.next(1, QStringLiteral("/account/purchase/transaction/catalog"));
        ApprovalsScreen *page = w.open();
        QVERIFY(page);
        // Once the simulator holds the answer, the request is known to have arrived, so the ids on
        // the card show the state before the names and not a moment before they were asked for.
        QVERIFY(waitUntil([&] { return sim.heldAnswers() == 1; }));
        QCOMPARE(page->cards().size(), 1);
        QCOMPARE(lineTexts(page->cards().first()),
                 QStringList({QStringLiteral("Account %1  ·  Dr \u20B9500.00").arg(rent),
                              QStringLiteral("Account %1  ·  Cr \u20B9500.00").arg(bank)}));

        sim.releaseHeld();
        QVERIFY(waitUntil([&] { return page->accountNames().contains(bank); }));
        QCOMPARE(lineTexts(page->cards().first()),
                 QStringList({QStringLiteral("Rent  ·  Dr \u20B9500.00"),
                              QStringLiteral("HDFC Bank  ·  Cr \u20B9500.00")}));
    }

    // Makes two loads overlap and lets the older one finish last. The flag sent with listAnswered
    // tells them apart: true for the reply that was used, false for the one that was dropped.
    void aLateReplyOfAnOlderLoadChangesNothing()
    {
        ApprovalsWorld w;
        QVERIFY(w.ready());
        for (int i = 0; i < 3; ++i)
            w.add(QStringLiteral("Pending"));
        for (int i = 0; i < 2; ++i)
            w.add(QStringLiteral("Rejected"));
        ApprovalsScreen *page = w.open();
        QVERIFY(page);
        // Attached after open(), so the page's first load is not among the counted answers: index
        // 0 is the newer load and index 1 the held one.
        QSignalSpy answered(page, &ApprovalsScreen::listAnswered);

        // The waiting list's answer is held back; the rejected ones are chosen meanwhile.
        pellorasim::PelloraSimulator &sim = w.world.pellora.sim;
        sim.faults().hold.next(1, listPath);
        QTest::mouseClick(chip(page, "Pending"), Qt::LeftButton);
        QVERIFY(page->busy());
        QVERIFY(page->loadingIndicator()->isVisible());
        QVERIFY(!page->refreshButton()->isEnabled());
        QVERIFY(waitUntil([&] { return sim.heldAnswers() == 1; }));
        // Proposed after that answer was made: the newer reply counts it, the older does not.
        w.add(QStringLiteral("Pending"));
        // The chips stay usable while a load is under way.
        QVERIFY(chip(page, "Rejected")->isEnabled());
        QTest::mouseClick(chip(page, "Rejected"), Qt::LeftButton);

        QVERIFY(waitUntil([&] { return answered.size() == 1; }));
        QCOMPARE(answered.at(0).at(0).toBool(), true);
        QCOMPARE(page->cards().size(), 2);
        // Three pending entries were seeded and one was added after the held answer was made, so
        // the newer reply counts four. The held one would count three and bring three cards.
        QCOMPARE(chip(page, "Pending")->text(), QStringLiteral("Waiting (4)"));
        // Busy follows the newest load, so it ends here although the older request is still
        // unanswered.
        QVERIFY(!page->busy());

        sim.releaseHeld();
        QVERIFY(waitUntil([&] { return answered.size() == 2; }));
        QCOMPARE(answered.at(1).at(0).toBool(), false);
        QCOMPARE(page->filter(), std::optional<QString>(QStringLiteral("Rejected")));
        QCOMPARE(page->rows().size(), 2);
        QCOMPARE(page->cards().size(), 2);
        for (StageCard *card : page->cards())
            QCOMPARE(card->status(), QStringLiteral("Rejected"));
        QCOMPARE(chip(page, "Pending")->text(), QStringLiteral("Waiting (4)"));
        QVERIFY(chip(page, "Rejected")->isChecked());
        QVERIFY(!chip(page, "Pending")->isChecked());
        QVERIFY(!page->busy());
        QVERIFY(!page->loadingIndicator()->isVisible());
    }

    // The expected texts are compared as beginnings. The dropped-connection rows stop at the open
    // bracket, so what is said inside it is not checked, and %PELLORA stands for the simulator's
    // address, which is known only when the test runs.
    void failuresEndBusyAndShowInTheBanner_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("decision");
        QTest::addColumn<QString>("banner");
        QTest::newRow("load refused") << "refuse" << false << "Refused by the simulator";
        // Which side, where, and that Tally is fine.
        QTest::newRow("load, connection dropped")
            << "drop" << false << "Pellora at %PELLORA could not be reached (";
        QTest::newRow("load timed out")
            << "slow" << false
            << "Pellora at %PELLORA did not answer in time. Tally is fine; try again in a while";
        QTest::newRow("decision refused") << "refuse" << true << "Refused by the simulator";
        QTest::newRow("decision, connection dropped")
            << "drop" << true << "Pellora at %PELLORA could not be reached (";
    }
    void failuresEndBusyAndShowInTheBanner()
    {
        QFETCH(QString, fault);
        QFETCH(bool, decision);
        QFETCH(QString, banner);
        ApprovalsWorld w;
        QVERIFY(w.ready());
        banner.replace("%PELLORA", w.world.pellora.sim.url().toString());
        const qint64 first = w.add().id;
        w.add();
        ApprovalsScreen *page = w.open();
        QVERIFY(page);
        QCOMPARE(page->cards().size(), 2);

        const QString path = decision ? decidePath : listPath;
        pellorasim::Faults &faults = w.world.pellora.sim.faults();
        if (fault == QLatin1String("refuse")) {
            faults.refuse.next(1, path);
        } else if (fault == QLatin1String("drop")) {
            // Twice: a call on a kept-alive connection that closes unanswered is sent once
            // more on a fresh one.
            faults.dropReply.next(2, path);
        } else {
            // The answer is delayed by 5000 ms while the first limit is cut to 400 ms, so the call
            // runs out of time quickly. The fault applies to one call, so a later load is answered
            // at normal speed.
            w.world.controller().setApiLimits(std::chrono::milliseconds(400),
                                              std::chrono::seconds(10));
            faults.slowMs = 5000;
            faults.slow.next(1, path);
        }

        if (decision) {
            QVERIFY(w.decideThrough(page->cards().first()->approveButton(), true));
        } else {
            // Taken before the click, as opening the page has already made list calls.
            const int before = w.world.pellora.sim.calls(listPath);
            QTest::mouseClick(page->refreshButton(), Qt::LeftButton);
            QVERIFY(waitUntil(
                [&] { return w.world.pellora.sim.calls(listPath) > before && !page->busy(); }));
        }
        QVERIFY(!page->busy());
        QVERIFY(page->refreshButton()->isEnabled());
        QVERIFY(!page->loadingIndicator()->isVisible());
        QVERIFY(page->messageBanner()->isVisible());
        QVERIFY2(page->messageBanner()->text().startsWith(banner),
                 qPrintable(page->messageBanner()->text()));
        QCOMPARE(page->messageBanner()->colour(), QColor::fromRgba(fenbridge::theme::error));
        // A dropped decision may have been made: the list loaded after it shows what stands.
        const bool made = decision && fault == QLatin1String("drop");
        QCOMPARE(w.entry(first).status,
                 made ? QStringLiteral("Applied") : QStringLiteral("Pending"));
        // Two entries were seeded. If the dropped decision was carried out, one remains waiting;
        // if the decision was refused, the list loaded after it shows both again; and if the load
        // itself failed, no cards are left, because a failed load does not keep the old ones on
        // show.
        QCOMPARE(page->cards().size(), made ? 1 : decision ? 2 : 0);
        for (StageCard *card : page->cards())
            QVERIFY(card->approveButton()->isEnabled());

        // Choosing a filter clears the banner.
        faults.dropReply.off(); // the second drop is left when the first was not sent again
        // The short limit is lifted before the closing load, which must succeed in every row: it
        // is what brings both cards back after a failed load.
        w.world.controller().setApiLimits(std::chrono::seconds(10), std::chrono::seconds(10));
        QTest::mouseClick(chip(page, "Pending"), Qt::LeftButton);
        QVERIFY(waitUntil([&] { return !page->busy(); }));
        QVERIFY(!page->messageBanner()->isVisible());
        QCOMPARE(page->cards().size(), made ? 1 : 2);
    }

    // At most 500 entries can be ticked at a time. The test goes to that limit with the button and
    // by hand, then sends the full number in one decision.
    void tickAllTicksTheFirst500()
    {
        ApprovalsWorld w;
        QVERIFY(w.ready());
        // A page of 1000 brings all 600 entries with the first load. With the simulator's usual
        // page of 25 there would be too few cards to reach the limit.
        w.world.pellora.sim.state().pageSize = 1000;
        QList<qint64> ids;
        for (int i = 0; i < 600; ++i)
            ids.append(w.add().id);
        ApprovalsScreen *page = w.open();
        QVERIFY(page);
        QCOMPARE(page->cards().size(), 600);
        QVERIFY(page->tickBar()->isVisible());
        QCOMPARE(page->tickAllButton()->text(), QStringLiteral("Tick all (500)"));
        QVERIFY(!page->approveTickedButton()->isVisible());

        QTest::mouseClick(page->tickAllButton(), Qt::LeftButton);
        const QList<qint64> first500 = ids.mid(0, 500);
        QCOMPARE(page->ticked(), QSet<qint64>(first500.begin(), first500.end()));
        QCOMPARE(page->tickAllButton()->text(), QStringLiteral("Clear"));
        // Card 499 is the 500th and the last one ticked; card 500 is the first one left out.
        QVERIFY(page->cards().at(499)->tickBox()->isChecked());
        QVERIFY(!page->cards().at(500)->tickBox()->isChecked());
        QCOMPARE(page->approveTickedButton()->text(), QStringLiteral("Approve 500 ticked"));
        QVERIFY(page->rejectTickedButton()->isVisible());

        // One more by hand is refused at the limit.
        clickTick(page->cards().at(550)->tickBox());
        QVERIFY(!page->cards().at(550)->tickBox()->isChecked());
        QCOMPARE(page->ticked().size(), 500);
        // Below the limit it is taken.
        clickTick(page->cards().at(10)->tickBox());
        // Unticking entry 10 leaves 499, so entry 550 now fits and the total is 500 again. The
        // button's text is therefore the same as before, though the set behind it is different.
        QVERIFY(!page->ticked().contains(ids.at(10)));
        clickTick(page->cards().at(550)->tickBox());
        QVERIFY(page->cards().at(550)->tickBox()->isChecked());
        QVERIFY(page->ticked().contains(ids.at(550)));
        QCOMPARE(page->ticked().size(), 500);
        QCOMPARE(page->approveTickedButton()->text(), QStringLiteral("Approve 500 ticked"));

        // While anything is ticked, this button clears instead of ticking.
        QTest::mouseClick(page->tickAllButton(), Qt::LeftButton);
        QVERIFY(page->ticked().isEmpty());
        QVERIFY(!page->approveTickedButton()->isVisible());
        QVERIFY(!page->cards().at(0)->tickBox()->isChecked());

        // Ticks the first 500 again, with entry 10 back in and entry 550 out. The status check
        // after the decision goes by position in ids and would fail with the set ticked by hand.
        QTest::mouseClick(page->tickAllButton(), Qt::LeftButton);
        QTest::mouseClick(page->approveTickedButton(), Qt::LeftButton);
        QDialog *dialog = w.world.waitForDialog();
        QVERIFY(dialog);
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("dialogTitle"))->text(),
                 QStringLiteral("Approve 500 entries?"));
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("dialogText"))->text(),
                 QStringLiteral("Approving writes into the firm's books (or Tally) and is "
                                "recorded against your name. A void removes the entry it "
                                "names. Read the warnings first."));
        QCOMPARE(dialog->findChild<QPushButton *>(QStringLiteral("confirm"))->text(),
                 QStringLiteral("Approve"));
        QVERIFY(!dialog->findChild<QLineEdit *>(QStringLiteral("reason")));
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("confirm")),
                          Qt::LeftButton);
        // Exactly one call shows that all 500 went in a single request. Applying them and loading
        // the list again can take long, hence the much larger time limit.
        QVERIFY(
            waitUntil([&] { return w.world.pellora.sim.calls(decidePath) == 1 && !page->busy(); },
                      std::chrono::seconds(180)));

        QCOMPARE(page->message(), std::optional<QString>(QStringLiteral("500 approved.")));
        // indexOf gives an entry's place in the order of seeding: places 0 to 499 must be applied
        // and 500 to 599 untouched, so no decision reached an entry that was not ticked.
        for (const pellorasim::StagedEntry &e : w.world.pellora.sim.state().staged)
            QCOMPARE(e.status, ids.indexOf(e.id) < 500 ? QStringLiteral("Applied")
                                                       : QStringLiteral("Pending"));
        // The list was loaded afresh: the ticks are gone, the counts are new.
        QVERIFY(page->ticked().isEmpty());
        QCOMPARE(page->cards().size(), 100);
        QCOMPARE(chip(page, "Pending")->text(), QStringLiteral("Waiting (100)"));
        QCOMPARE(chip(page, "Applied")->text(), QStringLiteral("Done (500)"));
        QCOMPARE(page->tickAllButton()->text(), QStringLiteral("Tick all (100)"));
    }

    void aDecisionReportsWhatWasNotDone_data()
    {
        // Each entry: "" is applied, "fail:..." fails, "note:..." is applied with that answer.
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<bool>("approve");
        QTest::addColumn<QString>("message");
        // An entry that was applied with a tagged answer counts as not done beside the real
        // failure, so this gives 2 of 2. The two reasons follow each other, parted by two spaces,
        // and the tagged one is reworded as in the reason texts tested below.
        QTest::newRow("a failure and a tagged answer")
            << QStringList{"fail:Ledger \"Rent\" is not in Tally", "note:CLASH: bill S-1 exists"}
            << true
            << "2 of 2 not done. Ledger \"Rent\" is not in Tally.  Pellora already has bill S-1.";
        // Equal reasons are shown once, while the count still covers both entries.
        QTest::newRow("the same reason twice")
            << QStringList{"fail:Period is closed", "fail:Period is closed"} << true
            << "2 of 2 not done. Period is closed.";
        QTest::newRow("one of three") << QStringList{"", "fail:Period is closed", ""} << true
                                      << "1 of 3 not done. Period is closed.";
        QTest::newRow("all approved") << QStringList{"", "", ""} << true << "3 approved.";
        QTest::newRow("all rejected") << QStringList{"", "", ""} << false << "3 rejected.";
    }
    void aDecisionReportsWhatWasNotDone()
    {
        QFETCH(QStringList, entries);
        QFETCH(bool, approve);
        QFETCH(QString, message);
        ApprovalsWorld w;
        QVERIFY(w.ready());
        for (const QString &outcome : entries) {
            pellorasim::StagedEntry &e = w.add();
            // Both prefixes are five characters long, so mid(5) leaves just the text. An empty
            // outcome sets neither field and the entry is applied plainly.
            if (outcome.startsWith(QLatin1String("fail:")))
                e.failOnApply = outcome.mid(5);
            else if (outcome.startsWith(QLatin1String("note:")))
                e.noteOnApply = outcome.mid(5);
        }
        ApprovalsScreen *page = w.open();
        QVERIFY(page);
        QTest::mouseClick(page->tickAllButton(), Qt::LeftButton);
        QCOMPARE(page->ticked().size(), entries.size());
        QVERIFY(w.decideThrough(approve ? page->approveTickedButton() : page->rejectTickedButton(),
                                true));
        QCOMPARE(page->message(), std::optional<QString>(message));
        QCOMPARE(page->messageBanner()->text(), message);
        // What was not done is a problem; a decision carried out is news.
        QCOMPARE(page->messageBanner()->colour(),
                 QColor::fromRgba(message.contains(QLatin1String("not done"))
                                      ? fenbridge::theme::error
                                      : fenbridge::theme::accent));
        // Failed entries wait again on the "Failed" chip.
        const auto failed = std::count_if(entries.begin(), entries.end(), [](const QString &o) {
            return o.startsWith(QLatin1String("fail:"));
        });
        QCOMPARE(chip(page, "Failed")->text(), QStringLiteral("Failed (%1)").arg(failed));
        // The page still filters on waiting entries, and each one has left that state, whether it
        // was applied, failed or rejected.
        QVERIFY(page->cards().isEmpty());
    }

    // Each row pairs an answer from the service with the sentence shown for it. Most answers start
    // with a tag in capitals and a colon, which must not reach the user.
    void theServicesReasonsReadAsSentences_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        // The clash is turned round so that the service is the subject: "bill S-104 is already in
        // the books" becomes "already has bill S-104 in the books". The next row moves "already
        // exists" in the same way.
        QTest::newRow("already in the books") << "CLASH: bill S-104 is already in the books"
                                              << "Pellora already has bill S-104 in the books.";
        QTest::newRow("already exists")
            << "CLASH: an account named \"Cement\" already exists in \"Sales Accounts\""
            << "Pellora already has an account named \"Cement\" in \"Sales Accounts\".";
        // A clash that fits neither pattern keeps its text behind a general opening. A tag that is
        // not known, such as LOCKED below, is treated the same way.
        QTest::newRow("another clash") << "CLASH: the period is locked"
                                       << "Pellora refused it: the period is locked.";
        QTest::newRow("nothing linked") << "NOLINK: nothing in Pellora came from Tally voucher v-1"
                                        << "Nothing in Pellora came from Tally voucher v-1.";
        QTest::newRow("no such entry") << "NOTFOUND: no entry 7 for this company"
                                       << "Pellora has no entry 7 for this company.";
        // The status at the end of the message is replaced by the wording used on the screens, so
        // "Applied" reads as "Done".
        QTest::newRow("decided, applied") << "DECIDED: the entry is already Applied"
                                          << "Already decided (Done).";
        QTest::newRow("decided, approved") << "DECIDED: the entry is already Approved"
                                           << "Already decided (Approved, to write into Tally).";
        // This message already ends in a full stop, and no second one is added.
        QTest::newRow("a tag not known") << "LOCKED: May 2024 is closed."
                                         << "Pellora refused it: May 2024 is closed.";
        QTest::newRow("no tag") << "Ledger \"Rent\" is not in Tally"
                                << "Ledger \"Rent\" is not in Tally.";
        // Nothing in gives nothing out; a full stop on its own would look like a message.
        QTest::newRow("empty") << ""
                               << "";
    }
    void theServicesReasonsReadAsSentences()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(ApprovalsScreen::reasonText(message), shown);
    }

    // A reason of spaces alone must arrive as no note at all, not as an empty one, which is why
    // the expected value is an optional.
    void rejectingSendsTheReasonTrimmed_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<std::optional<QString>>("note");
        QTest::newRow("blank") << "   " << std::optional<QString>();
        QTest::newRow("padded") << " wrong amount " << std::optional<QString>("wrong amount");
    }
    void rejectingSendsTheReasonTrimmed()
    {
        QFETCH(QString, typed);
        QFETCH(std::optional<QString>, note);
        ApprovalsWorld w;
        QVERIFY(w.ready());
        const qint64 id = w.add().id;
        ApprovalsScreen *page = w.open();
        QVERIFY(page);

        // Cancelled: nothing is sent.
        QVERIFY(w.decideThrough(page->cards().first()->rejectButton(), false, typed));
        QCOMPARE(w.world.pellora.sim.calls(decidePath), 0);
        QVERIFY(!page->busy());

        // The second dialog is worked step by step and not through decideThrough, so that its
        // title, button and empty reason field can be checked before it is answered.
        QTest::mouseClick(page->cards().first()->rejectButton(), Qt::LeftButton);
        QDialog *dialog = w.world.waitForDialog();
        QVERIFY(dialog);
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("dialogTitle"))->text(),
                 QStringLiteral("Reject this entry?"));
        QCOMPARE(dialog->findChild<QPushButton *>(QStringLiteral("confirm"))->text(),
                 QStringLiteral("Reject"));
        QVERIFY(!dialog->findChild<QLabel *>(QStringLiteral("dialogText"))->isVisible());
        auto *reason = dialog->findChild<QLineEdit *>(QStringLiteral("reason"));
        QVERIFY(reason);
        // The text typed before cancelling must not come back when the question is asked again.
        QVERIFY(reason->text().isEmpty());
        QTest::keyClicks(reason, typed);
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("confirm")),
                          Qt::LeftButton);
        QVERIFY(
            waitUntil([&] { return w.world.pellora.sim.calls(decidePath) == 1 && !page->busy(); }));
        QCOMPARE(w.entry(id).status, QStringLiteral("Rejected"));
        // Checked on the simulator's side, so it shows what was sent and not what the dialog
        // displayed.
        QCOMPARE(w.entry(id).decisionNote, note);
        QCOMPARE(page->message(), std::optional<QString>(QStringLiteral("1 rejected.")));
        QCOMPARE(page->emptyLabel()->text(), QStringLiteral("Nothing is waiting for approval."));
    }

    // Thirty entries at 25 to a page leave five for the second load, which are added below the
    // first ones. With nothing further to fetch, the cursor becomes empty and the button
    // disappears.
    void showMoreLoadsTheNextPage()
    {
        ApprovalsWorld w;
        QVERIFY(w.ready());
        for (int i = 0; i < 30; ++i)
            w.add();
        ApprovalsScreen *page = w.open();
        QVERIFY(page);
        QCOMPARE(page->cards().size(), 25);
        QVERIFY(page->showMoreButton()->isVisible());
        // Ticked before the second load, to show that adding rows keeps the choice.
        clickTick(page->cards().at(3)->tickBox());

        QTest::mouseClick(page->showMoreButton(), Qt::LeftButton);
        QVERIFY(waitUntil([&] { return !page->busy(); }));
        QCOMPARE(page->cards().size(), 30);
        QVERIFY(!page->showMoreButton()->isVisible());
        QCOMPARE(page->cursor(), std::nullopt);
        // The next page keeps what was ticked; only a fresh load clears it.
        QCOMPARE(page->ticked().size(), 1);
        // The offer covers every loaded card, 25 and 5, even though one of them is already ticked.
        QCOMPARE(page->tickAllButton()->text(), QStringLiteral("Tick all (30)"));
        QCOMPARE(page->approveTickedButton()->text(), QStringLiteral("Approve 1 ticked"));
    }
};

// The moc output included after this line belongs to the Q_OBJECT class above. As that class is
// defined in a source file and not in a header, the include has to come after it.
FENBRIDGE_TEST(ApprovalsScreenTest);
#include "approvals_screen_test.moc"
