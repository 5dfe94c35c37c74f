// The request builders, as a round trip: whatever names and texts go in, the request is
// well-formed XML and an XML reader finds in it the same values.

#include "fuzz_support.h"

#include "tally/money.h"
#include "tally/tally_requests.h"

#include <QXmlStreamReader>
#include <cmath>

namespace fenbridge::fuzz {

namespace {

// One element of a request. The elements are kept as a flat list in document order, without their
// nesting, so the checks find them by name and position.
struct Element {
    QString name;
    QXmlStreamAttributes attributes;
    QString text; // the character data directly inside it
};

// Reads a request into its elements, giving each run of characters to the innermost open element:
// <A>x<B>y</B>z</A> yields A with "xz" and B with "y".
QList<Element> elementsOf(const QString &request)
{
    QList<Element> elements;
    // Holds indexes into elements, not pointers, because appending to the list may move its items.
    QList<qsizetype> open;
    QXmlStreamReader xml(request);
    // Names are then taken as written, prefix included, and a prefix that nobody declared is no
    // error.
    xml.setNamespaceProcessing(false);
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::StartElement:
            // The size before the append is the index the new element gets, so this line must come
            // first.
            open.append(elements.size());
            elements.append({xml.qualifiedName().toString(), xml.attributes(), QString()});
            break;
        case QXmlStreamReader::EndElement:
            open.removeLast();
            break;
        case QXmlStreamReader::Characters:
            // One text can arrive in several pieces, so each is appended. White space outside the
            // root element has no owner and is dropped.
            if (!open.isEmpty())
                elements[open.last()].text += xml.text();
            break;
        default:
            break;
        }
    }
    // atEnd() is also true after an error, so the loop alone doesn't tell a finished request from
    // a broken one.
    if (xml.hasError())
        finding(QStringLiteral("a request is not well-formed XML: %1").arg(xml.errorString()));
    return elements;
}

// An empty element still adds an empty text, so the list's size is the number of elements with
// that name.
QStringList textsOf(const QList<Element> &elements, QStringView name)
{
    QStringList texts;
    for (const Element &element : elements)
        if (element.name == name)
            texts.append(element.text);
    return texts;
}

// Looks only at the first element of that name. A missing element or attribute gives a null
// string, which compares equal to an empty one.
QString attributeOf(const QList<Element> &elements, QStringView name, QStringView attribute)
{
    for (const Element &element : elements)
        if (element.name == name)
            return element.attributes.value(attribute.toString()).toString();
    return QString();
}

// What XML 1.0 can carry of a text: tab, line feed, carriage return, and the characters from
// U+0020 on other than U+FFFE, U+FFFF and unpaired surrogates.
QString carried(const QString &text)
{
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char32_t c = text[i].unicode();
        // A surrogate pair is copied whole and the index moved past its second half. A lone
        // surrogate falls through to the ranges below, which leave it out.
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            out += text[i];
            out += text[++i];
        } else if (c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c < 0xD800) ||
                   (c >= 0xE000 && c < 0xFFFE)) {
            out += text[i];
        }
    }
    return out;
}

// Only the sent side goes through carried(), so a builder has to drop what XML can't hold, not
// replace it: "a", U+0001, "b" must read back as "ab".
void same(const QString &read, const QString &sent, const char *what)
{
    if (read != carried(sent))
        finding(QStringLiteral("%1 reads back as \"%2\", not \"%3\"")
                    .arg(QString::fromUtf8(what), read, carried(sent)));
}

// A positive amount that money holds exactly, or the fallback.
double amountIn(const QString &text, double fallback)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    // Zero, negative numbers, infinities and not-a-number all fail these comparisons and give the
    // fallback.
    return ok && value > 0 && value < 1e13 ? value : fallback;
}

} // namespace

