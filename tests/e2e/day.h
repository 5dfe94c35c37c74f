#pragma once

// The world of the end-to-end tests: both simulators in-process on 127.0.0.1, a settings
// folder of the test's own, and the controller signed in to them; what Pellora's simulator
// holds, and the check that it holds what Tally's holds.

#include "app_controller.h"
#include "pellora_sim.h"
#include "run_task.h"
#include "settings_store.h"
#include "sim/sample/sample_company.h"
#include "sim/tally/tally_simulator.h"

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

// One day's setting: both simulators, a settings file and the controller. The book's active
// company must be named companyName.
struct Day {
    QTemporaryDir dir;
    tallysim::TallySimulator tally;
    pellorasim::PelloraSimulator pellora;
    std::unique_ptr<SettingsStore> store;
    std::unique_ptr<AppController> c;

    explicit Day(tallysim::Book books = twoCompanies(), bool twoWay = false)
        : tally(std::move(books)), pellora(firmState(twoWay))
    {
        qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
        QVERIFY(tally.listen());
        QVERIFY(pellora.listen());
        store = std::make_unique<SettingsStore>(dir.filePath(QStringLiteral("settings.json")));
        runTask(store->open());
        c = std::make_unique<AppController>(*store);
        runTask(c->setTallyUrl(tally.url().toString()));
    }
    ~Day()
    {
        if (c)
            waitUntil([&] { return !c->syncing() && !c->busy(); });
    }

    tallysim::Company &book() { return tally.company(companyName); }

    void signIn()
    {
        runTask(c->signIn(pellora.url().toString(), QString::fromLatin1(pellorasim::ownerUser),
                          QString::fromLatin1(pellorasim::ownerPassword)));
        QVERIFY(c->signedIn());
        QVERIFY(waitUntil([&] { return !c->busy() && c->twoWay() && c->selected(); }));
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
    // cancelled and optional ones), each once and in its latest version and content, every
    // group and ledger in its latest version and name, and watermarks at Tally's highest
    // AlterIDs.
    void expectInStep()
    {
        const tallysim::Company &co = book();
        const Json company = received();
        QHash<QString, QString> expected;
        for (const tallysim::Voucher &v : co.vouchers)
            if (!v.isCancelled && !v.isOptional)
                expected.insert(
                    v.guid, QStringLiteral("%1|%2|%3|%4|%5")
                                .arg(v.alterId)
                                .arg(v.date.toString(Qt::ISODate), v.type, v.number, v.narration));
        QHash<QString, QString> got;
        for (const Json &v : company["vouchers"]) {
            const QString guid = text(v["guid"]);
            QVERIFY2(!got.contains(guid), qPrintable("twice: " + guid));
            got.insert(guid, QStringLiteral("%1|%2|%3|%4|%5")
                                 .arg(v["alterId"].get<qint64>())
                                 .arg(text(v["date"]), text(v["type"]), text(v["number"]),
                                      text(v["narration"])));
        }
        QCOMPARE(got.size(), expected.size());
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            QCOMPARE(got.value(it.key()), it.value());

        QHash<QString, QString> groups, ledgers;
        for (const Json &g : company["groups"])
            groups.insert(text(g["guid"]), text(g["name"]));
        for (const Json &l : company["ledgers"])
            ledgers.insert(
                text(l["guid"]),
                QStringLiteral("%1|%2").arg(text(l["name"])).arg(l["alterId"].get<qint64>()));
        qint64 masterHigh = 0;
        for (const tallysim::Group &g : co.groups) {
            QCOMPARE(groups.value(g.guid), g.name);
            masterHigh = std::max(masterHigh, g.alterId);
        }
        for (const tallysim::Ledger &l : co.ledgers) {
            QCOMPARE(ledgers.value(l.guid), QStringLiteral("%1|%2").arg(l.name).arg(l.alterId));
            masterHigh = std::max(masterHigh, l.alterId);
        }
        QCOMPARE(company["lastVoucherAlterId"].get<qint64>(), co.maxVoucherAlterId());
        QCOMPARE(company["lastMasterAlterId"].get<qint64>(), masterHigh);
    }

    const pellorasim::Run &lastRun() { return pellora.state().runs.last(); }
};

} // namespace e2e
