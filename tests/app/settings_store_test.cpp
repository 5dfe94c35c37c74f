/*
 * Checks how a `SettingsStore` reads, keeps and saves its JSON file, mostly by writing through one
 * store and opening a second one on the same path to see what reached the disk. Each test creates
 * its own store and has `runTask` finish `open()` before it uses any value. Setters change memory
 * at once and return a task that later answers whether the save worked, so the tests look at
 * memory, file and `saves()` separately. Some tests hold several such tasks unawaited to see how
 * overlapping saves behave. All paths lie in one temporary folder that is emptied between tests.
 */
#include "run_task.h"
#include "settings_store.h"
#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <optional>

using fenbridge::SettingsStore;
using fenbridge::testing::runTask;
namespace Settings = fenbridge::Settings;

class SettingsStoreTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // The `conf` folder does not exist after `init()`. Tests that save without calling `writeFile`
    // first therefore also rely on the store to create it.
    QString path() const { return _dir.filePath(QStringLiteral("conf/settings.json")); }

    // Puts raw bytes where the store will look, so a test can start from content that the store
    // itself would not write. The file is closed, and so flushed, when `f` goes out of scope,
    // before any store opens it.
    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

private slots:
    // Qt Test runs this before each test function and again before each data row, so no row sees a
    // file left by the one before. The folder is made again under the same name because `_dir`
    // keeps its path for the life of the object.
    void init()
    {
        QDir(_dir.path()).removeRecursively();
        QDir().mkpath(_dir.path());
    }

    // With no file there, the `Settings` helpers give their defaults while the plain getters
    // return an empty optional, so a caller can tell "never set" from a stored value.
    void firstStartGivesTheDefaults()
    {
        SettingsStore store(path());
        runTask(store.open());
        QCOMPARE(Settings::username(store), QString());
        QCOMPARE(Settings::apiUrl(store), Settings::defaultApiUrl());
        QCOMPARE(Settings::tallyUrl(store), QStringLiteral("http://localhost:9000"));
        QCOMPARE(Settings::interval(store), 30);
        QVERIFY(!store.getString(QStringLiteral("company")));
        QVERIFY(!store.getBool(QStringLiteral("clientsSent_g1")));
        // Opening alone writes nothing; the file first appears with a save.
        QVERIFY(!QFile::exists(path()));
    }

    // Only 0, 2, 5, 10 and 30 among these rows read back as stored. The others fall back to 30, so
    // 15 reads as 30 and is not rounded to a neighbour. Zero is a real choice and must not be
    // taken for a missing value.
    void intervalRule_data()
    {
        QTest::addColumn<qint64>("stored");
        QTest::addColumn<int>("read");
        QTest::newRow("none") << qint64(0) << 0;
        QTest::newRow("2") << qint64(2) << 2;
        QTest::newRow("5") << qint64(5) << 5;
        QTest::newRow("10") << qint64(10) << 10;
        QTest::newRow("30") << qint64(30) << 30;
        QTest::newRow("15 is not offered") << qint64(15) << 30;
        QTest::newRow("negative") << qint64(-2) << 30;
        QTest::newRow("one") << qint64(1) << 30;
    }
    // The store accepts any integer, and `setInt` answers true even for -2. The rule is applied
    // when `Settings::interval` reads the value.
    void intervalRule()
    {
        QFETCH(qint64, stored);
        QFETCH(int, read);
        SettingsStore store(path());
        runTask(store.open());
        QVERIFY(runTask(store.setInt(QStringLiteral("interval"), stored)));
        QCOMPARE(Settings::interval(store), read);
    }

    // The inner block destroys the first store before the second one opens, so the values compared
    // below can only have come from the file.
    void valuesSurviveARestart()
    {
        {
            SettingsStore store(path());
            runTask(store.open());
            // A write is visible at once, before it is awaited.
            auto pending = store.setString(QStringLiteral("username"), QStringLiteral("asha"));
            QCOMPARE(store.getString(QStringLiteral("username")), QStringLiteral("asha"));
            QVERIFY(runTask(std::move(pending)));
            runTask(
                store.setString(QStringLiteral("apiUrl"), QStringLiteral("https://x.test/api")));
            runTask(store.setString(QStringLiteral("tallyUrl"),
                                    QStringLiteral("http://10.0.0.5:9000")));
            runTask(store.setInt(QStringLiteral("interval"), 10));
            runTask(store.setString(QStringLiteral("company"), QStringLiteral("g-1")));
            runTask(store.setString(QStringLiteral("branch_g-1"), QStringLiteral("7")));
            runTask(store.setBool(QStringLiteral("clientsSent_g-1"), true));
            // Text that is itself JSON has to come back as the same string, with its quotes
            // escaped in the file and not parsed into an object.
            runTask(store.setString(QStringLiteral("receipts_g-1"), QStringLiteral("{\"a\":1}")));
        }
        SettingsStore store(path());
        runTask(store.open());
        QCOMPARE(Settings::username(store), QStringLiteral("asha"));
        QCOMPARE(Settings::apiUrl(store), QStringLiteral("https://x.test/api"));
        QCOMPARE(Settings::tallyUrl(store), QStringLiteral("http://10.0.0.5:9000"));
        QCOMPARE(Settings::interval(store), 10);
        QCOMPARE(store.getString(QStringLiteral("company")), QStringLiteral("g-1"));
        QCOMPARE(store.getString(QStringLiteral("branch_g-1")), QStringLiteral("7"));
        QCOMPARE(store.getBool(QStringLiteral("clientsSent_g-1")), true);
        QCOMPARE(store.getString(QStringLiteral("receipts_g-1")), QStringLiteral("{\"a\":1}"));
    }

    // A getter answers only for its own JSON type and converts nothing. The interval shows it: the
    // text "10" would be a valid choice if converted, yet the result is the default 30. The value
    // of `big` is 2^64 - 1, beyond what a qint64 holds, and gives nothing instead of a wrapped
    // number. `ok` shows that such entries do not spoil the rest of the file.
    void typesStayApart()
    {
        writeFile(path(), "{\"interval\": \"10\", \"flag\": 1, \"name\": true, \"real\": 2.5, "
                          "\"list\": [1], \"big\": 18446744073709551615, \"ok\": 5}");
        SettingsStore store(path());
        runTask(store.open());
        QVERIFY(!store.getInt(QStringLiteral("interval")));
        QCOMPARE(Settings::interval(store), 30);
        QVERIFY(!store.getBool(QStringLiteral("flag")));
        QVERIFY(!store.getString(QStringLiteral("name")));
        QVERIFY(!store.getInt(QStringLiteral("real")));
        QVERIFY(!store.getString(QStringLiteral("list")));
        QVERIFY(!store.getInt(QStringLiteral("big")));
        QCOMPARE(store.getInt(QStringLiteral("ok")), qint64(5));
    }

    // The bytes 0xff and 0xfe never occur in valid UTF-8. The last row is a file that exists with
    // no content, which counts as unreadable, unlike a missing file.
    void unreadableFileIsKeptAndStoreStartsEmpty_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("truncated") << QByteArray("{\"username\": \"as");
        QTest::newRow("not an object") << QByteArray("[1, 2]");
        QTest::newRow("invalid utf-8") << QByteArray("{\"username\": \"\xff\xfe\"}");
        QTest::newRow("empty") << QByteArray();
    }
    void unreadableFileIsKeptAndStoreStartsEmpty()
    {
        QFETCH(QByteArray, bytes);
        writeFile(path(), bytes);
        QStringList errors;
        SettingsStore store(path());
        // Set before `open()`, since that call does the reporting. `errors` is declared before the
        // store, so it outlives the handler that refers to it.
        store.setErrorHandler([&](const QString &e) { errors << e; });
        runTask(store.open());
        QCOMPARE(errors.size(), 1);
        QVERIFY(!store.getString(QStringLiteral("username")));
        QVERIFY(!store.unreadableCopy().isEmpty());
        QFile copy(store.unreadableCopy());
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), bytes);

        // The store goes on working and the copy stays.
        QVERIFY(runTask(store.setString(QStringLiteral("username"), QStringLiteral("ravi"))));
        // This opens normally because the save above replaced the unreadable file at the same
        // path.
        SettingsStore again(path());
        runTask(again.open());
        QCOMPARE(Settings::username(again), QStringLiteral("ravi"));
        QVERIFY(QFile::exists(store.unreadableCopy()));
    }

    // A write that changes nothing leaves the file alone; several values go in one save.
    void savesOnlyWhatChanged()
    {
        SettingsStore store(path());
        runTask(store.open());
        QVERIFY(runTask(store.setString(QStringLiteral("username"), QStringLiteral("asha"))));
        QCOMPARE(store.saves(), 1);
        QVERIFY(runTask(store.setString(QStringLiteral("username"), QStringLiteral("asha"))));
        QCOMPARE(store.saves(), 1);

        // `interval` is listed twice and the later entry wins, so 10 is stored. When the same list
        // is written again, the value would pass from 10 to 5 and back to 10; only the end result
        // counts as a change, so no save follows.
        SettingsStore::Writes writes{{QStringLiteral("username"), QStringLiteral("asha")},
                                     {QStringLiteral("interval"), qint64(5)},
                                     {QStringLiteral("clientsSent_g"), true},
                                     {QStringLiteral("interval"), qint64(10)}};
        QVERIFY(runTask(store.setValues(writes)));
        QCOMPARE(store.saves(), 2);
        QVERIFY(runTask(store.setValues(writes)));
        QCOMPARE(store.saves(), 2);
        // Another type under the same key is a change.
        QVERIFY(runTask(store.setValues({{QStringLiteral("interval"), QStringLiteral("10")}})));
        // The integer 10 and the text "10" differ, so this is the third save.
        QCOMPARE(store.saves(), 3);

        SettingsStore again(path());
        runTask(again.open());
        QCOMPARE(again.getString(QStringLiteral("username")), QStringLiteral("asha"));
        QCOMPARE(again.getString(QStringLiteral("interval")), QStringLiteral("10"));
        QCOMPARE(again.getBool(QStringLiteral("clientsSent_g")), true);
    }

    // After a failed save the file lags behind: the same value written again is saved.
    void unchangedValueIsSavedAfterAFailure()
    {
        const QString file = _dir.filePath(QStringLiteral("later/settings.json"));
        SettingsStore store(file);
        runTask(store.open());
        QDir().mkpath(file); // a folder in the file's place: the save fails
        // Memory now holds "asha" although the file does not.
        QVERIFY(!runTask(store.setString(QStringLiteral("username"), QStringLiteral("asha"))));
        QDir().rmdir(file);
        // Compared with memory alone this write would look unchanged and be skipped, and the value
        // would never reach the disk.
        QVERIFY(runTask(store.setValues({{QStringLiteral("username"), QStringLiteral("asha")}})));
        // The failed attempt is not counted.
        QCOMPARE(store.saves(), 1);
        SettingsStore again(file);
        runTask(again.open());
        QCOMPARE(Settings::username(again), QStringLiteral("asha"));
    }

    // Writes that come while a save is under way go together in the next save, in order: the
    // file ends with the last values and every write is answered once its save has ended.
    void savesLandInOrder()
    {
        SettingsStore store(path());
        runTask(store.open());
        // This write starts the first save. The next two arrive while it runs and share the
        // second, in which the interval 5 is already replaced by 10. Three writes thus make two
        // saves.
        auto first = store.setString(QStringLiteral("username"), QStringLiteral("asha"));
        auto second = store.setInt(QStringLiteral("interval"), 5);
        auto third = store.setValues({{QStringLiteral("interval"), qint64(10)},
                                      {QStringLiteral("username"), QStringLiteral("ravi")}});
        // Nothing that waits for the save under way changes memory's answers.
        QCOMPARE(Settings::username(store), QStringLiteral("ravi"));
        // Awaited in reverse order, since each task keeps its own answer however late it is asked
        // for.
        QVERIFY(runTask(std::move(third)));
        QVERIFY(runTask(std::move(second)));
        QVERIFY(runTask(std::move(first)));
        QCOMPARE(store.saves(), 2);
        QVERIFY(!store.saving());

        SettingsStore again(path());
        runTask(again.open());
        QCOMPARE(Settings::username(again), QStringLiteral("ravi"));
        QCOMPARE(Settings::interval(again), 10);
    }

    // The file is written off the event loop: with a large memory the write is still under
    // way when the call returns, and the value can be read at once.
    void savesOffTheEventLoop()
    {
        SettingsStore store(path());
        runTask(store.open());
        // Every quote character needs a backslash in JSON, so the 4 Mi characters grow to about 8
        // MiB in the file, which makes the write long enough to observe.
        const QString memory = QString(4 * 1024 * 1024, u'"');
        auto pending = store.setString(QStringLiteral("receipts_g"), memory);
        QVERIFY(!pending.isReady());
        QCOMPARE(store.getString(QStringLiteral("receipts_g")), memory);
        QVERIFY(runTask(std::move(pending)));
        SettingsStore again(path());
        runTask(again.open());
        QCOMPARE(again.getString(QStringLiteral("receipts_g")), memory);
    }

    // A store that goes while a save is under way leaves its writes to the pool, the last one
    // after the one under way; the writes' tasks, resumed after it, touch nothing of it.
    void storeGoesWithASaveUnderWay()
    {
        // Declared outside the block so that the tasks outlive the store that made them.
        std::optional<QCoro::Task<bool>> first;
        std::optional<QCoro::Task<bool>> second;
        {
            SettingsStore store(path());
            runTask(store.open());
            first = store.setString(QStringLiteral("receipts_g"), QString(1024 * 1024, u'x'));
            second = store.setString(QStringLiteral("username"), QStringLiteral("asha"));
            QVERIFY(store.saving());
        }
        // Blocks until the pool has finished both writes; the event delivery after it then gives
        // the waiting tasks their chance to resume.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents();
        // With the store gone, neither write gets an answer, although the values do reach the
        // file.
        QVERIFY(!first->isReady() && !second->isReady());
        SettingsStore again(path());
        runTask(again.open());
        QCOMPARE(Settings::username(again), QStringLiteral("asha"));
        QCOMPARE(again.getString(QStringLiteral("receipts_g"))->size(), 1024 * 1024);
    }

    void failedWriteKeepsThePreviousFileAndSaysSo()
    {
        SettingsStore store(path());
        runTask(store.open());
        QVERIFY(runTask(store.setString(QStringLiteral("username"), QStringLiteral("asha"))));
        // A folder where the file should be makes every save fail.
        const QString blocked = _dir.filePath(QStringLiteral("blocked/settings.json"));
        QDir().mkpath(blocked);
        SettingsStore broken(blocked);
        QStringList errors;
        broken.setErrorHandler([&](const QString &e) { errors << e; });
        runTask(broken.open());
        // Drops whatever `open()` reported about the folder, so the count below covers the save
        // alone.
        errors.clear();
        QVERIFY(!runTask(broken.setString(QStringLiteral("username"), QStringLiteral("x"))));
        QCOMPARE(errors.size(), 1);
        QVERIFY(errors.first().startsWith(QStringLiteral("Settings: could not save")));
        // A failed save does not roll memory back: the new value stays readable while the store
        // lives.
        QCOMPARE(broken.getString(QStringLiteral("username")), QStringLiteral("x"));
        SettingsStore again(path());
        runTask(again.open());
        QCOMPARE(Settings::username(again), QStringLiteral("asha"));
    }
};

// The class has `Q_OBJECT` in a .cpp file, so its moc output has to be included here, after the
// full class definition.
FENBRIDGE_TEST(SettingsStoreTest);
#include "settings_store_test.moc"
