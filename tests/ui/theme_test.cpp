#include "test_main.h"
#include "ui/theme.h"

#include <QFontInfo>
#include <QTest>
#include <QVBoxLayout>
#include <ctime>

using fenbridge::Json;
using fenbridge::serverTime;
using fenbridge::StatusBanner;

namespace {

void readZone()
{
#ifdef _WIN32
    _tzset();
#else
    tzset();
#endif
}

// Sets TZ for one test and puts the old value back.
class ZoneScope {
public:
    explicit ZoneScope(const QByteArray &zone)
        : _had(qEnvironmentVariableIsSet("TZ")), _old(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        readZone();
    }
    ~ZoneScope()
    {
        if (_had)
            qputenv("TZ", _old);
        else
            qunsetenv("TZ");
        readZone();
    }

private:
    bool _had;
    QByteArray _old;
};

} // namespace

class ThemeTest : public QObject {
    Q_OBJECT

private slots:
    void serverTimeReadsTimesAndKeepsTheRest_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QString>("value"); // JSON text of the value
        QTest::addColumn<QString>("shown");

        QTest::newRow("absent") << QByteArray("UTC") << "null"
                                << "-";
        QTest::newRow("empty text") << QByteArray("UTC") << "\"\""
                                    << "";
        QTest::newRow("a date text") << QByteArray("UTC") << "\"2023-11-14\""
                                     << "2023-11-14";
        QTest::newRow("small number") << QByteArray("UTC") << "12345"
                                      << "12345";
        QTest::newRow("at the threshold") << QByteArray("UTC") << "99999999999"
                                          << "99999999999";
        QTest::newRow("just above") << QByteArray("UTC") << "100000000000"
                                    << "03 Mar 1973 09:46";
        QTest::newRow("time, UTC") << QByteArray("UTC") << "1700000000000"
                                   << "14 Nov 2023 22:13";
        QTest::newRow("time as text") << QByteArray("UTC") << "\"1700000000000\""
                                      << "14 Nov 2023 22:13";
        QTest::newRow("time, India") << QByteArray("Asia/Kolkata") << "1700000000000"
                                     << "15 Nov 2023 03:43";
        QTest::newRow("whole day, UTC") << QByteArray("UTC") << "1699920000000"
                                        << "14 Nov 2023";
        // Not local midnight there, still a whole day: the date only, in local time.
        QTest::newRow("whole day, New York") << QByteArray("America/New_York") << "1699920000000"
                                             << "13 Nov 2023";
        QTest::newRow("whole day, India") << QByteArray("Asia/Kolkata") << "1699920000000"
                                          << "14 Nov 2023";
        QTest::newRow("a real") << QByteArray("UTC") << "1.5"
                                << "1.5";
        QTest::newRow("a real above the threshold") << QByteArray("UTC") << "1700000000000.5"
                                                    << "1700000000000.5";
        QTest::newRow("true") << QByteArray("UTC") << "true"
                              << "true";
        QTest::newRow("negative") << QByteArray("UTC") << "-1700000000000"
                                  << "-1700000000000";
    }
    void serverTimeReadsTimesAndKeepsTheRest()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QString, value);
        QFETCH(QString, shown);
        ZoneScope scope(zone);
        QCOMPARE(serverTime(Json::parse(value.toStdString())), shown);
    }

    void bannerTakesTheFullWidthAlsoWhenEmpty()
    {
        QWidget host;
        host.resize(400, 300);
        auto *layout = new QVBoxLayout(&host);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *banner = new StatusBanner(QString(), QColor::fromRgba(fenbridge::theme::error));
        layout->addWidget(banner);
        layout->addStretch(1);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));

        QCOMPARE(banner->width(), 400);
        const int line = banner->label()->fontMetrics().height();
        QVERIFY2(banner->height() >= line + 20, qPrintable(QString::number(banner->height())));
        QCOMPARE(banner->label()->geometry().left(), 14);
        QCOMPARE(banner->label()->geometry().top(), 10);

        // The text is the colour mixed a quarter of the way toward black.
        const QColor text = banner->label()->palette().color(QPalette::WindowText);
        QCOMPARE(text, fenbridge::theme::towardBlack(banner->colour(), 0.25));
        QCOMPARE(fenbridge::theme::towardBlack(QColor(200, 100, 0), 0.25), QColor(150, 75, 0));
    }

    void logFaceIsFixedWidth()
    {
        // JetBrains Mono where installed, else the system's fixed-width face.
        QVERIFY(QFontInfo(fenbridge::theme::logFont()).fixedPitch());
        QVERIFY(!fenbridge::theme::textFamily().isEmpty());
    }
};

FENBRIDGE_TEST(ThemeTest);
#include "theme_test.moc"
