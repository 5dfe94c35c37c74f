/*
 * Builds the XML replies of the simulator from a Book or a Company, one QByteArray per call. Each
 * ReplyWriter method makes an Out from the write options, opens the envelope, writes what was
 * asked for (masters and vouchers after a test by Selection::accepts) and closes the envelope
 * before taking the buffer; nothing is kept between calls. Out handles indentation, escaping, line
 * ends and the two switches, quirks and invalid UTF-8, so the writers mostly name tags and values.
 * Quirks that vary between objects are chosen by name or master id, so repeated replies agree.
 */
#include "sim/tally/tally_reply_writer.h"

#include <cmath>
#include <cstring>

namespace tallysim {

// Both bounds are inclusive and all filters must match; with none set, everything passes. An
// object without a date fails as soon as a bound is set, and masters are passed without one, so a
// from or to leaves no group, ledger or stock item.
bool Selection::accepts(qint64 alterId, qint64 masterId, std::optional<QDate> date) const
{
    if (from && (!date || *date < *from))
        return false;
    if (to && (!date || *date > *to))
        return false;
    for (const Formula &f : filters)
        if (!f.matches(alterId, masterId, date))
            return false;
    return true;
}

QByteArray amountText(double value, bool grouping)
{
    // Digits are taken from whole paise, so no binary fraction shows. The sign is read after
    // rounding: -0.001 becomes 0 paise and "0.00", not "-0.00".
    qint64 paise = std::llround(value * 100.0);
    const bool negative = paise < 0;
    if (negative)
        paise = -paise;
    QByteArray whole = QByteArray::number(paise / 100);
    if (grouping && whole.size() > 3) {
        QByteArray grouped = whole.right(3);
        qsizetype end = whole.size() - 3;
        // Indian grouping: the last three digits, then pairs from the right, the leading one
        // perhaps a single digit. 1234567 starts with "567", then gets "34" and "12" in front:
        // "12,34,567"; 123456 gives "1,23,456".
        while (end > 0) {
            const qsizetype start = std::max<qsizetype>(0, end - 2);
            grouped.prepend(',');
            grouped.prepend(whole.mid(start, end - start));
            end = start;
        }
        whole = grouped;
    }
    QByteArray out;
    if (negative)
        out += '-';
    out += whole;
    out += '.';
    const int cents = int(paise % 100);
    out += char('0' + cents / 10);
    out += char('0' + cents % 10);
    return out;
}

namespace {

// FNV-1a over UTF-16 code units, wrapping at 32 bits. It depends on nothing but the text, which
// lets Out::name mark the same ledger the same way in every run.
quint32 fnv(const QString &text)
{
    quint32 h = 2166136261u;
    for (QChar ch : text) {
        h ^= ch.unicode();
        h *= 16777619u;
    }
    return h;
}

QByteArray quantityText(double value)
{
    // Three decimals, then the idle zeros go: 2.5 is "2.500" and ends as "2.5", 100 is "100.000"
    // and ends as "100". The point stops the loop before it reaches the zeros of the whole number,
    // so it is removed after the loop.
    QByteArray t = QByteArray::number(value, 'f', 3);
    while (t.endsWith('0'))
        t.chop(1);
    if (t.endsWith('.'))
        t.chop(1);
    return t;
}

QByteArray ymd(const QDate &d)
{
    return d.toString(QStringLiteral("yyyyMMdd")).toLatin1();
}

// Appends XML to one buffer.
class Out {
public:
    explicit Out(const WriteOptions &options, qsizetype reserve = 4096)
        : _quirks(options.quirks), _invalidUtf8(options.invalidUtf8),
          _badAfter(options.invalidUtf8After), _nl(options.quirks ? "\r\n" : "\n")
    {
        _buf.reserve(reserve);
    }

    bool quirks() const { return _quirks; }

    Out &raw(const char *text)
    {
        _buf += text;
        return *this;
    }
    Out &raw(const QByteArray &bytes)
    {
        _buf += bytes;
        return *this;
    }
    Out &nl()
    {
        _buf += _nl;
        return *this;
    }
    Out &indent(int n)
    {
        _buf.append(n, ' ');
        return *this;
    }

