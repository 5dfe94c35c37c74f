// A user's day, end to end: the controller against both simulators, in-process. Sign in,
// load the companies, sync, change the books in Tally, sync again, and runs that meet faults,
// each followed by one clean run after which Pellora must hold exactly what Tally holds.

#include "app_controller.h"
#include "pellora_sim.h"
#include "run_task.h"
#include "settings_store.h"
#include "sim/sample/sample_company.h"
#include "sim/tally/tally_simulator.h"
#include "test_main.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using fenbridge::AppController;
using fenbridge::ScreenMemory;
using fenbridge::SyncSummary;
using fenbridge::TallyCompany;
using fenbridge::testing::runTask;
using fenbridge::testing::waitUntil;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

const QString firm = QStringLiteral("Sharma Hardware & Electricals");
// Tally adds the year to a company's name; the firm check looks past it.
const QString companyName = firm + QStringLiteral(" - (from 1-Apr-2024)");
const QString expired = QStringLiteral("Your session has expired. Sign in again.");

tallysim::Book twoCompanies()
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

QCoro::Task<QByteArray> httpGet(QUrl url)
{
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
    co_await qCoro(reply.get()).waitForFinished();
    co_return reply->readAll();
}

QString text(const Json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// One day's setting: both simulators, a settings file and the controller.
struct Day {
    QTemporaryDir dir;
    tallysim::TallySimulator tally{twoCompanies()};
    pellorasim::PelloraSimulator pellora{[] {
        pellorasim::State s = pellorasim::defaultState();
        s.firmName = firm;
        return s;
    }()};
    std::unique_ptr<SettingsStore> store;
    std::unique_ptr<AppController> c;

    Day()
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

    // What Pellora holds of the company: GET /_sim/state.
    Json received()
    {
        const QByteArray body = runTask(httpGet(pellora.url().resolved(QUrl("/_sim/state"))));
        const Json state = Json::parse(body.constBegin(), body.constEnd());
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

} // namespace

class UserDayTest : public QObject {
    Q_OBJECT

private slots:
    void firstAndSecondRun()
    {
        Day day;
        day.signIn();
        AppController &c = *day.c;
        QCOMPARE(c.companies().size(), 2);
        QCOMPARE(c.selected()->guid, day.book().guid); // the active one, of our firm
        QVERIFY(!c.nameProblem(*c.selected()));
        QVERIFY(c.nameProblem(c.companies().first()));
        QVERIFY(c.log().join('\n').contains("  Tally: 2 company(ies) found"));

        // First run: both watermarks 0, so every group, ledger and voucher arrives.
        const SyncSummary first = day.sync();
        QCOMPARE(first.status, QStringLiteral("success"));
        QCOMPARE(first.errors, 0);
        QCOMPARE(day.lastRun().status, QStringLiteral("success"));
        day.expectInStep();
        QVERIFY(c.log().join('\n').contains("  Sync started: " + companyName));
        QVERIFY(c.log().last().endsWith("  Sync finished: " + first.text()));
        const qint64 voucherMark = day.received()["lastVoucherAlterId"].get<qint64>();

        // Second run: only the new and altered vouchers arrive, and the watermarks rise.
        const QSet<QString> changed = day.changeBooks(1);
        const QHash<QString, int> before = day.upserts();
        const SyncSummary second = day.sync();
        QCOMPARE(second.status, QStringLiteral("success"));
        QCOMPARE(second.vouchers, 3);
        QCOMPARE(second.ledgers, 0);
        QSet<QString> arrived;
        const QHash<QString, int> after = day.upserts();
        for (auto it = after.begin(); it != after.end(); ++it)
            if (it.value() != before.value(it.key()))
                arrived.insert(it.key());
        QCOMPARE(arrived, changed);
        QVERIFY(day.received()["lastVoucherAlterId"].get<qint64>() > voucherMark);
        day.expectInStep();
    }

    void faultyRunThenClean_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("note");
        QTest::newRow("Tally closes the company")
            << "close"
            << "partial" << companyName + " is no longer open in Tally";
        QTest::newRow("Tally does not answer") << "timeout"
                                               << "failed"
                                               << "Tally did not answer in time";
        QTest::newRow("the cloud refuses a batch") << "refuse"
                                                   << "failed"
                                                   << "Too many vouchers at once";
        QTest::newRow("the session expires") << "expire"
                                             << "failed" << expired;
    }
    void faultyRunThenClean()
    {
        QFETCH(QString, fault);
        QFETCH(QString, status);
        QFETCH(QString, note);
        Day day;
        day.signIn();
        AppController &c = *day.c;
        QCOMPARE(day.sync().status, QStringLiteral("success"));
        day.changeBooks(1);

        const QString memoryKey = Settings::perCompany("receipts", day.book().guid);
        runTask(day.store->setString(memoryKey, "{}"));
        bool expiredOnce = false;
        if (fault == "close") {
            day.tally.faults().closeAfterRequests = 10;
            day.tally.faults().closeCompany = companyName;
        } else if (fault == "timeout") {
            c.setTallyLimit(400ms);
            day.tally.faults().neverAnswer = true;
            day.tally.faults().onlyId = "PLRVouchers";
            day.tally.faults().skipRequests = 3;
        } else if (fault == "refuse") {
            day.pellora.faults().refuseMessage = "Too many vouchers at once";
            day.pellora.faults().refuse.next(1, "/account/tally/voucher/upsert");
        } else if (fault == "expire") {
            connect(&day.pellora, &pellorasim::PelloraSimulator::requestHandled, this,
                    [&](const QString &path) {
                        if (path == "/account/tally/group/upsert" && !expiredOnce) {
                            expiredOnce = true;
                            day.pellora.expireSessions();
                        }
                    });
        }

        const SyncSummary faulty = day.sync();
        QCOMPARE(faulty.status, status);
        QCOMPARE(faulty.note.value_or(QString()), note);
        QVERIFY(faulty.errors >= 1);
        // The memories were saved after the stopped run, in their written form.
        QCOMPARE(day.store->getString(memoryKey).value_or(QString()), ScreenMemory{}.toJson());
        if (day.lastRun().finished) {
            QCOMPARE(day.lastRun().status, status);
            QCOMPARE(day.lastRun().masterAlterId, 0);
            QCOMPARE(day.lastRun().voucherAlterId, 0);
        }
        if (fault == "expire") {
            QVERIFY(!c.signedIn());
            QCOMPARE(c.message().value_or(QString()), expired);
            QVERIFY(!c.pollTimer() && !c.syncTimer());
            QVERIFY(c.log().last().endsWith("  Sync finished: " + faulty.text()));
        } else {
            QVERIFY(c.signedIn());
        }

        // Faults off; one clean run brings Pellora in step: nothing lost, nothing twice.
        disconnect(&day.pellora, nullptr, this, nullptr);
        day.tally.faults() = tallysim::Faults{};
        day.tally.openCompany(companyName);
        c.setTallyLimit(fenbridge::TallyClient::defaultLimit);
        day.pellora.faults().refuse.off();
        if (!c.signedIn())
            day.signIn();
        const SyncSummary clean = day.sync();
        QCOMPARE(clean.status, QStringLiteral("success"));
        QCOMPARE(clean.errors, 0);
        day.expectInStep();
    }
    // Faults that used to lose entries for good, or leave a run record open: after each, one
    // clean run must bring Pellora in step, and no run that lost or altered an entry may
    // call itself a success.
    void nothingLostUnderFaults_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("problem"); // a problem line of the faulty run holds this
        QTest::newRow("Pellora refuses one voucher row") << "refuse voucher"
                                                         << "partial"
                                                         << "Voucher refused by the test";
        QTest::newRow("Pellora refuses one ledger row") << "refuse ledger"
                                                        << "partial"
                                                        << "Ledger refused by the test";
        QTest::newRow("malformed bytes in a ledger name")
            << "bytes ledger"
            << "partial"
            << "Tally's reply for the ledgers had 1 malformed byte(s), read as U+FFFD in: ledger ";
        QTest::newRow("malformed bytes in a voucher number")
            << "bytes voucher"
            << "partial"
            << "Tally's reply for the entries of Mar 2025 had 1 malformed byte(s)";
        QTest::newRow("malformed bytes in a group name") << "bytes group"
                                                         << "partial"
                                                         << "Tally's reply for the groups had";
        QTest::newRow("company closed just before the last month")
            << "close last month"
            << "partial" << companyName + " is no longer open in Tally";
        QTest::newRow("session expires on a batch") << "expire batch"
                                                    << "failed" << expired;
        QTest::newRow("session expires on closing the run") << "expire finish"
                                                            << "failed" << expired;
        QTest::newRow("sign-out during a run") << "sign out"
                                               << "success"
                                               << "";
    }
    void nothingLostUnderFaults()
    {
        QFETCH(QString, fault);
        QFETCH(QString, status);
        QFETCH(QString, problem);
        Day day;
        day.signIn();
        AppController &c = *day.c;
        QCOMPARE(day.sync().status, QStringLiteral("success"));

        // Changes whose AlterIDs lie below later ones: an entry of the last month and a
        // ledger first, then more entries and another ledger.
        const TallyCompany company = *c.selected();
        const QDate lastMonth = company.syncTo().value_or(QDate());
        QString marchGuid;
        for (const tallysim::Voucher &v : day.book().vouchers) {
            if (!v.isCancelled && !v.isOptional && v.entries.size() >= 2 &&
                v.date.year() == lastMonth.year() && v.date.month() == lastMonth.month()) {
                marchGuid = v.guid;
                break;
            }
        }
        QVERIFY(!marchGuid.isEmpty());
        const tallysim::Voucher march =
            day.tally.alterVoucher(companyName, marchGuid, [](tallysim::Voucher &v) {
                v.narration = QStringLiteral("Mended at the year end");
            });
        const tallysim::Ledger ledger = day.book().ledgers.at(5);
        day.tally.alterLedger(companyName, ledger.name, [](tallysim::Ledger &) {});
        day.changeBooks(1);
        day.tally.alterLedger(companyName, day.book().ledgers.at(9).name,
                              [](tallysim::Ledger &) {});
        QVERIFY(!ledger.parent.isEmpty());

        tallysim::Faults &tallyFaults = day.tally.faults();
        pellorasim::Faults &cloudFaults = day.pellora.faults();
        bool once = false;
        const auto onCall = [&](const QString &onPath, std::function<void()> act) {
            connect(&day.pellora, &pellorasim::PelloraSimulator::requestHandled, this,
                    [&once, onPath, act](const QString &path) {
                        if (path == onPath && !once) {
                            once = true;
                            act();
                        }
                    });
        };
        if (fault == "refuse voucher") {
            cloudFaults.rejectGuids.insert(march.guid, "Voucher refused by the test");
        } else if (fault == "refuse ledger") {
            cloudFaults.rejectGuids.insert(ledger.guid, "Ledger refused by the test");
        } else if (fault.startsWith("bytes ")) {
            tallyFaults.invalidUtf8 = true;
            if (fault == "bytes ledger") {
                tallyFaults.onlyId = "PLRLedgers";
                tallyFaults.invalidUtf8After = ledger.name;
            } else if (fault == "bytes voucher") {
                tallyFaults.onlyId = "PLRVouchers";
                tallyFaults.invalidUtf8After = march.number;
            } else {
                tallyFaults.onlyId = "PLRGroups";
                tallyFaults.invalidUtf8After = ledger.parent;
            }
        } else if (fault == "close last month") {
            const QDate from = *company.startingFrom;
            const int months =
                (lastMonth.year() - from.year()) * 12 + lastMonth.month() - from.month() + 1;
            tallyFaults.closeAtId = "PLRVouchers";
            tallyFaults.closeAtSkip = months - 1;
            tallyFaults.closeCompany = companyName;
        } else if (fault == "expire batch") {
            onCall("/account/tally/voucher/upsert", [&] { day.pellora.expireSessions(); });
        } else if (fault == "expire finish") {
            cloudFaults.unauthorized.next(1, "/account/tally/run/finish");
        } else if (fault == "sign out") {
            onCall("/account/tally/voucher/upsert", [&] { c.signOut(); });
        }

        // Read as it is set: a sign-out after the run forgets it.
        std::optional<SyncSummary> seen;
        connect(&c, &AppController::changed, this, [&] {
            if (c.lastSummary())
                seen = c.lastSummary();
        });
        runTask(c.syncNow());
        disconnect(&c, nullptr, this, nullptr);
        QVERIFY(seen);
        const SyncSummary faulty = *seen;
        const pellorasim::Run faultyRun = day.lastRun();
        QCOMPARE(faulty.status, status);
        if (!problem.isEmpty()) {
            const QString all = faulty.problems.join('\n') + '\n' + faulty.note.value_or("");
            QVERIFY2(all.contains(problem), qPrintable(all));
        }
        const bool sessionLost = fault.startsWith("expire");
        // A run whose session ended could not close its record; it is remembered.
        QCOMPARE(faultyRun.finished, !sessionLost);
        QCOMPARE(day.store->getInt(AppController::openRunKey(day.book().guid)).value_or(0),
                 sessionLost ? faultyRun.id : 0);
        if (fault == "sign out") {
            // The run ended and closed its record first; then the session was dropped.
            QCOMPARE(faultyRun.status, QStringLiteral("success"));
            QVERIFY(!c.signedIn());
            QVERIFY(!c.api().hasSession());
        }
        QCOMPARE(c.signedIn(), !sessionLost && fault != "sign out");

        // Faults off; one clean run brings Pellora in step.
        disconnect(&day.pellora, nullptr, this, nullptr);
        tallyFaults = tallysim::Faults{};
        day.tally.openCompany(companyName);
        cloudFaults.rejectGuids.clear();
        cloudFaults.unauthorized.off();
        if (!c.signedIn())
            day.signIn();
        const SyncSummary clean = day.sync();
        QCOMPARE(clean.status, QStringLiteral("success"));
        QCOMPARE(clean.errors, 0);
        day.expectInStep();
        if (sessionLost) {
            // The next start closed the record left open, and said so.
            const pellorasim::Run *left = day.pellora.state().run(faultyRun.id);
            QVERIFY(left && left->finished);
            QCOMPARE(left->status, QStringLiteral("failed"));
            QVERIFY(c.log().join('\n').contains(
                QStringLiteral("Sync: run %1, left open, closed as failed").arg(faultyRun.id)));
            QCOMPARE(day.store->getInt(AppController::openRunKey(day.book().guid)).value_or(0), 0);
        }
    }
};

FENBRIDGE_TEST(UserDayTest);
#include "user_day_test.moc"
