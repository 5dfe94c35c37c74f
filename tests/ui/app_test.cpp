#include "app_controller.h"
#include "main.h"
#include "run_task.h"
#include "settings_store.h"
#include "test_main.h"
#include "ui/fenbridge_app.h"
#include "ui/sign_in_screen.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTest>

using fenbridge::FenbridgeApp;
using fenbridge::SettingsStore;
using fenbridge::SignInScreen;
using fenbridge::testing::runTask;

class AppTest : public QObject {
    Q_OBJECT

private slots:
    void everyStartBeginsOnTheSignInScreen()
    {
        // Whatever was stored, a start is signed out: no password or token is kept.
        QTemporaryDir dir;
        qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
        const QString folder = dir.filePath(QStringLiteral("Pellora/Fenbridge"));
        QVERIFY(QDir().mkpath(folder));
        {
            SettingsStore store(folder + QStringLiteral("/settings.json"));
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
};

FENBRIDGE_TEST(AppTest);
#include "app_test.moc"