    // Text with XML's five entities and control characters as references, as Tally does.
    Out &esc(const QString &text)
    {
        // Going byte by byte works because the bytes of a multi-byte UTF-8 character are all 0x80
        // or above and match none of the cases. Quotes are escaped because the text may also land
        // in an attribute, as in object.
        const QByteArray utf8 = text.toUtf8();
        for (char c : utf8) {
            switch (c) {
            case '&':
                _buf += "&amp;";
                break;
            case '<':
                _buf += "&lt;";
                break;
            case '>':
                _buf += "&gt;";
                break;
            case '"':
                _buf += "&quot;";
                break;
            case '\'':
                _buf += "&apos;";
                break;
            default:
                // The cast matters where char is signed: without it a byte such as 0xC3 would be
                // negative and be taken for a control character. Tab and line ends stay as they
                // are.
                if (quint8(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                    _buf += "&#";
                    _buf += QByteArray::number(int(quint8(c)));
                    _buf += ';';
                } else {
                    _buf += c;
                }
            }
        }
        // 0xFF occurs in no valid UTF-8. With a text given, it follows wherever exactly that text
        // is escaped; with none given, name adds it after each name instead. The two conditions
        // exclude each other, so a name gets one such byte at most.
        if (_invalidUtf8 && !_badAfter.isEmpty() && text == _badAfter)
            _buf += '\xFF';
        return *this;
    }

    // A name: some get Tally's &#4; or a raw U+0004 after them (decided by the name, so a
    // ledger looks the same wherever it is written); the invalid-UTF-8 fault adds 0xFF.
    Out &name(const QString &text)
    {
        esc(text);
        if (_quirks && !text.isEmpty()) {
            // Of nine remainders, 0 adds the reference and 1 the raw byte, so about seven names in
            // nine stay plain.
            const quint32 h = fnv(text) % 9;
            if (h == 0)
                _buf += "&#4;";
            else if (h == 1)
                _buf += '\x04';
        }
        if (_invalidUtf8 && _badAfter.isEmpty())
            _buf += '\xFF';
        return *this;
    }

    Out &field(int in, const char *tag, const char *type, const QString &text)
    {
        open(in, tag, type);
        esc(text);
        return close(tag);
    }
    Out &nameField(int in, const char *tag, const QString &text)
    {
        open(in, tag, "String");
        name(text);
        return close(tag);
    }
    Out &rawField(int in, const char *tag, const char *type, const QByteArray &text)
    {
        open(in, tag, type);
        _buf += text;
        return close(tag);
    }
    Out &number(int in, const char *tag, qint64 value)
    {
        open(in, tag, "Number");
        if (_quirks)
            _buf += ' ';
        _buf += QByteArray::number(value);
        return close(tag);
    }
    Out &yesNo(int in, const char *tag, bool value)
    {
        return rawField(in, tag, "Logical", value ? "Yes" : "No");
    }
    // The parent of an object: "&#4; Primary" at the top level, as real replies write it.
    Out &parent(int in, const QString &parentName)
    {
        open(in, "PARENT", "String");
        if (parentName.isEmpty())
            _buf += _quirks ? "&#4; Primary" : "Primary";
        else
            name(parentName);
        return close("PARENT");
    }
    // tag is written as it stands, so it may carry attributes, as ledgers does for ADDRESS.LIST;
    // end then gets the bare name. Each begin needs its end with the same indent, as Out keeps no
    // stack of open elements.
    Out &begin(int in, const char *tag)
    {
        indent(in);
        _buf += '<';
        _buf += tag;
        _buf += '>';
        return nl();
    }
    Out &end(int in, const char *tag)
    {
        indent(in);
        _buf += "</";
        _buf += tag;
        _buf += '>';
        return nl();
    }
    // An empty list element, which real replies are full of.
    Out &emptyList(int in, const char *tag)
    {
        if (!_quirks)
            return *this;
        indent(in);
        _buf += '<';
        _buf += tag;
        _buf += ">       </";
        _buf += tag;
        _buf += '>';
        return nl();
    }
    // <TAG NAME="name" RESERVEDNAME="">
    Out &object(int in, const char *tag, const QString &objectName)
    {
        indent(in);
        _buf += '<';
        _buf += tag;
        _buf += " NAME=\"";
        name(objectName);
        _buf += "\" RESERVEDNAME=\"\">";
        return nl();
    }

    // Moves the buffer out, so this must be the last call on an Out.
    QByteArray take() { return std::move(_buf); }

private:
    void open(int in, const char *tag, const char *type)
    {
        indent(in);
        _buf += '<';
        _buf += tag;
        // A null type leaves the attribute out even with quirks on, as for the header fields.
        if (_quirks && type) {
            _buf += " TYPE=\"";
            _buf += type;
            _buf += '"';
        }
        _buf += '>';
    }
    Out &close(const char *tag)
    {
        _buf += "</";
        _buf += tag;
        _buf += '>';
        return nl();
    }

    QByteArray _buf;
    bool _quirks;
    bool _invalidUtf8;
    QString _badAfter;
    const char *_nl;
};

// Leaves ENVELOPE, BODY, DATA and COLLECTION open, with objects due at indent 4; envelopeEnd
// closes them in reverse order, so the two are called as a pair.
void envelopeStart(Out &out)
{
    out.begin(0, "ENVELOPE").begin(1, "HEADER");
    out.rawField(2, "VERSION", nullptr, "1").rawField(2, "STATUS", nullptr, "1");
    out.end(1, "HEADER").begin(1, "BODY").begin(2, "DESC");
    if (out.quirks()) {
        // Real replies count the objects of each kind here, in elements named like the
        // objects themselves; readers that search by name at any depth meet them first.
        out.begin(3, "CMPINFO");
        for (const char *kind :
             {"COMPANY", "GROUP", "LEDGER", "COSTCATEGORY", "COSTCENTRE", "GODOWN", "STOCKGROUP",
              "STOCKCATEGORY", "STOCKITEM", "VOUCHERTYPE", "CURRENCY", "UNIT", "BUDGET", "VOUCHER"})
            out.rawField(4, kind, nullptr, "0");
        out.end(3, "CMPINFO");
    }
    out.end(2, "DESC").begin(2, "DATA").begin(3, "COLLECTION");
}

QByteArray envelopeEnd(Out &out)
{
    out.end(3, "COLLECTION").end(2, "DATA").end(1, "BODY").end(0, "ENVELOPE");
    return out.take();
}

// Which amounts of a voucher are written in Indian grouping or with a Dr/Cr suffix.
struct AmountStyle {
    bool grouping = false;
    bool suffix = false;

