#pragma once

// What the controller's tests have Tally's connection test answer (through the test
// world's fakeConnection), and the world's options for those tests.

#include "app/app_controller.h"
#include "app/settings_store.h"
#include "pellora_sim.h"
#include "run_task.h"
#include "test_world.h"

#include <QTcpServer>
#include <QTest>
#include <chrono>

namespace tallyanswers {

using fenbridge::AppController;
using fenbridge::TallyCompany;
using fenbridge::TallyConnectionResult;
using fenbridge::testing::TestWorld;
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
    return fenbridge::testing::FakeConnection::reachedWith(std::move(companies), std::move(active));
}

inline TallyConnectionResult failure(std::optional<QString> error, bool reached = false)
{
    TallyConnectionResult r;
    r.reached = reached;
    r.error = std::move(error);
    return r;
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

// The controller's tests on the test world: the settings file names nothing until a test
// says so, and Tally's connection test is the world's fake (world.connection) unless the
// test reads a Tally simulator of its own.
inline fenbridge::testing::WorldOptions controllerWorld(bool fakeConnection = true)
{
    fenbridge::testing::WorldOptions options;
    options.storeApiUrl = false;
    options.storeTallyUrl = false;
    options.fakeConnection = fakeConnection;
    return options;
}

} // namespace tallyanswers
