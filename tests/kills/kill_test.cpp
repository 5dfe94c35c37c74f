// The settings file survives a kill. A child process syncs again and again with two-way sync
// on, so that its memories fill as new entries are proposed between runs, and is killed with
// SIGKILL at random moments. After every kill the file parses, every memory in it reads, no
// copy was set aside as unreadable, and no memory claims as proposed an entry that Pellora's
// simulator does not hold.

#include "kill_sides.h"
#include "sync/screen_sync.h"
#include "test_main.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTimer>

using namespace e2e;
using namespace std::chrono_literals;

namespace {

constexpr int kills = 100;
const QStringList memoryPrefixes{QStringLiteral("receipts"), QStringLiteral("payments"),
                                 QStringLiteral("contras"),  QStringLiteral("journals"),
                                 QStringLiteral("sales"),    QStringLiteral("purchases")};

tallysim::Book smallBook()
{
    tallysim::sample::Options options;
    options.seed = 21;
    options.vouchers = 40;
    options.companyName = companyName;
    return tallysim::sample::generate(options);
}

// What one look at the settings file found.
struct Look {
    bool exists = false;
    int sent = 0;         // entries the memories claim as proposed
    bool learned = false; // a memory has learned its old entries: a run has been saved
};

} // namespace

class KillTest : public QObject {
    Q_OBJECT

