// Kills while a run proposes. The child process learns the book, then proposes a year of new
// bills and is killed with SIGKILL at random moments of that; between a kill and the next
// start a reviewer decides some of the proposals waiting on Pellora, above all the newest (the
// month under way, which the stored memories may not hold yet). After every kill the stored
// memories claim nothing Pellora lacks and lack only proposals of one month; at the end every
// bill was proposed exactly once and none was posted twice.

#include "kill_sides.h"
#include "sync/screen_sync.h"
#include "test_main.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTimer>
#include <algorithm>

using namespace e2e;
using namespace std::chrono_literals;

namespace {

constexpr int kills = 30;
constexpr int billsPerMonth = 30;
const QString stageAdd = QStringLiteral("/account/tally/stage/add");

tallysim::Book smallBook()
{
    tallysim::sample::Options options;
    options.seed = 23;
    options.vouchers = 30;
    options.companyName = companyName;
    return tallysim::sample::generate(options);
}

// The sales memory as the child left it in the settings file (empty before its first save).
fenbridge::ScreenMemory storedSales(const QString &path, const QString &guid)
{
    fenbridge::ScreenMemory memory;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return memory;
    const QByteArray bytes = file.readAll();
    [&] {
        Json doc;
        try {
            doc = Json::parse(bytes.constBegin(), bytes.constEnd());
        } catch (const Json::exception &e) {
            QFAIL(qPrintable(QStringLiteral("the settings file does not parse: %1")
                                 .arg(QString::fromUtf8(e.what()))));
        }
        const std::string key = Settings::perCompany(QStringLiteral("sales"), guid).toStdString();
        if (!doc.is_object() || !doc.contains(key))
            return;
        QVERIFY(doc[key].is_string());
        try {
            memory = fenbridge::ScreenMemory::fromJson(
                QString::fromStdString(doc[key].get<std::string>()));
        } catch (const fenbridge::ScreenMemoryError &e) {
            QFAIL(qPrintable(QStringLiteral("the sales memory does not read: %1")
                                 .arg(QString::fromUtf8(e.what()))));
        }
    }();
    return memory;
}

} // namespace

class ProposingKillTest : public QObject {
    Q_OBJECT

    // The proposals of new entries from Tally that Pellora holds for the company, by GUID.
    static QHash<QString, QList<const pellorasim::StagedEntry *>>
    proposals(const pellorasim::State &cloud, const QString &guid)
    {
        QHash<QString, QList<const pellorasim::StagedEntry *>> out;
        const pellorasim::Company *company = cloud.company(guid);
        for (const pellorasim::StagedEntry &e : cloud.staged)
            if (company && e.companyId == company->id && e.direction != "to_tally" &&
                e.action == "post")
                out[e.guid].append(&e);
        return out;
    }

