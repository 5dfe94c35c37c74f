// Writes a PNG of every screen in its main states, offscreen, against both simulators
// in-process: fenbridge-screenshots [output folder] (default build/screenshots).

#include "run_task.h"
#include "test_world.h"
#include "tests/common/failing_save.h"
#include "ui/app_window.h"
#include "ui/approvals_screen.h"
#include "ui/fenbridge_app.h"
#include "ui/sign_in_screen.h"
#include "ui/status_screen.h"
#include "ui/tray.h"

#include <QDialog>

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <cstdio>
#include <functional>

using fenbridge::ApprovalsScreen;
using fenbridge::testing::plainBook;
using fenbridge::testing::TestWorld;
using fenbridge::testing::waitUntil;
using fenbridge::testing::withScreens;
using fenbridge::testing::WorldOptions;
using Json = nlohmann::ordered_json;

namespace {

// Makes a fresh TestWorld for nearly every picture, brings it into a state by seeding the
// simulators, arming failures and pressing controls, and grabs the window, a dialog or a menu into
// a PNG. shot does this where one picture of the window is enough; the blocks in main with a world
// of their own take two pictures from one run, grab something else, or need a restart. A state not
// reached or a file not written goes through fail, so the remaining pictures are still made and
// the exit status tells. The output folder is set in main before the first picture.
QString outputDir;
int failures = 0;

// The text is printed before the call returns and is not kept, so callers may pass qPrintable of a
// temporary string.
void fail(const char *what)
{
    std::fprintf(stderr, "screenshots: %s\n", what);
    ++failures;
}

// The approvals page when it is open over the status screen.
ApprovalsScreen *approvalsPage(const TestWorld &world)
{
    fenbridge::StatusScreen *status = world.statusScreen();
    auto *page = status ? status->findChild<ApprovalsScreen *>() : nullptr;
    // A page that still exists but is hidden counts as closed, so the status screen is measured
    // instead.
    return page && page->isVisible() ? page : nullptr;
}

// The scrolling page of what is shown: the approvals page when open, else the status screen.
QScrollArea *scrollingPage(const TestWorld &world)
{
    QWidget *screen = approvalsPage(world);
    if (!screen)
        screen = world.statusScreen();
    // Null when there is no status screen, as on the sign-in screen; save then keeps its minimum
    // height.
    return screen ? screen->findChild<QScrollArea *>(QStringLiteral("page")) : nullptr;
}

// Sizes the window so the whole page shows (within limits), lets it lay out, and saves it.
void save(TestWorld &world, const QString &name, int width = 1040, int minHeight = 760)
{
    int height = minHeight;
    if (QScrollArea *page = scrollingPage(world)) {
        QWidget *content = page->widget();
        // heightForWidth is negative for a widget whose height does not depend on its width; the
        // size hint serves then. With the usual minimum of 760, a page needing 1000 pixels gives
        // 1080, one needing 500 gives 760, and one needing 2500 stops at 2000.
        const int needed = content->heightForWidth(width) > 0 ? content->heightForWidth(width)
                                                              : content->sizeHint().height();
        height = qBound(minHeight, needed + 80, 2000);
    }
    world.app().resize(width, height);
    // Runs the event loop, so the new size is laid out before the scroll bar is read and the
    // window is grabbed.
    QTest::qWait(60);
    // Grow until the page no longer scrolls.
    if (QScrollArea *page = scrollingPage(world)) {
        // The scroll bar's maximum is what is still hidden. A window of 1080 with 30 pixels hidden
        // grows to 1118, and the bar is read again because the new size can change the layout.
        // Four rounds or 2400 pixels end it, and a longer page is saved still scrolling.
        for (int i = 0; i < 4 && page->verticalScrollBar()->maximum() > 0; ++i) {
            height = qMin(2400, height + page->verticalScrollBar()->maximum() + 8);
            world.app().resize(width, height);
            QTest::qWait(40);
        }
    }
    const QString path = QDir(outputDir).filePath(name + QStringLiteral(".png"));
    if (!world.app().grab().save(path))
        fail(qPrintable(QStringLiteral("could not write ") + path));
    else
        std::printf("%s\n", qPrintable(path));
}

// `drive` returns false when the state was not reached; then no file is written, so a wrong
// picture is not left under this name. The world ends with the call, and its seeded entries and
// armed failures go with it.
void shot(const QString &name, const std::function<bool(TestWorld &)> &drive,
          WorldOptions options = {})
{
    TestWorld world{withScreens(options)};
    if (!drive(world)) {
        fail(qPrintable(QStringLiteral("could not reach the state of ") + name));
        return;
    }
    save(world, name);
}

// Fills in both fields without pressing the button, so the caller can look at the screen right
// after its own click.
bool typeLogin(TestWorld &world, const char *password)
{
    auto *screen = world.signInScreen();
    if (!screen)
        return false;
    QTest::keyClicks(screen->usernameField(), QString::fromLatin1(pellorasim::ownerUser));
    QTest::keyClicks(screen->passwordField(), QString::fromLatin1(password));
    return true;
}

// Staged entries of the company, as two-way sync proposes them, and the accounts their
// lines name.
struct Seed {
    // Refers to the caller's world and must not outlive it. The entries themselves are kept by the
    // simulator, so they stay after the Seed is gone.
    TestWorld &world;
    qint64 companyId = 0;
    qint64 sales = 0, tax = 0, rent = 0, bank = 0, client = 0;

