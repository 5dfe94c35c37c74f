// Starting with the computer: opt-in from the status screen, and an entry in the system's
// start-up programs (Windows' Run key, an XDG autostart file) that starts the program given,
// wherever it is installed.

#include "run_task.h"
#include "test_main.h"
#include "test_world.h"
#include "ui/autostart.h"
#include "ui/status_screen.h"
#include "ui/widgets.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace autostart = fenbridge::autostart;
using fenbridge::testing::TestWorld;
using fenbridge::testing::waitUntil;
using fenbridge::testing::withScreens;

namespace {

#ifdef Q_OS_WIN
QSettings runKey()
{
    return QSettings(
        QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
        QSettings::NativeFormat);
}
#endif

// What the start-up entry starts: the Run value on Windows, the Exec line elsewhere.
QString entryCommand()
{
#ifdef Q_OS_WIN
    return runKey().value(QLatin1String(autostart::entryName)).toString();
#else
    QFile file(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
               QStringLiteral("/autostart/fenbridge.desktop"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("Exec=")))
            return line.mid(5);
    return {};
#endif
}

// The user's own start-up entry, for one test: Linux's lives under the world's
// XDG_CONFIG_HOME (a temporary folder), Windows' in the registry, put back as it was.
class EntryScope {
public:
    EntryScope()
    {
        qputenv("XDG_CONFIG_HOME", _dir.path().toUtf8());
#ifdef Q_OS_WIN
        _old = runKey().value(QLatin1String(autostart::entryName));
#endif
    }
    ~EntryScope()
    {
#ifdef Q_OS_WIN
        QSettings run = runKey();
        if (_old.isValid())
            run.setValue(QLatin1String(autostart::entryName), _old);
        else
            run.remove(QLatin1String(autostart::entryName));
#endif
    }

private:
    QTemporaryDir _dir;
    QVariant _old;
};

} // namespace

class AutostartTest : public QObject {
    Q_OBJECT

private slots:
    void theSwitchAddsAndRemovesTheEntry()
    {
        TestWorld world(withScreens());
        const EntryScope entry; // after the world: the world points XDG_CONFIG_HOME too
        QVERIFY(world.signInAsOwner());
        fenbridge::Switch *toggle = world.statusScreen()->startWithComputerSwitch();
        QVERIFY(toggle->isVisible());
        QVERIFY(!toggle->isChecked());
        QVERIFY(!autostart::isSet());

        QTest::mouseClick(toggle, Qt::LeftButton);
        QVERIFY(waitUntil([&] { return toggle->isChecked(); }));
        QVERIFY(autostart::isSet());
        QCOMPARE(world.store().getBool("startWithComputer"), std::optional(true));
        QCOMPARE(entryCommand(),
                 '"' + QDir::toNativeSeparators(QCoreApplication::applicationFilePath()) + '"');

        QTest::mouseClick(toggle, Qt::LeftButton);
        QVERIFY(waitUntil([&] { return !toggle->isChecked(); }));
        QVERIFY(!autostart::isSet());
        QCOMPARE(world.store().getBool("startWithComputer"), std::optional(false));
    }

    void theEntryStartsTheProgramGiven_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("command"); // as the entry holds it
#ifdef Q_OS_WIN
        QTest::newRow("under Program Files") << "C:/Program Files/Fenbridge/fenbridge.exe"
                                             << "\"C:\\Program Files\\Fenbridge\\fenbridge.exe\"";
        QTest::newRow("a user folder with spaces and non-ASCII letters")
            << QString::fromUtf8("C:/Users/Åsa Rao/AppData/Local/Fenbridge/fenbridge.exe")
            << QString::fromUtf8(
                   "\"C:\\Users\\Åsa Rao\\AppData\\Local\\Fenbridge\\fenbridge.exe\"");
#else
        QTest::newRow("installed") << "/usr/bin/fenbridge"
                                   << "\"/usr/bin/fenbridge\"";
        QTest::newRow("a home folder with spaces and non-ASCII letters")
            << QString::fromUtf8("/home/Åsa Rao/My Apps/fenbridge")
            << QString::fromUtf8("\"/home/Åsa Rao/My Apps/fenbridge\"");
        // Escaped inside the quotes, then the backslashes once more for the file; "%" doubled.
        QTest::newRow("characters special in a desktop entry")
            << "/opt/a\"b$c`d\\e%f/fenbridge"
            << "\"/opt/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f/fenbridge\"";
#endif
    }
    void theEntryStartsTheProgramGiven()
    {
        QFETCH(QString, program);
        QFETCH(QString, command);
        const EntryScope entry;
        QString error;
        QVERIFY2(autostart::set(true, program, error), qPrintable(error));
        QCOMPARE(entryCommand(), command);
        // Set again, from a program moved elsewhere: the entry follows it.
        const QString moved = program.left(program.lastIndexOf(QLatin1Char('/'))) +
                              QStringLiteral("/moved/fenbridge");
        QVERIFY(autostart::set(true, moved, error));
        QVERIFY(entryCommand().contains(QStringLiteral("moved")));
        QVERIFY(autostart::set(false, program, error));
        QVERIFY(!autostart::isSet());
        QVERIFY2(autostart::set(false, program, error), "removing no entry is no failure");
    }
};

FENBRIDGE_TEST(AutostartTest);
#include "autostart_test.moc"
