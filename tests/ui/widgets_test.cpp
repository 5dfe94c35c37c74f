/*
 * Shows single widgets in small host windows and checks their geometry, colours and signals in
 * pixels and exact values. Each test waits until its window is exposed before it measures or
 * clicks, because layouts and mouse events need a shown window. The hosts live on the stack and
 * own the widgets put into them.
 */
#include "test_main.h"
#include "ui/theme.h"
#include "ui/widgets.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

using fenbridge::FlowLayout;
using fenbridge::StatusBanner;
using fenbridge::Switch;

class WidgetsTest : public QObject {
    Q_OBJECT

private slots:
    void bannerTakesTheFullWidthAlsoWhenEmpty()
    {
        QWidget host;
        host.resize(400, 300);
        auto *layout = new QVBoxLayout(&host);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *banner = new StatusBanner(QString(), QColor::fromRgba(fenbridge::theme::error));
        layout->addWidget(banner);
        // Takes up the spare height, so the banner keeps its own height and is not stretched down
        // the host.
        layout->addStretch(1);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));

        QCOMPARE(banner->width(), 400);
        const int line = banner->label()->fontMetrics().height();
        // One text line plus 10 above and 10 below, although the text is empty.
        QVERIFY2(banner->height() >= line + 20, qPrintable(QString::number(banner->height())));
        QCOMPARE(banner->label()->geometry().left(), 14);
        QCOMPARE(banner->label()->geometry().top(), 10);

        // The text is the error colour (E11D48) a quarter of the way toward black.
        const QColor text = banner->label()->palette().color(QPalette::WindowText);
        // Each channel keeps three quarters: E1 is 225, times 0.75 is 168.75, rounded to 169 or
        // a9. Likewise 1D gives 16 and 48 gives 36.
        QCOMPARE(QString::number(text.rgba(), 16), QStringLiteral("ffa91636"));
        QCOMPARE(fenbridge::theme::towardBlack(QColor(200, 100, 0), 0.25), QColor(150, 75, 0));
    }

    // A click only asks for the opposite state through requested(); the switch moves when its
    // owner calls setChecked.
    void switchAsksAndDoesNotMove()
    {
        Switch button;
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        QSignalSpy asked(&button, &Switch::requested);
        QTest::mouseClick(&button, Qt::LeftButton);
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.at(0).at(0).toBool(), true);
        QVERIFY(!button.isChecked());
        button.setChecked(true);
        QTest::mouseClick(&button, Qt::LeftButton);
        // Index 1 belongs to the second click, so setChecked(true) sent no request of its own.
        QCOMPARE(asked.at(1).at(0).toBool(), false);
        QVERIFY(button.isChecked());
    }

    void flowLayoutWrapsWhenNarrow()
    {
        QWidget host;
        auto *flow = new FlowLayout(&host, 10, 8);
        QList<QPushButton *> buttons;
        for (int i = 0; i < 3; ++i) {
            auto *b = new QPushButton(&host);
            b->setFixedSize(100, 30);
            flow->addWidget(b);
            buttons.append(b);
        }
        // A hidden item takes no place.
        auto *hidden = new QPushButton(&host);
        hidden->setFixedSize(100, 30);
        hidden->hide();
        flow->addWidget(hidden);

        host.resize(400, 200);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        // Three buttons and two gaps take 3 * 100 + 2 * 10 = 320, which fits in 400, and the third
        // starts at 220.
        QCOMPARE(flow->heightForWidth(400), 30);
        QCOMPARE(buttons.at(2)->geometry(), QRect(220, 0, 100, 30));

        // 250 wide: two on the first line, the third on the next.
        QCOMPARE(flow->heightForWidth(250), 30 + 8 + 30);
        host.resize(250, 200);
        // The new size reaches the layout through the event loop, so this check retries; the next
        // one can then compare at once.
        QTRY_COMPARE(buttons.at(2)->geometry(), QRect(0, 38, 100, 30));
        QCOMPARE(buttons.at(1)->geometry(), QRect(110, 0, 100, 30));

        // Never narrower than its widest item: one per line.
        QCOMPARE(flow->minimumSize(), QSize(100, 30));
        QCOMPARE(flow->heightForWidth(50), 3 * 30 + 2 * 8);
    }
};

FENBRIDGE_TEST(WidgetsTest);
#include "widgets_test.moc"
