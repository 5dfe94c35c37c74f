/*
 * Builds the XML texts sent to Tally as plain strings, with no I/O and no state beyond four
 * constant field lists. The export builders hand a field list, a collection id and an object type
 * to collection(), which adds the company, the date window and the filters. The import builders
 * write their envelopes themselves and turn amounts into text through twoDecimals. Text from the
 * caller, such as a company, a ledger name or a narration, passes through esc() once on its way
 * in. Text composed here, such as ids and formulas, goes in as written and so must already be
 * valid XML.
 */
#include "tally_requests.h"

#include "money.h"

#include <QStringList>

namespace fenbridge::tallyrequests {

namespace {

// Joins the names with a comma and a blank for the FETCH element. fromLatin1 takes one byte as one
// character, so a field name has to stay within Latin-1.
QString fetch(std::initializer_list<const char *> fields)
{
    QStringList names;
    for (const char *field : fields)
        names.append(QString::fromLatin1(field));
    return names.join(QStringLiteral(", "));
}

// The field lists are filled when the program initialises its static objects and are only read
// after that. Code running in another file's static initialisation cannot count on them being
// filled.
const QString groupFields = fetch({"Name", "Parent", "GUID", "AlterID"});
const QString ledgerFields =
    fetch({"Name", "Parent", "GUID", "AlterID", "OpeningBalance", "PartyGSTIN", "IncomeTaxNumber",
           "LedgerMobile", "LedgerPhone", "Email", "LedMailingDetails.Address",
           "LedMailingDetails.Pincode"});
const QString stockItemFields = fetch({"Name", "GUID", "AlterID"});
// A dotted name reaches into a nested list of the voucher: AllLedgerEntries.Amount is the amount
// of each ledger entry, not of the voucher.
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

// Every name and free text of a request. Characters that XML 1.0 cannot carry (control
// characters, U+FFFE, U+FFFF, unpaired surrogates) are dropped: a name from the cloud holding
// one would make the whole request malformed. Tab, line feed and carriage return go as
// references, which a parser keeps as written, where raw ones would be read as a space in
// an attribute and a carriage return would vanish from text.
QString esc(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        switch (c.unicode()) {
        case u'&':
            out += QLatin1StringView("&amp;");
            // The continue goes on with the next character of the loop. With a break, the
            // character would also reach the copy below and be written twice, once as a reference
            // and once raw.
            continue;
        case u'<':
            out += QLatin1StringView("&lt;");
            continue;
        case u'>':
            out += QLatin1StringView("&gt;");
            continue;
        case u'"':
            out += QLatin1StringView("&quot;");
            continue;
        case u'\t':
            out += QLatin1StringView("&#9;");
            continue;
        case u'\n':
            out += QLatin1StringView("&#10;");
            continue;
        case u'\r':
            out += QLatin1StringView("&#13;");
            continue;
        default:
            break;
        }
        // A valid pair is copied as two units and the index steps over the low half: U+1F600 is
        // D83D followed by DE00. The length check stops a high half at the end of the text from
        // reading past it; that half then fails the test below and is dropped, as is a low half on
        // its own.
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            out += c;
            out += text[++i];
        } else if (c.unicode() >= 0x20 && !c.isSurrogate() && c.unicode() < 0xFFFE) {
            out += c;
        }
    }
    return out;
}

QString tdlDate(QDate date)
{
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // A null date has month 0: it must not index before the table (the builders never fail).
    const int month = date.month();
    // 1 April 2024 becomes $$Date:"1-Apr-2024", with no leading zero and with English month names
    // whatever the locale. A null date gets an empty month name and becomes $$Date:"0--0".
    const QLatin1StringView name(month >= 1 && month <= 12 ? months[month - 1] : "");
    return QStringLiteral("$$Date:\"%1-%2-%3\"").arg(date.day()).arg(name).arg(date.year());
}

QString collection(const QString &company, const QString &fields, const QString &id,
                   const QString &objectType, std::optional<QDate> from, std::optional<QDate> to,
                   qint64 afterAlter)
{
    // One condition on the collection. The name is written in two places, in FILTER and as the
    // NAME of the formula, and the two must match. The formula is not escaped later, so its
    // comparison signs are already written as references; passing it through esc() would escape
    // them twice.
    struct Filter {
        QString name;
        QString formula;
    };
    QList<Filter> filters;
    // Zero or a negative value adds no filter, so the whole collection is asked for.
    if (afterAlter > 0)
        filters.append(
            {id + QStringLiteral("Altered"), QStringLiteral("$AlterID &gt; %1").arg(afterAlter)});
    if (from)
        filters.append(
            {id + QStringLiteral("From"), QStringLiteral("$Date &gt;= %1").arg(tdlDate(*from))});
    // The upper bound is the day after, compared with "less than", so the last day itself is
    // included. For a window ending 31 March 2024 the formula names 1-Apr-2024, while SVTODATE
    // below keeps 31 March.
    if (to)
        filters.append({id + QStringLiteral("To"),
                        QStringLiteral("$Date &lt; %1").arg(tdlDate(to->addDays(1)))});

    QString out;
    out += QStringLiteral("<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export"
                          "</TALLYREQUEST><TYPE>Collection</TYPE><ID>");
    out += id;
    out += QStringLiteral("</ID></HEADER>\n");
    out += QStringLiteral("<BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML"
                          "</SVEXPORTFORMAT><SVCURRENTCOMPANY>");
    // The company is the only argument escaped here, because the callers below pass literals for
    // the id, the object type and the fields.
    out += esc(company);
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
    for (const Filter &filter : filters)
        out += QStringLiteral("<FILTER>") + filter.name + QStringLiteral("</FILTER>");
    out += QStringLiteral("</COLLECTION>");
    // The formulas follow the closed COLLECTION element as its siblings. Both loops run over the
    // same list, so each FILTER name has its formula; with no filters neither loop writes
    // anything.
    for (const Filter &filter : filters)
        out += QStringLiteral("<SYSTEM TYPE=\"Formulae\" NAME=\"") + filter.name +
               QStringLiteral("\">") + filter.formula + QStringLiteral("</SYSTEM>");
    out += QStringLiteral("</TDLMESSAGE></TDL>\n</DESC></BODY></ENVELOPE>");
    return out;
}

} // namespace

