// The JSON text written straight into bytes is byte for byte what nlohmann's dump() writes for
// the same values: the escapes, the UTF-8, the reals' shortest forms, null for what is not
// finite, and the separators of objects and lists.

#include "api/json_values.h"
#include "api/json_writer.h"
#include "test_main.h"

#include <QRandomGenerator>
#include <QtTest>
#include <bit>
#include <cstdint>
#include <limits>

using fenbridge::Json;
using fenbridge::JsonWriter;

namespace {

// The reference side of the comparisons: dump() without arguments gives the compact form, with no
// spaces or line breaks.
QByteArray dumped(const Json &value)
{
    return QByteArray::fromStdString(value.dump());
}

// The writer appends to the buffer it is given, so each call starts from an empty one and returns
// just the number's text.
QByteArray writtenReal(double value)
{
    QByteArray out;
    JsonWriter(out).real(value);
    return out;
}

} // namespace

class JsonWriterTest : public QObject {
    Q_OBJECT

private slots:
    void strings_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("plain") << QStringLiteral("Sharma & Sons / 2024-25");
        QTest::newRow("quote and backslash") << QStringLiteral("say \"C:\\tally\"");
        QTest::newRow("named escapes") << QStringLiteral("a\bb\tc\nd\fe\rf");
        // Built by a loop because it starts with U+0000, which would end a plain literal. DEL is
        // added since it lies outside the range JSON requires to be escaped.
        QString controls;
        for (char16_t c = 0; c < 0x20; ++c)
            controls.append(QChar(c));
        controls.append(QChar(0x7f));
        QTest::newRow("every control character, and DEL") << controls;
        QTest::newRow("beyond ASCII") << QStringLiteral("\u20b9 1,180 \u00e9\u0928\u092e");
        QTest::newRow("outside the BMP") << QStringLiteral("\U0001F600 ok");
        QTest::newRow("replacement character") << QStringLiteral("bad \ufffd byte");
        // Half of a surrogate pair has no UTF-8 form, and dump() throws on invalid UTF-8, so the
        // conversion has to replace it and the writer must choose the same bytes.
        QTest::newRow("lone surrogate") << (QStringLiteral("x") + QChar(0xd800) + u'y');
        QTest::newRow("mixed") << QStringLiteral("\u20b9\"\x01\\");
    }
    void strings()
    {
        QFETCH(QString, text);
        QByteArray out;
        JsonWriter(out).string(text);
        // The expected side goes through toJsonString, so this also checks that both ways from
        // QString to UTF-8 agree.
        QCOMPARE(out, dumped(Json(fenbridge::toJsonString(text))));
    }

    void reals_data()
    {
        QTest::addColumn<double>("value");
        const double inf = std::numeric_limits<double>::infinity();
        // The powers of ten lie around the points where plain digits give way to an exponent. 0.2
        // + 0.1 needs 17 digits, 5e-324 is the smallest subnormal, and 2.2250738585072014e-308 the
        // smallest normal double.
        for (const double value : {0.0,
                                   -0.0,
                                   1.0,
                                   100.0,
                                   -2500.5,
                                   0.1,
                                   0.2 + 0.1,
                                   2.675,
                                   99.999,
                                   0.005,
                                   1180.75,
                                   123456789.125,
                                   1e14,
                                   1e15,
                                   1e16,
                                   1e21,
                                   1e-4,
                                   1e-5,
                                   1e-7,
                                   5e-324,
                                   2.2250738585072014e-308,
                                   std::numeric_limits<double>::max(),
                                   -std::numeric_limits<double>::max(),
                                   std::numeric_limits<double>::quiet_NaN(),
                                   inf,
                                   -inf})
            QTest::addRow("%.17g", value) << value;
    }
    void reals()
    {
        QFETCH(double, value);
        // Texts are compared, not numbers: NaN would not equal itself, and -0.0 would equal 0.0
        // although its text differs.
        QCOMPARE(writtenReal(value), dumped(Json(value)));
    }

    // Money-like amounts and arbitrary bit patterns, from a fixed seed so a failure repeats.
    void manyReals()
    {
        QRandomGenerator random(20241222);
        for (int i = 0; i < 200000; ++i) {
            // Even rounds give amounts in hundredths from -10000000000.00 to 9999999999.99. Odd
            // rounds turn 64 random bits into a double, so subnormals, huge values, infinities and
            // NaN can turn up too.
            const double value =
                i % 2 == 0 ? double(qint64(random.generate64() % 2000000000000)) / 100.0 - 1e10
                           : std::bit_cast<double>(random.generate64());
            const QByteArray written = writtenReal(value);
            // The message is built only on a mismatch, which keeps 200000 rounds cheap. It gives
            // the value with 17 digits, enough to recover the exact double.
            if (written != dumped(Json(value)))
                QFAIL(qPrintable(QStringLiteral("%1 written as %2, dumped as %3")
                                     .arg(value, 0, 'g', 17)
                                     .arg(QString::fromLatin1(written),
                                          QString::fromLatin1(dumped(Json(value))))));
        }
    }

    void integers_data()
    {
        QTest::addColumn<qint64>("value");
        // The two limits matter most: the minimum has no positive counterpart in 64 bits, so a
        // writer that negates first would overflow.
        for (const qint64 value :
             {qint64(0), qint64(7), qint64(-1), qint64(1234567890123),
              std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min()})
            QTest::addRow("%lld", static_cast<long long>(value)) << value;
    }
    void integers()
    {
        QFETCH(qint64, value);
        QByteArray out;
        JsonWriter(out).integer(value);
        QCOMPARE(out, dumped(Json(std::int64_t(value))));
    }

    // Members and elements are separated at every level, raw values included.
    void nesting()
    {
        // Text already in the buffer must survive and must not count as an element, or a comma
        // would come before the first brace.
        QByteArray out = "prefix:";
        JsonWriter writer(out);
        writer.openObject();
        writer.key("a");
        writer.openArray();
        writer.closeArray();
        writer.key(u"b\u20b9");
        writer.openArray();
        // Raw text is copied as it stands but still counts as an element, so the object after it
        // needs a comma.
        writer.raw(R"({"x":1})");
        writer.openObject();
        writer.closeObject();
        writer.integer(2);
        writer.null();
        writer.boolean(true);
        writer.boolean(false);
        writer.stringOrNull(std::nullopt);
        writer.stringOrNull(QStringLiteral("s"));
        writer.closeArray();
        writer.key("c \"quoted\"");
        writer.openObject();
        writer.key("d");
        writer.real(1.5);
        writer.closeObject();
        writer.closeObject();

        Json tree = Json::object();
        tree["a"] = Json::array();
        // Json::array is spelled out because nlohmann may read a bare brace list as an object when
        // its elements look like pairs.
        tree["b\u20b9"] =
            Json::array({Json{{"x", 1}}, Json::object(), 2, nullptr, true, false, nullptr, "s"});
        tree["c \"quoted\""] = Json{{"d", 1.5}};
        // The part for "a" and the start of the next list read {"a":[],"b₹":[{"x":1},{},2,null: an
        // empty list leaves no stray comma, and a key's value gets none in front.
        QCOMPARE(out, "prefix:" + dumped(tree));
    }
};

FENBRIDGE_TEST(JsonWriterTest);
#include "json_writer_test.moc"