    // Needs a signed-in world that is idle, as the company is the one selected in the controller.
    // Without a selection, or when its id cannot be had, companyId stays 0.
    explicit Seed(TestWorld &w) : world(w)
    {
        const std::optional<fenbridge::TallyCompany> company = w.controller().selected();
        if (company)
            companyId = fenbridge::testing::runTask(w.controller().companyId(*company)).value_or(0);
        // The accounts go straight into the simulator's state, and their ids are kept because the
        // payloads below name accounts by id, not by name.
        pellorasim::State &s = w.pellora.sim.state();
        sales = s.addAccount(QStringLiteral("Sales Accounts"), QStringLiteral("Sales"),
                             QStringLiteral("ledger"), QStringLiteral("Income"));
        tax = s.addAccount(QStringLiteral("Duties & Taxes"), QStringLiteral("Output IGST 18%"),
                           QStringLiteral("ledger"), QStringLiteral("Liabilities"));
        rent = s.addAccount(QStringLiteral("Indirect Expenses"), QStringLiteral("Office Rent"),
                            QStringLiteral("ledger"), QStringLiteral("Expenses"));
        bank = s.addAccount(QStringLiteral("Bank Accounts"), QStringLiteral("HDFC Bank"));
        client = s.addAccount(QStringLiteral("Client"), QStringLiteral("Acme Traders"),
                              QStringLiteral("client"));
    }

    // Returns the simulator's stored entry, not a copy, so callers can set its payload or change
    // its status afterwards; they finish with one entry before adding the next. The time is three
    // hours ago plus a minute for each entry already staged: the first is 180 minutes old, the
    // third 178.
    pellorasim::StagedEntry &add(const QString &kind, const QString &summary,
                                 const QString &status = QStringLiteral("Pending"))
    {
        pellorasim::StagedEntry e;
        e.companyId = companyId;
        e.kind = kind;
        e.summary = summary;
        e.status = status;
        // A few hours ago, a minute apart.
        e.proposedAt = QDateTime::currentMSecsSinceEpoch() - 3 * 3600 * 1000 +
                       qint64(world.pellora.sim.state().staged.size()) * 60 * 1000;
        // The entry is looked up again by its new id, because changes to the local `e` would not
        // reach the simulator.
        const qint64 id = world.pellora.sim.state().addStaged(e);
        return *world.pellora.sim.state().stagedEntry(id);
    }