QString ymd(QDate date)
{
    // The window variables of the exports and the DATE of an imported voucher both take this form,
    // so a change in dateText reaches them together.
    return dateText(date);
}

// ---- export requests --------------------------------------------------------------------

QString groupsRequest(const QString &company)
{
    return collection(company, groupFields, QStringLiteral("PLRGroups"), QStringLiteral("Group"),
                      std::nullopt, std::nullopt, 0);
}

QString ledgersRequest(const QString &company, qint64 afterAlter)
{
    // No date window is passed, so afterAlter is the only thing that can narrow the ledgers.
    return collection(company, ledgerFields, QStringLiteral("PLRLedgers"), QStringLiteral("Ledger"),
                      std::nullopt, std::nullopt, afterAlter);
}

QString stockItemsRequest(const QString &company)
{
    return collection(company, stockItemFields, QStringLiteral("PLRStockItems"),
                      QStringLiteral("StockItem"), std::nullopt, std::nullopt, 0);
}

QString vouchersRequest(const QString &company, QDate from, QDate to, qint64 afterAlter)
{
    // Both dates are passed, so the window variables and both date filters are present in each
    // voucher request; afterAlter narrows the result further when it is positive.
    return collection(company, voucherFields, QStringLiteral("PLRVouchers"),
                      QStringLiteral("Voucher"), from, to, afterAlter);
}

// ---- import requests --------------------------------------------------------------------

QString createVoucherRequest(const QString &company, const BillAmounts &bills, QDate date,
                             const QString &moneyLedger, const QString &narration,
                             const QString &partyLedger, double amount, const QString &voucherType)
{
    // The sign of the party's entry. Only the exact text "Payment" flips it; any other voucher
    // type, also one in different case, is written like a receipt.
    const double s = voucherType == QLatin1StringView("Payment") ? -1.0 : 1.0;
    // The flag follows the sign of the amount as written, so it must be given the signed value
    // that goes into AMOUNT, not the caller's amount.
    const auto deemedPositive = [](double written) {
        return written < 0 ? QStringLiteral("Yes") : QStringLiteral("No");
    };

    QString allocations;
    // Without bills the party's entry carries no allocation at all, not even an "On Account" for
    // the full amount.
    if (!bills.isEmpty()) {
        double total = 0.0;
        for (const auto &[name, billAmount] : bills) {
            total += billAmount;
            allocations += QStringLiteral("<BILLALLOCATIONS.LIST><NAME>") + esc(name) +
                           QStringLiteral("</NAME><BILLTYPE>Agst Ref</BILLTYPE><AMOUNT>") +
                           twoDecimals(s * billAmount) +
                           QStringLiteral("</AMOUNT></BILLALLOCATIONS.LIST>");
        }
        // Bills within 0.005 of the amount settle it; the small margin keeps binary noise
        // (900 - 899.995) from turning into an "On Account" of 0.01.
        const double remainder = amount - total;
        // The remainder is taken before the sign is applied, so the test is the same for receipts
        // and payments. A receipt of 1000 with bills of 600 and 300 leaves 100 and gets a third
        // allocation; bills that add up to more than the amount leave a negative remainder and get
        // none.
        if (remainder > 0.005 + 1e-9)
            allocations += QStringLiteral("<BILLALLOCATIONS.LIST><BILLTYPE>On Account</BILLTYPE>"
                                          "<AMOUNT>") +
                           twoDecimals(s * remainder) +
                           QStringLiteral("</AMOUNT></BILLALLOCATIONS.LIST>");
    }

    // The two entries carry opposite signs and cancel out. A receipt of 1000 gives the party 1000
    // with "No" and the money ledger -1000 with "Yes"; a payment swaps both.
    const double party = s * amount;
    const double money = -s * amount;
    QString out;
    out += QStringLiteral("<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER>"
                          "<BODY><IMPORTDATA><REQUESTDESC><REPORTNAME>Vouchers</REPORTNAME>"
                          "<STATICVARIABLES><SVCURRENTCOMPANY>");
    out += esc(company);
    out += QStringLiteral("</SVCURRENTCOMPANY></STATICVARIABLES></REQUESTDESC><REQUESTDATA>"
                          "<TALLYMESSAGE xmlns:UDF=\"TallyUDF\"><VOUCHER VCHTYPE=\"");
    out += esc(voucherType);
    out += QStringLiteral("\" ACTION=\"Create\"><DATE>") + ymd(date) +
           QStringLiteral("</DATE><VOUCHERTYPENAME>");
    out += esc(voucherType);
    out += QStringLiteral("</VOUCHERTYPENAME><NARRATION>") + esc(narration) +
           QStringLiteral("</NARRATION><PARTYLEDGERNAME>") + esc(partyLedger) +
           QStringLiteral("</PARTYLEDGERNAME>");
    // The allocations go in unescaped because they are finished XML: their bill names were escaped
    // when the text was built. They sit inside the party's entry, before its closing tag.
    out += QStringLiteral("<ALLLEDGERENTRIES.LIST><LEDGERNAME>") + esc(partyLedger) +
           QStringLiteral("</LEDGERNAME><ISDEEMEDPOSITIVE>") + deemedPositive(party) +
           QStringLiteral("</ISDEEMEDPOSITIVE><AMOUNT>") + twoDecimals(party) +
           QStringLiteral("</AMOUNT>") + allocations + QStringLiteral("</ALLLEDGERENTRIES.LIST>");
    out += QStringLiteral("<ALLLEDGERENTRIES.LIST><LEDGERNAME>") + esc(moneyLedger) +
           QStringLiteral("</LEDGERNAME><ISDEEMEDPOSITIVE>") + deemedPositive(money) +
           QStringLiteral("</ISDEEMEDPOSITIVE><AMOUNT>") + twoDecimals(money) +
           QStringLiteral("</AMOUNT></ALLLEDGERENTRIES.LIST>");
    out += QStringLiteral("</VOUCHER></TALLYMESSAGE></REQUESTDATA></IMPORTDATA></BODY></ENVELOPE>");
    return out;
}