    // A reviewer on Pellora's web page: decides the entries through the service's own route.
    static void decide(pellorasim::PelloraSimulator &pellora, const QString &token,
                       qint64 companyId, const QList<qint64> &ids, bool approve)
    {
        if (ids.isEmpty())
            return;
        Json body = Json::object();
        body["companyId"] = companyId;
        body["ids"] = Json::array();
        for (qint64 id : ids)
            body["ids"].push_back(id);
        body["decision"] = approve ? "approve" : "reject";
        const auto [http, reply] = pellora.handle(QStringLiteral("/account/tally/stage/decide"),
                                                  QByteArray::fromStdString(body.dump()), token);
        QCOMPARE(http, 200);
        QCOMPARE(reply.value("status", 0), 1);
    }

private slots:
    void killedWhileProposing()
    {
        KillSides sides(smallBook());
        QVERIFY(sides.listen());
        tallysim::TallySimulator &tally = sides.tally;
        pellorasim::PelloraSimulator &pellora = sides.pellora;
        const QString guid = sides.guid();
        const QString path = sides.settingsPath();
        const Json login = {{"username", pellorasim::ownerUser},
                            {"password", pellorasim::ownerPassword},
                            {"mode", "app"}};
        const QString token = text(
            pellora.handle(QStringLiteral("/ca/login"), QByteArray::fromStdString(login.dump()))
                .second["sessionToken"]);
        QVERIFY(!token.isEmpty());

        // Once the first run has learned the book: a year of new bills to clients, which the
        // runs after it propose.
        const QStringList clients = sides.clients();
        QVERIFY(!clients.isEmpty());
        QHash<QString, QDate> bills; // GUID -> date
        connect(&pellora, &pellorasim::PelloraSimulator::requestHandled, this,
                [&](const QString &route) {
                    if (route != QLatin1String("/account/tally/run/finish") || !bills.isEmpty())
                        return;
                    for (int m = 0; m < 12; ++m)
                        for (int i = 0; i < billsPerMonth; ++i) {
                            tallysim::Voucher v;
                            v.type = QStringLiteral("Sales");
                            v.number = QStringLiteral("P-%1-%2").arg(m + 1).arg(i + 1);
                            v.date = QDate(2024, 4, 1).addMonths(m).addDays(i % 28);
                            v.entries = {{clients.at((m + i) % clients.size()), -1180, {}},
                                         {QStringLiteral("Sales @ 18%"), 1000, {}},
                                         {QStringLiteral("Output IGST"), 180, {}}};
                            bills.insert(tally.addVoucher(companyName, v).guid, v.date);
                        }
                });
        int adds = 0;
        connect(&pellora, &pellorasim::PelloraSimulator::requestHandled, this,
                [&](const QString &route) { adds += route == stageAdd; });

        const quint32 seed = QRandomGenerator::global()->generate();
        QRandomGenerator random(seed);
        int maxUnknown = 0;     // proposals on Pellora that the stored memory lacked
        int decidedUnknown = 0; // ... of which the reviewer decided before the next start
        int decidedAll = 0;
        QElapsedTimer clock;
        clock.start();

        // One child's life: killed when `armed` says, or once it has finished `runs` runs.
        const auto live = [&](const std::function<void(QProcess &)> &armed, int runs) {
            QProcess child;
            child.setProgram(QStringLiteral(FENBRIDGE_SYNC_CHILD));
            child.setArguments({path, tally.url().toString(), pellora.url().toString()});
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            QByteArray said;
            connect(&child, &QProcess::readyReadStandardOutput, this, [&] {
                said += child.readAllStandardOutput();
                if (said.count("\nrun ") >= runs)
                    child.kill();
            });
            if (armed)
                armed(child);
            child.start();
            QVERIFY2(waitUntil([&] { return child.state() == QProcess::NotRunning; }, 60s),
                     said.constData());
            said += child.readAllStandardOutput();
            QVERIFY2(child.exitStatus() == QProcess::CrashExit, said.constData());
            QVERIFY2(!said.contains("not signed in") && !said.contains("stopped: "),
                     said.constData());
        };

        // After each kill: the stored memory claims nothing that Pellora lacks, and lacks only
        // proposals of one month; then the reviewer decides.
        const auto afterKill = [&] {
            const fenbridge::ScreenMemory stored = storedSales(path, guid);
            const auto held = proposals(pellora.state(), guid);
            for (auto it = stored.sent.cbegin(); it != stored.sent.cend(); ++it)
                QVERIFY2(held.contains(it.key()),
                         qPrintable(QStringLiteral("the memory claims %1, which Pellora does "
                                                   "not hold")
                                        .arg(it.key())));
            QSet<QString> unknown;
            QSet<QDate> months;
            for (auto it = held.cbegin(); it != held.cend(); ++it)
                if (!stored.sentAt.contains(it.key())) {
                    unknown.insert(it.key());
                    const QDate d = bills.value(it.key());
                    months.insert(QDate(d.year(), d.month(), 1));
                }
            QVERIFY2(months.size() <= 1,
                     qPrintable(QStringLiteral("the stored memory lacks proposals of %1 months")
                                    .arg(months.size())));
            maxUnknown = std::max(maxUnknown, int(unknown.size()));

            QList<const pellorasim::StagedEntry *> pending;
            for (const auto &entries : held)
                for (const pellorasim::StagedEntry *e : entries)
                    if (e->status == "Pending")
                        pending.append(e);
            std::sort(pending.begin(), pending.end(),
                      [](const auto *a, const auto *b) { return a->id < b->id; });
            const qsizetype newest = pending.size() - qsizetype(random.bounded(1, 9));
            QList<qint64> approve;
            QList<qint64> reject;
            for (qsizetype i = 0; i < pending.size(); ++i) {
                if (i < newest && random.bounded(5) != 0)
                    continue;
                (random.bounded(3) == 0 ? reject : approve).append(pending[i]->id);
                decidedUnknown += unknown.contains(pending[i]->guid);
                ++decidedAll;
            }
            decide(pellora, token, pellora.state().company(guid)->id, approve, true);
            decide(pellora, token, pellora.state().company(guid)->id, reject, false);
        };

        // The first child learns the book; it is killed once that run is saved.
        live({}, 1);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!bills.isEmpty());
        afterKill();

