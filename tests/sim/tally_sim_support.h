/*
 * Sends one HTTP request at a time to the simulator and waits for its reply, builds the XML texts
 * of the export requests, and reads names and GUIDs out of the answers. A test usually makes a
 * request text, posts it, and hands the returned body to the readers. These strip characters that
 * XML forbids, parse the rest into a tree and walk it. The helpers keep no state between calls, as
 * each exchange has its own network manager and each read parses the reply anew.
 */
#pragma once

// Helpers of the Tally simulator's tests: raw HTTP through QNetworkAccessManager, the
// request texts our client sends (written out literally here), and a reader for replies.

#include "run_task.h"
#include "sim/tally/tally_request.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTest>
#include <memory>

namespace tallysimtest {

struct Http {
    // Stays 0 when no HTTP status arrived, for instance after a refused connection or an early
    // abort; error then tells why.
    int status = 0;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    qint64 elapsedMs = 0;
};

// One exchange on a fresh manager, as our client does. abortAfterMs > 0 gives up early.
inline Http exchange(const QUrl &url, const QByteArray *body, int abortAfterMs = 0)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setRawHeader("Connection", "close");
    request.setHeader(QNetworkRequest::ContentTypeHeader, "text/xml; charset=utf-8");
    QElapsedTimer clock;
    clock.start();
    // A null body selects GET. An empty but non-null body is still a POST.
    QNetworkReply *reply = body ? manager.post(request, *body) : manager.get(request);
    bool gaveUp = false;
    // The condition is evaluated again and again while waiting, so gaveUp makes sure that abort()
    // is called only once. An aborted reply also counts as finished, which ends the wait, and its
    // error is OperationCanceledError.
    fenbridge::testing::waitUntil([&] {
        if (!gaveUp && abortAfterMs > 0 && clock.elapsed() >= abortAfterMs) {
            gaveUp = true;
            reply->abort();
        }
        return reply->isFinished();
    });
    Http out;
    // Status, body and error must be copied out before the reply is deleted. An absent status
    // attribute converts to 0.
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.body = reply->readAll();
    out.error = reply->error();
    out.elapsedMs = clock.elapsed();
    delete reply;
    return out;
}

inline Http post(const QUrl &url, const QByteArray &body, int abortAfterMs = 0)
{
    return exchange(url, &body, abortAfterMs);
}

inline Http get(const QUrl &url)
{
    return exchange(url, nullptr);
}

// ---- the requests, as our client writes them ----

inline const QByteArray companyListRequest =
    "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</"
    "TYPE>"
    "<ID>PLRCompanies</ID></HEADER>\n"
    "<BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT></"
    "STATICVARIABLES>\n"
    "<TDL><TDLMESSAGE><COLLECTION NAME=\"PLRCompanies\" ISMODIFY=\"No\"><TYPE>Company</TYPE>\n"
    "<FETCH>Name, GUID, StartingFrom, BooksFrom, EndingAt</FETCH></COLLECTION></TDLMESSAGE></TDL>\n"
    "</DESC></BODY></ENVELOPE>";

// A Function request carries no TDL block: the function to evaluate is named in the ID itself.
inline const QByteArray currentCompanyRequest =
    "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Function</TYPE>"
    "<ID>$$CurrentCompany</ID></HEADER>\n"
    "<BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT></STATICVARIABLES>"
    "</DESC></BODY></ENVELOPE>";

inline const char *groupFields = "Name, Parent, GUID, AlterID";
inline const char *ledgerFields =
    "Name, Parent, GUID, AlterID, OpeningBalance, PartyGSTIN, IncomeTaxNumber, LedgerMobile, "
    "LedgerPhone, Email, LedMailingDetails.Address, LedMailingDetails.Pincode";