    QByteArray text(double amount) const
    {
        // The suffix is added to the sign, not put in its place: -500 gives "-500.00 Dr", and 0
        // counts as Cr. readAmount in the importer reads the amount back to the same value with or
        // without commas and suffix.
        QByteArray t = amountText(amount, grouping);
        if (suffix)
            t += amount < 0 ? " Dr" : " Cr";
        return t;
    }
};

void writeEntry(Out &out, int in, const char *tag, const LedgerEntry &e, const AmountStyle &style,
                bool isParty)
{
    out.begin(in, tag);
    out.nameField(in + 1, "LEDGERNAME", e.ledger);
    out.yesNo(in + 1, "ISDEEMEDPOSITIVE", e.isDeemedPositive());
    // Compares the characters, since tag is a plain pointer. The allocations of a stock item carry
    // no ISPARTYLEDGER.
    if (std::strcmp(tag, "ACCOUNTINGALLOCATIONS.LIST") != 0)
        out.yesNo(in + 1, "ISPARTYLEDGER", isParty);
    out.rawField(in + 1, "AMOUNT", "Amount", style.text(e.amount));
    for (const BillAllocation &b : e.bills) {
        out.begin(in + 1, "BILLALLOCATIONS.LIST");
        if (!b.name.isEmpty())
            out.field(in + 2, "NAME", "String", b.name);
        out.field(in + 2, "BILLTYPE", "String", b.type);
        // Bill amounts are always plain: real replies do not group them.
        out.rawField(in + 2, "AMOUNT", "Amount", amountText(b.amount));
        out.end(in + 1, "BILLALLOCATIONS.LIST");
    }
    if (e.bills.isEmpty())
        out.emptyList(in + 1, "BILLALLOCATIONS.LIST");
    out.emptyList(in + 1, "BANKALLOCATIONS.LIST");
    out.end(in, tag);
}

void writeVoucher(Out &out, const Company &c, const Voucher &v)
{
    const bool q = out.quirks();
    // The style hangs on the master id, so it varies within a reply but stays the same for a
    // voucher: 3 is grouped, 5 has suffixes, 15 both, 1 neither. It covers the amounts of entries,
    // items and allocations, not rates. Multiples of 7 get the UDF field below.
    const AmountStyle style{q && v.masterId % 3 == 0, q && v.masterId % 5 == 0};
    out.indent(4).raw("<VOUCHER REMOTEID=\"").esc(v.guid).raw("\" VCHTYPE=\"").esc(v.type);
    out.raw("\" ACTION=\"Create\" OBJVIEW=\"")
        .raw(v.inventory.isEmpty() ? "Accounting Voucher View" : "Invoice Voucher View")
        .raw("\">")
        .nl();
    out.rawField(5, "DATE", "Date", ymd(v.date));
    out.field(5, "GUID", "String", v.guid);
    if (!v.narration.isEmpty())
        out.field(5, "NARRATION", "String", v.narration);
    out.field(5, "VOUCHERTYPENAME", "String", v.type);
    if (!v.reference.isEmpty())
        out.field(5, "REFERENCE", "String", v.reference);
    if (!v.number.isEmpty())
        out.field(5, "VOUCHERNUMBER", "String", v.number);
    if (!v.partyLedger.isEmpty())
        out.nameField(5, "PARTYLEDGERNAME", v.partyLedger);
    out.yesNo(5, "ISCANCELLED", v.isCancelled);
    out.yesNo(5, "ISOPTIONAL", v.isOptional);
    out.number(5, "ALTERID", v.alterId);
    out.number(5, "MASTERID", v.masterId);
    if (q && v.masterId % 7 == 0) {
        // A user-defined field of a TDL add-on; the UDF prefix is not declared here.
        out.indent(5)
            .raw("<UDF:VCHREMARKS.LIST DESC=\"`VchRemarks`\" ISLIST=\"YES\" TYPE=\"String\">")
            .nl();
        out.indent(6).raw("<UDF:VCHREMARKS DESC=\"`VchRemarks`\">Checked</UDF:VCHREMARKS>").nl();
        out.indent(5).raw("</UDF:VCHREMARKS.LIST>").nl();
    }
    // Importer::_voucher reads both spellings; legacyEntries decides for the whole company which
    // one is written.
    const char *entryTag = c.legacyEntries ? "LEDGERENTRIES.LIST" : "ALLLEDGERENTRIES.LIST";
    const char *inventoryTag =
        c.legacyEntries ? "INVENTORYENTRIES.LIST" : "ALLINVENTORYENTRIES.LIST";
    for (const LedgerEntry &e : v.entries)
        writeEntry(out, 5, entryTag, e, style,
                   !v.partyLedger.isEmpty() &&
                       e.ledger.compare(v.partyLedger, Qt::CaseInsensitive) == 0);
    for (const InventoryEntry &i : v.inventory) {
        out.begin(5, inventoryTag);
        out.nameField(6, "STOCKITEMNAME", i.item);
        out.yesNo(6, "ISDEEMEDPOSITIVE", i.amount < 0);
        QByteArray rate = amountText(i.rate);
        if (q && !i.unit.isEmpty())
            rate += '/' + i.unit.toUtf8();
        out.rawField(6, "RATE", "Rate", rate);
        out.rawField(6, "AMOUNT", "Amount", style.text(i.amount));
        // With quirks on, 10 Nos becomes " 10 Nos", and the rate above reads "50.00/Nos". One
        // quantity is stored for an item, so the actual and the billed field get the same text.
        QByteArray qty = quantityText(i.quantity);
        if (!i.unit.isEmpty())
            qty += ' ' + i.unit.toUtf8();
        if (q)
            qty.prepend(' ');
        out.rawField(6, "ACTUALQTY", "Quantity", qty);
        out.rawField(6, "BILLEDQTY", "Quantity", qty);
        for (const LedgerEntry &a : i.allocations)
            writeEntry(out, 6, "ACCOUNTINGALLOCATIONS.LIST", a, style, false);
        out.end(5, inventoryTag);
    }
    out.end(4, "VOUCHER");
}

} // namespace

QByteArray ReplyWriter::companies(const Book &book) const
{
    Out out(_options);
    envelopeStart(out);
    for (const Company &c : book.companies) {
        if (!c.open)
            continue;
        out.object(4, "COMPANY", c.name);
        out.nameField(5, "NAME", c.name);
        out.field(5, "GUID", "String", c.guid);
        // The dates are optional; one that is unset has no element at all rather than an empty
        // one.
        if (c.startingFrom)
            out.rawField(5, "STARTINGFROM", "Date", ymd(*c.startingFrom));
        if (c.booksFrom)
            out.rawField(5, "BOOKSFROM", "Date", ymd(*c.booksFrom));
        if (c.endingAt)
            out.rawField(5, "ENDINGAT", "Date", ymd(*c.endingAt));
        out.end(4, "COMPANY");
    }
    return envelopeEnd(out);
}

QByteArray ReplyWriter::currentCompany(const Book &book) const
{
    Out out(_options, 512);
    // RESULT sits directly in DATA without a COLLECTION, so envelopeStart does not fit and the
    // envelope is written out here. With no current company RESULT is still there, with an empty
    // name.
    out.begin(0, "ENVELOPE").begin(1, "HEADER");
    out.rawField(2, "VERSION", nullptr, "1").rawField(2, "STATUS", nullptr, "1");
    out.end(1, "HEADER").begin(1, "BODY").begin(2, "DESC").end(2, "DESC").begin(2, "DATA");
    const Company *current = book.current();
    out.nameField(3, "RESULT", current ? current->name : QString());
    out.end(2, "DATA").end(1, "BODY").end(0, "ENVELOPE");
    return out.take();
}

QByteArray ReplyWriter::groups(const Company *company, const Selection &selection) const
{
    // A null company still gets a full envelope with an empty collection, not an error. The 300
    // bytes a group are an estimate for the buffer, not a limit.
    Out out(_options, company ? company->groups.size() * 300 + 2048 : 2048);
    envelopeStart(out);
    if (company) {
        for (const Group &g : company->groups) {
            if (!selection.accepts(g.alterId, g.masterId, std::nullopt))
                continue;
            out.object(4, "GROUP", g.name);
            out.field(5, "GUID", "String", g.guid);
            out.parent(5, g.parent);
            out.number(5, "ALTERID", g.alterId);
            out.end(4, "GROUP");
        }
    }
    return envelopeEnd(out);
}

QByteArray ReplyWriter::ledgers(const Company *company, const Selection &selection) const
{
    Out out(_options, company ? company->ledgers.size() * 1200 + 2048 : 2048);
    envelopeStart(out);
    if (!company)
        return envelopeEnd(out);
    const bool q = out.quirks();
    for (const Ledger &l : company->ledgers) {
        if (!selection.accepts(l.alterId, l.masterId, std::nullopt))
            continue;
        out.object(4, "LEDGER", l.name);
        out.field(5, "GUID", "String", l.guid);
        out.parent(5, l.parent);
        // Real replies carry the fetched contact fields even when they are empty.
        auto contact = [&](const char *tag, const QString &value) {
            if (q || !value.isEmpty())
                out.field(5, tag, "String", value);
        };
        contact("PARTYGSTIN", l.gstin);
        contact("INCOMETAXNUMBER", l.pan);
        contact("LEDGERPHONE", l.phone);
        contact("LEDGERMOBILE", l.mobile);
        contact("EMAIL", l.email);
        // A balance that is set to zero is written, an unset one is not. With quirks on, all
        // opening balances are grouped and suffixed, whatever the master id: -150000 becomes
        // "-1,50,000.00 Dr".
        if (l.openingBalance) {
            QByteArray t = amountText(*l.openingBalance, q);
            if (q)
                t += *l.openingBalance < 0 ? " Dr" : " Cr";
            out.rawField(5, "OPENINGBALANCE", "Amount", t);
        }
        out.number(5, "ALTERID", l.alterId);
        for (const MailingDetails &m : l.mailing) {
            out.begin(5, "LEDMAILINGDETAILS.LIST");
            out.begin(6, "ADDRESS.LIST TYPE=\"String\"");
            for (const QString &line : m.address)
                out.field(7, "ADDRESS", nullptr, line);
            out.end(6, "ADDRESS.LIST");
            if (m.applicableFrom)
                out.rawField(6, "APPLICABLEFROM", "Date", ymd(*m.applicableFrom));
            if (!m.pinCode.isEmpty())
                out.field(6, "PINCODE", "String", m.pinCode);
            // Written with field, not nameField: the mailing name carries no quirk mark even where
            // the ledger's NAME has one.
            out.field(6, "MAILINGNAME", "String", l.name);
            if (!m.state.isEmpty())
                out.field(6, "STATE", "String", m.state);
            if (!m.country.isEmpty())
                out.field(6, "COUNTRY", "String", m.country);
            out.end(5, "LEDMAILINGDETAILS.LIST");
        }
        out.end(4, "LEDGER");
    }
    return envelopeEnd(out);
}

QByteArray ReplyWriter::stockItems(const Company *company, const Selection &selection) const
{
    Out out(_options, company ? company->stockItems.size() * 300 + 2048 : 2048);
    envelopeStart(out);
    if (company) {
        for (const StockItem &s : company->stockItems) {
            // Stock items are passed without a date; filters on the two ids still apply.
            if (!selection.accepts(s.alterId, s.masterId, std::nullopt))
                continue;
            out.object(4, "STOCKITEM", s.name);
            out.field(5, "GUID", "String", s.guid);
            out.parent(5, s.parent);
            if (!s.unit.isEmpty())
                out.field(5, "BASEUNITS", "String", s.unit);
            out.number(5, "ALTERID", s.alterId);
            out.end(4, "STOCKITEM");
        }
    }
    return envelopeEnd(out);
}

QByteArray ReplyWriter::vouchers(const Company *company, const Selection &selection) const
{
    if (!company) {
        Out out(_options);
        envelopeStart(out);
        return envelopeEnd(out);
    }
    // One pass to size the buffer, one to write: the buffer grows once.
    qsizetype count = 0;
    // The sizing pass uses the same test as the writing pass, so both see the same vouchers. A
    // stock item counts double: one entry and two items give 1 + 1 + 4 = 6 units, and 6 * 450 +
    // 4096 = 6796 bytes are reserved.
    for (const Voucher &v : company->vouchers)
        if (selection.accepts(v.alterId, v.masterId, v.date))
            count += 1 + v.entries.size() + 2 * v.inventory.size();
    Out out(_options, count * 450 + 4096);
    envelopeStart(out);
    for (const Voucher &v : company->vouchers)
        if (selection.accepts(v.alterId, v.masterId, v.date))
            writeVoucher(out, *company, v);
    return envelopeEnd(out);
}

QByteArray ReplyWriter::emptyCollection() const
{
    // A successful reply with nothing in it: STATUS is 1, unlike in error.
    Out out(_options);
    envelopeStart(out);
    return envelopeEnd(out);
}

QByteArray ReplyWriter::error(const QString &message) const
{
    // STATUS is 0 and DATA holds a LINEERROR, with neither DESC nor COLLECTION, so a reader has to
    // check STATUS before it looks for objects. The message is escaped by field.
    Out out(_options, 512);
    out.begin(0, "ENVELOPE").begin(1, "HEADER");
    out.rawField(2, "VERSION", nullptr, "1").rawField(2, "STATUS", nullptr, "0");
    out.end(1, "HEADER").begin(1, "BODY").begin(2, "DATA");
    out.field(3, "LINEERROR", nullptr, message);
    out.end(2, "DATA").end(1, "BODY").end(0, "ENVELOPE");
    return out.take();
}

} // namespace tallysim
