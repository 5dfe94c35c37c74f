#pragma once

// The end-to-end tests' day on the test world: the sample firm and its books, the world's
// options for them, and the steps of the day that the tests share. A day ends with the
// world's check that Pellora holds what Tally holds:
//
//     TestWorld day(dayWorld());
//     startTheDay(day);
//     syncRun(day);
//     QCOMPARE(day.pelloraHolds(), day.tallyHolds());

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
using fenbridge::testing::TestWorld;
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

// One day's setting on the test world: the book's active company must be named companyName;
// the settings file names only Tally, as after the first sign-in's address was kept.
inline fenbridge::testing::WorldOptions dayWorld(tallysim::Book books = twoCompanies(),
                                                 bool twoWay = false)
{
    fenbridge::testing::WorldOptions options;
    options.tally = std::move(books);
    options.pellora = firmState(twoWay);
    options.storeApiUrl = false;
    return options;
}

// Signs in and waits until the firm's company is chosen and the two-way state is known.
inline void startTheDay(TestWorld &day)
{
    day.signIn();
    AppController &c = day.controller();
    QVERIFY(day.waitForStep([&] { return !c.busy() && c.twoWay() && c.selected(); }));
}

// One run to its end; the test fails when it gave no summary.
inline SyncSummary syncRun(TestWorld &day)
{
    const std::optional<SyncSummary> summary = day.syncOnce();
    [&] { QVERIFY(!day.controller().syncing() && summary); }();
    return summary.value_or(SyncSummary{});
}

// What Pellora holds of the company: the simulator's state as GET /_sim/state gives it,
// read in-process (the scenario tests read it after every run).
inline Json received(TestWorld &day)
{
    const Json state = day.pellora.sim.stateJson();
    for (const Json &company : state["companies"])
        if (text(company["guid"]) == day.tally.company(companyName).guid)
            return company;
    return Json::object();
}

// Voucher GUID -> how many times it arrived.
inline QHash<QString, int> upserts(TestWorld &day)
{
    QHash<QString, int> out;
    const Json company = received(day);
    for (const Json &v : company["vouchers"])
        out.insert(text(v["guid"]), v["upserts"].get<int>());
    return out;
}

// Adds two vouchers like existing ones and alters a third; answers their GUIDs.
inline QSet<QString> addAndAlterVouchers(TestWorld &day, int round)
{
    QSet<QString> changed;
    QList<tallysim::Voucher> plain;
    for (const tallysim::Voucher &v : day.tally.company(companyName).vouchers)
        if (!v.isCancelled && !v.isOptional && v.entries.size() >= 2)
            plain.append(v);
    for (int i = 0; i < 2; ++i) {
        tallysim::Voucher v = plain.at(10 * round + i);
        v.guid.clear();
        v.number = QStringLiteral("E2E-%1-%2").arg(round).arg(i);
        changed.insert(day.tally.sim.addVoucher(companyName, v).guid);
    }
    const QString altered = plain.at(10 * round + 5).guid;
    day.tally.sim.alterVoucher(companyName, altered, [&](tallysim::Voucher &v) {
        v.narration = QStringLiteral("Corrected in round %1").arg(round);
    });
    changed.insert(altered);
    return changed;
}

} // namespace e2e