inline const char *stockFields = "Name, GUID, AlterID";
inline const char *voucherFields =
    "Date, GUID, AlterID, MasterID, VoucherTypeName, VoucherNumber, Reference, Narration, "
    "IsCancelled, IsOptional, AllLedgerEntries.LedgerName, AllLedgerEntries.Amount, "
    "AllLedgerEntries.BillAllocations.Name, AllLedgerEntries.BillAllocations.BillType, "
    "AllLedgerEntries.BillAllocations.Amount, "
    "AllInventoryEntries.AccountingAllocations.LedgerName, "
    "AllInventoryEntries.AccountingAllocations.Amount, AllInventoryEntries.StockItemName, "
    "AllInventoryEntries.Rate, AllInventoryEntries.Amount, AllInventoryEntries.BilledQty";

// The export text, piece by piece as the client's collection builder writes it. company
// is given already escaped; dates as eight digits and as TDL dates.
struct Collection {
    // The helpers below fill this struct by position, so the order of the fields is part of its
    // use: swapping two of these byte arrays would still compile and give a wrong request.
    QByteArray id, type, fields, company;
    QByteArray fromYmd, toYmd;         // SVFROMDATE / SVTODATE, or empty
    QByteArray fromTdl, dayAfterToTdl; // e.g. 1-Apr-2024, or empty
    // 0 leaves the AlterID filter out, so the request asks for all objects.
    qint64 afterAlter = 0;

    QByteArray text() const
    {
        // Each pair is a filter's name and its formula. The name is written twice, in a FILTER
        // element of the collection and in the SYSTEM element that defines it, and both must
        // agree. The id in front gives names such as PLRVouchersAltered.
        QList<std::pair<QByteArray, QByteArray>> filters;
        // Strictly greater: with 120 the object whose AlterID is 120 is left out and 121 is the
        // first to come. The formula sits inside XML, so the comparison sign has to be escaped.
        if (afterAlter > 0)
            filters.append({id + "Altered", "$AlterID &gt; " + QByteArray::number(afterAlter)});
        if (!fromTdl.isEmpty())
            filters.append({id + "From", "$Date &gt;= $$Date:\"" + fromTdl + "\""});
        // The upper bound is exclusive, so the caller passes the day after the last one wanted:
        // 1-Apr-2025 for a period that ends on 31 March 2025.
        if (!dayAfterToTdl.isEmpty())
            filters.append({id + "To", "$Date &lt; $$Date:\"" + dayAfterToTdl + "\""});
        QByteArray t = "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST>"
                       "<TYPE>Collection</TYPE><ID>" +
                       id + "</ID></HEADER>\n";
        t += "<BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"
             "<SVCURRENTCOMPANY>" +
             company + "</SVCURRENTCOMPANY>";
        if (!fromYmd.isEmpty())
            t += "<SVFROMDATE>" + fromYmd + "</SVFROMDATE>";
        if (!toYmd.isEmpty())
            t += "<SVTODATE>" + toYmd + "</SVTODATE>";
        t += "</STATICVARIABLES>\n<TDL><TDLMESSAGE><COLLECTION NAME=\"" + id +
             "\" ISMODIFY=\"No\"><TYPE>" + type + "</TYPE><FETCH>" + fields + "</FETCH>";
        for (const auto &f : filters)
            t += "<FILTER>" + f.first + "</FILTER>";
        t += "</COLLECTION>";
        for (const auto &f : filters)
            t += "<SYSTEM TYPE=\"Formulae\" NAME=\"" + f.first + "\">" + f.second + "</SYSTEM>";
        t += "</TDLMESSAGE></TDL>\n</DESC></BODY></ENVELOPE>";
        return t;
    }
};