    pellorasim::StagedEntry &bill()
    {
        pellorasim::StagedEntry &e =
            add(QStringLiteral("Sales"), QStringLiteral("Sales S-104 of 2024-05-02, 11800.00"));
        // 10 at 1000 make 10000.00, 18% of that is 1800.00, and the two lines add up to the total
        // of 11800.00 that the summary names. The JSON library turns a braced list of pairs that
        // start with a string into an object and other lists into arrays, so the braces decide the
        // shape.
        e.payload = {{"total", "11800.00"},
                     {"lines",
                      {{{"accountId", sales},
                        {"amount", "10000.00"},
                        {"description",
                         {{"quantity", 10}, {"uom", "Nos"}, {"unitPrice", 1000}, {"gstRate", 18}}}},
                       {{"accountId", tax}, {"amount", "1800.00"}, {"description", nullptr}}}}};
        return e;
    }

    pellorasim::StagedEntry &journal()
    {
        pellorasim::StagedEntry &e =
            add(QStringLiteral("Journal"), QStringLiteral("Journal 17 of 2024-05-31, 25000.00"));
        // Debit and credit are both 25000.00, so the journal balances; each line carries just one
        // of the two keys.
        e.payload = {{"narration", "May rent"},
                     {"lines",
                      {{{"accountId", rent}, {"debit", "25000.00"}},
                       {{"accountId", bank}, {"credit", "25000.00"}}}}};
        return e;
    }

    pellorasim::StagedEntry &receipt()
    {
        pellorasim::StagedEntry &e =
            add(QStringLiteral("Receipt"), QStringLiteral("Receipt 52 of 2024-06-04, 5000.00"));
        e.warning = QStringLiteral("Acme Traders has no open bill for this amount; it is kept "
                                   "as an advance.");
        // A receipt has no lines: it names the party, the money account and the amount directly.
        e.payload = {{"partyId", client}, {"moneyId", bank}, {"amount", "5000.00"}};
        return e;
    }

    pellorasim::StagedEntry &removal()
    {
        // No payload is set here; the action "void" is what sets this entry apart from a new sale.
        pellorasim::StagedEntry &e = add(
            QStringLiteral("Sales"), QStringLiteral("Void Sales S-98 of 2024-04-20 (Cancelled)"));
        e.action = QStringLiteral("void");
        return e;
    }
};

// Clicks "Approvals" and waits for the page's first list and the account names.
ApprovalsScreen *openApprovals(TestWorld &world)
{
    fenbridge::StatusScreen *status = world.statusScreen();
    if (!status || !status->approvalsButton()->isVisible())
        return nullptr;
    QTest::mouseClick(status->approvalsButton(), Qt::LeftButton);
    ApprovalsScreen *page = nullptr;
    // The page must have at least one account name besides being idle. Callers create a Seed
    // first, whose accounts provide the names; with none the wait would run out and null be
    // returned.
    const bool open = waitUntil([&] {
        page = approvalsPage(world);
        return page && !page->busy() && !page->accountNames().isEmpty();
    });
    return open ? page : nullptr;
}

bool waitForList(ApprovalsScreen *page)
{
    // Gives the click time to start its request. A page that is not yet busy would satisfy the
    // wait below at once, with the old list still showing.
    QTest::qWait(20);
    return waitUntil([&] { return !page->busy(); });
}

// Ticks the boxes of the cards at these places in the list.
void tick(ApprovalsScreen *page, const QList<int> &at)
{
    // Places past the end and cards without a box are skipped silently, so a caller that depends
    // on the ticks has to check them. A click toggles, so naming a place twice would untick it.
    for (int i : at) {
        if (i < page->cards().size() && page->cards().at(i)->tickBox())
            page->cards().at(i)->tickBox()->click();
    }
}

// Waits for the dialog named `objectName`, saves it alone, and closes it.
bool saveDialog(TestWorld &world, const QString &objectName, const QString &name)
{
    QDialog *dialog = nullptr;
    // Looks for the dialog by name and waits until it is visible, so callers can press the control
    // that opens it and come straight here.
    if (!waitUntil([&] {
            dialog = world.app().findChild<QDialog *>(objectName);
            return dialog && dialog->isVisible();
        }))
        return false;
    QTest::qWait(60);
    const QString path = QDir(outputDir).filePath(name + QStringLiteral(".png"));
    // A failed write is counted here and the function still returns true; returning false would
    // make the caller report the same picture a second time.
    if (!dialog->grab().save(path))
        fail(qPrintable(QStringLiteral("could not write ") + path));
    else
        std::printf("%s\n", qPrintable(path));
    // Closes the dialog the way Cancel does, so what it asks about is not confirmed.
    dialog->reject();
    return true;
}

// Signed in as the owner with two-way sync on; the company's id at Pellora, or 0.
qint64 twoWayCompany(TestWorld &world)
{
    // Switched on before the sign-in, so the status screen finds it on when it first opens.
    world.pellora.sim.state().twoWayEnabled = true;
    if (!world.signInAsOwner() || !world.waitUntilIdle())
        return 0;
    return fenbridge::testing::runTask(world.controller().companyId(*world.controller().selected()))
        .value_or(0);
}

} // namespace

