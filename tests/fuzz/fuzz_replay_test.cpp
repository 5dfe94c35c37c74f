// The saved inputs of every fuzz target (its corpus and the cases it found), run once more
// through the same entry functions, built as the tests are: a reader change that breaks on
// an input the fuzzer already had fails here, without a fuzz run.

#include "fuzz_entries.h"
#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

using namespace fenbridge::fuzz;

namespace {

const QString fuzzDir = QStringLiteral(FENBRIDGE_FUZZ_DIR);

QStringList inputsOf(const QString &target)
{
    QStringList files;
    for (const char *kind : {"corpus", "cases"}) {
        const QDir dir(fuzzDir + u'/' + QLatin1StringView(kind) + u'/' + target);
        for (const QString &name : dir.entryList(QDir::Files, QDir::Name))
            files.append(dir.filePath(name));
    }
    return files;
}

} // namespace

class FuzzReplayTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The settings inputs are written through QSaveFile, which syncs each to disk: in
        // memory, where there is such a place, that costs nothing.
        if (QFileInfo(QStringLiteral("/dev/shm")).isWritable())
            qputenv("TMPDIR", "/dev/shm");
    }

    void savedInputs_data()
    {
        QTest::addColumn<QString>("target");
        for (const FuzzEntry &entry : fuzzEntries())
            QTest::newRow(entry.name) << QString::fromLatin1(entry.name);
    }

    void savedInputs()
    {
        QFETCH(QString, target);
        const FuzzEntry *entry = fuzzEntry(target.toLatin1().constData());
        QVERIFY(entry);
        const QStringList files = inputsOf(target);
        QVERIFY2(!files.isEmpty(), "every target has seeds of the shapes it reads");
        for (const QString &path : files) {
            QFile file(path);
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
            const QByteArray input = file.readAll();
            try {
                entry->run(input);
            } catch (const FuzzFinding &finding) {
                QFAIL(qPrintable(
                    QStringLiteral("%1: %2").arg(path, QString::fromUtf8(finding.what()))));
            } catch (const std::exception &error) {
                QFAIL(qPrintable(QStringLiteral("%1 escaped with %2")
                                     .arg(path, QString::fromUtf8(error.what()))));
            }
        }
    }

    // A folder of inputs that no target reads would be a target renamed or gone: its inputs
    // would silently stop being replayed.
    void everyFolderHasItsTarget()
    {
        for (const char *kind : {"corpus", "cases"}) {
            const QDir dir(fuzzDir + u'/' + QLatin1StringView(kind));
            for (const QString &name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
                QVERIFY2(fuzzEntry(name.toLatin1().constData()),
                         qPrintable(QStringLiteral("%1/%2 belongs to no target").arg(kind, name)));
        }
    }
};

FENBRIDGE_TEST(FuzzReplayTest);
#include "fuzz_replay_test.moc"
