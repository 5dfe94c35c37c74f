/*
 * Checks the functions that turn values into what the screens show: server times, rupee amounts,
 * dates, the palette and the log font. The first three tests with tables pair a _data slot, which
 * lists inputs with the expected result, with a slot that runs once per row. Times depend on the
 * local zone, so each of their rows sets TZ for the whole process through ZoneScope and puts it
 * back afterwards. The font test depends on the machine instead and works out its expected face
 * from the fonts installed there.
 */
#include "test_main.h"
#include "ui/theme.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QTest>
#include <ctime>

using fenbridge::Json;
using fenbridge::serverTime;

namespace {

// The C library keeps the zone it has read, so a changed TZ variable is sure to count only after
// this call; both ends of ZoneScope make it.
void readZone()
{
#ifdef _WIN32
    _tzset();
#else
    tzset();
#endif
}

// Sets TZ for one test and puts the old value back. The zones are given in the POSIX form
// ("IST-5:30": five and a half hours east), which Windows' C runtime reads as glibc does;
// it knows no zone database names ("Asia/Kolkata").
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
        // A variable that was not set is removed again rather than set to an empty text, as the C
        // library may read an empty TZ differently from a missing one. qgetenv gives an empty
        // value for both, hence the separate flag.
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

        QTest::newRow("absent") << QByteArray("UTC0") << "null"
                                << "-";
        QTest::newRow("empty text") << QByteArray("UTC0") << "\"\""
                                    << "";
        QTest::newRow("a date text") << QByteArray("UTC0") << "\"2023-11-14\""
                                     << "2023-11-14";
        QTest::newRow("small number") << QByteArray("UTC0") << "12345"
                                      << "12345";
        QTest::newRow("at the threshold") << QByteArray("UTC0") << "99999999999"
                                          << "99999999999";
        // The first value taken as a time: 100000000000 ms are 100000000 s after the start of
        // 1970, which is 09:46:40 on 3 March 1973, with the seconds dropped. One less, in the row
        // above, stays a plain number.
        QTest::newRow("just above") << QByteArray("UTC0") << "100000000000"
                                    << "03 Mar 1973 09:46";
        QTest::newRow("time, UTC") << QByteArray("UTC0") << "1700000000000"
                                   << "14 Nov 2023 22:13";
        QTest::newRow("time as text") << QByteArray("UTC0") << "\"1700000000000\""
                                      << "14 Nov 2023 22:13";
        // The same instant as in the UTC row: 22:13 plus 5:30 is 03:43 on the next day.
        QTest::newRow("time, India") << QByteArray("IST-5:30") << "1700000000000"
                                     << "15 Nov 2023 03:43";
        // 1699920000000 is 19675 times 86400000, the milliseconds of a day, so nothing is left
        // over and no clock time is shown.
        QTest::newRow("whole day, UTC") << QByteArray("UTC0") << "1699920000000"
                                        << "14 Nov 2023";
        // Not local midnight there, still a whole day: the date only, in local time.
        QTest::newRow("whole day, New York") << QByteArray("EST5EDT") << "1699920000000"
                                             << "13 Nov 2023";
        // Midnight UTC is 05:30 here, yet the time is left out: a whole day is judged in UTC, and
        // only the date is taken from the local zone.
        QTest::newRow("whole day, India") << QByteArray("IST-5:30") << "1699920000000"
                                          << "14 Nov 2023";
        QTest::newRow("a real") << QByteArray("UTC0") << "1.5"
                                << "1.5";
        // The size alone does not make a time: a number with a fraction is shown as it stands.
        QTest::newRow("a real above the threshold") << QByteArray("UTC0") << "1700000000000.5"
                                                    << "1700000000000.5";
        QTest::newRow("true") << QByteArray("UTC0") << "true"
                              << "true";
        QTest::newRow("negative") << QByteArray("UTC0") << "-1700000000000"
                                  << "-1700000000000";
    }
    void serverTimeReadsTimesAndKeepsTheRest()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QString, value);
        QFETCH(QString, shown);
        // Needs a name to live until the end of the slot. Its destructor then restores the zone
        // even when the comparison fails and returns early.
        ZoneScope scope(zone);
        QCOMPARE(serverTime(Json::parse(value.toStdString())), shown);
    }

    void rupeesGroupInLakhsAndCrores_data()
    {
        QTest::addColumn<double>("amount");
        QTest::addColumn<QString>("shown");
        QTest::newRow("paise only") << 0.50 << u"\u20B90.50"_qs;
        QTest::newRow("below a thousand") << 999.99 << u"\u20B9999.99"_qs;
        QTest::newRow("a thousand") << 1000.0 << u"\u20B91,000.00"_qs;
        QTest::newRow("a lakh") << 100000.0 << u"\u20B91,00,000.00"_qs;
        // The last three digits form one group and those before it go in pairs: 12345678 becomes
        // 1,23,45,678.
        QTest::newRow("crores") << 12345678.90 << u"\u20B91,23,45,678.90"_qs;
        QTest::newRow("beyond a hundred crores") << 1234567890.12 << u"\u20B91,23,45,67,890.12"_qs;
        QTest::newRow("negative") << -118000.0 << u"-\u20B91,18,000.00"_qs;
        QTest::newRow("negative below a thousand") << -5.0 << u"-\u20B95.00"_qs;
        // Rounded as every amount is: half a paisa up, away from zero, on the decimal value.
        QTest::newRow("half a paisa") << 0.005 << u"\u20B90.01"_qs;
        // As a double, 2.675 lies slightly below its decimal value, so rounding the binary number
        // would give 2.67.
        QTest::newRow("2.675") << 2.675 << u"\u20B92.68"_qs;
        QTest::newRow("negative half") << -2.675 << u"-\u20B92.68"_qs;
        // Rounding has to come before grouping: 99999.995 becomes 100000.00, whose sixth digit
        // needs a comma of its own.
        QTest::newRow("rounding opens a group") << 99999.995 << u"\u20B91,00,000.00"_qs;
        // The sign is decided after rounding, so a tiny negative amount does not show as minus
        // zero.
        QTest::newRow("rounds to nothing") << -0.001 << u"\u20B90.00"_qs;
        QTest::newRow("not a number") << qQNaN() << u"nan"_qs;
    }
    void rupeesGroupInLakhsAndCrores()
    {
        QFETCH(double, amount);
        QFETCH(QString, shown);
        QCOMPARE(fenbridge::theme::rupees(amount), shown);
    }

    void coloursCarryTheirValues_data()
    {
        QTest::addColumn<QRgb>("colour");
        QTest::addColumn<QRgb>("argb");

        namespace theme = fenbridge::theme;
        QTest::newRow("accent") << theme::accent << QRgb(0xFF0284C7);
        QTest::newRow("error") << theme::error << QRgb(0xFFE11D48);
        QTest::newRow("warning") << theme::warning << QRgb(0xFFF59E0B);
        QTest::newRow("success") << theme::success << QRgb(0xFF16A34A);
        QTest::newRow("muted text") << theme::mutedText << QRgb(0xFF666666);
        QTest::newRow("line") << theme::line << QRgb(0xFFE5E5E5);
        QTest::newRow("active company") << theme::activeCompany << QRgb(0xFFE0F2FE);
        QTest::newRow("page") << theme::page << QRgb(0xFFF5F5F7);
        QTest::newRow("log panel") << theme::logPanel << QRgb(0xFFF1F5F9);
    }
    void coloursCarryTheirValues()
    {
        QFETCH(QRgb, colour);
        QFETCH(QRgb, argb);
        // Compared as hexadecimal text, so that a failure prints colours in a readable form, not
        // as large decimal numbers.
        QCOMPARE(QString::number(colour, 16), QString::number(argb, 16));
    }

    void logFaceIsTheFirstOfItsFixedFacesInstalled()
    {
        // JetBrains Mono where it is installed (on Linux by the packages ./run sets up), else
        // a fixed face every Windows has; the system's fallback could be any face.
        const QStringList faces{QStringLiteral("JetBrains Mono"), QStringLiteral("Cascadia Mono"),
                                QStringLiteral("Consolas")};
        const QStringList installed = QFontDatabase::families();
        QString expected;
        for (const QString &name : faces) {
            // The order of `faces` decides, not that of the installed fonts: the first hit ends
            // the search.
            if (installed.contains(name, Qt::CaseInsensitive)) {
                expected = name;
                break;
            }
        }
        // QFontInfo tells which font the system really picked for the request; the QFont itself
        // would just repeat the name asked for.
        const QFontInfo face(fenbridge::theme::logFont());
        QCOMPARE(face.pixelSize(), 12);
        QVERIFY(!fenbridge::theme::textFamily().isEmpty());
#ifdef Q_OS_WIN
        if (expected.isEmpty())
            QSKIP("Wine's fonts hold none of Windows' fixed faces (Consolas is in every Windows "
                  "since Vista)");
#endif
        // With none of the faces installed, `expected` is empty and this comparison fails, except
        // on Windows, where the test has been skipped before it.
        QCOMPARE(face.family(), expected);
        QVERIFY(face.fixedPitch());
    }

    void dayTextShowsTheDateOrADash()
    {
        QCOMPARE(fenbridge::dayText(QDate(2025, 3, 31)), QStringLiteral("31 Mar 2025"));
        QCOMPARE(fenbridge::dayText(std::nullopt), QStringLiteral("-"));
    }
};

FENBRIDGE_TEST(ThemeTest);
#include "theme_test.moc"
