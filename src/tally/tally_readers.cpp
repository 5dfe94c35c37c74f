#include "tally_readers.h"

#include "reply_walker.h"
#include "xml_clean.h"
#include "xml_tree.h"

#include <QStringDecoder>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace fenbridge::tallyreaders {

using detail::cleanSome;
using detail::isAsciiDigit;
using detail::ReplyWalker;
using detail::XmlTree;

namespace {

// The view borrows the pointer and copies nothing, so the argument must outlive it; the string
// literals passed here last as long as the program.
constexpr QLatin1StringView tag(const char *upper)
{
    return QLatin1StringView(upper);
}

// What \s matches in the readers' patterns: ASCII white space only.
bool isPatternSpace(QChar c)
{
    const char16_t u = c.unicode();
    // The range from tab to carriage return also takes in line feed, vertical tab and form feed. A
    // no-break space does not match, although QChar::isSpace, used in readAmount, accepts it.
    return u == ' ' || (u >= '\t' && u <= '\r');
}

// A plain decimal number (optional minus, digits, optional fraction) as a double.
std::optional<double> readDecimal(const std::string &ascii)
{
    double value = 0.0;
    // from_chars ignores the locale, so the point is the decimal separator on any machine. It
    // stops at the first character it cannot use, hence the test that it reached the end: "12x"
    // gives nothing rather than 12. Empty text, a lone minus and a number too large for a double
    // come back as errors.
    const auto [end, error] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    if (error != std::errc() || end != ascii.data() + ascii.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Makes an absent child and an empty one look the same. Callers that must tell them apart use
// tree.child directly.
QString childOrEmpty(const XmlTree &tree, int i, QLatin1StringView upperTag)
{
    return tree.child(i, upperTag).value_or(QString());
}

QString nameOf(const XmlTree &tree, int i)
{
    // Presence decides, not content: when there is a NAME attribute the child element is not
    // looked at, even if the attribute is empty.
    if (const auto attribute = tree.attribute(i, u"NAME"))
        return *attribute;
    return childOrEmpty(tree, i, tag("NAME"));
}

// The trimmed text of the first element named exactly `first` and of the first named exactly
// `second`, each at any depth; absent where there is none.
std::pair<std::optional<QString>, std::optional<QString>>
firstTexts(const QString &reply, const QString &first, const QString &second)
{
    std::optional<QString> a;
    std::optional<QString> b;
    ReplyWalker::walk(reply, {first, second}, [&](const XmlTree &tree, int i) {
        std::optional<QString> &into = tree.isNamed(i, first) ? a : b;
        // The first element settles the result even when its text is empty, since an empty string
        // still fills the optional.
        if (!into)
            into = tree.trimmedText(i);
    });
    return {std::move(a), std::move(b)};
}

} // namespace

// ---- reply text -------------------------------------------------------------------------

namespace {

// The bytes of a UTF-16 body (after its byte-order mark) that are not part of a well-formed
// sequence: an unpaired surrogate's two, and a last odd byte.
qsizetype malformedUtf16Bytes(const QString &decoded, qsizetype bodySize)
{
    // The size is in bytes while `decoded` holds two-byte units. A body of 5 bytes whose first 4
    // decode to a letter and an unpaired surrogate gives 1 for the odd byte and 2 for the
    // surrogate, so 3.
    qsizetype bad = bodySize % 2;
    for (qsizetype i = 0; i < decoded.size(); ++i) {
        // A proper pair is stepped over whole; otherwise its low half would be counted as unpaired
        // on the next round.
        if (decoded[i].isHighSurrogate() && i + 1 < decoded.size() &&
            decoded[i + 1].isLowSurrogate())
            ++i;
        else if (decoded[i].isSurrogate())
            bad += 2;
    }
    return bad;
}

} // namespace

QString decodeReply(const QByteArray &body, qsizetype *malformed)
{
    // A reply that begins with a UTF-16 byte-order mark cannot be UTF-8 (FF and FE never
    // occur in it): Tally writes UTF-16 when asked to, and such a reply is read as UTF-16.
    const bool littleEndian = body.startsWith("\xff\xfe");
    if (littleEndian || body.startsWith("\xfe\xff")) {
        const QByteArrayView units = QByteArrayView(body).sliced(2);
        // Decoded without replacing anything, so that unpaired surrogates can be counted;
        // then each becomes U+FFFD, as a malformed byte of UTF-8 does.
        // The mark is gone already: a second one is a character of the text.
        QStringDecoder decoder(littleEndian ? QStringDecoder::Utf16LE : QStringDecoder::Utf16BE,
                               QStringConverter::Flag::Stateless |
                                   QStringConverter::Flag::ConvertInitialBom);
        // An odd last byte is held back from the decoder, so that it is counted once and replaced
        // once by the code below.
        QString text = decoder.decode(units.first(units.size() - units.size() % 2));
        const qsizetype bad = malformedUtf16Bytes(text, units.size());
        // Well-formed text skips this block and is returned without a second copy.
        if (bad > 0) {
            QString mended;
            // Each unpaired surrogate is replaced by one unit, so the length stays the same but
            // for one more character when a last odd byte has to be shown.
            mended.reserve(text.size() + 1);
            for (qsizetype i = 0; i < text.size(); ++i) {
                if (text[i].isHighSurrogate() && i + 1 < text.size() &&
                    text[i + 1].isLowSurrogate()) {
                    mended += text[i];
                    mended += text[++i];
                } else {
                    mended += text[i].isSurrogate() ? QChar(QChar::ReplacementCharacter) : text[i];
                }
            }
            if (units.size() % 2)
                mended += QChar(QChar::ReplacementCharacter);
            text = std::move(mended);
        }
        if (malformed)
            *malformed = bad;
        return text;
    }
    // Stateless: a sequence cut short at the end is replaced too, not kept for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(body);
    // The bytes are gone through a second time only when a count was asked for and the decoder met
    // an error, so a well-formed reply is scanned once.
    if (malformed)
        *malformed = decoder.hasError() ? malformedBytes(body) : 0;
    return text;
}

// Walks the body one sequence at a time, taking the length from the lead byte and checking the
// continuation bytes against their ranges. For E2 82 41 the lead asks for 3 bytes, 82 fits and 41
// does not, so 2 bytes are counted and 41 is then read as a plain letter. For C0 80 neither byte
// can lead a sequence, so each counts as 1.
qsizetype malformedBytes(const QByteArray &body)
{
    const auto *p = reinterpret_cast<const unsigned char *>(body.constData());
    const qsizetype n = body.size();
    qsizetype bad = 0;
    qsizetype i = 0;
    while (i < n) {
        const unsigned char lead = p[i];
        // Stays 0 for a byte that cannot begin a sequence: a stray continuation byte, C0, C1, or
        // F5 and above.
        int length = 0;
        unsigned char low = 0x80; // range of the first continuation byte
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0; // overlong
            else if (lead == 0xED)
                high = 0x9F; // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90; // overlong
            else if (lead == 0xF4)
                high = 0x8F; // above U+10FFFF
        }
        int good = 0; // bytes of the sequence that are well-formed so far
        if (length > 0) {
            good = 1;
            while (good < length && i + good < n) {
                const unsigned char c = p[i + good];
                // Only the byte right after the lead has a narrowed range; the later ones may be
                // anything from 80 to BF. ED A0 80, an encoded surrogate, therefore fails at A0
                // and ends up as three malformed bytes.
                const unsigned char from = good == 1 ? low : 0x80;
                const unsigned char to = good == 1 ? high : 0xBF;
                if (c < from || c > to)
                    break;
                ++good;
            }
        }
        if (length > 0 && good == length) {
            i += length;
        } else {
            // The lead and the continuation bytes it took are replaced together.
            bad += qMax(1, good);
            // At least one byte is passed even when `good` is 0, or the loop would never end.
            i += qMax(1, good);
        }
    }
    return bad;
}

QString clean(const QString &reply)
{
    QString out;
    out.reserve(reply.size());
    qsizetype pos = 0;
    detail::CleanState state;
    while (pos < reply.size())
        pos = cleanSome(reply, pos, reply.size() - pos, out, state);
    return out;
}

std::optional<QString> parseActiveCompany(const QString &reply)
{
    const auto [result, currentCompany] =
        firstTexts(reply, QStringLiteral("RESULT"), QStringLiteral("CURRENTCOMPANY"));
    // Every RESULT comes before every CURRENTCOMPANY; only the first of them counts.
    const std::optional<QString> first = result ? result : currentCompany;
    if (!first || first->isEmpty())
        return std::nullopt;
    return first;
}

// ---- field reading ----------------------------------------------------------------------

QString readParentName(const std::optional<QString> &text)
{
    // The comparison is exact, so "primary" or a padded "Primary" would be returned as a parent's
    // name.
    if (!text || *text == QLatin1StringView("Primary"))
        return QString();
    return *text;
}

qint64 readInt(const std::optional<QString> &text)
{
    bool ok = false;
    // A number outside the 64-bit range also fails the conversion and gives 0, so callers cannot
    // tell a real 0 from text that was not a number.
    const qint64 value = QStringView(text.value_or(QString())).trimmed().toLongLong(&ok, 10);
    return ok ? value : 0;
}

bool readYes(const std::optional<QString> &text)
{
    // An absent text counts as no. Nothing is trimmed here, so white space around the word makes
    // the answer false.
    return text.value_or(QString()).toLower() == QLatin1StringView("yes");
}

std::optional<QDate> readDate(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    const QStringView t = QStringView(*text).trimmed();
    // The length and digit tests come first because the fixed slices below need all eight
    // characters.
    if (t.size() != 8 || !std::all_of(t.begin(), t.end(), isAsciiDigit))
        return std::nullopt;
    const int year = t.first(4).toInt();
    const int month = t.sliced(4, 2).toInt();
    const int day = t.sliced(6, 2).toInt();
    // Built by adding months and days, since QDate(2024, 13, 1) is invalid.
    const QDate date = QDate(year, 1, 1).addMonths(month - 1).addDays(day - 1);
    if (!date.isValid())
        return std::nullopt; // year 0000, which the calendar does not have
    return date;
}

// The whole sentence goes to the base class as UTF-8 for what(), while the `text` member keeps the
// amount alone.
UnreadableAmount::UnreadableAmount(const QString &text)
    : std::runtime_error(
          QStringLiteral("the amount \"%1\" cannot be read").arg(text).toStdString()),
      text(text)
{
}

// Decodes what() from UTF-8, the encoding the constructor stored it in, so that characters outside
// ASCII survive.
QString UnreadableAmount::message() const
{
    return QString::fromStdString(what());
}

// Goes once from left to right over sign, digit groups, fraction and tail, copying what counts
// into `ascii` without the commas. A broken rule only clears a flag, so that all refusals meet in
// the one throw at the end. For "1,23,456.00" the groups are 1, 23 and 456, and readDecimal gets
// "123456.00".
std::optional<double> readAmount(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    const QStringView t = QStringView(*text).trimmed();
    // Blank text must leave here, since the sign test below reads the first character without a
    // check.
    if (t.isEmpty())
        return std::nullopt;
    const qsizetype n = t.size();
    qsizetype i = 0;
    std::string ascii;
    if (t[i] == u'-') {
        ascii += '-';
        ++i;
    }
    // Digits in groups: the first of one to three, each after a comma of two (lakhs and
    // crores) or three, the last of three.
    qsizetype group = 0;
    bool grouped = false;
    bool groupsSound = true;
    while (i < n && (isAsciiDigit(t[i]) || t[i] == u',')) {
        if (t[i] == u',') {
            // Each comma judges the group it closes. An empty group means a leading or doubled
            // comma; the first group may have up to three digits, and later ones need two or
            // three. "1000,000" fails because its first group has four.
            if (group == 0 || (grouped && group != 2 && group != 3) || (!grouped && group > 3))
                groupsSound = false;
            grouped = true;
            group = 0;
        } else {
            ascii += char(t[i].unicode());
            ++group;
        }
        ++i;
    }
    // The last group has no comma after it and is judged here: "12,34" fails for ending in two
    // digits. Without commas any number of digits will do, but there must be one, so ".50" is
    // refused.
    if (group == 0 || (grouped && group != 3))
        groupsSound = false;
    if (groupsSound && i < n && t[i] == u'.') {
        ascii += '.';
        ++i;
        const qsizetype from = i;
        while (i < n && isAsciiDigit(t[i]))
            ascii += char(t[i++].unicode());
        // A point must have a digit after it, so "5." is refused.
        if (i == from)
            groupsSound = false;
    }
    // "Dr" or "Cr" may follow; the sign is the minus alone.
    qsizetype rest = i;
    while (rest < n && t[rest].isSpace())
        ++rest;
    const QStringView tail = t.sliced(rest);
    // The words are matched with their exact case, and anything else left over, such as the minus
    // in "1,000.00-", makes the whole text unreadable.
    const bool tailSound = tail.isEmpty() || tail == u"Dr" || tail == u"Cr";
    const std::optional<double> value =
        groupsSound && tailSound ? readDecimal(ascii) : std::nullopt;
    // Beyond this a double no longer holds every cent, and rounding would change the amount.
    if (!value || std::fabs(*value) >= maxAmount)
        throw UnreadableAmount(text->trimmed());
    return value;
}

// Finds the number in [p, end) and takes the rest, after white space and at most one slash, as the
// unit. "100.00/Nos" gives 100 and "Nos"; "5" gives 5 and an empty unit. Unlike readAmount it does
// not check how commas group the digits, and it returns nothing instead of throwing.
std::optional<TallyQuantity> readQuantity(const std::optional<QString> &text)
{
    // ^\s*(-?[\d,]*\.?\d+)\s*[/ ]?\s*(.*)$ without a regular expression: this runs for every
    // inventory line of a month's vouchers.
    const QString t = text.value_or(QString());
    const qsizetype n = t.size();
    qsizetype p = 0;
    while (p < n && isPatternSpace(t[p]))
        ++p;
    qsizetype g = p;
    if (g < n && t[g] == u'-')
        ++g;
    qsizetype q = g; // the run of digits and commas is [g, q)
    while (q < n && (isAsciiDigit(t[q]) || t[q] == u','))
        ++q;
    qsizetype end = 0;
    // The point belongs to the number only if a digit follows, and no digit is needed before it:
    // ".5 Kg" is 0.5.
    if (q + 1 < n && t[q] == u'.' && isAsciiDigit(t[q + 1])) {
        end = q + 1;
        while (end < n && isAsciiDigit(t[end]))
            ++end;
    } else {
        // Trailing commas are left to the unit: in "5, Nos" the number ends at 5. If the run holds
        // no digit there is no number at all.
        qsizetype last = q - 1; // the number ends at the last digit of the run
        while (last >= g && !isAsciiDigit(t[last]))
            --last;
        if (last < g)
            return std::nullopt;
        end = last + 1;
    }
    std::string ascii;
    // Starts at `p`, not `g`, so that the minus is copied too.
    for (qsizetype k = p; k < end; ++k)
        if (t[k] != u',')
            ascii += char(t[k].unicode());

    qsizetype r = end;
    while (r < n && isPatternSpace(t[r]))
        ++r;
    if (r < n && (t[r] == u'/' || t[r] == u' '))
        ++r;
    while (r < n && isPatternSpace(t[r]))
        ++r;
    // The unit runs to the end of the text, on one line (a final line feed is allowed).
    const qsizetype newline = t.indexOf(u'\n', r);
    if (newline >= 0 && newline != n - 1)
        return std::nullopt;
    const std::optional<double> value = readDecimal(ascii);
    if (!value)
        return std::nullopt;
    // Trimming also takes off the final line feed that the test above lets through.
    return TallyQuantity{*value, t.mid(r).trimmed()};
}

// ---- readers ----------------------------------------------------------------------------

namespace {

void readCompany(const XmlTree &tree, int i, QList<TallyCompany> &companies)
{
    TallyCompany company;
    company.name = nameOf(tree, i);
    company.guid = childOrEmpty(tree, i, tag("GUID"));
    company.startingFrom = readDate(tree.child(i, tag("STARTINGFROM")));
    company.booksFrom = readDate(tree.child(i, tag("BOOKSFROM")));
    company.endingAt = readDate(tree.child(i, tag("ENDINGAT")));
    // The name alone is required; a company without a GUID is kept, unlike the other records read
    // here.
    if (!company.name.isEmpty())
        companies.append(std::move(company));
}

void readGroup(const XmlTree &tree, int i, QList<TallyGroup> &groups)
{
    TallyGroup group;
    group.guid = childOrEmpty(tree, i, tag("GUID"));
    group.name = nameOf(tree, i);
    group.parent = readParentName(tree.child(i, tag("PARENT")));
    group.alterId = readInt(tree.child(i, tag("ALTERID")));
    if (!group.name.isEmpty() && !group.guid.isEmpty())
        groups.append(std::move(group));
}

// Lets an element that is there but blank count as missing, which is also what makes the second
// phone element in readLedger a fallback for a blank first one.
std::optional<QString> nonEmpty(std::optional<QString> text)
{
    if (text && text->isEmpty())
        return std::nullopt;
    return text;
}

void readLedger(const XmlTree &tree, int i, QList<TallyLedger> &ledgers)
{
    TallyLedger ledger;
    ledger.guid = childOrEmpty(tree, i, tag("GUID"));
    ledger.name = nameOf(tree, i);
    // Checked before anything else is read, so an object that will be left out costs no further
    // work.
    if (ledger.name.isEmpty() || ledger.guid.isEmpty())
        return;
    ledger.parent = readParentName(tree.child(i, tag("PARENT")));
    ledger.alterId = readInt(tree.child(i, tag("ALTERID")));
    // Caught around this one field, so that the rest of the ledger is still read and the record is
    // kept with the reason in `unreadable`. The assignment does not happen then, and
    // openingBalance keeps its default.
    try {
        ledger.openingBalance = readAmount(tree.child(i, tag("OPENINGBALANCE")));
    } catch (const UnreadableAmount &error) {
        ledger.unreadable = QStringLiteral("its opening balance: ") + error.message();
    }
    ledger.gstin = nonEmpty(tree.child(i, tag("PARTYGSTIN")));
    ledger.pan = nonEmpty(tree.child(i, tag("INCOMETAXNUMBER")));
    ledger.email = nonEmpty(tree.child(i, tag("EMAIL")));
    ledger.phone = nonEmpty(tree.child(i, tag("LEDGERMOBILE")));
    if (!ledger.phone)
        ledger.phone = nonEmpty(tree.child(i, tag("LEDGERPHONE")));

    // The last mailing-details block holds the current address.
    int mailing = i;
    tree.forDescendantsNamed(i, u"LEDMAILINGDETAILS.LIST", [&](int m) { mailing = m; });
    QStringList lines;
    tree.forDescendantsNamed(mailing, u"ADDRESS", [&](int a) {
        const QString line = tree.trimmedText(a);
        if (!line.isEmpty())
            lines.append(line);
    });
    if (!lines.isEmpty())
        ledger.address = lines.join(QStringLiteral(", "));
    // A flag of its own is needed because a blank first PINCODE leaves pinCode absent; testing
    // pinCode instead would let a later element fill it.
    bool pinSeen = false;
    tree.forDescendantsNamed(mailing, u"PINCODE", [&](int p) {
        if (pinSeen)
            return;
        pinSeen = true;
        ledger.pinCode = nonEmpty(tree.trimmedText(p));
    });
    ledgers.append(std::move(ledger));
}

// Stock items share the ledger record type, with only guid, name and alterId filled in; the other
// fields keep their defaults.
void readStockItem(const XmlTree &tree, int i, QList<TallyLedger> &items)
{
    TallyLedger item;
    item.guid = childOrEmpty(tree, i, tag("GUID"));
    item.name = nameOf(tree, i);
    item.alterId = readInt(tree.child(i, tag("ALTERID")));
    if (!item.name.isEmpty() && !item.guid.isEmpty())
        items.append(std::move(item));
}

// A ledger line of `e` (an entry or an allocation), into `into`; none without a ledger or an
// amount. Tally writes debits negative.
void readLedgerLine(const XmlTree &tree, int e, QList<VoucherLine> &into)
{
    const QString ledger = childOrEmpty(tree, e, tag("LEDGERNAME"));
    const std::optional<double> amount = readAmount(tree.child(e, tag("AMOUNT")));
    if (ledger.isEmpty() || !amount || *amount == 0.0)
        return;
    if (*amount < 0)
        into.append({ledger, -*amount, 0.0});
    else
        into.append({ledger, 0.0, *amount});
}

// An inventory entry `e`: its allocations' ledger lines go into `allocations`; the stock line,
// or nothing when it cannot be read whole (no item, quantity or amount, or not exactly one
// ledger).
std::optional<StockLine> readStockLine(const XmlTree &tree, int e, QList<VoucherLine> &allocations)
{
    QStringList ledgers;
    tree.forChildren(e, [&](int a) {
        if (!tree.hasLocalName(a, tag("ACCOUNTINGALLOCATIONS.LIST")))
            return;
        readLedgerLine(tree, a, allocations);
        const QString ledger = childOrEmpty(tree, a, tag("LEDGERNAME"));
        if (!ledger.isEmpty())
            ledgers.append(ledger);
    });
    const QString item = childOrEmpty(tree, e, tag("STOCKITEMNAME"));
    const int billed = tree.childElement(e, tag("BILLEDQTY"));
    const std::optional<TallyQuantity> quantity =
        billed >= 0 ? readQuantity(tree.trimmedText(billed))
                    : readQuantity(tree.child(e, tag("ACTUALQTY")));
    const std::optional<TallyQuantity> rate = readQuantity(tree.child(e, tag("RATE")));
    const std::optional<double> amount = readAmount(tree.child(e, tag("AMOUNT")));
    if (item.isEmpty() || !quantity || !(quantity->value > 0) || !amount || ledgers.size() != 1)
        return std::nullopt;
    StockLine line;
    line.item = item;
    line.ledger = ledgers.first();
    line.quantity = quantity->value;
    line.unit = quantity->unit;
    line.amount = std::fabs(*amount);
    line.rate = rate ? rate->value : line.amount / line.quantity;
    return line;
}

// Ledger lines: the ALLLEDGERENTRIES.LIST lines when there is one with an amount; else the
// older forms, LEDGERENTRIES.LIST and the inventory entries' allocations. Inventory lines:
// all or nothing, so a caller never sees half of a bill's stock.
void readLines(const XmlTree &tree, int v, TallyVoucher &voucher)
{
    QList<VoucherLine> primary;
    QList<VoucherLine> fallback;
    bool stockReadable = true;
    tree.forChildren(v, [&](int e) {
        if (tree.hasLocalName(e, tag("ALLLEDGERENTRIES.LIST"))) {
            readLedgerLine(tree, e, primary);
            return;
        }
        if (tree.hasLocalName(e, tag("LEDGERENTRIES.LIST"))) {
            readLedgerLine(tree, e, fallback);
            return;
        }
        if (!tree.hasLocalName(e, tag("ALLINVENTORYENTRIES.LIST")) &&
            !tree.hasLocalName(e, tag("INVENTORYENTRIES.LIST")))
            return;
        std::optional<StockLine> line = readStockLine(tree, e, fallback);
        if (!stockReadable)
            return;
        if (!line)
            stockReadable = false;
        else
            voucher.stock.append(std::move(*line));
    });
    voucher.lines = primary.isEmpty() ? std::move(fallback) : std::move(primary);
    if (!stockReadable)
        voucher.stock.clear();
}

// The bill the voucher makes ("New Ref", the first named) and those it settles ("Agst Ref").
void readBills(const XmlTree &tree, int v, TallyVoucher &voucher)
{
    tree.forDescendantsNamed(v, u"BILLALLOCATIONS.LIST", [&](int b) {
        const QString type = childOrEmpty(tree, b, tag("BILLTYPE"));
        const QString name = childOrEmpty(tree, b, tag("NAME"));
        if (type == QLatin1StringView("New Ref")) {
            if (voucher.newBill.isEmpty() && !name.isEmpty())
                voucher.newBill = name;
            return;
        }
        if (type != QLatin1StringView("Agst Ref") || name.isEmpty())
            return;
        // The same reader as every other amount; a bill without one settles nothing.
        if (const std::optional<double> amount = readAmount(tree.child(b, tag("AMOUNT"))))
            voucher.againstBills.set(name, std::fabs(*amount));
    });
}

void readVoucher(const XmlTree &tree, int v, QList<TallyVoucher> &vouchers)
{
    TallyVoucher voucher;
    const std::optional<QDate> date = readDate(tree.child(v, tag("DATE")));
    voucher.guid = childOrEmpty(tree, v, tag("GUID"));
    if (!date || voucher.guid.isEmpty())
        return;
    voucher.date = *date;
    try {
        voucher.alterId = readInt(tree.child(v, tag("ALTERID")));
        voucher.masterId = readInt(tree.child(v, tag("MASTERID")));
        if (const auto type = tree.child(v, tag("VOUCHERTYPENAME")))
            voucher.type = *type;
        else
            voucher.type = tree.attribute(v, u"VCHTYPE").value_or(QString());
        voucher.number = childOrEmpty(tree, v, tag("VOUCHERNUMBER"));
        voucher.narration = childOrEmpty(tree, v, tag("NARRATION"));
        voucher.reference = childOrEmpty(tree, v, tag("REFERENCE"));
        readLines(tree, v, voucher);
        readBills(tree, v, voucher);
    } catch (const UnreadableAmount &error) {
        // Kept, with only what names it, so that the run can say which voucher it was.
        voucher.lines.clear();
        voucher.stock.clear();
        voucher.againstBills = {};
        voucher.newBill.clear();
        voucher.unreadable = error.message();
    }

    voucher.isCancelled = readYes(tree.child(v, tag("ISCANCELLED")));
    voucher.isOptional = readYes(tree.child(v, tag("ISOPTIONAL")));
    vouchers.append(std::move(voucher));
}

} // namespace

// The walker's callback holds a plain pointer to the record list. The list lives on the heap, so
// its address stays the same when the reader is moved. `_records` must stay declared before
// `_walker`: members are initialised in that order, and the callback needs the list to exist.
template <typename Record>
BodyReader<Record>::BodyReader(QString objectName, ReadObject read)
    : _records(std::make_unique<QList<Record>>()),
      _walker(std::make_unique<detail::ReplyWalker>(
          QList<QString>{std::move(objectName)},
          [records = _records.get(), read](const XmlTree &tree, int i) {
              read(tree, i, *records);
          }))
{
}

// The destructor and the moves are defined here because unique_ptr needs the complete ReplyWalker
// to delete it, and the header only declares that class.
template <typename Record> BodyReader<Record>::~BodyReader() = default;
template <typename Record> BodyReader<Record>::BodyReader(BodyReader &&) noexcept = default;
template <typename Record>
BodyReader<Record> &BodyReader<Record>::operator=(BodyReader &&) noexcept = default;

template <typename Record> bool BodyReader<Record>::add(const QByteArray &piece)
{
    return _walker->add(piece);
}

template <typename Record> QList<Record> BodyReader<Record>::finish()
{
    // The walker must finish before the list is taken, since it may still report objects or throw.
    // The list is moved out, so finish is meant to be called once.
    _walker->finish();
    return std::move(*_records);
}

template <typename Record> qsizetype BodyReader<Record>::malformed() const
{
    return _walker->malformed();
}

template <typename Record>
QList<Record> BodyReader<Record>::read(QList<QByteArray> pieces, qsizetype *malformed)
{
    for (QByteArray &piece : pieces)
        if (!add(std::exchange(piece, QByteArray())))
            break; // finish says why
    try {
        QList<Record> records = finish();
        if (malformed)
            *malformed = this->malformed();
        return records;
    } catch (const TallyFormatError &) {
        if (malformed)
            *malformed = this->malformed();
        throw;
    }
}

// The member bodies are in this source file, so a new record type needs a line here and a matching
// extern template in the header.
template class BodyReader<TallyCompany>;
template class BodyReader<TallyGroup>;
template class BodyReader<TallyLedger>;
template class BodyReader<TallyVoucher>;

BodyReader<TallyCompany> companiesReader()
{
    return BodyReader<TallyCompany>(QStringLiteral("COMPANY"), &readCompany);
}

BodyReader<TallyGroup> groupsReader()
{
    return BodyReader<TallyGroup>(QStringLiteral("GROUP"), &readGroup);
}

BodyReader<TallyLedger> ledgersReader()
{
    return BodyReader<TallyLedger>(QStringLiteral("LEDGER"), &readLedger);
}

// Uses the ledger instantiation of BodyReader; the element name and the read function are what
// make it a reader of stock items.
BodyReader<TallyLedger> stockItemsReader()
{
    return BodyReader<TallyLedger>(QStringLiteral("STOCKITEM"), &readStockItem);
}

BodyReader<TallyVoucher> vouchersReader()
{
    return BodyReader<TallyVoucher>(QStringLiteral("VOUCHER"), &readVoucher);
}

namespace {

// The counterpart of BodyReader for text that is already whole. It takes the same read functions,
// so a change to one of them reaches both routes, and Record is deduced from the function passed.
template <typename Record>
QList<Record> readText(const QString &reply, const QString &objectName,
                       void (*read)(const XmlTree &, int, QList<Record> &))
{
    QList<Record> records;
    ReplyWalker::walk(reply, {objectName},
                      [&](const XmlTree &tree, int i) { read(tree, i, records); });
    return records;
}

} // namespace

QList<TallyCompany> parseCompanies(const QString &reply)
{
    return readText(reply, QStringLiteral("COMPANY"), &readCompany);
}

QList<TallyGroup> parseGroups(const QString &reply)
{
    return readText(reply, QStringLiteral("GROUP"), &readGroup);
}

QList<TallyLedger> parseLedgers(const QString &reply)
{
    return readText(reply, QStringLiteral("LEDGER"), &readLedger);
}

QList<TallyLedger> parseStockItems(const QString &reply)
{
    return readText(reply, QStringLiteral("STOCKITEM"), &readStockItem);
}

QList<TallyVoucher> parseVouchers(const QString &reply)
{
    return readText(reply, QStringLiteral("VOUCHER"), &readVoucher);
}

// CREATED is judged first, so a reply with "1" there counts as accepted even if it also holds a
// LINEERROR. A missing CREATED is treated as a refusal, and a blank LINEERROR gives the general
// sentence, so a refusal never comes back with empty text.
std::optional<QString> importRefusal(const QString &reply)
{
    const auto [created, lineError] =
        firstTexts(reply, QStringLiteral("CREATED"), QStringLiteral("LINEERROR"));
    if (created.value_or(QString()) == QLatin1StringView("1"))
        return std::nullopt;
    if (lineError && !lineError->isEmpty())
        return lineError;
    return QStringLiteral("Tally did not accept it");
}

} // namespace fenbridge::tallyreaders