int main(int argc, char **argv)
{
    // Has to come before QApplication, which picks its platform when it is constructed. A value
    // already set in the environment is kept, so the pictures can be taken on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    outputDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("build/screenshots");
    // Creates the parent folders too and succeeds when the folder already exists. A relative path
    // counts from the working directory.
    if (!QDir().mkpath(outputDir)) {
        std::fprintf(stderr, "screenshots: cannot create %s\n", qPrintable(outputDir));
        return 1;
    }

    shot(QStringLiteral("sign-in"),
         [](TestWorld &world) { return world.signInScreen() != nullptr; });

    shot(QStringLiteral("sign-in-refused"), [](TestWorld &world) {
        // True here means that the attempt ran to its end, not that it was accepted; the refusal
        // is read from the controller's message.
        return world.signInThroughTheScreen(QString::fromLatin1(pellorasim::ownerUser),
                                            QStringLiteral("not-the-password")) &&
               world.controller().message().has_value();
    });

    shot(QStringLiteral("sign-in-signing-in"), [](TestWorld &world) {
        // The login reply is held for 1.5 seconds, well beyond the 60 ms that save waits on this
        // screen, so the picture is taken while the sign-in is still going on.
        world.pellora.sim.faults().slowMs = 1500;
        world.pellora.sim.faults().slow.next(1, QStringLiteral("/ca/login"));
        if (!typeLogin(world, pellorasim::ownerPassword))
            return false;
        QTest::mouseClick(world.signInScreen()->signInButton(), Qt::LeftButton);
        // Read right after the click without a wait: the sign-in must have started within it.
        return world.controller().busy();
    });

    {
        WorldOptions other;
        // Tally's one company has another firm's name, so the owner's firm finds no match.
        other.tally = plainBook(QStringLiteral("Gupta Textiles Pvt Ltd"));
        shot(
            QStringLiteral("status-no-company"),
            [](TestWorld &world) { return world.signInAsOwner() && world.waitUntilIdle(); }, other);
    }

    WorldOptions three;
    // Next to the default company stand a second one with the same firm name and a start date, and
    // one of another firm. The same options serve the syncing and the window pictures further
    // down.
    three.moreCompanies = {QStringLiteral("Sharma & Rao Associates - (from 1-Apr-2023)"),
                           QStringLiteral("Gupta Textiles Pvt Ltd")};
    shot(
        QStringLiteral("status-companies"),
        [](TestWorld &world) { return world.signInAsOwner() && world.waitUntilIdle(); }, three);

    shot(QStringLiteral("status-manager"), [](TestWorld &world) {
        return world.signInThroughTheScreen(QString::fromLatin1(pellorasim::managerUser),
                                            QString::fromLatin1(pellorasim::managerPassword)) &&
               world.statusScreen() && world.waitUntilIdle();
    });

    {
        // One world for two pictures, since the finished state is simply the end of the run caught
        // halfway.
        TestWorld world{withScreens(three)};
        world.tally.sim.faults().onlyId = QStringLiteral("PLRVouchers");
        // Just the entry requests are delayed, by 250 ms, so the months pass slowly enough to be
        // caught while the other reads stay quick.
        world.tally.sim.faults().delayMs = 250;
        const bool syncing =
            world.signInAsOwner() && world.syncThroughTheScreen() && waitUntil([&] {
                // Four months done and a stage that still reads entries give a progress bar that
                // is neither empty nor full. save runs the event loop, so the picture may show the
                // run a little further on.
                const auto progress = world.controller().syncProgress();
                return progress && progress->monthsDone >= 4 &&
                       progress->stage.contains(QStringLiteral("entries of"));
            });
        if (syncing)
            save(world, QStringLiteral("status-syncing"));
        else
            fail("could not reach the state of status-syncing");
        // Without the delay the rest of the run ends quickly. The wait is made even when the first
        // picture failed, so the world is not torn down during a run.
        world.tally.sim.faults().delayMs = 0;
        world.waitUntilIdle();
        if (syncing && world.controller().lastSummary())
            save(world, QStringLiteral("status-success"));
        else
            fail("could not reach the state of status-success");
    }

    shot(QStringLiteral("status-partial-log"), [](TestWorld &world) {
        int rejected = 0;
        // Refuses the first 16 entries, or all of them in a smaller book. Each reason names the
        // ledger of the entry's own first line, so the log shows varied lines. This is set up
        // before the run, which then ends with some entries refused.
        for (const tallysim::Voucher &voucher : world.tally.sim.book().companies.first().vouchers) {
            if (rejected == 16)
                break;
            world.pellora.sim.faults().rejectGuids.insert(
                voucher.guid, QStringLiteral("Ledger \"%1\" is not in the chart of accounts")
                                  .arg(voucher.entries.first().ledger));
            ++rejected;
        }
        if (!world.signInAsOwner() || !world.syncThroughTheScreen() || !world.waitUntilIdle())
            return false;
        fenbridge::StatusScreen *status = world.statusScreen();
        // The details have to be opened by a click after the run; showDetails confirms that the
        // click opened them and did not close them.
        QTest::mouseClick(status->detailsButton(), Qt::LeftButton);
        return status->showDetails();
    });

    shot(QStringLiteral("approvals-waiting"), [](TestWorld &world) {
        if (!world.signInAsOwner() || !world.waitUntilIdle())
            return false;
        Seed seed(world);
        seed.bill();
        seed.journal();
        seed.receipt();
        seed.removal();
        pellorasim::StagedEntry &contact =
            seed.add(QStringLiteral("Client"), QStringLiteral("Acme Traders: phone and email"));
        contact.action = QStringLiteral("contact");
        // One entry that has already failed stands beside the five pending ones, to show how the
        // page treats it.
        seed.add(QStringLiteral("Purchase"), QStringLiteral("Purchase P-9 of 2024-05-12"),
                 QStringLiteral("Failed"));
        ApprovalsScreen *page = openApprovals(world);
        if (!page)
            return false;
        tick(page, {0, 1});
        // tick skips what it cannot tick, so the count is checked: fewer than two means a card had
        // no box or the list was short.
        return page->ticked().size() == 2;
    });

    shot(QStringLiteral("approvals-empty"), [](TestWorld &world) {
        if (!world.signInAsOwner() || !world.waitUntilIdle())
            return false;
        Seed seed(world);
        // An applied entry is not waiting for a decision, so the first list is empty although the
        // company has an entry on record.
        seed.add(QStringLiteral("Journal"), QStringLiteral("Journal 3 of 2024-04-02, 800.00"),
                 QStringLiteral("Applied"));
        ApprovalsScreen *page = openApprovals(world);
        return page && page->cards().isEmpty();
    });

    shot(QStringLiteral("approvals-failed"), [](TestWorld &world) {
        if (!world.signInAsOwner() || !world.waitUntilIdle())
            return false;
        Seed seed(world);
        // The helper makes a pending entry, and the reference lets its status and result be
        // changed in place before the page is opened.
        pellorasim::StagedEntry &failed = seed.journal();
        failed.status = QStringLiteral("Failed");
        failed.resultMsg = QStringLiteral("Account \"Office Rent\" is closed for May 2024");
        failed.decisionNote = QStringLiteral("rent agreed with the landlord");
        pellorasim::StagedEntry &applied = seed.bill();
        applied.status = QStringLiteral("Applied");
        applied.resultMsg = QStringLiteral("Posted as SI-212");
        pellorasim::StagedEntry &rejected = seed.receipt();
        rejected.status = QStringLiteral("Rejected");
        rejected.decisionNote = QStringLiteral("the same money as receipt 49");
        ApprovalsScreen *page = openApprovals(world);
        if (!page)
            return false;
        // The first list leaves out settled entries, so another chip is chosen. Failed, applied
        // and rejected must all be listed then, which the count of three confirms.
        QTest::mouseClick(page->chipButton(4), Qt::LeftButton);
        return waitForList(page) && page->cards().size() == 3;
    });

    shot(QStringLiteral("approvals-partial"), [](TestWorld &world) {
        if (!world.signInAsOwner() || !world.waitUntilIdle())
            return false;
        Seed seed(world);
        // These two settings take effect only when the approval reaches the simulator; until then
        // the entries look like any others in the list.
        seed.bill().noteOnApply = QStringLiteral("CLASH: bill S-104 is already in the books");
        seed.journal().failOnApply =
            QStringLiteral("Account \"Office Rent\" is closed for May 2024");
        seed.removal();
        seed.receipt();
        ApprovalsScreen *page = openApprovals(world);
        if (!page)
            return false;
        // Three of the four entries are approved, so one is still waiting when the result is
        // shown.
        tick(page, {0, 1, 2});
        QTest::mouseClick(page->approveTickedButton(), Qt::LeftButton);
        QDialog *dialog = world.waitForDialog();
        if (!dialog)
            return false;
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("confirm")),
                          Qt::LeftButton);
        // Waits for the result message and for the list to settle. "not done" in the message shows
        // that the approval ended with mixed results; a full success would make a different
        // picture.
        return waitUntil([&] { return page->message() && !page->busy(); }) &&
               page->message()->contains(QStringLiteral("not done"));
    });

    {
        // The rejection dialog, with its reason typed.
        TestWorld world{withScreens()};
        // shot would save the window, so this dialog has its own world. A step that fails leaves
        // its pointer null, the later steps are skipped, and the one check at the end reports it.
        ApprovalsScreen *page = nullptr;
        QDialog *dialog = nullptr;
        if (world.signInAsOwner() && world.waitUntilIdle()) {
            Seed seed(world);
            seed.journal();
            page = openApprovals(world);
        }
        if (page && !page->cards().isEmpty()) {
            QTest::mouseClick(page->cards().first()->rejectButton(), Qt::LeftButton);
            dialog = world.waitForDialog();
        }
        auto *reason = dialog ? dialog->findChild<QLineEdit *>(QStringLiteral("reason")) : nullptr;
        if (reason)
            QTest::keyClicks(reason, QStringLiteral("Rent is booked by the landlord's bill"));
        // saveDialog is called only when the reason field was found, so a dialog without it counts
        // as a state not reached.
        if (!reason || !saveDialog(world, QStringLiteral("confirmDialog"),
                                   QStringLiteral("approvals-reject-dialog")))
            fail("could not reach the state of approvals-reject-dialog");
    }

    {
        // The approval dialog for the ticked entries.
        TestWorld world{withScreens()};
        ApprovalsScreen *page = nullptr;
        QDialog *dialog = nullptr;
        if (world.signInAsOwner() && world.waitUntilIdle()) {
            Seed seed(world);
            seed.bill();
            seed.receipt();
            seed.journal();
            page = openApprovals(world);
        }
        // All three entries have to be listed before two are ticked, so that the dialog is seen to
        // speak of the ticked ones and not of the whole list.
        if (page && page->cards().size() == 3) {
            tick(page, {0, 1});
            QTest::mouseClick(page->approveTickedButton(), Qt::LeftButton);
            dialog = world.waitForDialog();
        }
        if (!dialog || !saveDialog(world, QStringLiteral("confirmDialog"),
                                   QStringLiteral("approvals-approve-dialog")))
            fail("could not reach the state of approvals-approve-dialog");
    }

    {
        TestWorld world{withScreens()};
        const qint64 id = twoWayCompany(world);
        if (id > 0) {
            // The entries are placed directly in the simulator as ready for Tally, without going
            // through the approvals page.
            auto &state = world.pellora.sim.state();
            using pellorasim::Json;
            state.addToTally(id, QStringLiteral("Client"), Json{{"name", "Joshi Brothers"}});
            Json receipt{{"partyName", "Mehta Traders"},
                         {"moneyName", "HDFC Bank"},
                         {"amount", "1234.5"},
                         {"date", "2024-06-01"},
                         {"entryId", 11},
                         {"narration", "June"}};
            state.addToTally(id, QStringLiteral("Receipt"), receipt);
            // The same receipt again under another entry id, so it counts as a second one. This
            // one also carries an allocation of 100 of its 1234.5 to a bill, which the first does
            // not have.
            receipt["entryId"] = 12;
            receipt["notes"] = {{"allocations", {{{"invoiceNumber", "INV-404"}, {"amount", 100}}}}};
            state.addToTally(id, QStringLiteral("Receipt"), receipt);
            QTest::mouseClick(world.statusScreen()->writeApprovedButton(), Qt::LeftButton);
        }
        // A false result covers both a company without an id and a dialog that did not appear; the
        // id is tested first, so there is no wait for a dialog that was not asked for.
        if (id <= 0 || !saveDialog(world, QStringLiteral("pullDialog"),
                                   QStringLiteral("dialog-pellora-to-tally")))
            fail("could not reach the state of dialog-pellora-to-tally");
    }

    {
        TestWorld world{withScreens()};
        const qint64 id = twoWayCompany(world);
        // The simulator's own record of the company, changed in place below; null when the sign-in
        // or the lookup failed.
        pellorasim::Company *co = id > 0 ? world.pellora.sim.state().companyById(id) : nullptr;
        if (co) {
            // Six entries that Pellora already holds, stored under their guids old-0 to old-5,
            // give the linking something to work on.
            for (int i = 0; i < 6; ++i) {
                pellorasim::ReceivedVoucher v;
                v.guid = QStringLiteral("old-%1").arg(i);
                co->vouchers.insert(v.guid, v);
            }
            co->backfillDuplicate = 1;
            co->backfillConflict = 1;
            // One row has an amount and the other does not, so the dialog shows both forms.
            co->backfillRows = {pellorasim::Json{{"guid", "5A1E0000-ABCD-4000-8000-000000000001"},
                                                 {"proposed_at", 1717200000000},
                                                 {"name", "Sales 4 of Mehta Traders"}},
                                pellorasim::Json{{"guid", "5A1E0000-ABCD-4000-8000-000000000002"},
                                                 {"proposed_at", 1717286400000},
                                                 {"name", "Receipt 9 of Mehta Traders"},
                                                 {"amount", "1234.50"}}};
            QTest::mouseClick(world.statusScreen()->linkOldButton(), Qt::LeftButton);
        }
        if (!co || !saveDialog(world, QStringLiteral("linkDialog"),
                               QStringLiteral("dialog-link-old-entries")))
            fail("could not reach the state of dialog-link-old-entries");
    }

    // The window as it first opens on a 1366x768 screen (a panel takes 40 pixels).
    {
        TestWorld world{withScreens(three)};
        if (world.signInAsOwner() && world.syncThroughTheScreen() && world.waitUntilIdle()) {
            // 768 less the panel's 40 gives 728. save is not used, because it would resize the
            // window to fit its page and lose the size this picture is meant to show.
            world.app().resize(fenbridge::AppWindow::firstSize(QSize(1366, 728)));
            QTest::qWait(80);
            const QString path = QDir(outputDir).filePath(QStringLiteral("window-1366x768.png"));
            if (world.app().grab().save(path))
                std::printf("%s\n", qPrintable(path));
            else
                fail("could not write window-1366x768");
        } else {
            fail("could not reach the state of window-1366x768");
        }
    }

    // The tray's menu, and its tooltip after a sync.
    {
        TestWorld world{withScreens()};
        // Created before the sync, so it is there to follow the controller through the run whose
        // result its tooltip tells.
        fenbridge::Tray tray(&world.controller(), false);
        if (world.signInAsOwner() && world.syncThroughTheScreen() && world.waitUntilIdle()) {
            QMenu *menu = tray.menu();
            // The menu is never opened on a screen, so it has to be styled and given its size by
            // hand before it can be grabbed.
            menu->ensurePolished();
            menu->resize(menu->sizeHint());
            const QString path = QDir(outputDir).filePath(QStringLiteral("tray-menu.png"));
            // A tooltip is not in the grabbed picture, so its text is printed on the line after
            // the path.
            if (menu->grab().save(path))
                std::printf("%s\n%s\n", qPrintable(path), qPrintable(tray.toolTip()));
            else
                fail("could not write tray-menu");
        } else {
            fail("could not reach the state of tray-menu");
        }
    }

    // A new start after two runs: the last result and the runs, kept.
    {
        TestWorld world{withScreens()};
        bool ran = world.signInAsOwner() && world.syncThroughTheScreen() && world.waitUntilIdle();
        // The first run went through whole; from now on this entry is refused, so that the two
        // runs in the history end differently.
        world.pellora.sim.faults().rejectGuids.insert(
            world.tally.sim.book().companies.first().vouchers.first().guid,
            QStringLiteral("Ledger \"Cash\" is not in the chart of accounts"));
        // The higher alter id makes the entry look changed in Tally, so the second run sends it
        // again and meets the refusal.
        world.tally.sim.book().companies.first().vouchers.first().alterId += 1000;
        ran = ran && world.syncThroughTheScreen() && world.waitUntilIdle();
        // The restart comes after both runs, so what the new start shows of them must come from
        // what was stored. If a run failed, `ran` keeps the picture from being saved.
        world.restart();
        if (ran && world.signInAsOwner() && world.waitUntilIdle())
            save(world, QStringLiteral("status-history"));
        else
            fail("could not reach the state of status-history");
    }

    // Pellora goes away after the sign-in: the sync card names it, and its address.
    shot(QStringLiteral("status-pellora-failure"), [](TestWorld &world) {
        if (!world.signInAsOwner())
            return false;
        // Short limits, so that the calls to a Pellora that has gone give up after two seconds at
        // most.
        world.controller().setApiLimits(std::chrono::seconds(2), std::chrono::seconds(2));
        world.pellora.sim.close();
        // The run is expected to end with a summary even though it failed; the picture needs that
        // result, not just an idle controller.
        return world.syncThroughTheScreen() && world.waitUntilIdle() &&
               world.controller().lastSummary().has_value();
    });

    // Pellora does not answer "Approvals": the sync card says so, under the buttons.
    shot(QStringLiteral("status-cloud-problem"), [](TestWorld &world) {
        if (!world.signInAsOwner())
            return false;
        // Opening the approvals page calls this path first, so the page does not open and the
        // problem shows on the status screen.
        world.pellora.sim.faults().dropReply.always(
            QStringLiteral("/account/tally/company/register"));
        QTest::mouseClick(world.statusScreen()->approvalsButton(), Qt::LeftButton);
        const bool shown =
            waitUntil([&] { return world.controller().cloudProblem().has_value(); }) &&
            world.waitUntilIdle();
        // Turning the failure off does not clear the banner; that takes an answered call, and none
        // is made before the picture is saved.
        world.pellora.sim.faults().dropReply.off();
        return shown;
    });

    // The disk is full when the run's end is saved: the banner says so, and the result what
    // the next run would do again.
    shot(QStringLiteral("status-settings-not-saved"), [](TestWorld &world) {
        if (!world.signInAsOwner())
            return false;
        // Installed after the sign-in, so that what was saved until then is stored normally and
        // the full disk is met by the run.
        world.store().setDeviceMaker(
            fenbridge::testing::failingSave(fenbridge::testing::SaveFault::diskFull));
        return world.syncThroughTheScreen() && world.waitUntilIdle() &&
               world.controller().lastSummary().has_value();
    });

    // A single failure is enough for a non-zero exit, even though all the other pictures were
    // written.
    return failures == 0 ? 0 : 1;
}
