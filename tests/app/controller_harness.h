#pragma once

// A controller on the test world's settings folder, beside its Pellora simulator, with a
// fake Tally connection test where Tally itself is not the point.

#include "app/app_controller.h"
#include "app/settings_store.h"
#include "pellora_sim.h"
#include "run_task.h"
#include "test_world.h"

#include <QCoro/QCoroTimer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <memory>

namespace harness {

using fenbridge::AppController;
using fenbridge::SettingsStore;
using fenbridge::TallyCompany;
using fenbridge::TallyConnectionResult;
using namespace std::chrono_literals;

inline TallyCompany company(const QString &name, const QString &guid)
{
    TallyCompany c;
    c.name = name;
    c.guid = guid;
    c.startingFrom = QDate(2024, 4, 1);
    c.booksFrom = QDate(2024, 4, 1);
    return c;
}

inline TallyConnectionResult listing(QList<TallyCompany> companies,
                                     std::optional<QString> active = std::nullopt)
{
    TallyConnectionResult r;
    r.reached = true;
    r.companies = std::move(companies);
    r.activeCompany = std::move(active);
    return r;
}

inline TallyConnectionResult failure(std::optional<QString> error, bool reached = false)
{
    TallyConnectionResult r;
    r.reached = reached;
    r.error = std::move(error);
    return r;
}

inline QCoro::Task<TallyConnectionResult> answerLater(TallyConnectionResult result,
                                                      std::chrono::milliseconds delay)
{
    if (delay.count() > 0)
        co_await QCoro::sleepFor(delay);
    co_return result;
}

// A local port that nothing listens on (it was free a moment ago).
inline quint16 closedPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost))
        return 0;
    return server.serverPort();
}

inline const QString firm = QStringLiteral("Sharma & Rao Associates");

inline fenbridge::testing::WorldOptions harnessWorld()
{
    fenbridge::testing::WorldOptions options;
    options.storeApiUrl = false; // the tests choose what the settings file says
    options.storeTallyUrl = false;
    return options;
}

struct Harness {
    fenbridge::testing::TestWorld world{harnessWorld()};
    QTemporaryDir &dir = world.dir;
    SettingsStore *store = &world.store();
    pellorasim::PelloraSimulator &pellora = world.pellora.sim;
    std::unique_ptr<AppController> controller;
    // What the fake connection test answers, and how long it takes.
    TallyConnectionResult tally = listing({});
    std::chrono::milliseconds tallyDelay{0};
    int tallyCalls = 0;

    ~Harness()
    {
        // Nothing of the controller may still be waiting when it goes: a run, or a write of
        // the settings (answered from the thread pool).
        if (controller)
            world.waitForStep([&] { return !controller->syncing() && !store->saving(); });
    }

    // A controller on the store as it now is; connection tests answer `tally`.
    AppController &make()
    {
        controller = std::make_unique<AppController>(*store);
        controller->connectionTester = [this](QString) {
            ++tallyCalls;
            return answerLater(tally, tallyDelay);
        };
        return *controller;
    }

    // Signs in and waits for what sign-in starts on its own (companies, branches, two-way).
    void signIn(const QString &user = QString::fromLatin1(pellorasim::ownerUser),
                const QString &password = QString::fromLatin1(pellorasim::ownerPassword))
    {
        fenbridge::testing::signIn(controller ? *controller : make(), world.pellora.url(), user,
                                   password);
    }
};

} // namespace harness