    // Reads the file as the child left it; a failed check fails the test.
    static Look look(const QString &path, const pellorasim::State &cloud, const QString &guid)
    {
        Look out;
        QFile file(path);
        if (!file.exists())
            return out;
        out.exists = true;
        [&] {
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            Json doc;
            try {
                doc = Json::parse(bytes.constBegin(), bytes.constEnd());
            } catch (const Json::exception &e) {
                QFAIL(qPrintable(QStringLiteral("the settings file does not parse: %1")
                                     .arg(QString::fromUtf8(e.what()))));
            }
            QVERIFY(doc.is_object());
            const pellorasim::Company *company = cloud.company(guid);
            QSet<QString> proposed;
            for (const pellorasim::StagedEntry &e : cloud.staged)
                if (company && e.companyId == company->id && e.direction != "to_tally")
                    proposed.insert(e.guid);
            for (const QString &prefix : memoryPrefixes) {
                const std::string key = Settings::perCompany(prefix, guid).toStdString();
                if (!doc.contains(key))
                    continue;
                QVERIFY(doc[key].is_string());
                fenbridge::ScreenMemory memory;
                try {
                    memory = fenbridge::ScreenMemory::fromJson(
                        QString::fromStdString(doc[key].get<std::string>()));
                } catch (const fenbridge::ScreenMemoryError &e) {
                    QFAIL(qPrintable(QStringLiteral("%1 does not read: %2")
                                         .arg(prefix, QString::fromUtf8(e.what()))));
                }
                out.learned = out.learned || memory.old.has_value();
                for (auto it = memory.sent.cbegin(); it != memory.sent.cend(); ++it) {
                    QVERIFY2(proposed.contains(it.key()),
                             qPrintable(prefix + QStringLiteral(" claims ") + it.key() +
                                        QStringLiteral(", which Pellora does not hold")));
                    ++out.sent;
                }
            }
        }();
        return out;
    }

private slots:
    void killedAtRandomMoments()
    {
        KillSides sides(smallBook());
        QVERIFY(sides.listen());
        tallysim::TallySimulator &tally = sides.tally;
        pellorasim::PelloraSimulator &pellora = sides.pellora;
        const QString guid = sides.guid();
        const QString path = sides.settingsPath();

        // After every run, three new bills to clients: the next run proposes them.
        const QStringList clients = sides.clients();
        QVERIFY(!clients.isEmpty());
        int added = 0;
        connect(&pellora, &pellorasim::PelloraSimulator::requestHandled, this,
                [&](const QString &route) {
                    if (route != QLatin1String("/account/tally/run/finish"))
                        return;
                    for (int i = 0; i < 3; ++i) {
                        tallysim::Voucher v;
                        v.type = QStringLiteral("Sales");
                        v.number = QStringLiteral("K-%1").arg(++added);
                        v.date = QDate(2024, 11, 15);
                        v.entries = {{clients.at(added % clients.size()), -1180, {}},
                                     {QStringLiteral("Sales @ 18%"), 1000, {}},
                                     {QStringLiteral("Output IGST"), 180, {}}};
                        tally.addVoucher(companyName, v);
                    }
                });

        const quint32 seed = QRandomGenerator::global()->generate();
        QRandomGenerator random(seed);
        int landed = 0; // kills after the first run had been saved
        int maxSent = 0;
        int runsSeen = 0;
        qint64 window = 0; // the span of a child's life in which the kills fall
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < kills && !QTest::currentTestFailed(); ++i) {
            QVERIFY2(clock.elapsed() < 300000, "the kills took longer than five minutes");
            QProcess child;
            child.setProgram(QStringLiteral(FENBRIDGE_SYNC_CHILD));
            child.setArguments({path, tally.url().toString(), pellora.url().toString()});
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            QByteArray said;
            connect(&child, &QProcess::readyReadStandardOutput, this,
                    [&] { said += child.readAllStandardOutput(); });
            QElapsedTimer alive;
            child.start();
            QVERIFY2(waitUntil([&] {
                         return child.state() == QProcess::Running ||
                                child.error() == QProcess::FailedToStart;
                     }),
                     qPrintable(child.errorString()));
            QVERIFY2(child.state() == QProcess::Running, qPrintable(child.errorString()));
            alive.start();
            if (window == 0) {
                // The first child shows how long a start and a run of changes take. The kills
                // fall from a child's start to halfway through its second run: during sign-in,
                // the run, the saving after it, and the next run.
                QVERIFY2(waitUntil([&] { return said.contains("ready"); }, 60s), said.constData());
                const qint64 ready = alive.elapsed();
                QVERIFY2(waitUntil([&] { return said.contains("run 2: "); }, 60s),
                         said.constData());
                const qint64 first = alive.elapsed();
                QVERIFY2(waitUntil([&] { return said.contains("run 3: "); }, 60s),
                         said.constData());
                window = ready + (alive.elapsed() - first) * 3 / 2;
                child.kill();
            } else {
                QTimer::singleShot(int(random.bounded(window)), Qt::PreciseTimer, &child,
                                   [&child] { child.kill(); });
            }
            QVERIFY2(waitUntil([&] { return child.state() == QProcess::NotRunning; }, 60s),
                     "the child did not end");
            said += child.readAllStandardOutput();
            QVERIFY2(child.exitStatus() == QProcess::CrashExit, said.constData());
            QVERIFY2(!said.contains("not signed in") && !said.contains("stopped: "),
                     said.constData());
            runsSeen += int(said.count("\nrun "));

            const Look seen = look(path, pellora.state(), guid);
            QVERIFY(QDir(sides.dir.path())
                        .entryList({QStringLiteral("*unreadable*")}, QDir::Files)
                        .isEmpty());
            landed += seen.learned ? 1 : 0;
            maxSent = std::max(maxSent, seen.sent);
        }

        qInfo().noquote() << QStringLiteral(
                                 "Kills: %1 (seed %2, within %3 ms of a start), %4 after a run "
                                 "had been saved, %5 runs finished in all, up to %6 entries in "
                                 "the memories; 0 files that did not parse, 0 memories ahead of "
                                 "Pellora; %7 ms")
                                 .arg(kills)
                                 .arg(seed)
                                 .arg(window)
                                 .arg(landed)
                                 .arg(runsSeen)
                                 .arg(maxSent)
                                 .arg(clock.elapsed());
        // The kills met memories in use.
        QVERIFY(landed > 0);
        QVERIFY(maxSent > 0);
    }
};

FENBRIDGE_TEST(KillTest);
#include "kill_test.moc"
