// Writes a PNG of every screen in its main states, offscreen, against both simulators
// in-process: fenbridge-screenshots [output folder] (default build/screenshots).

#include "run_task.h"
#include "ui/sign_in_screen.h"
#include "ui/status_screen.h"
#include "ui_world.h"

#include <QApplication>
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

    return failures == 0 ? 0 : 1;
}
