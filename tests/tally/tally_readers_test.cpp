/*
 * Checks the Tally reply readers against references that reach the same answer by another way:
 * records written out by hand, regular expressions that state the rules of the scanners, and the
 * text path as the measure of the byte path. On the text path decodeReply turns a body into a
 * QString for a parse function or ReplyWalker::walk; on the byte path a BodyReader or a
 * ReplyWalker object takes the same body in pieces of many sizes. Records, refusals and counts of
 * malformed bytes must then agree. The helpers in the unnamed namespace turn exceptions into plain
 * values, so that a refusal can be compared like a result. Most slots take their rows from the
 * slot of the same name ending in _data, and the random ones use fixed seeds, so a failure
 * repeats.
 */
#include "tally/reply_walker.h"
#include "tally/tally_readers.h"
#include "tally/xml_clean.h"
#include "tally/xml_tree.h"
#include "test_main.h"

#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>
#include <cmath>
#include <variant>

using namespace fenbridge;
using namespace fenbridge::tallyreaders;

using OptionalText = std::optional<QString>;
using OptionalAmount = std::optional<double>;
using OptionalDate = std::optional<QDate>;
using OptionalQuantity = std::optional<TallyQuantity>;

namespace {

// Gives the reply as text, already through decodeReply, for the readers of text; fixtureBytes
// gives the same file undecoded.
QString fixture(const char *name)
{
    // FENBRIDGE_TEST_DATA has to be a string literal, since it is joined to the path by literal
    // concatenation.
    QFile file(QStringLiteral(FENBRIDGE_TEST_DATA "/tally/") + QLatin1StringView(name));
    // qFatal ends the whole run. An empty string returned instead would look like a malformed
    // reply and blame the reader.
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", name);
    return decodeReply(file.readAll());
}

// Reads an amount: the value, and whether the text was refused as no amount Tally writes.
std::pair<OptionalAmount, bool> readOrRefuse(const OptionalText &text)
{
    try {
        return {readAmount(text), false};
    } catch (const UnreadableAmount &) {
        // The flag is what tells this apart from absent or blank text, which also has no value but
        // is not refused.
        return {std::nullopt, true};
    }
}

// The readers' patterns as regular expressions, to check the hand-written scanners against.
// Amounts: Tally's forms, digits grouped (the last group of three, the others of two or
// three) or not, a fraction, "Dr" or "Cr"; below 1e13.
std::pair<OptionalAmount, bool> amountByPattern(const OptionalText &text)
{
    // Absent and blank texts mean that there is no amount, which is no refusal. They must leave
    // here, because the pattern needs a digit and would refuse them.
    if (!text || text->trimmed().isEmpty())
        return {std::nullopt, false};
    // The grouped form needs a last group of exactly three digits. "1,00,000" matches as 1, then
    // 00, then 000; "12,34,5" fails as grouped, and as plain digits it stops at the first comma,
    // so the end anchor refuses it. A dot needs digits on both sides.
    static const QRegularExpression pattern(
        QStringLiteral("^(-?(?:[0-9]{1,3}(?:,[0-9]{2,3})*,[0-9]{3}|[0-9]+)(?:\\.[0-9]+)?)"
                       "\\s*(?:Dr|Cr)?$"));
    const QRegularExpressionMatch match = pattern.match(text->trimmed());
    if (!match.hasMatch())
        return {std::nullopt, true};
    QString number = match.captured(1);
    number.remove(u',');
    const double value = number.toDouble();
    // The limit itself is refused: 10000000000000 is out and 9999999999999.99 is in. At this size
    // neighbouring doubles lie about 0.002 apart, so the two stay distinct. The absolute value
    // makes the limit hold for negative amounts too.
    if (std::fabs(value) >= 1e13)
        return {std::nullopt, true};
    return {value, false};
}

// States the rule for quantities: a number with commas anywhere, then at most one slash or space,
// then the rest of the line as the unit. It is looser than the rule for amounts, so ".5 kg" and
// "100.00/Nos" are quantities though neither is an amount.
OptionalQuantity quantityByPattern(const OptionalText &text)
{
    // The dot does not match a line feed, but the end anchor also matches just before a final one.
    // Thus "5 Nos" followed by a line feed reads as 5 and "Nos", while a second line of text makes
    // the match fail.
    static const QRegularExpression pattern(
        QStringLiteral("^\\s*(-?[\\d,]*\\.?\\d+)\\s*[/ ]?\\s*(.*)$"));
    // Absent text becomes an empty string, which cannot match, as the pattern needs at least one
    // digit.
    const QRegularExpressionMatch match = pattern.match(text.value_or(QString()));
    if (!match.hasMatch())
        return std::nullopt;
    QString value = match.captured(1);
    value.remove(u',');
    return TallyQuantity{value.toDouble(), match.captured(2).trimmed()};
}

// Joins up to maxLength entries of the alphabet. An entry may be longer than one character, so
// maxLength bounds the entries and not the length of the text.
QString randomText(QRandomGenerator &random, const QStringList &alphabet, int maxLength)
{
    // bounded() leaves out its upper end, hence the + 1: with maxLength 9 the length runs from 0
    // to 9, the empty text included.
    QString text;
    const int length = int(random.bounded(maxLength + 1));
    for (int i = 0; i < length; ++i)
        text += alphabet[int(random.bounded(alphabet.size()))];
    return text;
}

// The pointer goes into the caller's list and holds as long as that list lives unchanged. It is
// null when the GUID is missing, so a caller that dereferences it must first know that the voucher
// is there.
const TallyVoucher *byGuid(const QList<TallyVoucher> &vouchers, const QString &guid)
{
    for (const TallyVoucher &voucher : vouchers)
        if (voucher.guid == guid)
            return &voucher;
    return nullptr;
}

// The two cleaning steps as the regular expressions that define them.
QString cleanByPattern(QString text)
{
    // Every reference of a control character but those of tab, line feed and carriage return.
    static const QRegularExpression references(u"&#(?:[0-8]|1[124-9]|2[0-9]|3[01]);"_qs);
    // Tab (09), line feed (0A) and carriage return (0D) are left out of the ranges, as they are
    // from the references above.
    static const QRegularExpression characters(
        u"[\\x00-\\x08\\x0B\\x0C\\x0E-\\x1F\\x{FFFE}\\x{FFFF}]"_qs);
    // The order matters. References go first and the text is not searched again, so a raw control
    // character between "&#" and "1;" leaves "&#1;" standing in the result. The other order would
    // remove that too.
    text.remove(references);
    text.remove(characters);
    return text;
}

// The body as stored, for the readers that do their own decoding.
QByteArray fixtureBytes(const char *name)
{
    QFile file(QStringLiteral(FENBRIDGE_TEST_DATA "/tally/") + QLatin1StringView(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", name);
    return file.readAll();
}

// Writes each UTF-16 unit as it stands, without checking surrogates. The rows with unpaired
// surrogates need this, since an encoder might replace them. Passing false for mark leaves out the
// byte-order mark.
QByteArray utf16(const QString &text, bool little, bool mark = true)
{
    QByteArray out;
    if (mark)
        out = little ? QByteArray("\xff\xfe") : QByteArray("\xfe\xff");
    for (const QChar c : text) {
        // For U+20AC the high byte is 20 and the low byte AC, so little-endian order writes AC 20
        // and big-endian order 20 AC.
        const char high = char(c.unicode() >> 8);
        const char low = char(c.unicode() & 0xff);
        out += little ? low : high;
        out += little ? high : low;
    }
    return out;
}

// What a reader made of a reply: its records, or the message of the format error.
template <typename Record> using Outcome = std::variant<QList<Record>, QString>;

template <typename Record>
Outcome<Record> outcomeOfText(QList<Record> (*parse)(const QString &), const QString &text)
{
    // Only the format error becomes a value. Any other exception leaves the helper and fails the
    // test that called it.
    try {
        return parse(text);
    } catch (const TallyFormatError &error) {
        return error.message();
    }
}

// The body given to a reader of bytes in pieces of `size` bytes.
template <typename Record>
Outcome<Record> outcomeOfBody(BodyReader<Record> reader, const QByteArray &body, qsizetype size,
                              qsizetype &malformed)
{
    // An empty body gives an empty list and not a list with one empty piece. The last piece may be
    // shorter than size, and a size beyond the body gives it whole.
    QList<QByteArray> pieces;
    for (qsizetype at = 0; at < body.size(); at += size)
        pieces.append(body.mid(at, size));
    // A value that no count can have, so a reader that never sets the count is found out by the
    // comparison in readsAsText.
    malformed = -1;
    try {
        return reader.read(std::move(pieces), &malformed);
    } catch (const TallyFormatError &error) {
        return error.message();
    }
}

// The messages both paths give alike: the guards of our own. Other refusals are worded by
// each parser its own way (QXmlStreamReader for the text, our tokenizer for the bytes).
bool sharedMessage(const QString &message)
{
    // The whole message is compared, so a change of wording in the readers has to be made here
    // too. Otherwise sameOutcome falls back to asking merely that both paths refuse.
    return message ==
               u"The reply declares a document type (DTD), which Tally's replies never do"_qs ||
           message == u"The reply nests elements more than 256 deep"_qs ||
           message == u"Premature end of document."_qs;
}

// The same records, or both refused (for the same reason where both say it alike).
template <typename Record>
bool sameOutcome(const Outcome<Record> &got, const Outcome<Record> &expected)
{
    // Different indexes mean that one path read the reply and the other refused it, which is never
    // the same outcome.
    if (got.index() != expected.index())
        return false;
    // Index 0 holds records, so this compares them with their own equality, order and number
    // included.
    if (got.index() == 0)
        return got == expected;
    // The text path's message decides how strict this is. If it is one of the shared ones the byte
    // path must say the same; if not, any refusal of the byte path will do.
    return !sharedMessage(std::get<1>(expected)) || got == expected;
}

// The reader of bytes gives what the reader of text gives on decodeReply of the whole body,
// wherever the pieces fall, and counts the malformed bytes decodeReply counts.
template <typename Record>
void readsAsText(BodyReader<Record> (*reader)(), QList<Record> (*parse)(const QString &),
                 const QByteArray &body)
{
    // The text path runs once and is the expected side for every piece size below.
    qsizetype decoded = -1;
    const Outcome<Record> expected = outcomeOfText(parse, decodeReply(body, &decoded));
    // Pieces of one byte cut every multi-byte sequence, reference and tag in every place, and 1 <<
    // 30 hands over these bodies whole. The sizes between move the cuts about in larger bodies.
    for (const qsizetype size : {1, 2, 3, 5, 64, 1000, 4096, 65536, 1 << 30}) {
        if (size < 1000 && body.size() > 100000)
            continue; // the small pieces are for the small bodies
        qsizetype malformed = -1;
        // A new reader is made for each size, so nothing carries over from the round before.
        const Outcome<Record> got = outcomeOfBody(reader(), body, size, malformed);
        if (!sameOutcome(got, expected)) {
            // Used for the failure message alone: the refusal's own words, or how many records
            // were read.
            const auto text = [](const Outcome<Record> &o) {
                return o.index() == 1 ? std::get<1>(o)
                                      : u"%1 records"_qs.arg(std::get<0>(o).size());
            };
            // The macros of Qt Test return from the function they stand in. A failure here ends
            // this helper, and the slot that called it goes on to its next reader.
            QFAIL(qPrintable(u"in pieces of %1 bytes: %2, as text: %3"_qs.arg(size).arg(
                text(got), text(expected))));
        }
        // Reached after refusals too. A reader must therefore report the count when it throws, and
        // the count must cover the whole body, as decodeReply's does, even if the refusal came
        // early.
        QCOMPARE(malformed, decoded);
    }
}

// Random text between tags, as bytes, against what decodeReply and clean make of it.
QString walkedText(const QByteArray &body, qsizetype pieceSize, qsizetype chunk,
                   qsizetype *malformed)
{
    // Returns the text of the last A element given to the callback, or "error" for a refusal. The
    // count of malformed bytes is taken in either case, which is why the walker stands outside the
    // try block.
    QString text;
    detail::ReplyWalker walker(
        {u"A"_qs}, [&](const detail::XmlTree &tree, int i) { text = tree.text(i); }, chunk);
    // Both calls are inside, since a refusal may come from a piece or only at the end of the body.
    try {
        for (qsizetype at = 0; at < body.size(); at += pieceSize)
            walker.add(body.mid(at, pieceSize));
        walker.finish();
    } catch (const TallyFormatError &) {
        // The random bodies hold none of the letters of this word, so it cannot be mistaken for
        // text that was read.
        text = u"error"_qs;
    }
    *malformed = walker.malformed();
    return text;
}

} // namespace

// Makes the aliases known to Qt's meta-type system, which the test columns go through.
// OptionalText is the same type as std::optional<QString>, which later tables spell out.
Q_DECLARE_METATYPE(OptionalText)
Q_DECLARE_METATYPE(OptionalAmount)
Q_DECLARE_METATYPE(OptionalDate)
Q_DECLARE_METATYPE(OptionalQuantity)

class TallyReadersTest : public QObject {
    Q_OBJECT

private slots:
    // The third column is needed because absent text and refused text both have no expected value.
    void amount_data()
    {
        QTest::addColumn<OptionalText>("text");
        QTest::addColumn<OptionalAmount>("expected");
        QTest::addColumn<bool>("unreadable");
        const OptionalAmount none;
        QTest::newRow("absent") << OptionalText() << none << false;
        QTest::newRow("empty") << OptionalText(u""_qs) << none << false;
        QTest::newRow("blank") << OptionalText(u"  "_qs) << none << false;
        // The last group has three digits and those before it two: 1, 00 and 000 make 100000.
        QTest::newRow("indian grouping")
            << OptionalText(u"1,00,000.00"_qs) << OptionalAmount(100000) << false;
        QTest::newRow("negative grouping")
            << OptionalText(u"-12,34,567.50"_qs) << OptionalAmount(-1234567.5) << false;
        QTest::newRow("western grouping")
            << OptionalText(u"1,234,567"_qs) << OptionalAmount(1234567) << false;
        // The suffix is dropped and does not change the sign. Only a minus does that, as the next
        // row shows with -40.
        QTest::newRow("Dr suffix") << OptionalText(u"125.00 Dr"_qs) << OptionalAmount(125) << false;
        QTest::newRow("Cr suffix") << OptionalText(u"-40 Cr"_qs) << OptionalAmount(-40) << false;
        QTest::newRow("leading space") << OptionalText(u"  53"_qs) << OptionalAmount(53) << false;
        QTest::newRow("zero") << OptionalText(u"0.00"_qs) << OptionalAmount(0) << false;
        // The largest amount with two decimals that is still accepted, one hundredth under 1e13.
        QTest::newRow("just below the limit") << OptionalText(u"99,99,99,99,99,999.99"_qs)
                                              << OptionalAmount(9999999999999.99) << false;
        // Not a form Tally writes: reading part of it would give a wrong value.
        QTest::newRow("Dr prefix") << OptionalText(u"Dr 100"_qs) << none << true;
        QTest::newRow("comma before space") << OptionalText(u", 7.25"_qs) << none << true;
        // Amounts need a digit before the dot, whereas quantities do not.
        QTest::newRow("bare dot fraction") << OptionalText(u"-.5"_qs) << none << true;
        QTest::newRow("trailing dot") << OptionalText(u"5."_qs) << none << true;
        QTest::newRow("two dots") << OptionalText(u"1.2.3"_qs) << none << true;
        QTest::newRow("minus only") << OptionalText(u"-"_qs) << none << true;
        // This form is a quantity or rate and is read by readQuantity, but as an amount it is
        // refused.
        QTest::newRow("rate form") << OptionalText(u"100.00/Nos"_qs) << none << true;
        // Refused for its form and not for its size, as the next row shows: 1E5 would fit easily.
        QTest::newRow("exponent") << OptionalText(u"1e400"_qs) << none << true;
        QTest::newRow("capital exponent") << OptionalText(u"1E5"_qs) << none << true;
        // Reading as far as the space would give 1 in place of 1000.
        QTest::newRow("space grouping") << OptionalText(u"1 000"_qs) << none << true;
        QTest::newRow("trailing minus") << OptionalText(u"1,000.00-"_qs) << none << true;
        // The last group holds one digit where three are needed, so the commas cannot be taken as
        // grouping.
        QTest::newRow("short last group") << OptionalText(u"12,34,5"_qs) << none << true;
        QTest::newRow("parentheses") << OptionalText(u"(1,000.00)"_qs) << none << true;
        QTest::newRow("plus") << OptionalText(u"+5"_qs) << none << true;
        // The form is right, being plain digits, so the limit is what refuses it.
        QTest::newRow("thirty digits")
            << OptionalText(u"123456789012345678901234567890"_qs) << none << true;
        // Exactly 1e13, and the limit does not include itself.
        QTest::newRow("at the limit") << OptionalText(u"10000000000000"_qs) << none << true;
    }

    void amount()
    {
        QFETCH(OptionalText, text);
        QFETCH(OptionalAmount, expected);
        QFETCH(bool, unreadable);
        // One call gives both the value and the refusal, and the refusal is compared first because
        // a wrong one also explains a wrong value.
        const auto [value, refused] = readOrRefuse(text);
        QCOMPARE(refused, unreadable);
        QCOMPARE(value, expected);
        // This also tests the reference itself, so that scannersAgreeWithPatterns can rely on it
        // for texts with no expected value written down.
        QCOMPARE(amountByPattern(text), std::pair(expected, unreadable)); // agrees with the pattern
        // readOrRefuse drops the message, so the text is read again to see it. The message quotes
        // the text without its outer spaces. Every refused row has a text, so the dereference
        // holds.
        if (unreadable) {
            try {
                readAmount(text);
            } catch (const UnreadableAmount &error) {
                QCOMPARE(error.message(),
                         u"the amount \"%1\" cannot be read"_qs.arg(text->trimmed()));
            }
        }
    }

    void quantity_data()
    {
        QTest::addColumn<OptionalText>("text");
        QTest::addColumn<OptionalQuantity>("expected");
        const OptionalQuantity none;
        QTest::newRow("absent") << OptionalText() << none;
        QTest::newRow("units") << OptionalText(u"5 Nos"_qs)
                               << OptionalQuantity(TallyQuantity{5, u"Nos"_qs});
        // Commas are dropped wherever they stand, without any check of grouping: "2,50.5" gives
        // 250.5. The same digits as an amount would be refused.
        QTest::newRow("commas anywhere")
            << OptionalText(u"2,50.5 kg"_qs) << OptionalQuantity(TallyQuantity{250.5, u"kg"_qs});
        QTest::newRow("rate per unit")
            << OptionalText(u"100.00/Nos"_qs) << OptionalQuantity(TallyQuantity{100, u"Nos"_qs});
        QTest::newRow("bare number")
            << OptionalText(u"12"_qs) << OptionalQuantity(TallyQuantity{12, QString()});
        // Spaces may stand on both sides of the slash, and the unit loses its trailing one.
        QTest::newRow("spaced slash")
            << OptionalText(u" -3 / box "_qs) << OptionalQuantity(TallyQuantity{-3, u"box"_qs});
        QTest::newRow("leading dot")
            << OptionalText(u".5 kg"_qs) << OptionalQuantity(TallyQuantity{0.5, u"kg"_qs});
        // Without a number there is no quantity at all, rather than a zero with a unit.
        QTest::newRow("unit only") << OptionalText(u"Nos"_qs) << none;
        // The unit has to end the text. What follows a line break is not dropped silently; it
        // makes the quantity unreadable.
        QTest::newRow("second line") << OptionalText(u"5 Nos\nmore"_qs) << none;
        QTest::newRow("final line feed")
            << OptionalText(u"5 Nos\n"_qs) << OptionalQuantity(TallyQuantity{5, u"Nos"_qs});
    }

    void quantity()
    {
        QFETCH(OptionalText, text);
        QFETCH(OptionalQuantity, expected);
        // The reader and the pattern are both held to the written value, so neither can drift
        // along with the other.
        QCOMPARE(readQuantity(text), expected);
        QCOMPARE(quantityByPattern(text), expected);
    }

    // The scanners replace regular expressions on the hot path; they must agree on any text.
    void scannersAgreeWithPatterns()
    {
        // The seed is fixed, so every run tries the same 20000 texts.
        QRandomGenerator random(20240401);
        // U+00A0 is a space to QString::trimmed() but not to \s in these patterns, and U+0967 is a
        // decimal digit that neither [0-9] nor \d takes here. A scanner built on QChar::isSpace()
        // or isDigit() alone could differ on them. The letters of Dr and Cr are not all here; the
        // rows of amount_data cover those.
        const QStringList alphabet = {u"0"_qs,  u"1"_qs, u"7"_qs, u","_qs,      u"."_qs,
                                      u"-"_qs,  u" "_qs, u"/"_qs, u"\t"_qs,     u"\n"_qs,
                                      u"\r"_qs, u"N"_qs, u"s"_qs, u"\u00a0"_qs, u"\u0967"_qs};
        for (int i = 0; i < 20000; ++i) {
            const QString text = randomText(random, alphabet, 9);
            const OptionalQuantity quantity = readQuantity(text);
            // The amounts are compared as pairs, so a refusal on one side against an empty value
            // on the other counts as a difference.
            if (readOrRefuse(text) != amountByPattern(text) || quantity != quantityByPattern(text))
                QFAIL(qPrintable(u"scanner and pattern differ on \"%1\""_qs.arg(text)));
        }
    }

    // The form is eight ASCII digits for year, month and day, with white space allowed around
    // them. A month or day out of range is carried over into the neighbouring months and not
    // refused.
    void date_data()
    {
        QTest::addColumn<OptionalText>("text");
        QTest::addColumn<OptionalDate>("expected");
        const OptionalDate none;
        QTest::newRow("absent") << OptionalText() << none;
        QTest::newRow("plain") << OptionalText(u"20240401"_qs) << OptionalDate(QDate(2024, 4, 1));
        // Spaces and line breaks around the digits are dropped before the length counts.
        QTest::newRow("padded") << OptionalText(u" 20240401\r\n"_qs)
                                << OptionalDate(QDate(2024, 4, 1));
        QTest::newRow("dashes") << OptionalText(u"2024-04-01"_qs) << none;
        QTest::newRow("seven digits") << OptionalText(u"2024041"_qs) << none;
        // Month 13 of 2024 is one month after December, so the date is in January 2025.
        QTest::newRow("month 13") << OptionalText(u"20241301"_qs)
                                  << OptionalDate(QDate(2025, 1, 1));
        // February 2024 has 29 days, so day 30 falls one day after it, on 1 March.
        QTest::newRow("30 February")
            << OptionalText(u"20240230"_qs) << OptionalDate(QDate(2024, 3, 1));
        // Day 0 is the day before the first, here the last of March.
        QTest::newRow("day 0") << OptionalText(u"20240400"_qs) << OptionalDate(QDate(2024, 3, 31));
        // Month 0 is the month before January, so the year goes back to 2023 and day 15 stays.
        QTest::newRow("month 0") << OptionalText(u"20240015"_qs)
                                 << OptionalDate(QDate(2023, 12, 15));
        // There is no carrying over for the year: QDate has no year 0, and the text gives no date.
        QTest::newRow("year 0") << OptionalText(u"00000101"_qs) << none;
        // Eight full-width digits, which QChar counts as digits. The right number of them is not
        // enough; they must be ASCII.
        QTest::newRow("wide digits")
            << OptionalText(u"\uff12\uff10\uff12\uff14\uff10\uff14\uff10\uff11"_qs) << none;
    }

    void date()
    {
        QFETCH(OptionalText, text);
        QFETCH(OptionalDate, expected);
        QCOMPARE(readDate(text), expected);
    }

    void smallFields()
    {
        // readInt has no way to report failure: a fraction, a number beyond 64 bits and absent
        // text all give 0. A caller cannot tell these from a written 0.
        QCOMPARE(readInt(u" 53"_qs), 53);
        QCOMPARE(readInt(u"-7"_qs), -7);
        QCOMPARE(readInt(u"5.0"_qs), 0);
        QCOMPARE(readInt(u"99999999999999999999"_qs), 0);
        QCOMPARE(readInt(std::nullopt), 0);
        // 2^53 + 1, the first whole number a double cannot hold. Reading by way of a double would
        // give 9007199254740992.
        QCOMPARE(readInt(u"9007199254740993"_qs), Q_INT64_C(9007199254740993));

        // Case does not matter, but the whole word does: "y" alone is no yes.
        QVERIFY(readYes(u"YeS"_qs));
        QVERIFY(!readYes(u"y"_qs));
        QVERIFY(!readYes(std::nullopt));

        // "Primary" in exactly this spelling stands for no parent. In other cases it is kept as
        // the name of a group, as the next check shows.
        QCOMPARE(readParentName(u"Primary"_qs), QString());
        QCOMPARE(readParentName(u"primary"_qs), u"primary"_qs);
        QCOMPARE(readParentName(std::nullopt), QString());
    }

    void groups()
    {
        const QList<TallyGroup> groups = parseGroups(fixture("groups.xml"));
        // The order is that of the reply. The third group keeps "primary" as its parent because of
        // its case, and the double space inside the fourth name stays.
        const QList<TallyGroup> expected = {
            {u"guid-sd"_qs, u"Sundry Debtors"_qs, u"Current Assets"_qs, 53},
            {u"guid-ca"_qs, u"Current Assets"_qs, QString(), 0},
            {u"guid-lcp"_qs, u"Lower Case Primary"_qs, u"primary"_qs, 9},
            {u"guid-child"_qs, u"Named  By Child"_qs, u"Capital Account"_qs, 0},
        };
        // Must come before the loop, which indexes expected by the size of groups. A failed
        // QCOMPARE returns from the slot, so the loop never runs past the end.
        QCOMPARE(groups.size(), expected.size());
        for (qsizetype i = 0; i < groups.size(); ++i) {
            // Compared field by field, so that a failure shows which field differs.
            QCOMPARE(groups[i].guid, expected[i].guid);
            QCOMPARE(groups[i].name, expected[i].name);
            QCOMPARE(groups[i].parent, expected[i].parent);
            QCOMPARE(groups[i].alterId, expected[i].alterId);
        }
    }

    void ledgers()
    {
        const QList<TallyLedger> ledgers = parseLedgers(fixture("ledgers.xml"));
        // Returns from the slot if the number is wrong, so the fixed indexes below stay within the
        // list.
        QCOMPARE(ledgers.size(), 3);

        const TallyLedger &sharma = ledgers[0];
        QCOMPARE(sharma.name, u"Sharma & Sons"_qs);
        QCOMPARE(sharma.guid, u"guid-sharma"_qs);
        QCOMPARE(sharma.parent, u"Sundry Debtors"_qs);
        QCOMPARE(sharma.alterId, 120);
        QCOMPARE(sharma.openingBalance, OptionalAmount(-100000));
        QCOMPARE(sharma.gstin, OptionalText(u"27AAPFU0939F1ZV"_qs));
        QCOMPARE(sharma.pan, OptionalText(u"AAPFU0939F"_qs));
        QCOMPARE(sharma.phone, OptionalText(u"020-2556 1234"_qs)); // mobile empty: the phone
        QCOMPARE(sharma.email, OptionalText(u"accounts@sharma.example"_qs));
        QCOMPARE(sharma.address, OptionalText(u"12, MG Road, Pune"_qs)); // the last block only
        QCOMPARE(sharma.pinCode, OptionalText(u"411001"_qs));

        // The second ledger shows fields that are missing: they must be empty optionals, since an
        // optional holding an empty string would not compare equal.
        const TallyLedger &cash = ledgers[1];
        QCOMPARE(cash.parent, QString());
        QCOMPARE(cash.openingBalance, OptionalAmount());
        QCOMPARE(cash.gstin, OptionalText());
        QCOMPARE(cash.pan, OptionalText());
        QCOMPARE(cash.email, OptionalText());
        QCOMPARE(cash.phone, OptionalText(u"98200 00001"_qs));
        QCOMPARE(cash.address, OptionalText());
        QCOMPARE(cash.pinCode, OptionalText());

        const TallyLedger &direct = ledgers[2];
        QCOMPARE(direct.openingBalance, OptionalAmount(2500.5));
        QCOMPARE(direct.address, OptionalText(u"Plot 4, Nashik"_qs)); // no block: the ledger
        QCOMPARE(direct.pinCode, OptionalText()); // the first PINCODE is empty; no second look
        QCOMPARE(direct.alterId, 0);
    }

    void stockItems()
    {
        const QList<TallyLedger> items = parseStockItems(fixture("stock_items.xml"));
        QCOMPARE(items.size(), 2);
        // Stock items use the ledger's record. Every member not set here has to keep its default
        // value in what the reader returns, as the whole record is compared.
        TallyLedger widget;
        widget.guid = u"guid-widget"_qs;
        widget.name = u"Widget"_qs;
        widget.alterId = 31;
        QVERIFY(items[0] == widget); // parent and every optional field stay empty
        QCOMPARE(items[1].name, u"Bolt M8"_qs);
    }

    void vouchers()
    {
        const QList<TallyVoucher> vouchers = parseVouchers(fixture("vouchers.xml"));
        // The list of GUIDs fixes which vouchers are kept and in which order. It also has to come
        // first: byGuid returns null for a missing voucher, and the references below are made
        // without looking.
        QStringList guids;
        for (const TallyVoucher &voucher : vouchers)
            guids.append(voucher.guid);
        QCOMPARE(guids, QStringList({u"guid-sale"_qs, u"guid-receipt"_qs, u"guid-old-form"_qs,
                                     u"guid-zero-primary"_qs, u"guid-split-stock"_qs}));

        // The numbers fit together: 1000 for the stock and 180 for the tax make the 1180 on the
        // party's line.
        const TallyVoucher &sale = *byGuid(vouchers, u"guid-sale"_qs);
        QCOMPARE(sale.date, QDate(2024, 4, 5));
        QCOMPARE(sale.alterId, 201);
        QCOMPARE(sale.masterId, 17);
        QCOMPARE(sale.type, u"Sales"_qs);
        QCOMPARE(sale.number, u"S/24/001"_qs);
        QCOMPARE(sale.reference, u"PO-77"_qs);
        QCOMPARE(sale.narration, u"Goods sold to  Sharma & Sons"_qs);
        // The inventory's own allocation (Sales) reaches the caller through stock, not lines.
        QVERIFY((sale.lines ==
                 QList<VoucherLine>{{u"Sharma & Sons"_qs, 1180, 0}, {u"Output GST"_qs, 0, 180}}));
        // Item, ledger, quantity, unit, rate and amount: 10 at a rate of 100 make 1000.
        QVERIFY((sale.stock ==
                 QList<StockLine>{{u"Widget"_qs, u"Sales"_qs, 10, u"Nos"_qs, 100, 1000}}));
        QCOMPARE(sale.newBill, u"S/24/001"_qs);
        QVERIFY(sale.againstBills.isEmpty());
        QVERIFY(!sale.isCancelled);
        QVERIFY(!sale.isOptional);

        // This voucher is cancelled and optional and is still in the list. The reader sets the
        // flags and leaves it to the caller what to do with them.
        const TallyVoucher &receipt = *byGuid(vouchers, u"guid-receipt"_qs);
        QVERIFY((receipt.lines ==
                 QList<VoucherLine>{{u"Sharma & Sons"_qs, 0, 900}, {u"HDFC Bank"_qs, 900, 0}}));
        // INV-1 keeps its first place with the later amount; a grouped amount reads like any
        // other; odd-case types and unnamed ones are out.
        QVERIFY((receipt.againstBills.entries() == QList<BillAmounts::Entry>{{u"INV-1"_qs, 500},
                                                                             {u"INV-2"_qs, 300},
                                                                             {u"INV-3"_qs, 1000}}));
        QCOMPARE(receipt.newBill, QString());
        QVERIFY(receipt.isCancelled);
        QVERIFY(receipt.isOptional);

        // The older form of a voucher has to give the same kinds of record as the newer one, stock
        // included: 500 for 10 is a rate of 50.
        const TallyVoucher &old = *byGuid(vouchers, u"guid-old-form"_qs);
        QCOMPARE(old.type, u"Purchase"_qs); // from VCHTYPE
        QCOMPARE(old.masterId, 0);
        QVERIFY((old.lines ==
                 QList<VoucherLine>{{u"Gupta Suppliers"_qs, 0, 500}, {u"Purchases"_qs, 500, 0}}));
        QVERIFY((old.stock ==
                 QList<StockLine>{{u"Bolt M8"_qs, u"Purchases"_qs, 10, u"Nos"_qs, 50, 500}}));

        // A type given as the primary name ends up empty, while the lines are read as usual.
        const TallyVoucher &zero = *byGuid(vouchers, u"guid-zero-primary"_qs);
        QCOMPARE(zero.type, QString());
        QVERIFY(
            (zero.lines == QList<VoucherLine>{{u"Cash"_qs, 250, 0}, {u"HDFC Bank"_qs, 0, 250}}));

        const TallyVoucher &split = *byGuid(vouchers, u"guid-split-stock"_qs);
        QVERIFY(split.stock.isEmpty()); // one entry on two ledgers empties the whole list
        // Dropping the stock leaves the ledger lines in place.
        QCOMPARE(split.lines.size(), 1);
    }

    // Each row is the content of a second inventory entry, put after a readable first one. The
    // lines column is 1 if the entry gives a stock line and 0 if it does not, and then quantity
    // and rate are not looked at.
    void stockRules_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<int>("lines");
        QTest::addColumn<double>("quantity");
        QTest::addColumn<double>("rate");

        const QString allocation =
            u"<ACCOUNTINGALLOCATIONS.LIST><LEDGERNAME>Sales</LEDGERNAME></ACCOUNTINGALLOCATIONS.LIST>"_qs;
        // The billed quantity counts and not the actual one. With no rate given it is worked out
        // from the amount: 10 / 2 is 5, where the actual quantity would give 10 / 3.
        QTest::newRow("billed over actual")
            << u"<STOCKITEMNAME>W</STOCKITEMNAME><ACTUALQTY>3 Nos</ACTUALQTY><BILLEDQTY>2 Nos</BILLEDQTY><AMOUNT>10</AMOUNT>"_qs +
                   allocation
            << 1 << 2.0 << 5.0;
        // The actual quantity stands in only where the billed element is missing. Here it is
        // present but empty, so there is no quantity and the entry is unreadable.
        QTest::newRow("empty billed is used as it is")
            << u"<STOCKITEMNAME>W</STOCKITEMNAME><ACTUALQTY>3 Nos</ACTUALQTY><BILLEDQTY></BILLEDQTY><AMOUNT>10</AMOUNT>"_qs +
                   allocation
            << 0 << 0.0 << 0.0;
        // A zero quantity gives no line, though its text reads well: the rate, amount over
        // quantity, would have no value.
        QTest::newRow("zero quantity")
            << u"<STOCKITEMNAME>W</STOCKITEMNAME><BILLEDQTY>0 Nos</BILLEDQTY><AMOUNT>10</AMOUNT>"_qs +
                   allocation
            << 0 << 0.0 << 0.0;
        // This row and the two after it take away one thing each that a stock line cannot do
        // without: the amount, the item, and the ledger from the allocation.
        QTest::newRow("no amount")
            << u"<STOCKITEMNAME>W</STOCKITEMNAME><BILLEDQTY>1 Nos</BILLEDQTY>"_qs + allocation << 0
            << 0.0 << 0.0;
        QTest::newRow("no item") << u"<BILLEDQTY>1 Nos</BILLEDQTY><AMOUNT>10</AMOUNT>"_qs +
                                        allocation
                                 << 0 << 0.0 << 0.0;
        QTest::newRow("no ledger")
            << u"<STOCKITEMNAME>W</STOCKITEMNAME><BILLEDQTY>1 Nos</BILLEDQTY><AMOUNT>10</AMOUNT>"_qs
            << 0 << 0.0 << 0.0;
        // A written rate is used as it stands. Worked out from the amount it would be 9000 / 4, or
        // 2250, so the 2400 shows which of the two was taken. It is read in the per-unit form,
        // with its grouping.
        QTest::newRow("rate given")
            << u"<STOCKITEMNAME>W</STOCKITEMNAME><BILLEDQTY>4 Nos</BILLEDQTY><RATE>2,400.00/Nos</RATE><AMOUNT>-9,000.00</AMOUNT>"_qs +
                   allocation
            << 1 << 4.0 << 2400.0;
    }

    void stockRules()
    {
        QFETCH(QString, entry);
        QFETCH(int, lines);
        QFETCH(double, quantity);
        QFETCH(double, rate);
        // The first entry is complete and always the same, so what happens to the list depends on
        // the second entry alone.
        const QString reply =
            u"<ENVELOPE><VOUCHER><DATE>20240401</DATE><GUID>g</GUID>"
            "<ALLINVENTORYENTRIES.LIST><STOCKITEMNAME>First</STOCKITEMNAME><BILLEDQTY>1</BILLEDQTY>"
            "<AMOUNT>1</AMOUNT><ACCOUNTINGALLOCATIONS.LIST><LEDGERNAME>Sales</LEDGERNAME>"
            "</ACCOUNTINGALLOCATIONS.LIST></ALLINVENTORYENTRIES.LIST>"
            "<ALLINVENTORYENTRIES.LIST>%1</ALLINVENTORYENTRIES.LIST></VOUCHER></ENVELOPE>"_qs.arg(
                entry);
        // The voucher itself survives an unreadable stock entry; only its stock list suffers. The
        // sizes are then 2 for a readable second entry and 0 for an unreadable one, never 1.
        const QList<TallyVoucher> vouchers = parseVouchers(reply);
        QCOMPARE(vouchers.size(), 1);
        // An unreadable second entry also drops the readable first one.
        QCOMPARE(vouchers[0].stock.size(), lines == 0 ? 0 : lines + 1);
        // Index 0 is the fixed first entry, so the entry under test is at index 1. When lines is 0
        // the list is empty and must not be indexed.
        if (lines) {
            QCOMPARE(vouchers[0].stock[1].quantity, quantity);
            QCOMPARE(vouchers[0].stock[1].rate, rate);
        }
    }

    // Every reply here must be refused as a whole by readers that look for different elements. A
    // fault counts even where it lies outside the elements a reader wants.
    void malformedRepliesFail_data()
    {
        QTest::addColumn<QString>("reply");
        const QString sale = fixture("vouchers.xml");
        QTest::newRow("empty") << QString();
        QTest::newRow("not xml") << u"Tally is busy"_qs;
        // Cut in the middle of the third voucher. The two complete ones before it must not be
        // returned, as a partial list would pass for the full one.
        QTest::newRow("truncated after readable vouchers")
            << sale.left(sale.indexOf(u"guid-old-form"));
        QTest::newRow("mismatched tag") << u"<ENVELOPE><VOUCHER></ENVELOPE>"_qs;
        // Cleaning takes out decimal references without leading zeros. This one stays, and the
        // parser refuses it, because U+0004 is no character of XML. The next row is the same case
        // with a leading zero.
        QTest::newRow("hexadecimal control reference")
            << u"<ENVELOPE><VOUCHER><NARRATION>a&#x4;</NARRATION></VOUCHER></ENVELOPE>"_qs;
        QTest::newRow("zero-padded control reference")
            << u"<ENVELOPE><VOUCHER><NARRATION>a&#04;</NARRATION></VOUCHER></ENVELOPE>"_qs;
        // XML declares five entities by itself, and nbsp is not among them.
        QTest::newRow("undeclared entity") << u"<ENVELOPE>&nbsp;</ENVELOPE>"_qs;
        QTest::newRow("second root") << u"<ENVELOPE/><ENVELOPE/>"_qs;
        // A document type's entities would change the names read.
        QTest::newRow("document type")
            << u"<!DOCTYPE ENVELOPE [<!ENTITY co \"Evil Co\">]><ENVELOPE><GROUP NAME=\"&co;\">"
               "<GUID>g</GUID></GROUP></ENVELOPE>"_qs;
        QTest::newRow("document type after the root")
            << u"<ENVELOPE><VOUCHER/></ENVELOPE><!DOCTYPE ENVELOPE>"_qs;
        // The 256 groups stand inside the envelope, which makes 257 levels, one more than allowed.
        QTest::newRow("nested past 256") << u"<ENVELOPE>"_qs + u"<GROUP>"_qs.repeated(256) +
                                                u"</GROUP>"_qs.repeated(256) + u"</ENVELOPE>"_qs;
        QTest::newRow("end of CDATA in text")
            << u"<ENVELOPE><NARRATION>a ]]> b</NARRATION></ENVELOPE>"_qs;
        // Control characters are removed only where Tally writes them: removed from markup,
        // they would join what they separate.
        QTest::newRow("a control character in a name") << u"<ENVELOPE><GRO\0UP/></ENVELOPE>"_qs;
        QTest::newRow("a control reference in a name") << u"<ENVELOPE><GRO&#4;UP/></ENVELOPE>"_qs;
        QTest::newRow("a control character in an attribute's name")
            << u"<ENVELOPE><GROUP NA\x01ME=\"a\"/></ENVELOPE>"_qs;
        QTest::newRow("a control character in the space before an attribute")
            << u"<ENVELOPE><GROUP \x01NAME=\"a\"/></ENVELOPE>"_qs;
        QTest::newRow("a control reference before \"=\"")
            << u"<ENVELOPE><GROUP NAME&#31;=\"a\"/></ENVELOPE>"_qs;
        QTest::newRow("a control character in an end tag")
            << u"<ENVELOPE><GROUP></GROUP\x01></ENVELOPE>"_qs;
        // The ">" inside the quotes does not end the tag, so the control character after the value
        // still stands in markup and must be left there for the parser to refuse.
        QTest::newRow("a control character after a value holding \">\"")
            << u"<ENVELOPE><GROUP NAME=\">\" RESERVED\x01NAME=\"\"/></ENVELOPE>"_qs;
    }

    void malformedRepliesFail()
    {
        QFETCH(QString, reply);
        // Two readers that want different elements, so a refusal cannot depend on what is
        // collected.
        QVERIFY_THROWS_EXCEPTION(TallyFormatError, parseVouchers(reply));
        QVERIFY_THROWS_EXCEPTION(TallyFormatError, parseGroups(reply));
        // Refused wherever the parser's pieces fall.
        for (qsizetype pieces = 1; pieces <= 12; ++pieces)
            QVERIFY_THROWS_EXCEPTION(TallyFormatError,
                                     detail::ReplyWalker::walk(
                                         reply, {u"GROUP"_qs}, [](const auto &, int) {}, pieces));
    }

    void formatErrorsSayWhy_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("message");
        QTest::newRow("document type")
            << u"<!DOCTYPE ENVELOPE><ENVELOPE/>"_qs
            << u"The reply declares a document type (DTD), which Tally's replies never do"_qs;
        // 257 levels, the smallest depth that is refused; deepestNestingReads shows that 256 are
        // read.
        QTest::newRow("nesting") << u"<A>"_qs.repeated(257) + u"</A>"_qs.repeated(257)
                                 << u"The reply nests elements more than 256 deep"_qs;
    }