QString createLedgerRequest(const QString &company, const std::optional<QString> &email,
                            const QString &name, const QString &parent,
                            const std::optional<QString> &phone)
{
    QString out;
    out += QStringLiteral("<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER>"
                          "<BODY><IMPORTDATA><REQUESTDESC><REPORTNAME>All Masters</REPORTNAME>"
                          "<STATICVARIABLES><SVCURRENTCOMPANY>");
    out += esc(company);
    out += QStringLiteral("</SVCURRENTCOMPANY><IMPORTDUPS>@@DUPIGNORE</IMPORTDUPS>"
                          "</STATICVARIABLES></REQUESTDESC><REQUESTDATA>"
                          "<TALLYMESSAGE xmlns:UDF=\"TallyUDF\"><LEDGER NAME=\"");
    // The name is written twice, as the attribute of LEDGER and as its NAME element, and both are
    // escaped the same way.
    out += esc(name);
    out += QStringLiteral("\" ACTION=\"Create\"><NAME>") + esc(name) +
           QStringLiteral("</NAME><PARENT>") + esc(parent) + QStringLiteral("</PARENT>");
    // An unset phone or email leaves its element out. A value that is set but empty still writes
    // an empty element.
    if (phone)
        out += QStringLiteral("<LEDGERMOBILE>") + esc(*phone) + QStringLiteral("</LEDGERMOBILE>");
    if (email)
        out += QStringLiteral("<EMAIL>") + esc(*email) + QStringLiteral("</EMAIL>");
    out += QStringLiteral("</LEDGER></TALLYMESSAGE></REQUESTDATA></IMPORTDATA></BODY></ENVELOPE>");
    return out;
}

// ---- the fixed requests of the connection test --------------------------------------------

QString companiesRequest()
{
    // A constant text with no argument in it, so there is nothing to escape. It repeats the
    // envelope of collection() by hand because it has to go without a company.
    return QStringLiteral(
        "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>"
        "Collection</TYPE><ID>PLRCompanies</ID></HEADER>\n"
        "<BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"
        "</STATICVARIABLES>\n"
        "<TDL><TDLMESSAGE><COLLECTION NAME=\"PLRCompanies\" ISMODIFY=\"No\"><TYPE>Company</TYPE>\n"
        "<FETCH>Name, GUID, StartingFrom, BooksFrom, EndingAt</FETCH></COLLECTION></TDLMESSAGE>"
        "</TDL>\n"
        "</DESC></BODY></ENVELOPE>");
}

QString activeCompanyRequest()
{
    // Asks for the value of a function instead of a collection, so the function stands in the ID
    // and there is no TDL block.
    return QStringLiteral(
        "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>"
        "Function</TYPE><ID>$$CurrentCompany</ID></HEADER>\n"
        "<BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"
        "</STATICVARIABLES></DESC></BODY></ENVELOPE>");
}

} // namespace fenbridge::tallyrequests