        for (int i = 0; i < kills && !QTest::currentTestFailed(); ++i) {
            QVERIFY2(clock.elapsed() < 120000, "the kills took longer than two minutes");
            // Spread the kills over the proposals still to make: after a random number of
            // proposals, a few milliseconds later (during a proposal, its memory's update or
            // the save after its month). A child that finishes a run first is killed then.
            const int left = int(bills.size() - proposals(pellora.state(), guid).size());
            const int spread = std::max(2, 2 * left / (kills - i));
            const int target = adds + 1 + int(random.bounded(spread));
            const int delayMs = int(random.bounded(12));
            live(
                [&](QProcess &child) {
                    connect(&pellora, &pellorasim::PelloraSimulator::requestHandled, &child,
                            [&, target, delayMs](const QString &route) {
                                if (route != stageAdd || adds != target)
                                    return;
                                QTimer::singleShot(delayMs, Qt::PreciseTimer, &child,
                                                   [&child] { child.kill(); });
                            });
                },
                1);
            if (QTest::currentTestFailed())
                return;
            afterKill();
        }

        // A start that is left alone: its first run proposes what is left, its second nothing.
        live({}, 2);
        if (QTest::currentTestFailed())
            return;
        const auto held = proposals(pellora.state(), guid);
        QHash<QString, int> posted;
        for (const pellorasim::Invoice &invoice : pellora.state().invoices)
            ++posted[invoice.tallyGuid];
        int twice = 0;
        for (auto it = bills.cbegin(); it != bills.cend(); ++it) {
            const auto entries = held.value(it.key());
            QVERIFY2(!entries.isEmpty(), qPrintable(QStringLiteral("never proposed: ") + it.key()));
            twice += entries.size() > 1;
            QVERIFY2(posted.value(it.key()) <= 1,
                     qPrintable(QStringLiteral("posted twice: ") + it.key()));
        }
        QCOMPARE(twice, 0);
        QCOMPARE(held.size(), bills.size());

        qInfo().noquote()
            << QStringLiteral("Proposing kills: %1 (seed %2), %3 proposals, %4 proposal requests "
                              "(%5 sent again), up to %6 proposals on Pellora unknown to the "
                              "stored memory after a kill, %7 decisions between kills (%8 of "
                              "proposals unknown to the memory), %9 posted; 0 proposed twice, "
                              "0 posted twice, 0 lost; %10 ms")
                   .arg(kills)
                   .arg(seed)
                   .arg(held.size())
                   .arg(adds)
                   .arg(adds - int(held.size()))
                   .arg(maxUnknown)
                   .arg(decidedAll)
                   .arg(decidedUnknown)
                   .arg(posted.size())
                   .arg(clock.elapsed());
        // The kills met proposals that only Pellora knew of, and some were decided.
        QVERIFY(maxUnknown > 0);
        QVERIFY(decidedUnknown > 0);
    }
};

FENBRIDGE_TEST(ProposingKillTest);
#include "proposing_kill_test.moc"