    void formatErrorsSayWhy()
    {
        QFETCH(QString, reply);
        QFETCH(QString, message);
        try {
            parseLedgers(reply);
            // Reached only when nothing was thrown, so a reply that is read cannot pass unnoticed.
            QFAIL("the reply was read");
        } catch (const TallyFormatError &error) {
            QCOMPARE(error.message(), message);
        }
    }

    // The tokenizer of the bytes words its own refusals: the reason, and where it was found.
    void byteRefusalsSayWhy_data()
    {
        // Positions count from 0 in bytes of the body as sent. In the first row the envelope's tag
        // takes bytes 0 to 9 and the voucher's 10 to 18, so the wrong end tag begins at 19.
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::newRow("mismatched tag")
            << QByteArray("<ENVELOPE><VOUCHER></LEDGER></ENVELOPE>")
            << u"The element <VOUCHER> is closed by </LEDGER> (at byte 19 of the reply)"_qs;
        QTest::newRow("closing tag at the top")
            << QByteArray("</ENVELOPE>")
            << u"</ENVELOPE> closes no element (at byte 0 of the reply)"_qs;
        // The position is that of the second NAME, not of the tag or the first one.
        QTest::newRow("attribute twice")
            << QByteArray("<ENVELOPE><VOUCHER NAME=\"a\" VCHTYPE=\"b\" NAME=\"c\"/></ENVELOPE>")
            << u"The attribute NAME is given twice in <VOUCHER> (at byte 40 of the reply)"_qs;
        QTest::newRow("undeclared entity")
            << QByteArray("<ENVELOPE>a &nbsp; b</ENVELOPE>")
            << u"The reply uses the entity &nbsp;, which XML does not "
               "declare (at byte 12 of the reply)"_qs;
        QTest::newRow("invalid character reference")
            << QByteArray("<ENVELOPE>&#xFFFE;</ENVELOPE>")
            << u"The reply holds an invalid character reference (at byte 10 of the reply)"_qs;
        QTest::newRow("angle bracket in a value")
            << QByteArray("<ENVELOPE NAME=\"a<b\"/>")
            << u"An attribute's value holds \"<\" (at byte 17 of the reply)"_qs;
        // The position is that of the ">", since the two brackets before it, at 11 and 12, are
        // allowed on their own.
        QTest::newRow("end of CDATA in text")
            << QByteArray("<ENVELOPE>a]]>b</ENVELOPE>")
            << u"The text holds \"]]>\", which XML does not allow there (at byte 13 of the reply)"_qs;
        // The euro sign takes three bytes but is one character in the message. The position is
        // that of the tag's opening bracket at 10.
        QTest::newRow("invalid name")
            << QByteArray("<ENVELOPE><A\xe2\x82\xac/></ENVELOPE>")
            << u"<A\u20ac> is not a valid XML name (at byte 10 of the reply)"_qs;
        // White space before the root is allowed, so the position is 2, after the line break,
        // where the text begins.
        QTest::newRow("text before the root")
            << QByteArray("\r\nTally <ENVELOPE/>")
            << u"The reply holds text before its document element (at byte 2 of the reply)"_qs;
        QTest::newRow("comment with two dashes")
            << QByteArray("<ENVELOPE><!-- a -- b --></ENVELOPE>")
            << u"A comment holds \"--\" (at byte 17 of the reply)"_qs;
        QTest::newRow("declaration not at the start")
            << QByteArray("<ENVELOPE><?xml version=\"1.0\"?></ENVELOPE>")
            << u"An XML declaration stands where only the start allows it (at byte 10 of the "
               "reply)"_qs;
        // QXmlStreamReader mistakes a longer name for a shorter one, and so accepts this.
        QTest::newRow("a control byte in a name")
            << QByteArray("<ENVELOPE><NA\0ME/></ENVELOPE>", 29)
            << u"A tag holds something that is not an attribute (at byte 13 of the reply)"_qs;
        // The reference is not removed from the name, since cleaning leaves markup alone. The name
        // ends before it at byte 13, and what follows is no attribute.
        QTest::newRow("a control reference in a name")
            << QByteArray("<ENVELOPE><NA&#4;ME/></ENVELOPE>")
            << u"A tag holds something that is not an attribute (at byte 13 of the reply)"_qs;
        // The literal is split because C is a hexadecimal digit: written in one piece, it would be
        // taken into the escape before it.
        QTest::newRow("a control byte in an attribute's name")
            << QByteArray("<ENVELOPE><A B\x01"
                          "C=\"1\"/></ENVELOPE>")
            << u"An attribute's name is not followed by \"=\" (at byte 14 of the reply)"_qs;
        // One character more than the limit of 4096. The position is that of the name, just after
        // the bracket.
        QTest::newRow("a name longer than 4096 characters")
            << "<" + QByteArray(4097, 'a') + " >x</a>"
            << u"A name is longer than 4096 characters (at byte 1 of the reply)"_qs;
        // The guards and the ends, as the text entry words them.
        QTest::newRow("cut short")
            << QByteArray("<ENVELOPE><VOUCHER>") << u"Premature end of document."_qs;
        // No piece is added at all for an empty body, so finish() alone has to give the refusal.
        QTest::newRow("empty") << QByteArray() << u"Premature end of document."_qs;
        QTest::newRow("content after the root")
            << QByteArray("<ENVELOPE/><VOUCHER/>") << u"Extra content at end of document."_qs;
        QTest::newRow("document type")
            << QByteArray("<!DOCTYPE ENVELOPE><ENVELOPE/>")
            << u"The reply declares a document type (DTD), which Tally's replies never do"_qs;
        QTest::newRow("nesting") << QByteArray("<A>").repeated(257) +
                                        QByteArray("</A>").repeated(257)
                                 << u"The reply nests elements more than 256 deep"_qs;
    }

