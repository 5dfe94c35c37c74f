// One Fenbridge per settings file, between real processes: the `fenbridge` program itself,
// offscreen, on settings folders of the test's own. A later start on the same settings
// brings the running copy forward and ends; a copy that was killed is taken over by the next
// start; copies on different settings run side by side.

#include "app/single_instance.h"
#include "run_task.h"
#include "test_main.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <stdexcept>

using fenbridge::SingleInstance;
using fenbridge::testing::runTask;
using fenbridge::testing::waitUntil;
using namespace std::chrono_literals;

namespace {

// What the program says about its place among the copies (its log category).
constexpr char serving[] = "the running copy for ";
constexpr char cameForward[] = "the window comes forward";
constexpr char handedOver[] = "handed over to the copy already running";

// One start of the program on the settings under `configHome`, its log collected as it comes.
class Copy {
public:
    explicit Copy(const QString &configHome)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QT_LOGGING_RULES"),
                   QStringLiteral("fenbridge.instance.info=true"));
        process.setProcessEnvironment(env);
        process.setProgram(QStringLiteral(FENBRIDGE_PROGRAM));
        QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                         [this] { log += process.readAllStandardError(); });
        process.start();
    }
    ~Copy()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            waitToEnd();
        }
    }
    Copy(const Copy &) = delete;
    Copy &operator=(const Copy &) = delete;

    bool says(const char *text) const { return log.contains(text); }
    bool waitToSay(const char *text)
    {
        return waitUntil([&] { return says(text) || process.state() == QProcess::NotRunning; },
                         60s) &&
               says(text);
    }
    bool waitToEnd()
    {
        return waitUntil([&] { return process.state() == QProcess::NotRunning; }, 60s);
    }

    QProcess process;
    QByteArray log;
};

} // namespace

class SingleInstanceTest : public QObject {
    Q_OBJECT

private:
    // The settings file of the program under `home`; its socket is removed after the test,
    // since the copies end by a kill.
    QString settingsOf(const QTemporaryDir &home)
    {
        const QString path = home.filePath(QStringLiteral("Pellora/Fenbridge/settings.json"));
        _servers << SingleInstance::serverName(path);
        return path;
    }

    QStringList _servers;

private slots:
    void init()
    {
#ifdef Q_OS_WIN
        // The copies are the program itself, each pointed at settings of its own through
        // XDG_CONFIG_HOME; the in-process lock case needs no such copy.
        if (qstrcmp(QTest::currentTestFunction(), "aHolderThatDoesNotAnswerIsNotOvertaken") != 0)
            QSKIP("Windows takes the settings folder from the user's profile (the LocalAppData "
                  "known folder), not from the environment: a started copy cannot be given "
                  "settings of the test's own");
#endif
    }

    void cleanup()
    {
        for (const QString &name : std::as_const(_servers))
            QLocalServer::removeServer(name);
        _servers.clear();
    }

    void aSecondStartBringsTheFirstForwardAndEnds()
    {
        QTemporaryDir home;
        settingsOf(home);
        Copy first(home.path());
        QVERIFY2(first.waitToSay(serving), first.log.constData());

        Copy second(home.path());
        QVERIFY2(second.waitToEnd(), second.log.constData());
        QCOMPARE(second.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.process.exitCode(), 0);
        QVERIFY2(second.says(handedOver), second.log.constData());
        QVERIFY2(!second.says(serving), second.log.constData());
        QVERIFY2(first.waitToSay(cameForward), first.log.constData());
        QCOMPARE(first.process.state(), QProcess::Running);
    }

    void twoStartsAtOnceLeaveOne()
    {
        // Neither waits for the other: the lock decides which one goes on.
        QTemporaryDir home;
        settingsOf(home);
        Copy one(home.path());
        Copy other(home.path());
        QVERIFY(waitUntil(
            [&] {
                return one.process.state() == QProcess::NotRunning ||
                       other.process.state() == QProcess::NotRunning;
            },
            60s));
        Copy &ended = one.process.state() == QProcess::NotRunning ? one : other;
        Copy &running = &ended == &one ? other : one;
        QCOMPARE(ended.process.exitCode(), 0);
        QVERIFY2(ended.says(handedOver), ended.log.constData());
        QVERIFY2(running.waitToSay(cameForward), running.log.constData());
        QCOMPARE(running.process.state(), QProcess::Running);
    }

    void aKilledCopyIsTakenOverByTheNextStart()
    {
        // SIGKILL leaves the lock file (naming a process that is gone) and the socket file.
        QTemporaryDir home;
        settingsOf(home);
        {
            Copy killed(home.path());
            QVERIFY2(killed.waitToSay(serving), killed.log.constData());
            killed.process.kill();
            QVERIFY(killed.waitToEnd());
        }
        QVERIFY(QFile::exists(SingleInstance::lockPath(settingsOf(home))));

        Copy next(home.path());
        QVERIFY2(next.waitToSay(serving), next.log.constData());
        // And it is the one a later start reaches.
        Copy later(home.path());
        QVERIFY2(later.waitToEnd(), later.log.constData());
        QCOMPARE(later.process.exitCode(), 0);
        QVERIFY2(next.waitToSay(cameForward), next.log.constData());
    }

    void aHolderThatDoesNotAnswerIsNotOvertaken()
    {
        // A copy that holds the lock but does not listen (yet, or any more: its loop stalled)
        // is still running: the later start ends with the words rather than run beside it.
        QTemporaryDir home;
        const QString path = settingsOf(home);
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QLockFile held(SingleInstance::lockPath(path));
        QVERIFY(held.tryLock(0));

        SingleInstance later(path);
        QString words;
        try {
            runTask(later.claim());
        } catch (const std::runtime_error &error) {
            words = QString::fromUtf8(error.what());
        }
        QVERIFY2(words.contains(QStringLiteral("is running on these settings and did not answer")),
                 qPrintable(words));
        QVERIFY(held.isLocked());
    }

    void copiesOnDifferentSettingsRunSideBySide()
    {
        QTemporaryDir homeA;
        QTemporaryDir homeB;
        settingsOf(homeA);
        settingsOf(homeB);
        Copy a(homeA.path());
        Copy b(homeB.path());
        QVERIFY2(a.waitToSay(serving), a.log.constData());
        QVERIFY2(b.waitToSay(serving), b.log.constData());
        QCOMPARE(a.process.state(), QProcess::Running);
        QCOMPARE(b.process.state(), QProcess::Running);
        QVERIFY(SingleInstance::serverName(settingsOf(homeA)) !=
                SingleInstance::serverName(settingsOf(homeB)));
    }
};

FENBRIDGE_TEST(SingleInstanceTest);
#include "single_instance_test.moc"
