// Writes a PNG of every screen in its main states, offscreen, against both simulators
// in-process: fenbridge-screenshots [output folder] (default build/screenshots).

#include "run_task.h"
#include "ui/sign_in_screen.h"
#include "ui/status_screen.h"
#include "ui_world.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <cstdio>
#include <functional>

using fenbridge::testing::waitUntil;

namespace {

QString outputDir;
int failures = 0;

void fail(const char *what)
{
    std::fprintf(stderr, "screenshots: %s\n", what);
    ++failures;
}

// Sizes the window so the whole page shows (within limits), lets it lay out, and saves it.
void save(UiWorld &world, const QString &name, int width = 1040, int minHeight = 760)
{
    int height = minHeight;
    if (auto *status = world.statusScreen()) {
        if (auto *page = status->findChild<QScrollArea *>(QStringLiteral("page"))) {
            QWidget *content = page->widget();
            const int needed = content->heightForWidth(width) > 0 ? content->heightForWidth(width)
                                                                  : content->sizeHint().height();
            height = qBound(minHeight, needed + 80, 2000);
        }
    }
    world.app->resize(width, height);
    QTest::qWait(60);
    // Grow until the page no longer scrolls.
    if (auto *status = world.statusScreen()) {
        if (auto *page = status->findChild<QScrollArea *>(QStringLiteral("page"))) {
            for (int i = 0; i < 4 && page->verticalScrollBar()->maximum() > 0; ++i) {
                height = qMin(2400, height + page->verticalScrollBar()->maximum() + 8);
                world.app->resize(width, height);
                QTest::qWait(40);
            }
        }
    }
    const QString path = QDir(outputDir).filePath(name + QStringLiteral(".png"));
    if (!world.app->grab().save(path))
        fail(qPrintable(QStringLiteral("could not write ") + path));
    else
        std::printf("%s\n", qPrintable(path));
}

void shot(const QString &name, const std::function<bool(UiWorld &)> &drive,
          UiWorldOptions options = {})
{
    UiWorld world(options);
    if (!drive(world)) {
        fail(qPrintable(QStringLiteral("could not reach the state of ") + name));
        return;
    }
    save(world, name);
}

bool typeLogin(UiWorld &world, const char *password)
{
    auto *screen = world.signInScreen();
    if (!screen)
        return false;
    QTest::keyClicks(screen->usernameField(), QString::fromLatin1(pellorasim::ownerUser));
    QTest::keyClicks(screen->passwordField(), QString::fromLatin1(password));
    return true;
}

// Waits for the dialog named `objectName`, saves it alone, and closes it.
bool saveDialog(UiWorld &world, const QString &objectName, const QString &name)
{
    QDialog *dialog = nullptr;
    if (!waitUntil([&] {
            dialog = world.app->findChild<QDialog *>(objectName);
            return dialog && dialog->isVisible();
        }))
        return false;
    QTest::qWait(60);
    const QString path = QDir(outputDir).filePath(name + QStringLiteral(".png"));
    if (!dialog->grab().save(path))
        fail(qPrintable(QStringLiteral("could not write ") + path));
    else
        std::printf("%s\n", qPrintable(path));
    dialog->reject();
    return true;
}

// Signed in as the owner with two-way sync on; the company's id at Pellora, or 0.
qint64 twoWayCompany(UiWorld &world)
{
    world.pellora->state().twoWayEnabled = true;
    if (!world.signInAsOwner() || !world.waitUntilIdle())
        return 0;
    return fenbridge::testing::runTask(world.controller->companyId(*world.controller->selected()))
        .value_or(0);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    outputDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("build/screenshots");
    if (!QDir().mkpath(outputDir)) {
        std::fprintf(stderr, "screenshots: cannot create %s\n", qPrintable(outputDir));
        return 1;
    }

    shot(QStringLiteral("sign-in"), [](UiWorld &world) { return world.signInScreen() != nullptr; });

    shot(QStringLiteral("sign-in-refused"), [](UiWorld &world) {
        return world.signIn(QString::fromLatin1(pellorasim::ownerUser),
                            QStringLiteral("not-the-password")) &&
               world.controller->message().has_value();
    });

    shot(QStringLiteral("sign-in-signing-in"), [](UiWorld &world) {
        world.pellora->faults().slowMs = 1500;
        world.pellora->faults().slow.next(1, QStringLiteral("/ca/login"));
        if (!typeLogin(world, pellorasim::ownerPassword))
            return false;
        QTest::mouseClick(world.signInScreen()->signInButton(), Qt::LeftButton);
        return world.controller->busy();
    });

    {
        UiWorldOptions other;
        other.companyName = QStringLiteral("Gupta Textiles Pvt Ltd");
        shot(
            QStringLiteral("status-no-company"),
            [](UiWorld &world) { return world.signInAsOwner() && world.waitUntilIdle(); }, other);
    }

    UiWorldOptions three;
    three.moreCompanies = {QStringLiteral("Sharma & Rao Associates - (from 1-Apr-2023)"),
                           QStringLiteral("Gupta Textiles Pvt Ltd")};
    shot(
        QStringLiteral("status-companies"),
        [](UiWorld &world) { return world.signInAsOwner() && world.waitUntilIdle(); }, three);

    shot(QStringLiteral("status-manager"), [](UiWorld &world) {
        return world.signIn(QString::fromLatin1(pellorasim::managerUser),
                            QString::fromLatin1(pellorasim::managerPassword)) &&
               world.statusScreen() && world.waitUntilIdle();
    });

    {
        UiWorld world(three);
        world.tally->faults().onlyId = QStringLiteral("PLRVouchers");
        world.tally->faults().delayMs = 250;
        const bool syncing =
            world.signInAsOwner() && world.syncThroughTheScreen() && waitUntil([&] {
                const auto progress = world.controller->syncProgress();
                return progress && progress->monthsDone >= 4 &&
                       progress->stage.contains(QStringLiteral("entries of"));
            });
        if (syncing)
            save(world, QStringLiteral("status-syncing"));
        else
            fail("could not reach the state of status-syncing");
        world.tally->faults().delayMs = 0;
        world.waitUntilIdle();
        if (syncing && world.controller->lastSummary())
            save(world, QStringLiteral("status-success"));
        else
            fail("could not reach the state of status-success");
    }

    shot(QStringLiteral("status-partial-log"), [](UiWorld &world) {
        int rejected = 0;
        for (const tallysim::Voucher &voucher : world.tally->book().companies.first().vouchers) {
            if (rejected == 16)
                break;
            world.pellora->faults().rejectGuids.insert(
                voucher.guid, QStringLiteral("Ledger \"%1\" is not in the chart of accounts")
                                  .arg(voucher.entries.first().ledger));
            ++rejected;
        }
        if (!world.signInAsOwner() || !world.syncThroughTheScreen() || !world.waitUntilIdle())
            return false;
        fenbridge::StatusScreen *status = world.statusScreen();
        QTest::mouseClick(status->detailsButton(), Qt::LeftButton);
        return status->showDetails();
    });

    {
        UiWorld world;
        const qint64 id = twoWayCompany(world);
        if (id > 0) {
            auto &state = world.pellora->state();
            using pellorasim::Json;
            state.addToTally(id, QStringLiteral("Client"), Json{{"name", "Joshi Brothers"}});
            Json receipt{{"partyName", "Mehta Traders"},
                         {"moneyName", "HDFC Bank"},
                         {"amount", "1234.5"},
                         {"date", "2024-06-01"},
                         {"entryId", 11},
                         {"narration", "June"}};
            state.addToTally(id, QStringLiteral("Receipt"), receipt);
            receipt["entryId"] = 12;
            receipt["notes"] = {{"allocations", {{{"invoiceNumber", "INV-404"}, {"amount", 100}}}}};
            state.addToTally(id, QStringLiteral("Receipt"), receipt);
            QTest::mouseClick(world.statusScreen()->writeApprovedButton(), Qt::LeftButton);
        }
        if (id <= 0 || !saveDialog(world, QStringLiteral("pullDialog"),
                                   QStringLiteral("dialog-pellora-to-tally")))
            fail("could not reach the state of dialog-pellora-to-tally");
    }

    {
        UiWorld world;
        const qint64 id = twoWayCompany(world);
        pellorasim::Company *co = id > 0 ? world.pellora->state().companyById(id) : nullptr;
        if (co) {
            for (int i = 0; i < 6; ++i) {
                pellorasim::ReceivedVoucher v;
                v.guid = QStringLiteral("old-%1").arg(i);
                co->vouchers.insert(v.guid, v);
            }
            co->backfillDuplicate = 1;
            co->backfillConflict = 1;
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

    return failures == 0 ? 0 : 1;
}