    void byteRefusalsSayWhy()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        // One byte at a time, three at a time, and all at once. Message and position must be the
        // same for each, so the tokenizer has to keep count over the pieces.
        for (const qsizetype size : {qsizetype(1), qsizetype(3), body.size() + 1}) {
            detail::ReplyWalker walker({u"VOUCHER"_qs}, [](const detail::XmlTree &, int) {});
            try {
                for (qsizetype at = 0; at < body.size(); at += size)
                    walker.add(body.mid(at, size));
                // Some refusals, such as that of a body cut short, can be known only here, so
                // finish() has to be called before the body counts as read.
                walker.finish();
                QFAIL("the reply was read");
            } catch (const TallyFormatError &error) {
                QCOMPARE(error.message(), message);
            }
        }
    }

    // Every element of the reply as its own object, and every attribute: the bytes read as
    // QXmlStreamReader reads their text, wherever the pieces fall, on what XML and
    // QXmlStreamReader's own ways make of each construct.
    void bytesReadAsQtReadsThem_data()
    {
        // There is no column for the expected result: the text path, run on the decoded body,
        // supplies it. Rows may therefore hold well-formed and refused constructs alike.
        QTest::addColumn<QByteArray>("body");
        // XML turns a carriage return, alone or before a line feed, into one line feed, and the
        // pair may be cut by a piece's end.
        QTest::newRow("line ends in text") << QByteArray("<A>x\r\ny\rz\r</A>\r");
        // In a value, tabs and line breaks as written become spaces, while those given as
        // references keep their character.
        QTest::newRow("line ends in values")
            << QByteArray("<A B=\"x\r\ny\rz\tw\n v\" C=\"&#13;&#10;&#9;\r\"/>");
        QTest::newRow("references") << QByteArray(
            "<A B=\"&lt;&amp;&gt;&apos;&quot;&#x0x41;\">&#65;&#x10000;&#x0X42;&#13;</A>");
        QTest::newRow("quotes in values") << QByteArray("<A B='\"' C=\"'\"/>");
        // Raw "]]>" is not allowed in text, but brackets alone, or with the last character given
        // as a reference, are. The row puts the near misses side by side.
        QTest::newRow("brackets") << QByteArray("<A>]>]]&gt;]&#93;>&#93;&#93;>]]]</A>");
        QTest::newRow("a reference then \"]>\"") << QByteArray("<A>&#93;]></A>");
        // A comment stands between the brackets, so the three characters are never adjacent in the
        // body although they are in the text.
        QTest::newRow("\"]]>\" after a comment") << QByteArray("<A>]<!---->]></A>");
        QTest::newRow("CDATA") << QByteArray("<A><![CDATA[a<b>&]]]]>c<![CDATA[\r\nd\r]]></A>");
        QTest::newRow("comments") << QByteArray("<!--a--><A><!---->x<!--->--></A><!-- b -->");
        QTest::newRow("a comment's \"--\"") << QByteArray("<A><!-- a -- b --></A>");
        // The escape \x3f is a question mark. Written plainly after another one and before ">" it
        // would make a trigraph in C++ before C++17.
        QTest::newRow("instructions")
            << QByteArray("<?a b?><A><?p\xe2\x82\xac?><?_x y?z?\x3f><?xmlx?></A><?q ?>");
        QTest::newRow("an instruction's name checked") << QByteArray("<A><?p\xe2\x82\xac x?></A>");
        QTest::newRow("an instruction named xml") << QByteArray("<A><?XmL?></A>");
        QTest::newRow("declaration")
            << QByteArray("<?xml version='1.0' encoding=\"UTF&#45;8\" standalone=\"no\" ?><A/>");
        // The body is already decoded for the text path, so the name of an encoding is something
        // to check and not something to act on.
        QTest::newRow("declaration, an unknown encoding")
            << QByteArray("<?xml version=\"1.0\" encoding=\"x-any\"?><A/>");
        QTest::newRow("declaration, standalone first")
            << QByteArray("<?xml version=\"1.0\" standalone=\"yes\" encoding=\"x\"?><A/>");
        QTest::newRow("declaration, version 1.1") << QByteArray("<?xml version=\"1.1\"?><A/>");
        QTest::newRow("declaration, another attribute")
            << QByteArray("<?xml version=\"1.0\" foo=\"x\"?><A/>");
        QTest::newRow("declaration after a space") << QByteArray(" <?xml version=\"1.0\"?><A/>");
        QTest::newRow("declaration after a byte-order mark")
            << QByteArray("\xef\xbb\xbf<?xml version=\"1.0\"?><A/>");
        // Letters of two and three bytes in names, so a piece of one byte ends inside a name and
        // the checks must wait for the whole character.
        QTest::newRow("non-ASCII names")
            << QByteArray("<\xc3\xa9t\xc2\xb7 \xe2\x82\xac=\"1\" a:\xd9\xa1=\"2\" "
                          "^b=\"3\">x</\xc3\xa9t\xc2\xb7>");
        QTest::newRow("a name beyond the BMP") << QByteArray("<a\xf0\x9f\x98\x80/>");
        QTest::newRow("prefixes") << QByteArray("<U:A U:B=\"1\" B=\"2\"><U:C/></U:A>");
        QTest::newRow("a prefix without a name") << QByteArray("<A B:=\"1\"/>");
        QTest::newRow("two colons") << QByteArray("<A B:C:D=\"1\"/>");
        QTest::newRow("attributes differing in case") << QByteArray("<A b=\"1\" B=\"2\"/>");
        // X stands first and last with 41 other attributes between, Y and Z0 to Z39. A check for
        // doubles that looks back only a short way would miss it.
        QTest::newRow("an attribute twice, far apart")
            << "<A " + QByteArray("X=\"1\" ") + QByteArray(" Y=\"2\"").repeated(1) +
                   [] {
                       QByteArray many;
                       for (int k = 0; k < 40; ++k)
                           many += " Z" + QByteArray::number(k) + "=\"v\"";
                       return many;
                   }() +
                   " X=\"3\"/>";
        QTest::newRow("spaces in tags") << QByteArray("<A\tB\n=\n'1'\r\n></A >");
        QTest::newRow("no space between attributes") << QByteArray("<A B=\"1\"C=\"2\"/>");
        QTest::newRow("after the root") << QByteArray("<A/>\r\n<!-- c --><?p x?> \t");
        QTest::newRow("text after the root") << QByteArray("<A/>x");
        QTest::newRow("a reference after the root") << QByteArray("<A/>&#32;");
        QTest::newRow("a document type after the root") << QByteArray("<A/><!DOCTYPE A>");
        QTest::newRow("a document type inside") << QByteArray("<A><!DOCTYPE A></A>");
        QTest::newRow("CDATA before the root") << QByteArray("<![CDATA[x]]><A/>");
        QTest::newRow("two byte-order marks") << QByteArray("\xef\xbb\xbf\xef\xbb\xbf<A/>");
        QTest::newRow("a byte-order mark in text and values")
            << QByteArray("<A B=\"\xef\xbb\xbfx\">\xef\xbb\xbf</A>");
        // The same characters and references in a value, in text, in a comment, in CDATA and in an
        // instruction, which are the places where cleaning applies.
        QTest::newRow("control characters where Tally writes them")
            << QByteArray("<A B=\"x\x01&#4;'\" C='\"&#31;\x1f'>t&#4;\x02<!--\x03&#4;>-->"
                          "<![CDATA[\x04&#4;]>]]><?p \x05&#4;>?>\xef\xbf\xbe</A>");
        // Here they stand in names and in the space of tags, where they are left for the parser to
        // deal with.
        QTest::newRow("control characters in markup")
            << QByteArray("<A><B\x01/><C&#4;/><D E\x02=\"1\"/><F G=\">\"\x03/></F\x04></A>");
        QTest::newRow("only white space") << QByteArray(" \r\n");
        QTest::newRow("only a comment") << QByteArray("<!-- only -->");
    }

    void bytesReadAsQtReadsThem()
    {
        QFETCH(QByteArray, body);
        // Both paths start from the same bytes; only this one has them decoded beforehand.
        const QString text = decodeReply(body);
        // Every name after a "<" is an object; every name before a "=" is looked up.
        QList<QString> elements;
        // The lists may also catch pieces of comments, instructions or text. That does no harm: no
        // element bears such a name, and an attribute looked up in vain gives the same mark on
        // both sides.
        QList<QString> attributes;
        static const QRegularExpression tag(u"<([^\\s/>=<\"']+)"_qs);
        static const QRegularExpression key(u"([^\\s/>=<\"']+)\\s*="_qs);
        for (const auto &m : tag.globalMatch(text))
            elements.append(m.captured(1));
        for (const auto &m : key.globalMatch(text))
            attributes.append(m.captured(1));
        // Writes the object and everything inside it, which take the indexes from i up to but not
        // including tree.end(i). Nested objects therefore appear in the lines of their parents as
        // well as on their own.
        const auto written = [&](const detail::XmlTree &tree, int i) {
            QString object;
            for (int j = i; j < tree.end(i); ++j) {
                object += tree.name(j);
                object += u'|';
                object += tree.textView(j);
                object += u'|';
                // The dash marks an attribute that is missing, so that it differs from one with an
                // empty value.
                for (const QString &a : attributes)
                    object += a + u'=' + tree.attribute(j, a).value_or(u"-"_qs) + u'|';
                object += u'\n';
            }
            return object;
        };
        QStringList expected;
        try {
            detail::ReplyWalker::walk(text, elements, [&](const detail::XmlTree &tree, int i) {
                expected.append(written(tree, i));
            });
        } catch (const TallyFormatError &) {
            // Replaces what was collected before the refusal. How many objects a path hands out
            // before it fails may differ, and so may the wording; that it refuses may not.
            expected = QStringList{u"refused"_qs};
        }
        for (const qsizetype size :
             {qsizetype(1), qsizetype(2), qsizetype(3), qsizetype(7), body.size() + 1}) {
            QStringList got;
            // The walker is new for every size, as it holds the state of one body.
            detail::ReplyWalker walker(elements, [&](const detail::XmlTree &tree, int i) {
                got.append(written(tree, i));
            });
            try {
                for (qsizetype at = 0; at < body.size(); at += size)
                    walker.add(body.mid(at, size));
                walker.finish();
            } catch (const TallyFormatError &) {
                got = QStringList{u"refused"_qs};
            }
            // Compares the number, order and full content of the objects, or the refusal on both
            // sides.
            QCOMPARE(got, expected);
        }
    }

    // Which characters may begin or go on in an element's name, against QXmlStreamReader,
    // for every character of the BMP.
    void nameCharactersAsQt()
    {
        // No element is asked for, so the walker collects nothing and the answer is merely whether
        // the reply is well-formed.
        const auto accepted = [](const QString &text) {
            try {
                detail::ReplyWalker::walk(text, {}, [](const detail::XmlTree &, int) {});
                return true;
            } catch (const TallyFormatError &) {
                return false;
            }
        };
        // The whole body goes in as one piece; finish() is needed, or a tag left open would be
        // accepted.
        const auto acceptedBytes = [](const QByteArray &body) {
            detail::ReplyWalker walker({}, [](const detail::XmlTree &, int) {});
            try {
                walker.add(body);
                walker.finish();
                return true;
            } catch (const TallyFormatError &) {
                return false;
            }
        };
        // Starts after the space. A slash and ">" end a name instead of belonging to it,
        // surrogates are no characters alone, and U+FFFE and U+FFFF are among those that cleaning
        // handles.
        for (char32_t c = 0x21; c < 0x10000; ++c) {
            if (QChar::isSurrogate(c) || c == 0xFFFE || c == 0xFFFF || c == '/' || c == '>')
                continue;
            const QString character = QString::fromUcs4(&c, 1);
            // The same character as the first of a name and as a later one, since XML allows more
            // characters in the second place, digits for instance.
            for (const QString &text :
                 {u"<"_qs + character + u"/>"_qs, u"<a"_qs + character + u"/>"_qs}) {
                // Only agreement is asked for. Most characters refused by one path are expected to
                // be refused by the other too, and that passes.
                if (accepted(text) != acceptedBytes(text.toUtf8()))
                    QFAIL(qPrintable(u"U+%1 in %2"_qs.arg(uint(c), 4, 16, QChar(u'0')).arg(text)));
            }
        }
    }

    // Nesting as deep as allowed reads, every nested object on its own; each element is
    // looked at a bounded number of times, so such a reply reads like any other.
    void deepestNestingReads()
    {
        // The envelope, 254 ledgers and the GUID or address in the innermost one make 1 + 254 + 1
        // = 256 levels, the most allowed.
        const QString reply =
            u"<ENVELOPE>"_qs +
            u"<LEDGER NAME=\"L\"><GUID>g</GUID><ADDRESS>a</ADDRESS>"_qs.repeated(254) +
            u"</LEDGER>"_qs.repeated(254) + u"</ENVELOPE>"_qs;
        const QList<TallyLedger> ledgers = parseLedgers(reply);
        // Each nested ledger is reported as an object of its own, not only the outermost.
        QCOMPARE(ledgers.size(), 254);
        QCOMPARE(ledgers.last().address, std::optional<QString>(u"a"_qs));
    }

    // The text inside CDATA may hold "]]" and ">" apart; wherever the pieces fall, it reads.
    void cdataReadsInAnyPieces()
    {
        // The section ends with four brackets and ">". The first two are text and the last two
        // close it, which a scanner can tell only when it has seen the ">".
        const QString reply =
            u"<ENVELOPE><VOUCHER><NARRATION><![CDATA[a ]] > b]]]]></NARRATION></VOUCHER></ENVELOPE>"_qs;
        for (qsizetype pieces = 1; pieces <= 12; ++pieces) {
            QStringList texts;
            detail::ReplyWalker::walk(
                reply, {u"VOUCHER"_qs},
                [&](const detail::XmlTree &tree, int i) { texts.append(tree.text(i)); }, pieces);
            // The list must hold one text exactly, so a voucher given twice or never also fails.
            QCOMPARE(texts, QStringList{u"a ]] > b]]"_qs});
        }
    }

    // Tab and line breaks written as references are the characters they name.
    void lineBreaksAndTabsKept()
    {
        // A line break written directly would be normalised to a line feed. As references, both
        // characters have to arrive, in the narration and in the address.
        const QString reply =
            u"<ENVELOPE><VOUCHER><DATE>20240405</DATE><GUID>g</GUID><NARRATION>Paid&#13;&#10;by "
            "cheque&#9;no. 5</NARRATION></VOUCHER><LEDGER NAME=\"L\"><GUID>l</GUID>"
            "<ADDRESS>12 MG Road&#13;&#10;Pune</ADDRESS></LEDGER></ENVELOPE>"_qs;
        // value(0) gives a default record for an empty list, so a reply that yields nothing fails
        // the comparison instead of reading past the end.
        QCOMPARE(parseVouchers(reply).value(0).narration, u"Paid\r\nby cheque\tno. 5"_qs);
        QCOMPARE(parseLedgers(reply).value(0).address,
                 std::optional<QString>(u"12 MG Road\r\nPune"_qs));
    }

    // An amount Tally does not write leaves the voucher or ledger unreadable: kept, named
    // and without what could not be read, so that the run says which it was.
    void unreadableAmounts_data()
    {
        // The first column is an entry added to an otherwise readable voucher, the second the
        // amount inside it that the message has to quote.
        QTest::addColumn<QString>("entries");
        QTest::addColumn<QString>("text");
        QTest::newRow("ledger line")
            << u"<ALLLEDGERENTRIES.LIST><LEDGERNAME>Cash</LEDGERNAME><AMOUNT>1e400</AMOUNT>"
               "</ALLLEDGERENTRIES.LIST>"_qs
            << u"1e400"_qs;
        QTest::newRow("older ledger line")
            << u"<LEDGERENTRIES.LIST><LEDGERNAME>Cash</LEDGERNAME><AMOUNT>1,000.00-</AMOUNT>"
               "</LEDGERENTRIES.LIST>"_qs
            << u"1,000.00-"_qs;
        // The stock entry has no ledger either, which alone would just empty the stock. The
        // unreadable amount goes further and marks the voucher.
        QTest::newRow("stock line")
            << u"<ALLINVENTORYENTRIES.LIST><STOCKITEMNAME>W</STOCKITEMNAME><BILLEDQTY>1 Nos"
               "</BILLEDQTY><AMOUNT>12,34,5</AMOUNT></ALLINVENTORYENTRIES.LIST>"_qs
            << u"12,34,5"_qs;
        QTest::newRow("accounting allocation")
            << u"<ALLINVENTORYENTRIES.LIST><ACCOUNTINGALLOCATIONS.LIST><LEDGERNAME>Sales"
               "</LEDGERNAME><AMOUNT>(5.00)</AMOUNT></ACCOUNTINGALLOCATIONS.LIST>"
               "</ALLINVENTORYENTRIES.LIST>"_qs
            << u"(5.00)"_qs;
        // The line's own amount of 10 reads well; the bad one is a level deeper, in the bill, and
        // still counts against the whole voucher.
        QTest::newRow("bill allocation")
            << u"<ALLLEDGERENTRIES.LIST><LEDGERNAME>Party</LEDGERNAME><AMOUNT>10</AMOUNT>"
               "<BILLALLOCATIONS.LIST><NAME>INV-1</NAME><BILLTYPE>Agst Ref</BILLTYPE>"
               "<AMOUNT>1e300</AMOUNT></BILLALLOCATIONS.LIST></ALLLEDGERENTRIES.LIST>"_qs
            << u"1e300"_qs;
        // The form is right, and the limit of amounts refuses it, as in the amount rows.
        QTest::newRow("beyond money") << u"<ALLLEDGERENTRIES.LIST><LEDGERNAME>Cash</LEDGERNAME>"
                                         "<AMOUNT>123456789012345678901234567890</AMOUNT>"
                                         "</ALLLEDGERENTRIES.LIST>"_qs
                                      << u"123456789012345678901234567890"_qs;
    }

    void unreadableAmounts()
    {
        QFETCH(QString, entries);
        QFETCH(QString, text);
        // The voucher starts with a readable line of -10, so an empty list of lines at the end
        // shows that good lines are dropped along with the bad one.
        const QString reply = u"<ENVELOPE><VOUCHER VCHTYPE=\"Sales\"><DATE>20240405</DATE><GUID>g"
                              "</GUID><VOUCHERNUMBER>7</VOUCHERNUMBER><ALLLEDGERENTRIES.LIST>"
                              "<LEDGERNAME>Cash</LEDGERNAME><AMOUNT>-10</AMOUNT>"
                              "</ALLLEDGERENTRIES.LIST>"_qs +
                              entries + u"</VOUCHER></ENVELOPE>"_qs;
        const QList<TallyVoucher> vouchers = parseVouchers(reply);
        QCOMPARE(vouchers.size(), 1);
        // GUID and number stay, as they are what the voucher is named by when the failure is
        // reported.
        QCOMPARE(vouchers[0].guid, u"g"_qs);
        QCOMPARE(vouchers[0].number, u"7"_qs);
        QCOMPARE(vouchers[0].unreadable, u"the amount \"%1\" cannot be read"_qs.arg(text));
        QVERIFY(vouchers[0].lines.isEmpty() && vouchers[0].againstBills.isEmpty());

        // The same text as an opening balance. The message then says in front which field it was,
        // which the voucher's message does not. Escaping keeps the text from being taken as
        // markup.
        const QList<TallyLedger> ledgers = parseLedgers(
            u"<ENVELOPE><LEDGER NAME=\"L\"><GUID>l</GUID><OPENINGBALANCE>%1</OPENINGBALANCE>"
            "</LEDGER></ENVELOPE>"_qs.arg(text.toHtmlEscaped()));
        QCOMPARE(ledgers.size(), 1);
        QCOMPARE(ledgers[0].unreadable,
                 u"its opening balance: the amount \"%1\" cannot be read"_qs.arg(text));
        QCOMPARE(ledgers[0].openingBalance, OptionalAmount());
    }

    // Bill allocations read their amounts like every other amount: grouped, with Dr or Cr.
    void billAmountsReadAsAmounts()
    {
        // Three bills in one line: 1,23,456.00 grouped, -1,000.00 with a suffix, and one with an
        // empty amount.
        const QString reply =
            u"<ENVELOPE><VOUCHER><DATE>20240405</DATE><GUID>g</GUID><ALLLEDGERENTRIES.LIST>"
            "<LEDGERNAME>Party</LEDGERNAME><AMOUNT>1,24,456.00</AMOUNT>"
            "<BILLALLOCATIONS.LIST><NAME>INV-1</NAME><BILLTYPE>Agst Ref</BILLTYPE>"
            "<AMOUNT>1,23,456.00</AMOUNT></BILLALLOCATIONS.LIST>"
            "<BILLALLOCATIONS.LIST><NAME>INV-2</NAME><BILLTYPE>Agst Ref</BILLTYPE>"
            "<AMOUNT>-1,000.00 Cr</AMOUNT></BILLALLOCATIONS.LIST>"
            "<BILLALLOCATIONS.LIST><NAME>INV-3</NAME><BILLTYPE>Agst Ref</BILLTYPE>"
            "<AMOUNT></AMOUNT></BILLALLOCATIONS.LIST>"
            "</ALLLEDGERENTRIES.LIST></VOUCHER></ENVELOPE>"_qs;
        const TallyVoucher voucher = parseVouchers(reply).value(0);
        // An empty amount is no unreadable one, so the voucher is not marked by the third bill.
        QCOMPARE(voucher.unreadable, QString());
        // The sign is dropped, so -1,000.00 Cr is entered as 1000, and the bill without an amount
        // is not entered.
        QCOMPARE(voucher.againstBills.entries(),
                 (QList<BillAmounts::Entry>{{u"INV-1"_qs, 123456}, {u"INV-2"_qs, 1000}}));
    }

    // A reply is fed to the parser in chunks of 65536 characters; content after the root that
    // starts exactly at a chunk's end must still be checked.
    void contentAfterTheRootAtAChunkEdge()
    {
        const QString head = u"<ENVELOPE><GROUP NAME=\"A\"><GUID>g-a</GUID></GROUP>"_qs;
        const QString tail = u"</ENVELOPE>"_qs;
        // The padding makes up whatever head and tail leave free, so the root's last character is
        // the last of the first chunk and anything added starts the second.
        const QString root = head + QString(65536 - head.size() - tail.size(), u' ') + tail;
        QCOMPARE(root.size(), 65536);

        // White space and comments may follow the root. This shows that the check at the edge does
        // not refuse what XML allows.
        QCOMPARE(parseGroups(root + u"\r\n<!-- end -->\r\n"_qs).size(), 1);
        // A second root element, starting as the first character of the next chunk.
        QVERIFY_THROWS_EXCEPTION(
            TallyFormatError, parseGroups(root + u"<GROUP NAME=\"B\"><GUID>g-b</GUID></GROUP>"_qs));
        // Markup that begins and never ends, one character long, must not be lost as the remainder
        // of the last chunk.
        QVERIFY_THROWS_EXCEPTION(TallyFormatError, parseGroups(root + u"<"_qs));
    }

    // Names with references to strip and characters outside the BMP land on every position
    // relative to the chunk edges of a reply of several chunks.
    void largeReplyAcrossChunks()
    {
        QString reply = u"<ENVELOPE>\r\n"_qs;
        const int count = 6000;
        // The digits of the number and the 0 to 6 letters from i % 7 change the length of each
        // record, so its parts shift against the chunk edges instead of falling in the same place
        // again.
        for (int i = 0; i < count; ++i)
            reply += u"<GROUP NAME=\"G&#4;%1 \U0001F600\x01\"><GUID>guid-%1</GUID>"
                     "<PARENT>P&amp;%2</PARENT><ALTERID> %1</ALTERID></GROUP>\r\n"_qs.arg(i)
                         .arg(QString(i % 7, u'x'));
        reply += u"</ENVELOPE>"_qs;
        // Makes sure that the reply still spans several chunks if the record is ever shortened;
        // otherwise the test would pass without testing the edges.
        QVERIFY(reply.size() > 4 * 65536);

        const QList<TallyGroup> groups = parseGroups(reply);
        QCOMPARE(groups.size(), count);
        for (int i = 0; i < count; ++i) {
            // The reference and the raw control character are gone, and the pair for U+1F600 is
            // whole.
            QCOMPARE(groups[i].name, u"G%1 \U0001F600"_qs.arg(i));
            QCOMPARE(groups[i].parent, u"P&"_qs + QString(i % 7, u'x'));
            QCOMPARE(groups[i].alterId, i);
        }
    }

    void decodeReplacesBadBytes()
    {
        // E9 opens a sequence of three bytes, but a plain letter follows, so it alone is replaced
        // and the t is kept. FF can begin nothing and is replaced too.
        QCOMPARE(decodeReply("<A>caf\xc3\xa9 \xe9t\xff</A>"), u"<A>caf\u00e9 \ufffdt\ufffd</A>"_qs);
        QCOMPARE(decodeReply({}), QString());
    }

    // A reply that begins with a UTF-16 byte-order mark is UTF-16 (it cannot be UTF-8).
    void utf16WithByteOrderMark_data()
    {
        // The last column counts bytes and not replacement characters.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("malformed");
        const QString name = u"<A>Caf\u00e9 \U0001F600</A>"_qs;
        QTest::newRow("little-endian") << utf16(name, true) << name << 0;
        QTest::newRow("big-endian") << utf16(name, false) << name << 0;
        // The odd byte cannot make a unit: one replacement character, one byte counted.
        QTest::newRow("odd last byte") << utf16(u"<A/>"_qs, true) + 'x' << u"<A/>\ufffd"_qs << 1;
        // One unit is replaced by one character, but it counts as 2, for its two bytes.
        QTest::newRow("unpaired surrogate")
            << utf16(u"<A>"_qs + QChar(0xD83D) + u"</A>"_qs, true) << u"<A>\ufffd</A>"_qs << 2;
        // Only the first mark is dropped; the second is read as U+FEFF and is no malformed byte.
        // The length is given because the body holds a zero byte, at which the constructor would
        // otherwise stop.
        QTest::newRow("a second mark is text") << QByteArray("\xff\xfe\xff\xfe"
                                                             "A\0",
                                                             6)
                                               << u"\ufeffA"_qs << 0;
        // Without a mark the reply is UTF-8 as ever.
        QTest::newRow("no mark") << QByteArray("<\0A\0/\0>\0", 8) << u"<\0A\0/\0>\0"_qs << 0;
    }

    void utf16WithByteOrderMark()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QFETCH(int, malformed);
        qsizetype counted = -1;
        QCOMPARE(decodeReply(bytes, &counted), text);
        QCOMPARE(counted, qsizetype(malformed));
    }

    void utf16ReplyReads()
    {
        // Written without the helper utf16, whose name the local variable below hides in this
        // slot.
        QFile file(QStringLiteral(FENBRIDGE_TEST_DATA "/tally/companies.xml"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = decodeReply(file.readAll());
        QByteArray utf16("\xff\xfe");
        // text.utf16() gives the units in the machine's own byte order, which agrees with the mark
        // FF FE on a little-endian machine. Each unit takes two bytes.
        utf16.append(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
        QCOMPARE(parseCompanies(decodeReply(utf16)), parseCompanies(text));
    }

    // Counted as the decoder replaces them: a broken sequence's lead and the continuation
    // bytes it took go together, every other stray byte alone.
    void malformedBytesCounted_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("malformed");
        // The input holds a genuine U+FFFD, which must not count. The count can therefore not be
        // had by looking for U+FFFD in the decoded text.
        QTest::newRow("well-formed, U+FFFD itself among it")
            << QByteArray("caf\xc3\xa9 \xef\xbf\xbd \xf0\x9f\x93\x92") << 0;
        // FF, 80 and BF each stand alone and count 1, which makes 3.
        QTest::newRow("stray bytes") << QByteArray("\xff a \x80\xbf") << 3;
        // Two bytes of a sequence of three and three bytes of a sequence of four: 2 + 3 is 5,
        // though they decode to fewer characters. The literal is split so that the A is not taken
        // into the escape.
        QTest::newRow("cut short") << QByteArray("\xe2\x82"
                                                 "A \xf0\x9f\x93")
                                   << 5;
        // Longer forms than the character needs are not valid UTF-8: two bytes and three bytes, 5
        // in all.
        QTest::newRow("overlong") << QByteArray("\xc0\xaf \xe0\x80\x80") << 5;
        // Three bytes that would encode a surrogate and four for a number past the last character
        // of Unicode, 7 in all.
        QTest::newRow("surrogate and beyond U+10FFFF")
            << QByteArray("\xed\xa0\x80 \xf4\x90\x80\x80") << 7;
        // The body ends where the second byte should come, so the decoder has to settle the open
        // sequence at its end.
        QTest::newRow("at the very end") << QByteArray("ok\xc3") << 1;
    }
    void malformedBytesCounted()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, malformed);
        // The separate count and the one decodeReply gives must agree, since either may be asked
        // for.
        QCOMPARE(malformedBytes(bytes), qsizetype(malformed));
        qsizetype counted = -1;
        decodeReply(bytes, &counted);
        QCOMPARE(counted, qsizetype(malformed));
    }

    void clean_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("cleaned");
        // The numbers are the edges of what is removed: 0 and 31 at the ends, and 11 and 12
        // between the kept 10 and 13.
        QTest::newRow("control references") << u"A&#4;B&#0;C&#31;D&#11;&#12;E"_qs << u"ABCDE"_qs;
        // Tab and line breaks are characters of the text (addresses, narrations).
        QTest::newRow("white space references")
            << u"Paid&#13;&#10;by cheque&#9;no. 5"_qs << u"Paid&#13;&#10;by cheque&#9;no. 5"_qs;
        // Nothing here has the exact form that is removed: hexadecimal, zero-padded, printable
        // characters, no digits, and one without its semicolon.
        QTest::newRow("kept references")
            << u"&#x4;&#04;&#32;&#65;&#;&#1"_qs << u"&#x4;&#04;&#32;&#65;&#;&#1"_qs;
        QTest::newRow("raw characters") << u"a\x01\x08\x0b\x0c\x0e\x1f\ufffe\uffffb"_qs << u"ab"_qs;
        QTest::newRow("kept white space") << u"a\tb\r\nc"_qs << u"a\tb\r\nc"_qs;
        // Taking out the inner reference leaves "&#" and ";" side by side. The result is not read
        // again.
        QTest::newRow("one pass only") << u"&#&#4;;"_qs << u"&#;"_qs;
        // Steps run in order: a reference that only appears once a raw character is gone stays.
        QTest::newRow("raw inside a reference") << u"&#\x01"
                                                   "1;"_qs
                                                << u"&#1;"_qs;
        QTest::newRow("astral kept") << u"\U0001F600&#4;"_qs << u"\U0001F600"_qs;
        // Only text and values are cleaned; names and the space of tags keep what they hold.
        const QString markup = u"<NA\0ME A&#4;B=\"1\"\x01/></NA\x1f"
                               "ME><!DOCTYPE A\x02>"_qs;
        // The text is its own expected result. A scan that took the tags for text would change it.
        QTest::newRow("names and tags kept") << markup << markup;
        // Both kinds of quotes, the text between the tags, and text after the last tag are
        // cleaned; the markup around them is untouched.
        QTest::newRow("values and text cleaned")
            << u"<A B=\"x&#4;\x01y\" C='&#31;'>t&#4;\x01</A>&#4;"_qs
            << u"<A B=\"xy\" C=''>t</A>"_qs;
        // A quote of the other kind is content and does not end the value. Were it to end it, the
        // scan would take values for tags from there on. The control character in the tag's space
        // stays.
        QTest::newRow("quotes of the other kind in values")
            << u"<A B=\"'&#4;\" C='\"&#4;'\x01/>"_qs << u"<A B=\"'\" C='\"'\x01/>"_qs;
        // If the ">" in the value ended the tag, the rest would count as text and lose its
        // reference.
        QTest::newRow("\">\" in a value ends no tag")
            << u"<A B=\">\" C&#4;D=\"1\">"_qs << u"<A B=\">\" C&#4;D=\"1\">"_qs;
        // A ">" inside each construct does not end it, so what comes after is still content and is
        // cleaned.
        QTest::newRow("comments, CDATA and instructions cleaned")
            << u"<!--&#4;>\x01--><![CDATA[&#4;]>\x02]]><?p &#4;>\x03?>\x04"_qs
            << u"<!-->--><![CDATA[]>]]><?p >?>"_qs;
    }

    void clean()
    {
        QFETCH(QString, text);
        QFETCH(QString, cleaned);
        // Qualified because the slot's own name hides the function inside this class.
        QCOMPARE(tallyreaders::clean(text), cleaned);
        // The patterns know nothing of markup and would clean names too, so they serve as a
        // reference only for texts without a tag.
        if (!text.contains(u'<'))
            QCOMPARE(cleanByPattern(text), cleaned);
        // In pieces, down to one character at a time.
        for (qsizetype budget = 1; budget <= 3; ++budget) {
            QString pieces;
            // The state carries what the scan knows, such as standing inside a value, from one
            // call to the next, so one object must serve the whole text and a new text needs a new
            // one.
            detail::CleanState state;
            // cleanSome appends to pieces and returns where to go on. The loop ends only if every
            // call moves forward, even with a budget of 1.
            for (qsizetype pos = 0; pos < text.size();)
                pos = detail::cleanSome(text, pos, budget, pieces, state);
            QCOMPARE(pieces, cleaned);
        }
    }

    // The readers clean a reply piece by piece; any split must give the text the two
    // patterns give, without breaking a surrogate pair.
    void cleanInPiecesAgreesWithPatterns()
    {
        QRandomGenerator random(9000);
        // Mostly the parts of references, so that whole, kept, broken and nested ones all come up
        // by chance, with raw controls, a kept tab and a character of two units among them.
        const QStringList alphabet = {u"&"_qs,  u"#"_qs, u"0"_qs,      u"1"_qs,         u"3"_qs,
                                      u"4"_qs,  u"9"_qs, u";"_qs,      u"x"_qs,         u"\x01"_qs,
                                      u"\t"_qs, u"a"_qs, u"\ufffe"_qs, u"\U0001F600"_qs};
        for (int i = 0; i < 5000; ++i) {
            QString text;
            // From 0 to 15 entries, as bounded() leaves out its upper end.
            const int length = int(random.bounded(16));
            for (int k = 0; k < length; ++k)
                text += alphabet[int(random.bounded(alphabet.size()))];
            const QString expected = cleanByPattern(text);
            QCOMPARE(tallyreaders::clean(text), expected);
            const qsizetype budget = 1 + random.bounded(4);
            QString pieces;
            qsizetype pos = 0;
            detail::CleanState state;
            while (pos < text.size()) {
                pos = detail::cleanSome(text, pos, budget, pieces, state);
                // After each call the output may not end in half a pair unless the text is at its
                // end. Handing such a piece to the parser would split one character into two
                // invalid halves.
                QVERIFY(pieces.isEmpty() || !pieces.back().isHighSurrogate() || pos == text.size());
            }
            QCOMPARE(pieces, expected);
        }
    }

    // The readers of bytes against the readers of text on the same replies, Tally's quirks
    // included: every fixture, malformed and cut-short sequences, byte-order marks, UTF-16,
    // a declaration that names another encoding, and replies that must be refused.
    void bodiesReadAsTheirText_data()
    {
        // As in readsAsText, the expected side comes from the text path, so rows need only a body,
        // and a refusal is as good a result as records.
        QTest::addColumn<QByteArray>("body");
        for (const char *name :
             {"companies.xml", "groups.xml", "ledgers.xml", "stock_items.xml", "vouchers.xml"})
            QTest::newRow(name) << fixtureBytes(name);
        const QByteArray vouchers = fixtureBytes("vouchers.xml");
        const QByteArray groups = fixtureBytes("groups.xml");
        QByteArray mangled = vouchers;
        // A stray FF, a sequence cut short, a whole rupee sign, an overlong form and an encoded
        // surrogate, so good and bad bytes stand side by side within one text.
        mangled.replace("Goods sold", "Goods \xff\xe2\x82 sold \xe2\x82\xb9 \xc0\xaf\xed\xa0\x80");
        mangled.replace("Sharma &amp; Sons", "Sharma \xf0\x9f\x93 &amp; \xf4\x90\x80\x80Sons");
        QTest::newRow("malformed bytes") << mangled;
        QTest::newRow("cut short at the end") << QByteArray("<ENVELOPE/>\xf0\x9f");
        QTest::newRow("UTF-8 byte-order mark") << QByteArray("\xef\xbb\xbf") + groups;
        // A single mark at the start belongs to the encoding; what becomes of further ones must be
        // the same on both paths.
        QTest::newRow("two UTF-8 byte-order marks")
            << QByteArray("\xef\xbb\xbf\xef\xbb\xbf") + groups;
        QTest::newRow("three UTF-8 byte-order marks")
            << QByteArray("\xef\xbb\xbf\xef\xbb\xbf\xef\xbb\xbf") + groups;
        const QString vouchersText = decodeReply(vouchers);
        const QString companiesText = decodeReply(fixtureBytes("companies.xml"));
        QTest::newRow("companies in UTF-16") << utf16(companiesText, false);
        QByteArray badNames = fixtureBytes("companies.xml");
        // Malformed bytes in a name and, below, in a GUID next to a reference that cleaning
        // removes, so decoding and cleaning have to work in the right order.
        badNames.replace("Rolled Over", "Rolled \xc3 Over\xe2\x82");
        badNames.replace("guid-acme", "guid-\xff&#4;acme");
        QTest::newRow("companies with malformed bytes") << badNames;
        QTest::newRow("a company list cut inside a company")
            << fixtureBytes("companies.xml")
                   .left(fixtureBytes("companies.xml").indexOf("<BOOKSFROM>"));
        // The end tag closes nothing that is open, after a field of the company has been read.
        QTest::newRow("a company list with a stray end tag") << QByteArray(
            "<ENVELOPE><COMPANY NAME=\"A\"><GUID>g</GUID></NAME></COMPANY></ENVELOPE>");
        QTest::newRow("UTF-16 little-endian") << utf16(vouchersText, true);
        QTest::newRow("UTF-16 big-endian") << utf16(vouchersText, false);
        QString broken = decodeReply(groups);
        // A whole pair stands beside a high unit followed by a letter and a low unit with nothing
        // before it, the two ways of being unpaired.
        broken.replace(u"Sundry"_qs,
                       u"Sun\U0001F600dry"_qs + QChar(0xD83D) + u"x"_qs + QChar(0xDE00));
        QTest::newRow("UTF-16, unpaired surrogates") << utf16(broken, true);
        // The last unit waits for a partner that never comes, so it has to be settled when the
        // body ends.
        QTest::newRow("UTF-16, a high surrogate last")
            << utf16(u"<ENVELOPE/>"_qs + QChar(0xD83D), false);
        QTest::newRow("UTF-16, an odd last byte") << utf16(u"<ENVELOPE/>"_qs, true) + 'x';
        QTest::newRow("UTF-16, a second mark") << utf16(QChar(0xFEFF) + decodeReply(groups), true);
        QTest::newRow("UTF-16, a second and a third mark")
            << utf16(u"\ufeff\ufeff"_qs + decodeReply(groups), false);
        // With no mark this is taken as UTF-8, in which every second byte of plain text is zero.
        QTest::newRow("UTF-16 without a mark") << utf16(decodeReply(groups), true, false);
        QByteArray declared = groups;
        // C3 BC is one character in UTF-8 and two in ISO-8859-1, so a path that followed the
        // declaration below would give another name.
        declared.replace("Sundry", "S\xc3\xbcndry");
        QTest::newRow("another encoding declared")
            << QByteArray("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n") + declared;
        QTest::newRow("an encoding Qt does not know declared")
            << QByteArray("<?xml version=\"1.0\" encoding=\"x-tally-unknown\"?>") + declared;
        QByteArray controls = groups;
        // The literals are split before letters that are hexadecimal digits, which would otherwise
        // be taken into the escapes. References to be removed, ones to be kept and an unfinished
        // one stand in the same name.
        controls.replace("Sundry Debtors", "Sun&#4;dry&#31;&#13;&#10;\x01"
                                           "De\xef\xbf\xbe"
                                           "bt&#9;ors&#3");
        controls.replace("Current Assets</PARENT>", "Cur&#0;rent\x1f &#x4A; Assets]]&gt;</PARENT>");
        QTest::newRow("control references and characters") << controls;
        // Several chunks, with many-byte characters and references astride their edges.
        QByteArray large = vouchers;
        const qsizetype open = large.indexOf("<VOUCHER ");
        // The 10 is the length of the end tag, so close lies just behind the last voucher.
        const qsizetype close = large.lastIndexOf("</VOUCHER>") + 10;
        QByteArray one = large.mid(open, close - open);
        one.replace("Goods sold", "Goods \xe0\xa4\xa8\xe0\xa4\xae&#4; \xf0\x9f\x98\x80 sold\xff");
        // Every copy holds all the vouchers and is followed by i spaces, 0 to 59, so the copies do
        // not lie at equal distances and the chunk edges cut them in different places. Inserting
        // at close keeps them inside the envelope.
        for (int i = 0; i < 60; ++i)
            large.insert(close, one + QByteArray(i, ' '));
        // Guards the purpose of the row: with a smaller body no edges would be crossed.
        QVERIFY(large.size() > 4 * 65536);
        QTest::newRow("a large reply") << large;
        QTest::newRow("a large reply in UTF-16") << utf16(decodeReply(large), true);
        // Refused alike.
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("one byte") << QByteArray("<");
        QTest::newRow("truncated") << vouchers.left(vouchers.indexOf("guid-old-form"));
        QTest::newRow("end of CDATA in text")
            << QByteArray("<ENVELOPE><NARRATION>a ]]> b</NARRATION></ENVELOPE>");
        QTest::newRow("document type")
            << QByteArray("<!DOCTYPE ENVELOPE [<!ENTITY co \"Evil\">]><ENVELOPE/>");
        // 257 levels, one past the limit, so both paths have to give the shared message.
        QTest::newRow("nested past 256")
            << QByteArray("<A>").repeated(257) + QByteArray("</A>").repeated(257);
        QTest::newRow("content after the root") << groups + "<GROUP/>";
        QTest::newRow("comment after the root") << groups + "\r\n<!-- end -->\r\n";
    }

    void bodiesReadAsTheirText()
    {
        QFETCH(QByteArray, body);
        // Every body goes through all five readers, whichever of them it was written for. A reader
        // of another kind must still refuse the same bodies and count the same malformed bytes.
        readsAsText(&companiesReader, &parseCompanies, body);
        readsAsText(&groupsReader, &parseGroups, body);
        readsAsText(&ledgersReader, &parseLedgers, body);
        readsAsText(&stockItemsReader, &parseStockItems, body);
        readsAsText(&vouchersReader, &parseVouchers, body);
    }

    // Text of random bytes, read in random pieces and chunks, is what decodeReply and clean
    // make of it, with the same count of malformed bytes.
    void bytesReadAsDecodedAndCleaned()
    {
        QRandomGenerator random(1407);
        // Single bytes: parts of references, leads and continuations of UTF-8, and the pieces of a
        // byte-order mark, of U+FFFE and of U+FFFD. Joined by chance they give whole, cut and
        // invalid sequences.
        const QList<QByteArray> alphabet = {"&",    "#",    "0",    "1",    "3",    "4",    "9",
                                            ";",    "x",    "a",    "]",    ">",    "\x01", "\t",
                                            "\r",   "\x00", "\xef", "\xbf", "\xbe", "\xbb", "\xbd",
                                            "\xc3", "\xa9", "\xff", "\xf0", "\x9f", "\x98", "\x80",
                                            "\xed", "\xa0", "\xe0", "\xf4", "\x90", "\xc2"};
        for (int i = 0; i < 4000; ++i) {
            QByteArray inner;
            const int length = int(random.bounded(20));
            for (int k = 0; k < length; ++k)
                inner += alphabet[int(random.bounded(alphabet.size()))];
            // Sometimes at the very start of the body, where a byte-order mark may stand.
            const QByteArray body =
                random.bounded(4) == 0 ? inner + "<A>b</A>" : "<A>" + inner + "</A>";
            qsizetype decoded = -1;
            const QString text = decodeReply(body, &decoded);
            // Follows the same convention as walkedText, with the last element's text or the word
            // "error", so the two results can be compared directly.
            QString whole;
            try {
                detail::ReplyWalker::walk(text, {u"A"_qs}, [&](const detail::XmlTree &tree, int e) {
                    whole = tree.text(e);
                });
            } catch (const TallyFormatError &) {
                whole = u"error"_qs;
            }
            qsizetype malformed = -1;
            // Pieces of 1 to 5 bytes and chunks of 1 to 8, drawn anew for each body, so the cuts
            // in the bytes and in the decoded text fall independently.
            const QString got =
                walkedText(body, 1 + random.bounded(5), 1 + random.bounded(8), &malformed);
            // The counts are compared even when both paths refuse the body. The message gives the
            // body in hexadecimal, as it may not be printable.
            if (got != whole || malformed != decoded)
                QFAIL(qPrintable(u"%1: \"%2\" (%3 malformed) against \"%4\" (%5)"_qs
                                     .arg(QString::fromLatin1(body.toHex(' ')), got)
                                     .arg(malformed)
                                     .arg(whole)
                                     .arg(decoded)));
        }
    }

    void companies()
    {
        const QList<TallyCompany> companies = parseCompanies(fixture("companies.xml"));
        // Has to hold before the indexes below are used.
        QCOMPARE(companies.size(), 3);

        QCOMPARE(companies[0].name, u"Acme Traders"_qs); // &#4; gone from the attribute
        QCOMPARE(companies[0].guid, u"guid-acme"_qs);
        QCOMPARE(companies[0].startingFrom, std::optional<QDate>(QDate(2024, 4, 1)));
        QCOMPARE(companies[0].booksFrom, std::optional<QDate>(QDate(2024, 5, 1)));
        QCOMPARE(companies[0].endingAt, std::optional<QDate>(QDate(2025, 3, 31)));

        QCOMPARE(companies[1].name, u"RawControl  Co"_qs); // raw U+0004 gone, spaces kept
        QCOMPARE(companies[1].guid, QString());            // kept without a GUID
        QCOMPARE(companies[1].startingFrom, std::optional<QDate>(QDate(2024, 1, 1)));
        QCOMPARE(companies[1].endingAt, std::optional<QDate>());

        QCOMPARE(companies[2].name, u"Rolled Over"_qs);
        QCOMPARE(companies[2].startingFrom, std::optional<QDate>(QDate(2025, 1, 1)));
        QCOMPARE(companies[2].endingAt, std::optional<QDate>());

        // A well-formed reply without companies is an empty list and no error, while one that
        // breaks off is refused, even with a company begun.
        QVERIFY(parseCompanies(u"<ENVELOPE><BODY/></ENVELOPE>"_qs).isEmpty());
        QVERIFY_THROWS_EXCEPTION(TallyFormatError, parseCompanies(u"<ENVELOPE><COMPANY>"_qs));
    }

    void activeCompany_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<std::optional<QString>>("active");
        // Cleaning and trimming both apply: the reference goes, then the spaces around the name.
        QTest::newRow("result") << u"<ENVELOPE><BODY><DATA><RESULT TYPE=\"String\"> Acme&#4; "
                                   "</RESULT></DATA></BODY></ENVELOPE>"_qs
                                << std::optional<QString>(u"Acme"_qs);
        QTest::newRow("current company") << u"<ENVELOPE><CURRENTCOMPANY>Beta</CURRENTCOMPANY>"
                                            "</ENVELOPE>"_qs
                                         << std::optional<QString>(u"Beta"_qs);
        // RESULT wins although it comes later and lies deeper, so the reader cannot stop at the
        // first of the two names it meets.
        QTest::newRow("result first, wherever it stands")
            << u"<E><CURRENTCOMPANY>Beta</CURRENTCOMPANY><X><RESULT>Acme</RESULT></X></E>"_qs
            << std::optional<QString>(u"Acme"_qs);
        // A blank RESULT means that no company is active. It does not let CURRENTCOMPANY answer in
        // its place.
        QTest::newRow("empty result is the answer")
            << u"<E><RESULT> </RESULT><CURRENTCOMPANY>Beta</CURRENTCOMPANY></E>"_qs
            << std::optional<QString>();
        QTest::newRow("neither") << u"<ENVELOPE><STATUS>1</STATUS></ENVELOPE>"_qs
                                 << std::optional<QString>();
    }

    void activeCompany()
    {
        QFETCH(QString, reply);
        QFETCH(std::optional<QString>, active);
        QCOMPARE(parseActiveCompany(reply), active);
    }

    void importReply_data()
    {
        QTest::addColumn<QString>("reply");
        // An empty optional means that the import was accepted; a text says why it was not.
        QTest::addColumn<std::optional<QString>>("refusal");

        // Every reply made here has a STATUS of 1, the refused ones too, so the status cannot be
        // what decides.
        const auto envelope = [](const QString &body) {
            return u"<ENVELOPE>\r\n <HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER>\r\n"
                   " <BODY><DATA><IMPORTRESULT>%1</IMPORTRESULT></DATA></BODY>\r\n</ENVELOPE>"_qs
                       .arg(body);
        };
        // The spaces around the 1 do not matter.
        QTest::newRow("created") << envelope(u"<CREATED> 1 </CREATED><ERRORS>0</ERRORS>"_qs)
                                 << std::optional<QString>();
        // A count of 1 settles it, and the line error beside it is not reported.
        QTest::newRow("created despite a line error")
            << envelope(u"<CREATED>1</CREATED><LINEERROR>ignored</LINEERROR>"_qs)
            << std::optional<QString>();
        // The reason is Tally's own text with its references resolved.
        QTest::newRow("line error")
            << envelope(u"<CREATED>0</CREATED><ERRORS>1</ERRORS><LINEERROR>Ledger 'X&amp;Y' does "
                        "not exist!</LINEERROR>"_qs)
            << std::optional<QString>(u"Ledger 'X&Y' does not exist!"_qs);
        // Exactly one has to be created. Two is as wrong as none, and with no line error to quote
        // the general wording is used.
        QTest::newRow("two created") << envelope(u"<CREATED>2</CREATED>"_qs)
                                     << std::optional<QString>(u"Tally did not accept it"_qs);
        QTest::newRow("neither") << envelope(u"<ALTERED>1</ALTERED>"_qs)
                                 << std::optional<QString>(u"Tally did not accept it"_qs);
        // A blank line error says nothing, so the general wording takes its place and the refusal
        // is never an empty text.
        QTest::newRow("empty line error")
            << envelope(u"<CREATED>0</CREATED><LINEERROR> </LINEERROR>"_qs)
            << std::optional<QString>(u"Tally did not accept it"_qs);
        // The first element is 0 and decides; a later 1 does not make up for it.
        QTest::newRow("only the first created counts")
            << envelope(u"<CREATED>0</CREATED><CREATED>1</CREATED>"_qs)
            << std::optional<QString>(u"Tally did not accept it"_qs);
        // The prefix is part of the name, so this is not the element that counts.
        QTest::newRow("prefixed is another element")
            << envelope(u"<UDF:CREATED>1</UDF:CREATED>"_qs)
            << std::optional<QString>(u"Tally did not accept it"_qs);
    }

    void importReply()
    {
        QFETCH(QString, reply);
        QFETCH(std::optional<QString>, refusal);
        QCOMPARE(importRefusal(reply), refusal);
    }

    void malformedImportReply()
    {
        // The count of 1 is complete, but the root never closes. A reply cut short must throw and
        // not pass as an accepted import.
        QVERIFY_THROWS_EXCEPTION(TallyFormatError,
                                 importRefusal(u"<RESPONSE><CREATED>1</CREATED>"_qs));
    }
};

// A class with Q_OBJECT defined in a source file needs its meta-object code included in that file,
// after the class, which the last line does.
FENBRIDGE_TEST(TallyReadersTest);
#include "tally_readers_test.moc"
