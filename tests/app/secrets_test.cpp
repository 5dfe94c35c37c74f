// The password and the session token stay out of everything the agent writes or shows: the
// settings folder, the log, the copied report, the banner and what the process prints. And a
// sign-in to a plain http address on another machine is refused before the password leaves.

#include "app/app_controller.h"
#include "run_task.h"
#include "sim/sample/sample_company.h"
#include "sim/tally/tally_simulator.h"
#include "tally_answers.h"
#include "test_main.h"

#include <QDirIterator>
#include <QFile>
#include <QMutex>
#include <QTest>

using fenbridge::AppController;
namespace Settings = fenbridge::Settings;
using fenbridge::testing::runTask;
using fenbridge::testing::TestWorld;
using fenbridge::testing::waitUntil;
using tallyanswers::controllerWorld;
using tallyanswers::firm;

namespace {

// Everything logged through Qt's message handler while it lives (and passed on as usual).
class CapturedOutput {
public:
    CapturedOutput()
    {
        current = this;
        _previous = qInstallMessageHandler(&CapturedOutput::handle);
    }
    ~CapturedOutput()
    {
        qInstallMessageHandler(_previous);
        current = nullptr;
    }
    CapturedOutput(const CapturedOutput &) = delete;
    CapturedOutput &operator=(const CapturedOutput &) = delete;

    QString text() const
    {
        const QMutexLocker lock(&_mutex);
        return _lines.join(u'\n');
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (current) {
            const QMutexLocker lock(&current->_mutex);
            current->_lines << message;
        }
        if (current && current->_previous)
            current->_previous(type, context, message);
    }

    static inline CapturedOutput *current = nullptr;
    QtMessageHandler _previous = nullptr;
    mutable QMutex _mutex;
    QStringList _lines;
};

// Every file under `folder`, as bytes, with its path.
QList<std::pair<QString, QByteArray>> filesUnder(const QString &folder)
{
    QList<std::pair<QString, QByteArray>> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            files.append({path, file.readAll()});
    }
    return files;
}

} // namespace

class SecretsTest : public QObject {
    Q_OBJECT
private slots:
    void plainHttpSignInIsRefused();
    void secretsStayOut();
};

void SecretsTest::plainHttpSignInIsRefused()
{
    TestWorld h{controllerWorld()};
    AppController &c = h.controller();
    runTask(c.signIn(QStringLiteral(" http://pellora.example/api "),
                     QString::fromLatin1(pellorasim::ownerUser),
                     QString::fromLatin1(pellorasim::ownerPassword)));
    QVERIFY(!c.signedIn());
    QCOMPARE(c.message().value_or(QString()),
             QStringLiteral("Nothing was sent to http://pellora.example: plain http to another "
                            "machine would carry the password and the session unencrypted. Use "
                            "the service's https:// address."));
    QCOMPARE(c.apiUrl(), Settings::defaultApiUrl());
    QVERIFY(!h.store().getString(QString::fromLatin1(Settings::apiUrlKey)));
}

void SecretsTest::secretsStayOut()
{
    const CapturedOutput output;
    const QString password = QString::fromLatin1(pellorasim::ownerPassword);
    const QString wrongPassword = QStringLiteral("Wr0ng-pa55-9c1d");

    TestWorld h{controllerWorld(false)};
    tallysim::TallySimulator tally(tallysim::sample::generate(7, 60, firm));
    QVERIFY(tally.listen());
    AppController &c = h.controller();
    runTask(c.setTallyUrl(tally.url().toString()));

    // A refused password, a refused address, then the right one.
    runTask(c.signIn(h.pellora.sim.url().toString(), QString::fromLatin1(pellorasim::ownerUser),
                     wrongPassword));
    QVERIFY(!c.signedIn());
    runTask(c.signIn(QStringLiteral("http://pellora.example"),
                     QString::fromLatin1(pellorasim::ownerUser), password));
    QVERIFY(!c.signedIn());
    h.signIn();
    QVERIFY(!h.pellora.state().sessions.isEmpty());
    const QString token = h.pellora.state().sessions.last().token;
    QVERIFY(token.size() >= 8);

    // A whole sync, and then a session that the service ends in the middle of one.
    QVERIFY(waitUntil([&] { return c.selected().has_value(); }));
    runTask(c.syncNow());
    QVERIFY(c.lastSummary());
    h.pellora.sim.expireSessions();
    runTask(c.syncNow());
    QVERIFY(!c.signedIn());
    QVERIFY(waitUntil([&] { return !c.syncing() && !c.busy(); }));

    QList<std::pair<QString, QByteArray>> places = filesUnder(h.dir.path());
    QVERIFY(!places.isEmpty());
    places.append({QStringLiteral("the log"), c.log().join(u'\n').toUtf8()});
    places.append({QStringLiteral("the report"), c.report().toUtf8()});
    places.append({QStringLiteral("the banner"), c.message().value_or(QString()).toUtf8()});
    places.append({QStringLiteral("the test's output"), output.text().toUtf8()});
    QVERIFY(c.log().size() > 5);

    const QList<std::pair<const char *, QString>> secrets{
        {"the password", password}, {"the refused password", wrongPassword}, {"the token", token}};
    for (const auto &[place, bytes] : places)
        for (const auto &[what, secret] : secrets)
            // Names the place and the kind of secret, never the secret itself.
            QVERIFY2(!bytes.contains(secret.toUtf8()),
                     qPrintable(QStringLiteral("%1 found in %2").arg(QLatin1String(what), place)));
}

FENBRIDGE_TEST(SecretsTest);
#include "secrets_test.moc"
