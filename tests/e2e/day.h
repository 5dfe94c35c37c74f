#pragma once

// The end-to-end tests' day on the test world: both simulators in-process on 127.0.0.1, a
// settings folder of the test's own, and the controller signed in to them; what Pellora's
// simulator holds, and the world's check that it holds what Tally's holds.

#include "app/app_controller.h"
#include "app/settings_store.h"
#include "pellora_sim.h"
#include "run_task.h"
#include "sim/sample/sample_company.h"
#include "sim/tally/tally_simulator.h"
#include "test_world.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

namespace e2e {

using fenbridge::AppController;
using fenbridge::SettingsStore;
namespace Settings = fenbridge::Settings;
using fenbridge::ScreenMemory;
using fenbridge::SyncSummary;
using fenbridge::TallyCompany;
using fenbridge::testing::runTask;
using fenbridge::testing::waitUntil;
using Json = nlohmann::ordered_json;

inline const QString firm = QStringLiteral("Sharma Hardware & Electricals");
// Tally adds the year to a company's name; the firm check looks past it.
inline const QString companyName = firm + QStringLiteral(" - (from 1-Apr-2024)");
inline const QString expired = QStringLiteral("Your session has expired. Sign in again.");

inline tallysim::Book twoCompanies()
{
    tallysim::sample::Options ours;
    ours.seed = 11;
    ours.vouchers = 150;
    ours.companyName = companyName;
    tallysim::sample::Options theirs;
    theirs.seed = 12;
    theirs.vouchers = 20;
    theirs.companyName = QStringLiteral("Verma Textiles");
    tallysim::Company company = tallysim::sample::generateCompany(ours);
    // Entries that a run never sends: one cancelled, one optional.
    company.vouchers[3].isCancelled = true;
    company.vouchers[7].isOptional = true;
    tallysim::Book book;
    book.addCompany(tallysim::sample::generateCompany(theirs));
    book.addCompany(company);
    book.activeCompany = companyName;
    return book;
}

inline QCoro::Task<QByteArray> httpGet(QUrl url)
{
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
    co_await qCoro(reply.get()).waitForFinished();
    co_return reply->readAll();
}

inline QString text(const Json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

inline pellorasim::State firmState(bool twoWay)
{
    pellorasim::State s = pellorasim::defaultState();
    s.firmName = firm;
    s.twoWayEnabled = twoWay;
    if (twoWay)
        s.twoWayReason.clear();
    return s;
}

inline fenbridge::testing::WorldOptions dayWorld(tallysim::Book books, bool twoWay)
{
    fenbridge::testing::WorldOptions options;
    options.tally = std::move(books);
    options.pellora = firmState(twoWay);
    options.storeAddresses = false; // the day stores Tally's address through the controller
    return options;
}

// One day's setting on the test world: both simulators, a settings file and the controller.
// The book's active company must be named companyName.
struct Day {
    fenbridge::testing::TestWorld world;
    QTemporaryDir &dir = world.dir;
    tallysim::TallySimulator &tally = world.tally.sim;
    pellorasim::PelloraSimulator &pellora = world.pellora.sim;
    fenbridge::SettingsStore *store = &world.store();
    AppController *c = &world.controller();

    explicit Day(tallysim::Book books = twoCompanies(), bool twoWay = false)
        : world(dayWorld(std::move(books), twoWay))
    {
        runTask(c->setTallyUrl(tally.url().toString()));
    }

    tallysim::Company &book() { return tally.company(companyName); }

    void signIn()
    {
        world.signIn();
        QVERIFY(world.waitForStep([&] { return !c->busy() && c->twoWay() && c->selected(); }));
    }

    SyncSummary sync()
    {
        runTask(c->syncNow());
        [&] { QVERIFY(!c->syncing() && c->lastSummary()); }();
        return c->lastSummary().value_or(SyncSummary{});
    }

    // What Pellora holds of the company: the simulator's state as GET /_sim/state gives it,
    // read in-process (the scenario tests read it after every run).
    Json received()
    {
        const Json state = pellora.stateJson();
        for (const Json &company : state["companies"])
            if (text(company["guid"]) == book().guid)
                return company;
        return Json::object();
    }

    // Voucher GUID -> how many times it arrived.
    QHash<QString, int> upserts()
    {
        QHash<QString, int> out;
        const Json company = received();
        for (const Json &v : company["vouchers"])
            out.insert(text(v["guid"]), v["upserts"].get<int>());
        return out;
    }

    // Adds two vouchers like existing ones and alters a third; answers their GUIDs.
    QSet<QString> changeBooks(int round)
    {
        QSet<QString> changed;
        QList<tallysim::Voucher> plain;
        for (const tallysim::Voucher &v : book().vouchers)
            if (!v.isCancelled && !v.isOptional && v.entries.size() >= 2)
                plain.append(v);
        for (int i = 0; i < 2; ++i) {
            tallysim::Voucher v = plain.at(10 * round + i);
            v.guid.clear();
            v.number = QStringLiteral("E2E-%1-%2").arg(round).arg(i);
            changed.insert(tally.addVoucher(companyName, v).guid);
        }
        const QString altered = plain.at(10 * round + 5).guid;
        tally.alterVoucher(companyName, altered, [&](tallysim::Voucher &v) {
            v.narration = QStringLiteral("Corrected in round %1").arg(round);
        });
        changed.insert(altered);
        return changed;
    }

    // Pellora holds exactly the vouchers that Tally holds and a run sends (all but the
    // cancelled and optional ones), each in its latest version and content, every group and
    // ledger in its latest version and name, and watermarks at Tally's highest AlterIDs.
    void expectInStep() { QCOMPARE(world.pelloraHolds(), world.tallyHolds()); }

    const pellorasim::Run &lastRun() { return pellora.state().runs.last(); }
};

} // namespace e2e