// Fields: company, voucher type, party ledger, money ledger, narration, ledger name, parent,
// phone, e-mail (the last two absent when empty), amount, date YYYYMMDD, afterAlter, then
// bill names and amounts in turn.
void tallyRequests(QByteArrayView input)
{
    const Fields fields(input);
    const QString company = fields.text(0);
    const QString type = fields.text(1);
    const QString party = fields.text(2);
    const QString money = fields.text(3);
    const QString narration = fields.text(4);
    const QString ledger = fields.text(5);
    const QString parent = fields.text(6);
    const std::optional<QString> phone =
        fields.text(7).isEmpty() ? std::nullopt : std::optional(fields.text(7));
    const std::optional<QString> email =
        fields.text(8).isEmpty() ? std::nullopt : std::optional(fields.text(8));
    const double amount = amountIn(fields.text(9), 100.0);
    const QDate given = QDate::fromString(fields.text(10), QStringLiteral("yyyyMMdd"));
    const QDate date = given.isValid() ? given : QDate(2024, 4, 1);
    // An unreadable number reads as 0 and a negative one is raised to 0, which stands for no
    // filter on alterations.
    const qint64 afterAlter = std::max<qint64>(0, fields.text(11).toLongLong());
    BillAmounts bills;
    // A last bill name without an amount after it is ignored. The checks below count by bills, not
    // by the fields.
    for (qsizetype i = 12; i + 1 < fields.size(); i += 2)
        bills.set(fields.text(i), amountIn(fields.text(i + 1), 1.0));

    // Each export request with the number of filters it must carry.
    const qsizetype altered = afterAlter > 0 ? 1 : 0;
    // Vouchers carry two filters of their own. With afterAlter 0 the counts are 0, 0, 0 and 2;
    // with afterAlter 5 they are 0, 1, 0 and 3.
    const QList<std::pair<QString, qsizetype>> exports{
        {tallyrequests::groupsRequest(company), 0},
        {tallyrequests::ledgersRequest(company, afterAlter), altered},
        {tallyrequests::stockItemsRequest(company), 0},
        {tallyrequests::vouchersRequest(company, date, date.addMonths(1), afterAlter),
         2 + altered}};
    for (const auto &[request, filters] : exports) {
        const QList<Element> elements = elementsOf(request);
        same(textsOf(elements, u"SVCURRENTCOMPANY").value(0), company, "the company");
        check(textsOf(elements, u"FILTER").size() == filters, "the filters");
        check(textsOf(elements, u"SYSTEM").size() == filters, "a formula per filter");
    }

    {
        const QList<Element> elements = elementsOf(tallyrequests::createVoucherRequest(
            company, bills, date, money, narration, party, amount, type));
        same(textsOf(elements, u"SVCURRENTCOMPANY").value(0), company, "the company");
        same(attributeOf(elements, u"VOUCHER", u"VCHTYPE"), type, "the voucher type attribute");
        same(textsOf(elements, u"VOUCHERTYPENAME").value(0), type, "the voucher type");
        same(textsOf(elements, u"NARRATION").value(0), narration, "the narration");
        same(textsOf(elements, u"PARTYLEDGERNAME").value(0), party, "the party");
        // The order matters: the party's entry comes first and the money ledger's second.
        const QStringList ledgers = textsOf(elements, u"LEDGERNAME");
        check(ledgers.size() == 2, "two ledger entries");
        same(ledgers.value(0), party, "the party's entry");
        same(ledgers.value(1), money, "the money entry");
        check(textsOf(elements, u"DATE").value(0) == tallyrequests::ymd(date), "the date");

        // Only the exact type "Payment" turns the signs. For an amount of 100 it puts -100.00 on
        // the party and 100.00 on the money ledger; every other type does the reverse.
        const double s = type == QLatin1String("Payment") ? -1.0 : 1.0;
        const QStringList amounts = textsOf(elements, u"AMOUNT");
        check(amounts.value(0) == twoDecimals(s * amount), "the party's amount");
        // The amounts stand in document order: the party's, one per bill, then the money ledger's.
        // With two bills that is index 0, then 1 and 2, then 3, so this one is found from the end.
        check(amounts.value(amounts.size() - 1) == twoDecimals(-s * amount), "the money amount");
        // Bill allocations must be the only NAME elements in a voucher request; another one would
        // upset both this count and the positions below.
        const QStringList names = textsOf(elements, u"NAME");
        check(names.size() == bills.size(), "a named allocation per bill");
        qsizetype i = 0;
        // The request must list the bills in the order in which bills itself is walked. Each
        // bill's amount takes the party's sign.
        for (const auto &[name, billAmount] : bills) {
            same(names.value(i), name, "a bill's name");
            check(amounts.value(1 + i) == twoDecimals(s * billAmount), "a bill's amount");
            ++i;
        }
    }

    {
        const QList<Element> elements =
            elementsOf(tallyrequests::createLedgerRequest(company, email, ledger, parent, phone));
        same(textsOf(elements, u"SVCURRENTCOMPANY").value(0), company, "the company");
        // The name is sent twice, as an attribute and as an element, and both have to agree with
        // what was given.
        same(attributeOf(elements, u"LEDGER", u"NAME"), ledger, "the ledger name attribute");
        same(textsOf(elements, u"NAME").value(0), ledger, "the ledger name");
        same(textsOf(elements, u"PARENT").value(0), parent, "the parent group");
        // An absent phone must leave no element at all, not an empty one. A phone made only of
        // characters XML can't carry still counts as given and reads back empty.
        check(textsOf(elements, u"LEDGERMOBILE").size() == (phone ? 1 : 0), "a phone if given");
        check(textsOf(elements, u"EMAIL").size() == (email ? 1 : 0), "an e-mail if given");
        if (phone)
            same(textsOf(elements, u"LEDGERMOBILE").value(0), *phone, "the phone");
        if (email)
            same(textsOf(elements, u"EMAIL").value(0), *email, "the e-mail");
    }
}

} // namespace fenbridge::fuzz