inline QByteArray groupsRequest(const QByteArray &company)
{
    return Collection{"PLRGroups", "Group", groupFields, company, {}, {}, {}, {}, 0}.text();
}
inline QByteArray ledgersRequest(const QByteArray &company, qint64 afterAlter = 0)
{
    return Collection{"PLRLedgers", "Ledger", ledgerFields, company, {}, {}, {}, {}, afterAlter}
        .text();
}
inline QByteArray stockItemsRequest(const QByteArray &company)
{
    return Collection{"PLRStockItems", "StockItem", stockFields, company, {}, {}, {}, {}, 0}.text();
}
// The period is given twice, and text() does not derive one form from the other, so the caller
// must keep them in step: 20240401 and 20250331 go with 1-Apr-2024 and 1-Apr-2025. Empty values
// leave out the matching elements and filters.
inline QByteArray vouchersRequest(const QByteArray &company, const QByteArray &fromYmd,
                                  const QByteArray &toYmd, const QByteArray &fromTdl,
                                  const QByteArray &dayAfterToTdl, qint64 afterAlter = 0)
{
    return Collection{"PLRVouchers", "Voucher", voucherFields, company,   fromYmd,
                      toYmd,         fromTdl,   dayAfterToTdl, afterAlter}
        .text();
}

// ---- reading replies ----

// Removes what an XML parser refuses, as our client's readers do first.
inline QByteArray cleaned(QByteArray reply)
{
    // Matches decimal references from 0 to 31, so &#4; goes and &#32; stays. References to tab and
    // line breaks (9, 10, 13) are removed too.
    static const QRegularExpression refs(QStringLiteral("&#(?:[0-9]|1[0-9]|2[0-9]|3[01]);"));
    QString text = QString::fromUtf8(reply);
    text.remove(refs);
    // For characters that stand in the text itself, tab, line feed and carriage return are kept,
    // as XML allows them.
    static const QRegularExpression controls(
        QStringLiteral("[\\x00-\\x08\\x0B\\x0C\\x0E-\\x1F\\x{FFFE}\\x{FFFF}]"));
    text.remove(controls);
    return text.toUtf8();
}

inline tallysim::XmlNode tree(const QByteArray &reply)
{
    QString error;
    auto root = tallysim::parseXml(cleaned(reply), &error);
    // The return below dereferences root, so a malformed reply has to end the test here.
    if (!root)
        fenbridge::testing::abandonTest(qPrintable("reply is not well-formed: " + error));
    return *root;
}

// Every element with this exact name at any depth, in document order.
inline std::vector<const tallysim::XmlNode *> all(const tallysim::XmlNode &root, const char *tag)
{
    std::vector<const tallysim::XmlNode *> out, strict;
    root.findAll(QString::fromLatin1(tag), out);
    // The comparison is case-sensitive, so a node whose name differs from tag only in case is
    // dropped here.
    for (const auto *n : out)
        if (n->name == QLatin1String(tag))
            strict.push_back(n);
    return strict;
}

// The objects of a collection reply that have a GUID (CMPINFO's counters have none).
inline QStringList guids(const QByteArray &reply, const char *tag)
{
    QStringList out;
    // all() returns pointers into the tree, so the tree is held in a local for the whole loop.
    // Passing tree(reply) straight to all() would leave them dangling.
    const tallysim::XmlNode root = tree(reply);
    for (const auto *n : all(root, tag))
        if (n->hasChild(QStringLiteral("GUID")))
            out << n->childText(QStringLiteral("GUID"));
    return out;
}

inline QString nameOf(const tallysim::XmlNode &n)
{
    // The child element is used only when the attribute is absent; an attribute that is present
    // but empty is returned as it is.
    return n.attribute(QStringLiteral("NAME")).value_or(n.childText(QStringLiteral("NAME")));
}

// Names of the objects of a collection reply, in order.
inline QStringList names(const QByteArray &reply, const char *tag)
{
    QStringList out;
    const tallysim::XmlNode root = tree(reply);
    // The same GUID test as in guids(), so for one reply and tag the two lists line up index by
    // index.
    for (const auto *n : all(root, tag))
        if (n->hasChild(QStringLiteral("GUID")))
            out << nameOf(*n);
    return out;
}

inline QString fixture(const char *name)
{
    // FENBRIDGE_TEST_DATA has to be a string literal, as it is joined to the folder name at
    // compile time.
    return QStringLiteral(FENBRIDGE_TEST_DATA "/tally_sim/") + QString::fromLatin1(name);
}

} // namespace tallysimtest
