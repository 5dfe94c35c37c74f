// The process the settings file's kill test kills: it signs in to the Pellora simulator with
// the simulator's test owner, lets the controller choose the company open in Tally, and syncs
// again and again until it is killed. Arguments: the settings file, the Tally address, the
// Pellora address. It prints "ready" once a company is chosen and "run N: {summary}" after
// each run, on standard output.

#include "app/app_controller.h"
#include "app/settings_store.h"
#include "sim/pellora/pellora_sim.h"

#include <QCoreApplication>
#include <cstdio>
#include <memory>

namespace {

using fenbridge::AppController;

void say(const QString &line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

void logEscaped(const QString &error)
{
    say(QStringLiteral("stopped: ") + error);
    QCoreApplication::exit(5);
}

QCoro::Task<void> syncForever(AppController *c)
{
    say(QStringLiteral("ready"));
    for (int n = 1;; ++n) {
        co_await c->syncNow();
        const std::optional<fenbridge::SyncSummary> summary = c->lastSummary();
        say(QStringLiteral("run %1: %2").arg(n).arg(summary ? summary->text() : QString()));
        if (!c->signedIn()) {
            QCoreApplication::exit(4);
            co_return;
        }
    }
}

QCoro::Task<void> start(fenbridge::SettingsStore *store, std::unique_ptr<AppController> *slot,
                        QString tally, QString pellora)
{
    co_await store->open();
    *slot = std::make_unique<AppController>(*store);
    AppController *c = slot->get();
    co_await c->setTallyUrl(tally);
    co_await c->signIn(pellora, QString::fromLatin1(pellorasim::ownerUser),
                       QString::fromLatin1(pellorasim::ownerPassword));
    if (!c->signedIn()) {
        say(QStringLiteral("not signed in: ") + c->message().value_or(QString()));
        QCoreApplication::exit(3);
        co_return;
    }
    // The company loading that sign-in started chooses the one company open in Tally; the
    // runs begin once it has.
    const auto chosen = [c] { return !c->busy() && c->selected(); };
    if (chosen()) {
        fenbridge::startDetached(syncForever(c), logEscaped);
        co_return;
    }
    auto begun = std::make_shared<bool>(false);
    QObject::connect(c, &AppController::changed, c, [c, chosen, begun] {
        if (*begun || !chosen())
            return;
        *begun = true;
        fenbridge::startDetached(syncForever(c), logEscaped);
    });
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: %s SETTINGS_FILE TALLY_URL PELLORA_URL\n", argv[0]);
        return 2;
    }
    fenbridge::SettingsStore store(args[1]);
    std::unique_ptr<AppController> controller;
    fenbridge::startDetached(start(&store, &controller, args[2], args[3]), logEscaped);
    return app.exec();
}
