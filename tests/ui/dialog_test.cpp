/*
 * Checks that awaiting fenbridge::ask gives one answer however the confirmation dialog ends: by a
 * button, by Escape, by closing, or with the deletion of the screen it belongs to. A small
 * coroutine passes the answer out through pointers, while the test acts on the dialog and then
 * waits for the flag that it has finished.
 */
#include "run_task.h"
#include "test_main.h"
#include "ui/status_actions.h"

#include <QDialog>
#include <QPushButton>
#include <QTest>

using fenbridge::testing::waitUntil;

namespace {

QCoro::Task<void> askOnce(QWidget *screen, bool *done, bool *answer)
{
    *answer = co_await fenbridge::ask(fenbridge::confirmDialog(
        screen, QStringLiteral("Title"), QStringLiteral("Text"), QStringLiteral("Go")));
    *done = true;
}

} // namespace

class DialogTest : public QObject {
    Q_OBJECT

private slots:
    void askAnswersYesOnlyForThePrimaryButton_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("yes");
        QTest::newRow("primary") << "confirm" << true;
        QTest::newRow("cancel") << "cancel" << false;
        QTest::newRow("escape") << "escape" << false;
        QTest::newRow("closed") << "close" << false;
        QTest::newRow("screen gone unanswered") << "screen gone" << false;
        QTest::newRow("answered, then the screen goes") << "confirm, screen gone" << true;
    }
    void askAnswersYesOnlyForThePrimaryButton()
    {
        QFETCH(QString, how);
        QFETCH(bool, yes);
        auto *screen = new QWidget;
        screen->resize(600, 400);
        screen->show();
        bool done = false;
        // Starts as the opposite of what is expected, so an answer that was never written fails
        // the comparison.
        bool answer = !yes;
        // A QCoro task runs at once up to its first suspension, so the dialog can be looked up
        // right after this call.
        auto task = askOnce(screen, &done, &answer);
        auto *dialog = screen->findChild<QDialog *>(QStringLiteral("confirmDialog"));
        QVERIFY(dialog);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QPointer<QDialog> guard(dialog);

        if (how.startsWith(QLatin1String("confirm")) || how == QLatin1String("cancel")) {
            // The part before the comma is the button's name: "confirm, screen gone" gives
            // "confirm".
            auto *button = dialog->findChild<QPushButton *>(how.section(QLatin1Char(','), 0, 0));
            QVERIFY(button);
            QTest::mouseClick(button, Qt::LeftButton);
        } else if (how == QLatin1String("escape")) {
            QTest::keyClick(dialog, Qt::Key_Escape);
        } else if (how == QLatin1String("close")) {
            dialog->close();
        }
        // Takes the dialog with it, as its child. For "screen gone" this is the only event; after
        // "confirm" it tests that the answer already given survives.
        if (how.endsWith(QLatin1String("screen gone")))
            delete screen;

        QVERIFY(waitUntil([&] { return done; }));
        QCOMPARE(answer, yes);
        // An answered dialog goes away by itself.
        QVERIFY(waitUntil([&] { return guard.isNull(); }));
        if (!how.endsWith(QLatin1String("screen gone")))
            delete screen;
    }
};

FENBRIDGE_TEST(DialogTest);
#include "dialog_test.moc"
