#include "app/app_controller.h"
#include "app/main.h"
#include "app/settings_store.h"
#include "app/single_instance.h"
#include "run_task.h"
#include "test_main.h"
#include "ui/fenbridge_app.h"
#include "ui/sign_in_screen.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <optional>

using fenbridge::FenbridgeApp;
using fenbridge::SettingsStore;
using fenbridge::SignInScreen;
using fenbridge::testing::runTask;

namespace {

// Where the program keeps its settings (SettingsStore::defaultPath), for one test. Linux
// reads the folder from XDG_CONFIG_HOME; Windows takes it from the user's profile (under
// %LOCALAPPDATA%), so there Qt's test mode moves it aside and the test removes what it wrote.
class SettingsFolder {
public:
    explicit SettingsFolder(const QTemporaryDir &dir)
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Pellora"));
        QCoreApplication::setApplicationName(QStringLiteral("Fenbridge"));
        qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
#ifdef Q_OS_WIN
        QStandardPaths::setTestModeEnabled(true);
        _folder = QFileInfo(SettingsStore::defaultPath()).path();
        QDir(_folder).removeRecursively();
#endif
    }
    ~SettingsFolder()
    {
        // The program's claim on its settings lives as long as the application object; each
        // test is one run of the program, and on Windows the next one is on the same folder.
        qDeleteAll(QCoreApplication::instance()->findChildren<fenbridge::SingleInstance *>(
            Qt::FindDirectChildrenOnly));
#ifdef Q_OS_WIN
        QDir(_folder).removeRecursively();
        QFile::remove(_folder); // a test may have put a file in the folder's place
        QStandardPaths::setTestModeEnabled(false);
#endif
    }

private:
    QString _folder;
};

} // namespace

class AppTest : public QObject {
    Q_OBJECT

private slots:
    void everyStartBeginsOnTheSignInScreen()
    {
        // Whatever was stored, a start is signed out: no password or token is kept.
        QTemporaryDir dir;
        const SettingsFolder settingsFolder(dir);
        const QString path = SettingsStore::defaultPath();
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        {
            SettingsStore store(path);
            runTask(store.open());
            runTask(store.setString(QStringLiteral("username"), QStringLiteral("asha@firm.in")));
            runTask(
                store.setString(QStringLiteral("apiUrl"), QStringLiteral("http://127.0.0.1:9")));
            runTask(store.setString(QStringLiteral("company"), QStringLiteral("guid-1")));
        }

        QMainWindow window;
        FenbridgeApp *root = runTask(fenbridge::startApplication(&window));
        QVERIFY(root);
        QCOMPARE(window.centralWidget(), root);
        QVERIFY(window.isVisible());
        QCOMPARE(window.windowTitle(), QStringLiteral("The Pellora - Fenbridge"));
        QCOMPARE(QLocale().name(), QStringLiteral("en_US"));
        QVERIFY(!root->controller()->signedIn());
        auto *screen = qobject_cast<SignInScreen *>(root->screen());
        QVERIFY(screen);
        QCOMPARE(screen->usernameField()->text(), QStringLiteral("asha@firm.in"));
        QCOMPARE(screen->apiAddressField()->text(), QStringLiteral("http://127.0.0.1:9"));
        QCOMPARE(screen->passwordField()->text(), QString());
        // As the program opens it, typing goes into the first empty field (the root view was
        // moved into the window after the screen chose its focus).
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QCOMPARE(QApplication::focusWidget(), screen->passwordField());
        window.close();
    }

    void aLaterStartBringsTheRunningWindowForward()
    {
        // The running one is hidden in the tray; the later one shows nothing and ends with 0.
        QTemporaryDir dir;
        const SettingsFolder settingsFolder(dir);
        QMainWindow window;
        QVERIFY(runTask(fenbridge::startApplication(&window)));
        window.hide();

        QMainWindow later;
        std::optional<int> ended;
        runTask(fenbridge::startProgram(&later, [&ended](int code) { ended = code; }));
        QCOMPARE(ended, 0);
        QVERIFY(!later.isVisible());
        QVERIFY(!later.centralWidget());
        QVERIFY(window.isVisible());
        QVERIFY(QTest::qWaitForWindowActive(&window));
    }

    void aFailedStartSaysWhyInABox()
    {
        // Settings that cannot be kept: the folder for them cannot be made, a file is there.
        QTemporaryDir dir;
        const SettingsFolder settingsFolder(dir);
        const QFileInfo notAFolder(QFileInfo(SettingsStore::defaultPath()).path());
        QVERIFY(QDir().mkpath(notAFolder.path()));
        QFile file(notAFolder.filePath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        QMainWindow window;
        std::optional<int> ended;
        runTask(fenbridge::startProgram(&window, [&ended](int code) { ended = code; }));
        auto *box = qobject_cast<QMessageBox *>([] {
            for (QWidget *widget : QApplication::topLevelWidgets())
                if (widget->objectName() == QStringLiteral("startFailure"))
                    return widget;
            return static_cast<QWidget *>(nullptr);
        }());
        QVERIFY(box);
        QVERIFY(box->isVisible());
        QCOMPARE(box->icon(), QMessageBox::Critical);
        QVERIFY2(box->text().startsWith(
                     QStringLiteral("Fenbridge could not start: its settings folder ")),
                 qPrintable(box->text()));
        QVERIFY(!window.isVisible());
        // The program ends once the user has read why, not before.
        QCOMPARE(ended, std::nullopt);
        box->button(QMessageBox::Ok)->click();
        QCOMPARE(ended, 1);
    }
};

FENBRIDGE_TEST(AppTest);
#include "app_test.moc"
