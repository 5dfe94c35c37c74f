/*
 * Turns Tally's decoded replies into records and builds the request texts for exports and imports.
 * The parse functions share one path: ReplyWalker hands each matching element to a lambda as a
 * tree and an index, the lambda picks child texts, and the small field readers convert them. Text
 * that cannot be read becomes 0, false or an empty optional instead of an error, and a record
 * lacking its identifying fields is left out. The request builders add escaped caller text to
 * fixed XML. importRefusal closes the circle by reading the reply to an import. No mutable state
 * outlives a call.
 */
#include "tally_xml.h"

#include "money.h"
#include "reply_walker.h"
#include "tally_client.h"

#include <charconv>
#include <cmath>
#include <string>

namespace fenbridge {

using detail::XmlTree;

namespace {

// The view keeps only the pointer, so the argument must outlive it; the callers pass literals.
// Tags are given in upper case, as the parameter name of childOrEmpty also asks.
constexpr QLatin1StringView tag(const char *upper)
{
    return QLatin1StringView(upper);
}

// Tests for 0 to 9 only, where QChar::isDigit would also accept the digits of other scripts. The
// number readers narrow the accepted characters to char, which would garble those.
bool isAsciiDigit(QChar c)
{
    return c.unicode() >= '0' && c.unicode() <= '9';
}

// What \s matches in the readers' patterns: ASCII white space only.
bool isPatternSpace(QChar c)
{
    // The range from tab to carriage return is 9 to 13. A no-break space does not count here,
    // while QChar::isSpace, which _amount uses, does accept it.
    const char16_t u = c.unicode();
    return u == ' ' || (u >= '\t' && u <= '\r');
}

// A plain decimal number (optional minus, digits, optional fraction) as a double.
std::optional<double> readDecimal(const std::string &ascii)
{
    double value = 0.0;
    // from_chars ignores the locale, so the point is the decimal sign everywhere. The end check
    // demands that the whole string is used up; an empty string or a number too large for a double
    // gives no value.
    const auto [end, error] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    if (error != std::errc() || end != ascii.data() + ascii.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

QString fetch(std::initializer_list<const char *> fields)
{
    QStringList names;
    for (const char *field : fields)
        names.append(QString::fromLatin1(field));
    return names.join(QStringLiteral(", "));
}

// The lists name what the replies should hold, and the parse functions below look for the same
// names in upper case. A new field needs both an entry here and a line in its reader.
const QString groupFields = fetch({"Name", "Parent", "GUID", "AlterID"});
const QString ledgerFields =
    fetch({"Name", "Parent", "GUID", "AlterID", "OpeningBalance", "PartyGSTIN", "IncomeTaxNumber",
           "LedgerMobile", "LedgerPhone", "Email", "LedMailingDetails.Address",
           "LedMailingDetails.Pincode"});
// No parent is asked for, and parseStockItems sets none.
const QString stockItemFields = fetch({"Name", "GUID", "AlterID"});
// The dotted names come back as nested elements: AllLedgerEntries.Amount is read below as AMOUNT
// inside ALLLEDGERENTRIES.LIST. parseVouchers also tries a few names that are not asked for here,
// such as ACTUALQTY, as a second choice.
const QString voucherFields = fetch({"Date",
                                     "GUID",
                                     "AlterID",
                                     "MasterID",
                                     "VoucherTypeName",
                                     "VoucherNumber",
                                     "Reference",
                                     "Narration",
                                     "IsCancelled",
                                     "IsOptional",
                                     "AllLedgerEntries.LedgerName",
                                     "AllLedgerEntries.Amount",
                                     "AllLedgerEntries.BillAllocations.Name",
                                     "AllLedgerEntries.BillAllocations.BillType",
                                     "AllLedgerEntries.BillAllocations.Amount",
                                     "AllInventoryEntries.AccountingAllocations.LedgerName",
                                     "AllInventoryEntries.AccountingAllocations.Amount",
                                     "AllInventoryEntries.StockItemName",
                                     "AllInventoryEntries.Rate",
                                     "AllInventoryEntries.Amount",
                                     "AllInventoryEntries.BilledQty"});

// Makes a missing child and an empty one the same, for fields where the difference does not
// matter. Where it does, the callers use tree.child directly.
QString childOrEmpty(const XmlTree &tree, int i, QLatin1StringView upperTag)
{
    return tree.child(i, upperTag).value_or(QString());
}

// The NAME attribute wins whenever it is present, even when it is empty; the NAME child is read
// only if there is no such attribute.
QString nameOf(const XmlTree &tree, int i)
{
    if (const auto attribute = tree.attribute(i, u"NAME"))
        return *attribute;
    return childOrEmpty(tree, i, tag("NAME"));
}

} // namespace

// ---- text forms -------------------------------------------------------------------------

QString TallyXml::_esc(const QString &text)
{
    QString out = text;
    // The ampersand has to go first. Replaced last, it would also hit the ampersands of the
    // references just written, and "<" would end up as "&amp;lt;".
    out.replace(u'&', QStringLiteral("&amp;"));
    out.replace(u'<', QStringLiteral("&lt;"));
    out.replace(u'>', QStringLiteral("&gt;"));
    out.replace(u'"', QStringLiteral("&quot;"));
    return out;
}

QString TallyXml::ymd(QDate date)
{
    // Each part is padded with zeros to a fixed width, so 5 April 2024 gives 20240405 and a null
    // date, whose parts are all 0, gives 00000000.
    return QStringLiteral("%1%2%3")
        .arg(date.year(), 4, 10, QLatin1Char('0'))
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'));
}

QString TallyXml::_tdlDate(QDate date)
{
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // A null date has month 0: it must not index before the table (the builders never fail).
    const int month = date.month();
    // The day is not padded: 1 May 2024 becomes $$Date:"1-May-2024". For a null date the name is
    // empty and the result is $$Date:"0--0".
    const QLatin1StringView name(month >= 1 && month <= 12 ? months[month - 1] : "");
    return QStringLiteral("$$Date:\"%1-%2-%3\"").arg(date.day()).arg(name).arg(date.year());
}

QString TallyXml::_num(double amount)
{
    return twoDecimals(amount);
}

// ---- export requests --------------------------------------------------------------------

QString TallyXml::_collection(const QString &company, const QString &fields, const QString &id,
                              const QString &objectType, std::optional<QDate> from,
                              std::optional<QDate> to, qint64 afterAlter)
{
    // A named condition. COLLECTION refers to it by name and a SYSTEM element of the same name
    // holds the formula. Formulas are added to the XML as they are, so they carry &gt; and &lt; in
    // place of the raw signs.
    struct Filter {
        QString name;
        QString formula;
    };
    QList<Filter> filters;
    // The filter name starts with the collection id, for instance PLRLedgersAltered, which keeps
    // it distinct from the names used with other collections. A value of 0 or less adds no
    // condition.
    if (afterAlter > 0)
        filters.append(
            {id + QStringLiteral("Altered"), QStringLiteral("$AlterID &gt; %1").arg(afterAlter)});
    if (from)
        filters.append(
            {id + QStringLiteral("From"), QStringLiteral("$Date &gt;= %1").arg(_tdlDate(*from))});
    // "Before the next day" includes the last day whole. For a window up to 30 April 2024 the
    // formula compares with 1-May-2024, but SVTODATE is still written as 20240430.
    if (to)
        filters.append({id + QStringLiteral("To"),
                        QStringLiteral("$Date &lt; %1").arg(_tdlDate(to->addDays(1)))});

    QString out;
    out += QStringLiteral("<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export"
                          "</TALLYREQUEST><TYPE>Collection</TYPE><ID>");
    out += id;
    out += QStringLiteral("</ID></HEADER>\n");
    out += QStringLiteral("<BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML"
                          "</SVEXPORTFORMAT><SVCURRENTCOMPANY>");
    // Only the company needs escaping: the callers in this file pass literals for the other texts.
    out += _esc(company);
    out += QStringLiteral("</SVCURRENTCOMPANY>");
    if (from)
        out += QStringLiteral("<SVFROMDATE>") + ymd(*from) + QStringLiteral("</SVFROMDATE>");
    if (to)
        out += QStringLiteral("<SVTODATE>") + ymd(*to) + QStringLiteral("</SVTODATE>");
    out += QStringLiteral("</STATICVARIABLES>\n");
    out += QStringLiteral("<TDL><TDLMESSAGE><COLLECTION NAME=\"");
    out += id;
    out += QStringLiteral("\" ISMODIFY=\"No\"><TYPE>") + objectType +
           QStringLiteral("</TYPE><FETCH>") + fields + QStringLiteral("</FETCH>");
    // First the references inside COLLECTION, then, after its closing tag, the formulas they point
    // to. Both loops use the same list, so no reference is left without its formula.
    for (const Filter &filter : filters)
        out += QStringLiteral("<FILTER>") + filter.name + QStringLiteral("</FILTER>");
    out += QStringLiteral("</COLLECTION>");
    for (const Filter &filter : filters)
        out += QStringLiteral("<SYSTEM TYPE=\"Formulae\" NAME=\"") + filter.name +
               QStringLiteral("\">") + filter.formula + QStringLiteral("</SYSTEM>");
    out += QStringLiteral("</TDLMESSAGE></TDL>\n</DESC></BODY></ENVELOPE>");
    return out;
}

QString TallyXml::groupsRequest(const QString &company)
{
    // Groups are read in full each time: no window and no AlterID condition.
    return _collection(company, groupFields, QStringLiteral("PLRGroups"), QStringLiteral("Group"),
                       std::nullopt, std::nullopt, 0);
}

QString TallyXml::ledgersRequest(const QString &company, qint64 afterAlter)
{
    return _collection(company, ledgerFields, QStringLiteral("PLRLedgers"),
                       QStringLiteral("Ledger"), std::nullopt, std::nullopt, afterAlter);
}

QString TallyXml::stockItemsRequest(const QString &company)
{
    return _collection(company, stockItemFields, QStringLiteral("PLRStockItems"),
                       QStringLiteral("StockItem"), std::nullopt, std::nullopt, 0);
}

QString TallyXml::vouchersRequest(const QString &company, QDate from, QDate to, qint64 afterAlter)
{
    // The dates are plain values here, not optionals, so both date conditions are written even for
    // a null date.
    return _collection(company, voucherFields, QStringLiteral("PLRVouchers"),
                       QStringLiteral("Voucher"), from, to, afterAlter);
}

// ---- field reading ----------------------------------------------------------------------

QString TallyXml::_parentName(const std::optional<QString> &text)
{
    // "Primary" stands for the top level, so it is read as having no parent, the same as a missing
    // element. The match is exact, including case.
    if (!text || *text == QLatin1StringView("Primary"))
        return QString();
    return *text;
}

qint64 TallyXml::_int(const std::optional<QString> &text)
{
    bool ok = false;
    // The view looks into a temporary string that lives until the end of this statement. Trimming
    // and converting must stay in the same expression; a view kept in a variable would dangle.
    const qint64 value = QStringView(text.value_or(QString())).trimmed().toLongLong(&ok, 10);
    // Missing, unreadable and overflowing texts all give 0, so a caller cannot tell them from a
    // real 0.
    return ok ? value : 0;
}

bool TallyXml::_yes(const std::optional<QString> &text)
{
    // Upper and lower case are alike, but white space around the word is not removed. A missing
    // text counts as no.
    return text.value_or(QString()).toLower() == QLatin1StringView("yes");
}

std::optional<QDate> TallyXml::_date(const std::optional<QString> &text)
{
    return detail::eightDigitDate(text);
}

std::optional<double> TallyXml::_amount(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    // Commas go first (Indian grouping: 1,00,000.00), then leading white space; the number
    // at the start is read and whatever follows it ("Dr", "Cr") is ignored.
    const QString &t = *text;
    // Works through the text once with one index, collecting the characters of the number in
    // ascii. "-1,00,000.50 Dr" collects "-100000.50" and gives -100000.5; the "Dr" has no
    // influence on the sign.
    const qsizetype n = t.size();
    qsizetype i = 0;
    while (i < n && (t[i] == u',' || t[i].isSpace()))
        ++i;
    // Called after each character taken, so that a comma anywhere within the number is passed over
    // as if it had been removed beforehand.
    const auto skipCommas = [&] {
        while (i < n && t[i] == u',')
            ++i;
    };
    std::string ascii;
    if (i < n && t[i] == u'-') {
        ascii += '-';
        ++i;
        skipCommas();
    }
    // Moves the shared index and appends to ascii, and returns how many digits it took so that the
    // caller can tell "no number" from zero.
    const auto digits = [&] {
        qsizetype count = 0;
        while (i < n && isAsciiDigit(t[i])) {
            ascii += char(t[i].unicode());
            ++i;
            ++count;
            skipCommas();
        }
        return count;
    };
    // At least one digit must come before the point: "Dr", a lone minus and ".5" give no value.
    // White space after the minus also ends up here, since only commas are skipped there.
    if (digits() == 0)
        return std::nullopt;
    if (i < n && t[i] == u'.') {
        const qsizetype dot = i;
        ++i;
        skipCommas();
        // The point is added only when a digit follows it, so "12." is read as 12.
        if (i < n && isAsciiDigit(t[i])) {
            ascii += '.';
            digits();
        } else {
            i = dot;
        }
    }
    return readDecimal(ascii);
}

std::optional<TallyQuantity> TallyXml::_quantity(const std::optional<QString> &text)
{
    // ^\s*(-?[\d,]*\.?\d+)\s*[/ ]?\s*(.*)$ without a regular expression: this runs for every
    // inventory line of a month's vouchers.
    const QString t = text.value_or(QString());
    const qsizetype n = t.size();
    qsizetype p = 0;
    while (p < n && isPatternSpace(t[p]))
        ++p;
    // p stays on the minus sign, if there is one, and g on the first character after it. The
    // search for digits is bounded by g, while the copy further down starts at p so that the sign
    // is kept.
    qsizetype g = p;
    if (g < n && t[g] == u'-')
        ++g;
    qsizetype q = g; // the run of digits and commas is [g, q)
    while (q < n && (isAsciiDigit(t[q]) || t[q] == u','))
        ++q;
    qsizetype end = 0;
    // A fraction needs a digit right after the point. The run before it may be empty, so ".5" is a
    // valid quantity here, although _amount refuses it.
    if (q + 1 < n && t[q] == u'.' && isAsciiDigit(t[q + 1])) {
        end = q + 1;
        while (end < n && isAsciiDigit(t[end]))
            ++end;
    } else {
        // Steps back over commas at the end of the run, which then belong to the unit: "12," gives
        // 12 with the unit ",". A run without a digit, as in an empty text or a lone minus, gives
        // no value.
        qsizetype last = q - 1; // the number ends at the last digit of the run
        while (last >= g && !isAsciiDigit(t[last]))
            --last;
        if (last < g)
            return std::nullopt;
        end = last + 1;
    }
    std::string ascii;
    // The range holds only a minus, ASCII digits, commas and one point at most, so narrowing to
    // char loses nothing.
    for (qsizetype k = p; k < end; ++k)
        if (t[k] != u',')
            ascii += char(t[k].unicode());

    // Passes white space, at most one slash, and white space again. "45.00/Kg" and "45.00 / Kg"
    // both give 45 with the unit "Kg"; a second slash would stay in the unit.
    qsizetype r = end;
    while (r < n && isPatternSpace(t[r]))
        ++r;
    if (r < n && (t[r] == u'/' || t[r] == u' '))
        ++r;
    while (r < n && isPatternSpace(t[r]))
        ++r;
    // The unit runs to the end of the text, on one line (a final line feed is allowed).
    const qsizetype newline = t.indexOf(u'\n', r);
    // White space before the unit may include line feeds, as it has been skipped by now. One
    // inside the unit text makes the whole quantity unreadable, not just the unit.
    if (newline >= 0 && newline != n - 1)
        return std::nullopt;
    const std::optional<double> value = readDecimal(ascii);
    if (!value)
        return std::nullopt;
    // The unit is whatever remains, so "5 Nos = 60 Kg" gives 5 with the unit "Nos = 60 Kg". It may
    // be empty, and trimming takes off a final line feed.
    return TallyQuantity{*value, t.mid(r).trimmed()};
}

// ---- readers ----------------------------------------------------------------------------

QList<TallyGroup> TallyXml::parseGroups(const QString &reply)
{
    QList<TallyGroup> groups;
    detail::ReplyWalker::walk(reply, {QStringLiteral("GROUP")}, [&](const XmlTree &tree, int i) {
        TallyGroup group;
        group.guid = childOrEmpty(tree, i, tag("GUID"));
        group.name = nameOf(tree, i);
        group.parent = _parentName(tree.child(i, tag("PARENT")));
        group.alterId = _int(tree.child(i, tag("ALTERID")));
        // A group needs both a name and a GUID. The test has to come before the move, which leaves
        // the fields in an unspecified state.
        if (!group.name.isEmpty() && !group.guid.isEmpty())
            groups.append(std::move(group));
    });
    return groups;
}

namespace {

// Turns an empty text into no value, so that a set optional in a ledger means there is something
// in it.
std::optional<QString> nonEmpty(std::optional<QString> text)
{
    if (text && text->isEmpty())
        return std::nullopt;
    return text;
}

} // namespace

QList<TallyLedger> TallyXml::parseLedgers(const QString &reply)
{
    QList<TallyLedger> ledgers;
    detail::ReplyWalker::walk(reply, {QStringLiteral("LEDGER")}, [&](const XmlTree &tree, int i) {
        TallyLedger ledger;
        ledger.guid = childOrEmpty(tree, i, tag("GUID"));
        ledger.name = nameOf(tree, i);
        // Ends the lambda for this ledger only; the walk goes on with the next one. It is checked
        // early to spare the remaining lookups.
        if (ledger.name.isEmpty() || ledger.guid.isEmpty())
            return;
        ledger.parent = _parentName(tree.child(i, tag("PARENT")));
        ledger.alterId = _int(tree.child(i, tag("ALTERID")));
        // No value means the balance was missing or unreadable, which stays distinct from a
        // balance of 0.
        ledger.openingBalance = _amount(tree.child(i, tag("OPENINGBALANCE")));
        ledger.gstin = nonEmpty(tree.child(i, tag("PARTYGSTIN")));
        ledger.pan = nonEmpty(tree.child(i, tag("INCOMETAXNUMBER")));
        ledger.email = nonEmpty(tree.child(i, tag("EMAIL")));
        ledger.phone = nonEmpty(tree.child(i, tag("LEDGERMOBILE")));
        // Because of nonEmpty, an empty LEDGERMOBILE counts as missing too, and the landline field
        // gets its turn.
        if (!ledger.phone)
            ledger.phone = nonEmpty(tree.child(i, tag("LEDGERPHONE")));

        // The last mailing-details block holds the current address.
        int mailing = i;
        // Each match overwrites the index, so the last one visited remains. Without such a block
        // the index still points at the ledger itself, and the address and pin code are then
        // looked for anywhere below it.
        tree.forDescendantsNamed(i, u"LEDMAILINGDETAILS.LIST", [&](int m) { mailing = m; });
        QStringList lines;
        tree.forDescendantsNamed(mailing, u"ADDRESS", [&](int a) {
            const QString line = tree.trimmedText(a);
            if (!line.isEmpty())
                lines.append(line);
        });
        // Blank lines were left out above, so the joined address has no doubled commas. With no
        // lines the address is not set.
        if (!lines.isEmpty())
            ledger.address = lines.join(QStringLiteral(", "));
        // The search cannot be stopped from inside the lambda, so the flag makes it ignore later
        // matches. It is set before the text is looked at: an empty first PINCODE also counts as
        // seen and leaves the pin code unset.
        bool pinSeen = false;
        tree.forDescendantsNamed(mailing, u"PINCODE", [&](int p) {
            if (pinSeen)
                return;
            pinSeen = true;
            ledger.pinCode = nonEmpty(tree.trimmedText(p));
        });
        ledgers.append(std::move(ledger));
    });
    return ledgers;
}

// Stock items come back in the ledger type with only GUID, name and AlterID filled in; the other
// fields keep their defaults.
QList<TallyLedger> TallyXml::parseStockItems(const QString &reply)
{
    QList<TallyLedger> items;
    detail::ReplyWalker::walk(reply, {QStringLiteral("STOCKITEM")},
                              [&](const XmlTree &tree, int i) {
                                  TallyLedger item;
                                  item.guid = childOrEmpty(tree, i, tag("GUID"));
                                  item.name = nameOf(tree, i);
                                  item.alterId = _int(tree.child(i, tag("ALTERID")));
                                  if (!item.name.isEmpty() && !item.guid.isEmpty())
                                      items.append(std::move(item));
                              });
    return items;
}

QList<TallyVoucher> TallyXml::parseVouchers(const QString &reply)
{
    QList<TallyVoucher> vouchers;
    detail::ReplyWalker::walk(reply, {QStringLiteral("VOUCHER")}, [&](const XmlTree &tree, int v) {
        TallyVoucher voucher;
        const std::optional<QDate> date = _date(tree.child(v, tag("DATE")));
        voucher.guid = childOrEmpty(tree, v, tag("GUID"));
        // A voucher without a readable date or without a GUID is left out entirely.
        if (!date || voucher.guid.isEmpty())
            return;
        voucher.date = *date;
        voucher.alterId = _int(tree.child(v, tag("ALTERID")));
        voucher.masterId = _int(tree.child(v, tag("MASTERID")));
        // The element wins when present, even if empty; the VCHTYPE attribute serves only when
        // there is no such element.
        if (const auto type = tree.child(v, tag("VOUCHERTYPENAME")))
            voucher.type = *type;
        else
            voucher.type = tree.attribute(v, u"VCHTYPE").value_or(QString());
        voucher.number = childOrEmpty(tree, v, tag("VOUCHERNUMBER"));
        voucher.narration = childOrEmpty(tree, v, tag("NARRATION"));
        voucher.reference = childOrEmpty(tree, v, tag("REFERENCE"));

        // Ledger lines: the ALLLEDGERENTRIES.LIST lines when there is one with an amount;
        // else the older forms, LEDGERENTRIES.LIST and the inventory entries' allocations.
        QList<VoucherLine> primary;
        QList<VoucherLine> fallback;
        // Adds one ledger line to the given list. The sign decides the side and is then dropped:
        // -1500 becomes {ledger, 1500, 0} and 1500 becomes {ledger, 0, 1500}. Lines with no
        // ledger, or with a missing, unreadable or zero amount, add nothing, which is what can
        // leave the primary list empty.
        const auto lineOf = [&](int e, QList<VoucherLine> &into) {
            const QString ledger = childOrEmpty(tree, e, tag("LEDGERNAME"));
            const std::optional<double> amount = _amount(tree.child(e, tag("AMOUNT")));
            if (ledger.isEmpty() || !amount || *amount == 0.0)
                return;
            if (*amount < 0)
                into.append({ledger, -*amount, 0.0});
            else
                into.append({ledger, 0.0, *amount});
        };
        // Inventory lines: all or nothing, so a caller never sees half of a bill's stock.
        bool stockReadable = true;
        // One pass over the direct children fills both lists, as the choice between them can be
        // made only after the last child has been seen.
        tree.forChildren(v, [&](int e) {
            if (tree.hasLocalName(e, tag("ALLLEDGERENTRIES.LIST"))) {
                lineOf(e, primary);
                return;
            }
            if (tree.hasLocalName(e, tag("LEDGERENTRIES.LIST"))) {
                lineOf(e, fallback);
                return;
            }
            if (!tree.hasLocalName(e, tag("ALLINVENTORYENTRIES.LIST")) &&
                !tree.hasLocalName(e, tag("INVENTORYENTRIES.LIST")))
                return;
            QStringList ledgers;
            tree.forChildren(e, [&](int a) {
                if (!tree.hasLocalName(a, tag("ACCOUNTINGALLOCATIONS.LIST")))
                    return;
                // Taken before the check of stockReadable, so the accounting lines are still
                // gathered once the stock has been given up. The name is recorded even if lineOf
                // refused the line for its amount.
                lineOf(a, fallback);
                const QString ledger = childOrEmpty(tree, a, tag("LEDGERNAME"));
                if (!ledger.isEmpty())
                    ledgers.append(ledger);
            });
            if (!stockReadable)
                return;
            const QString item = childOrEmpty(tree, e, tag("STOCKITEMNAME"));
            // The billed quantity decides as soon as its element exists: an empty or unreadable
            // BILLEDQTY does not fall back to ACTUALQTY, it makes the stock unreadable.
            const int billed = tree.childElement(e, tag("BILLEDQTY"));
            const std::optional<TallyQuantity> quantity =
                billed >= 0 ? _quantity(tree.trimmedText(billed))
                            : _quantity(tree.child(e, tag("ACTUALQTY")));
            const std::optional<TallyQuantity> rate = _quantity(tree.child(e, tag("RATE")));
            const std::optional<double> amount = _amount(tree.child(e, tag("AMOUNT")));
            // A stock line has room for one ledger, so an entry allocated to none or to several
            // cannot be represented. The quantity must be above zero, which also keeps the
            // division below valid. The rate is not required, since it can be worked out.
            if (item.isEmpty() || !quantity || !(quantity->value > 0) || !amount ||
                ledgers.size() != 1) {
                stockReadable = false;
                return;
            }
            StockLine line;
            line.item = item;
            line.ledger = ledgers.first();
            line.quantity = quantity->value;
            line.unit = quantity->unit;
            line.amount = std::fabs(*amount);
            // A missing or unreadable rate is derived: an amount of 1250 for a quantity of 10
            // gives 125. A rate that was read is kept as it is, even if it does not match the
            // amount.
            line.rate = rate ? rate->value : line.amount / line.quantity;
            voucher.stock.append(std::move(line));
        });
        // The fallback counts only if no primary line had a usable amount; the two are not mixed,
        // which would book the same amounts twice. Both lists may be moved from, as nothing reads
        // them afterwards.
        voucher.lines = primary.isEmpty() ? std::move(fallback) : std::move(primary);
        // Entries read before the failing one are already in the list and have to be taken out
        // again.
        if (!stockReadable)
            voucher.stock.clear();

        // Looks at any depth, since allocations lie inside the ledger entries and not directly
        // under the voucher.
        tree.forDescendantsNamed(v, u"BILLALLOCATIONS.LIST", [&](int b) {
            const QString type = childOrEmpty(tree, b, tag("BILLTYPE"));
            const QString name = childOrEmpty(tree, b, tag("NAME"));
            if (type == QLatin1StringView("New Ref")) {
                // Only the first named new bill is kept; later ones are passed over.
                if (voucher.newBill.isEmpty() && !name.isEmpty())
                    voucher.newBill = name;
                return;
            }
            if (type != QLatin1StringView("Agst Ref") || name.isEmpty())
                return;
            // Read in full: a thousands separator or a "Dr" makes the amount unreadable.
            bool ok = false;
            const double amount = childOrEmpty(tree, b, tag("AMOUNT")).toDouble(&ok);
            if (ok && std::isfinite(amount))
                voucher.againstBills.set(name, std::fabs(amount));
        });

        // Cancelled and optional vouchers are returned with their flags set and not filtered out,
        // so the caller has to look at the flags.
        voucher.isCancelled = _yes(tree.child(v, tag("ISCANCELLED")));
        voucher.isOptional = _yes(tree.child(v, tag("ISOPTIONAL")));
        vouchers.append(std::move(voucher));
    });
    return vouchers;
}

// ---- import requests --------------------------------------------------------------------

QString TallyXml::createVoucherRequest(const QString &company, const BillAmounts &bills, QDate date,
                                       const QString &moneyLedger, const QString &narration,
                                       const QString &partyLedger, double amount,
                                       const QString &voucherType)
{
    // Applied to each amount on the party's side. The comparison is exact, so a voucher type other
    // than "Payment" gets the signs of a receipt.
    const double s = voucherType == QLatin1StringView("Payment") ? -1.0 : 1.0;
    const auto deemedPositive = [](double written) {
        return written < 0 ? QStringLiteral("Yes") : QStringLiteral("No");
    };

    QString allocations;
    // With no bills, the party's entry is written without any allocation, "On Account" included.
    if (!bills.isEmpty()) {
        double total = 0.0;
        for (const auto &[name, billAmount] : bills) {
            total += billAmount;
            allocations += QStringLiteral("<BILLALLOCATIONS.LIST><NAME>") + _esc(name) +
                           QStringLiteral("</NAME><BILLTYPE>Agst Ref</BILLTYPE><AMOUNT>") +
                           _num(s * billAmount) +
                           QStringLiteral("</AMOUNT></BILLALLOCATIONS.LIST>");
        }
        // Bills within 0.005 of the amount settle it; the small margin keeps binary noise
        // (900 - 899.995) from turning into an "On Account" of 0.01.
        const double remainder = amount - total;
        // Total and remainder are unsigned sizes; the sign comes in only when they are written. A
        // payment of 500 with a bill of 300 writes -300 against the bill and -200 "On Account",
        // which together make the party's -500.
        if (remainder > 0.005 + 1e-9)
            allocations += QStringLiteral("<BILLALLOCATIONS.LIST><BILLTYPE>On Account</BILLTYPE>"
                                          "<AMOUNT>") +
                           _num(s * remainder) + QStringLiteral("</AMOUNT></BILLALLOCATIONS.LIST>");
    }

    // Opposite signs make the two entries balance: the payment of 500 writes -500 with "Yes" for
    // the party and 500 with "No" for the money ledger.
    const double party = s * amount;
    const double money = -s * amount;
    QString out;
    out += QStringLiteral("<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER>"
                          "<BODY><IMPORTDATA><REQUESTDESC><REPORTNAME>Vouchers</REPORTNAME>"
                          "<STATICVARIABLES><SVCURRENTCOMPANY>");
    out += _esc(company);
    out += QStringLiteral("</SVCURRENTCOMPANY></STATICVARIABLES></REQUESTDESC><REQUESTDATA>"
                          "<TALLYMESSAGE xmlns:UDF=\"TallyUDF\"><VOUCHER VCHTYPE=\"");
    out += _esc(voucherType);
    out += QStringLiteral("\" ACTION=\"Create\"><DATE>") + ymd(date) +
           QStringLiteral("</DATE><VOUCHERTYPENAME>");
    out += _esc(voucherType);
    out += QStringLiteral("</VOUCHERTYPENAME><NARRATION>") + _esc(narration) +
           QStringLiteral("</NARRATION><PARTYLEDGERNAME>") + _esc(partyLedger) +
           QStringLiteral("</PARTYLEDGERNAME>");
    // The party's entry holds the allocations, already escaped where they were built; escaping
    // them again would turn their tags into text.
    out += QStringLiteral("<ALLLEDGERENTRIES.LIST><LEDGERNAME>") + _esc(partyLedger) +
           QStringLiteral("</LEDGERNAME><ISDEEMEDPOSITIVE>") + deemedPositive(party) +
           QStringLiteral("</ISDEEMEDPOSITIVE><AMOUNT>") + _num(party) +
           QStringLiteral("</AMOUNT>") + allocations + QStringLiteral("</ALLLEDGERENTRIES.LIST>");
    out += QStringLiteral("<ALLLEDGERENTRIES.LIST><LEDGERNAME>") + _esc(moneyLedger) +
           QStringLiteral("</LEDGERNAME><ISDEEMEDPOSITIVE>") + deemedPositive(money) +
           QStringLiteral("</ISDEEMEDPOSITIVE><AMOUNT>") + _num(money) +
           QStringLiteral("</AMOUNT></ALLLEDGERENTRIES.LIST>");
    out += QStringLiteral("</VOUCHER></TALLYMESSAGE></REQUESTDATA></IMPORTDATA></BODY></ENVELOPE>");
    return out;
}

QString TallyXml::createLedgerRequest(const QString &company, const std::optional<QString> &email,
                                      const QString &name, const QString &parent,
                                      const std::optional<QString> &phone)
{
    QString out;
    out += QStringLiteral("<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER>"
                          "<BODY><IMPORTDATA><REQUESTDESC><REPORTNAME>All Masters</REPORTNAME>"
                          "<STATICVARIABLES><SVCURRENTCOMPANY>");
    out += _esc(company);
    out += QStringLiteral("</SVCURRENTCOMPANY><IMPORTDUPS>@@DUPIGNORE</IMPORTDUPS>"
                          "</STATICVARIABLES></REQUESTDESC><REQUESTDATA>"
                          "<TALLYMESSAGE xmlns:UDF=\"TallyUDF\"><LEDGER NAME=\"");
    // The ledger name stands both in the attribute and in the NAME element, so a change to how it
    // is written has to be made in both.
    out += _esc(name);
    out += QStringLiteral("\" ACTION=\"Create\"><NAME>") + _esc(name) +
           QStringLiteral("</NAME><PARENT>") + _esc(parent) + QStringLiteral("</PARENT>");
    // The element is left out when the value is unset, but a set, empty text is written as an
    // empty element.
    if (phone)
        out += QStringLiteral("<LEDGERMOBILE>") + _esc(*phone) + QStringLiteral("</LEDGERMOBILE>");
    if (email)
        out += QStringLiteral("<EMAIL>") + _esc(*email) + QStringLiteral("</EMAIL>");
    out += QStringLiteral("</LEDGER></TALLYMESSAGE></REQUESTDATA></IMPORTDATA></BODY></ENVELOPE>");
    return out;
}

// Returns the reason why an import was turned down, or no value when it was accepted; a set result
// is therefore the failure case.
std::optional<QString> TallyXml::importRefusal(const QString &reply)
{
    std::optional<QString> created;
    std::optional<QString> lineError;
    detail::ReplyWalker::walk(reply, {QStringLiteral("CREATED"), QStringLiteral("LINEERROR")},
                              [&](const XmlTree &tree, int i) {
                                  // The walk is asked for two names only, so whatever is not
                                  // CREATED is a LINEERROR. The first of each kind is kept, even
                                  // if its text is empty.
                                  if (tree.isNamed(i, u"CREATED")) {
                                      if (!created)
                                          created = tree.trimmedText(i);
                                  } else if (!lineError) {
                                      lineError = tree.trimmedText(i);
                                  }
                              });
    // The import requests built here create one object each, so success is a count of exactly "1".
    // It is checked first and outweighs a LINEERROR in the same reply; "0" or a missing count goes
    // on to the reasons below.
    if (created.value_or(QString()) == QLatin1StringView("1"))
        return std::nullopt;
    if (lineError && !lineError->isEmpty())
        return lineError;
    // Reached when there is no LINEERROR or the first one is empty, so that a refusal still comes
    // with a text.
    return QStringLiteral("Tally did not accept it");
}

} // namespace fenbridge
