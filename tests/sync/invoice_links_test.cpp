// Matching settled bills to the firm's invoices: what is open on each, what older entries
// applied, and the bills kept on account. Pure, no network.

#include "api/json_values.h"
#include "sync/invoice_links.h"
#include "test_main.h"

#include <QtTest>

using fenbridge::BillAmounts;
using fenbridge::Json;
using fenbridge::JsonRows;
using fenbridge::Screen;

namespace {

// Checks linkInvoices and _map on rows built in memory. The builders below make invoice rows,
// older receipts and expected allocations as Json. The data rows carry them as text, and
// linkInvoices() parses them back, runs the call, and compares both the allocations and the lines
// tapped. The voucher under test is a receipt of party 5, or a payment to party 5 where the row
// says so.
constexpr qint64 client = 5;
// tagEnd of the voucher under test, "V-abc-1".
const QString ownTag = QStringLiteral("abc-1]");

// The rows of one invoice as the service lists them: the party's line and the income (or
// expense) line, each carrying the description.
Json invoice(qint64 id, const char *invoiceNo, qint64 party, double total,
             const char *type = "SalesInvoice", const char *partyKey = "clientId")
{
    Json d = Json::object();
    // A null type or invoice number leaves the key out altogether, so a row can test an invoice
    // that lacks it.
    if (type)
        d["journalType"] = type;
    // Receipts look for the party under clientId and payments under vendorId, so the key is a
    // parameter of its own, apart from the journal type.
    d[partyKey] = party;
    if (invoiceNo)
        d["invoiceNo"] = invoiceNo;
    const std::string number = "SI-" + std::to_string(id);
    // The debit and credit rows share one entry id and each adds up to the total on its own side.
    // An invoice of 1000 must therefore come out as 1000, not 2000.
    return Json::array({{{"journal_entry_id", id},
                         {"journal_entry_number", number},
                         {"debit_amount", total},
                         {"credit_amount", 0},
                         {"je_description", d}},
                        {{"journal_entry_id", id},
                         {"journal_entry_number", number},
                         {"debit_amount", 0},
                         {"credit_amount", total},
                         {"je_description", d}}});
}

// Keeps the order of the lists and of their rows, which matters because the first matching invoice
// in the listing is the one used.
Json join(std::initializer_list<Json> lists)
{
    Json all = Json::array();
    for (const Json &list : lists)
        for (const Json &row : list)
            all.push_back(row);
    return all;
}

// An older receipt of the party that allocated `amount` to invoice `id`.
Json paid(qint64 line, qint64 id, double amount, const char *description = "Receipt 4 [TLY:x]")
{
    // The default description does not contain ownTag, so the amount counts as applied by another
    // voucher. Pass a description ending in "abc-1]" to make it this voucher's own.
    return {{"journal_entry_line_id", line},
            {"description", description},
            {"json_notes", {{"allocations", {{{"invoiceId", id}, {"amount", amount}}}}}}};
}

// The balance is what stays open after this amount and whatever was applied earlier: 1000 in total
// with 600 paid before and 400 claimed now gives 0.
Json allocation(qint64 id, const char *number, double total, double amount, double balance)
{
    return {{"invoiceId", id},
            {"invoiceNumber", number},
            {"invoiceTotal", total},
            {"amount", amount},
            {"balance", balance}};
}

QByteArray text(const Json &json)
{
    return QByteArray::fromStdString(json.dump());
}

// Always a list, even of one item (a braced single value would be copied, not listed).
QByteArray list(std::initializer_list<Json> items)
{
    Json all = Json::array();
    for (const Json &item : items)
        all.push_back(item);
    return text(all);
}

JsonRows rowsOf(const QByteArray &json)
{
    JsonRows out;
    // The parsed list is itself the range of the loop, so it lives until the last row has been
    // copied out.
    for (const Json &row : Json::parse(json.toStdString()))
        out.append(row);
    return out;
}

// "INV-1=700|INV-2=50": bill names and amounts in order.
BillAmounts billsOf(const QString &text)
{
    BillAmounts bills;
    for (const QString &part : text.split(u'|', Qt::SkipEmptyParts)) {
        // Splits at the last equals sign, so a bill name may contain one. The name is not trimmed:
        // " =10" gives the name " ", and "inv-1 " stays a different bill from "INV-1".
        const qsizetype eq = part.lastIndexOf(u'=');
        bills.set(part.left(eq), part.mid(eq + 1).toDouble());
    }
    return bills;
}

} // namespace

// Qt Test runs each slot, and for a slot with a partner named with _data it first fills the table
// there, then calls the slot once for each row.
class InvoiceLinksTest : public QObject {
    Q_OBJECT

private slots:
    void linkInvoices_data()
    {
        // The names and types here must match the QFETCH lines in linkInvoices(). The JSON columns
        // hold text, while taps holds the lines expected through the callback, in order.
        QTest::addColumn<bool>("payment");
        QTest::addColumn<QString>("bills");
        QTest::addColumn<QByteArray>("entries");
        QTest::addColumn<QByteArray>("invoices");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<QStringList>("taps");

        const Json one = invoice(11, "INV-1", client, 1000);
        // "R-9" is the label linkInvoices() passes in, so it begins each line that is reported.
        const QString paidLine =
            QStringLiteral("R-9: bill \"INV-1\" is already paid; kept on account");
        const QString noBill =
            QStringLiteral("R-9: pellora has no bill \"INV-1\" for this client; kept on account");

        QTest::newRow("nothing applied yet")
            << false << "INV-1=700" << QByteArray("[]") << text(one)
            << list({allocation(11, "INV-1", 1000, 700, 300)}) << QStringList();
        // 1000 less 600 leaves 400 open, so the claim is cut from 700 to 400 and the balance is 0.
        // The 300 that does not fit is dropped without a line.
        QTest::newRow("600 applied before: 700 claims the 400 open")
            << false << "INV-1=700" << list({paid(1, 11, 600)}) << text(one)
            << list({allocation(11, "INV-1", 1000, 400, 0)}) << QStringList();
        // 600 and 400 come from two different journal lines and add up to the whole 1000, so
        // nothing is allocated and the bill is reported.
        QTest::newRow("fully applied before: already paid")
            << false << "INV-1=700" << list({paid(1, 11, 600), paid(2, 11, 400)}) << text(one)
            << QByteArray("[]") << QStringList{paidLine};
        // The description contains ownTag, so its 600 is left out and 700 of the full 1000 can be
        // claimed. Counting it would make a voucher that is sent again compete with its own
        // earlier claim and get only 400.
        QTest::newRow("an older entry of this same voucher pays nothing")
            << false << "INV-1=700" << list({paid(1, 11, 600, "Receipt R-9 [TLY:abc-1]")})
            << text(one) << list({allocation(11, "INV-1", 1000, 700, 300)}) << QStringList();
        // This row has no description, so only the search in the notes text can recognise the
        // voucher's own entry.
        QTest::newRow("the tag end found in the notes too")
            << false << "INV-1=700"
            << list({{{"journal_entry_line_id", 1},
                      {"notes", "{\"tag\": \"[TLY:abc-1]\", \"allocations\": "
                                "[{\"invoiceId\": 11, \"amount\": 600}]}"}}})
            << text(one) << list({allocation(11, "INV-1", 1000, 700, 300)}) << QStringList();
        // Both rows have line id 1, so 300 is taken off once and 700 stays open. Counting both
        // would leave 400.
        QTest::newRow("a journal line listed twice counts once")
            << false << "INV-1=1000" << list({paid(1, 11, 300), paid(1, 11, 300)}) << text(one)
            << list({allocation(11, "INV-1", 1000, 700, 0)}) << QStringList();
        // With no id there is no way to tell a repeat from a second line, so both count: 1000 -
        // 300 - 300 = 400.
        QTest::newRow("rows without a line id are all counted")
            << false << "INV-1=1000"
            << list({{{"json_notes", {{"allocations", {{{"invoiceId", 11}, {"amount", 300}}}}}}},
                     {{"json_notes", {{"allocations", {{{"invoiceId", 11}, {"amount", 300}}}}}}}})
            << text(one) << list({allocation(11, "INV-1", 1000, 400, 0)}) << QStringList();
        // The text "11" must match invoice 11 and "250.5" must count as a number: 1000 - 250.5 =
        // 749.5.
        QTest::newRow("notes as JSON text, ids and amounts as text")
            << false << "INV-1=1000"
            << list({{{"journal_entry_line_id", "7"},
                      {"notes", "{\"allocations\": [{\"invoiceId\": \"11\", \"amount\": "
                                "\"250.5\"}]}"}}})
            << text(one) << list({allocation(11, "INV-1", 1000, 749.5, 0)}) << QStringList();
        // Only the 100 from json_notes is taken off, leaving 900. Reading notes instead would
        // leave 100, and reading both would leave nothing.
        QTest::newRow("json_notes is read, notes then ignored")
            << false << "INV-1=1000"
            << list({{{"journal_entry_line_id", 1},
                      {"json_notes", {{"allocations", {{{"invoiceId", 11}, {"amount", 100}}}}}},
                      {"notes", "{\"allocations\": [{\"invoiceId\": 11, \"amount\": 900}]}"}}})
            << text(one) << list({allocation(11, "INV-1", 1000, 900, 0)}) << QStringList();
        // Covers notes that are not JSON, allocations that are not a list, an item that is not an
        // object, an id that is not a number and an amount that is not a number. None may throw or
        // reduce the 1000 that is open.
        QTest::newRow("malformed notes and allocations add nothing")
            << false << "INV-1=1000"
            << list({{{"journal_entry_line_id", 1}, {"json_notes", "not json"}},
                     {{"journal_entry_line_id", 2}, {"json_notes", {{"allocations", 5}}}},
                     {{"journal_entry_line_id", 3},
                      {"json_notes",
                       {{"allocations",
                         {7,
                          {{"invoiceId", "eleven"}, {"amount", 50}},
                          {{"invoiceId", 11}, {"amount", "lots"}}}}}}}})
            << text(one) << list({allocation(11, "INV-1", 1000, 1000, 0)}) << QStringList();
        // The allocation carries the invoice's own spelling, "inv001", not the bill's "INV 001".
        QTest::newRow("white space and case are ignored")
            << false << "INV 001=100" << QByteArray("[]")
            << text(invoice(11, "inv001", client, 1000))
            << list({allocation(11, "inv001", 1000, 100, 900)}) << QStringList();
        // The invoice has the number INV-1 as well, but the allocation shows SI-11, the number
        // that matched.
        QTest::newRow("the entry number matches when the invoice number does not")
            << false << "si - 11=100" << QByteArray("[]") << text(one)
            << list({allocation(11, "SI-11", 1000, 100, 900)}) << QStringList();
        QTest::newRow("another client's invoice is never matched")
            << false << "INV-1=100" << QByteArray("[]") << text(invoice(11, "INV-1", 6, 1000))
            << QByteArray("[]") << QStringList{noBill};
        // The party is still under clientId here, so the journal type alone rules the invoice out.
        QTest::newRow("a purchase invoice does not settle a receipt")
            << false << "INV-1=100" << QByteArray("[]")
            << text(invoice(11, "INV-1", client, 1000, "Purchase")) << QByteArray("[]")
            << QStringList{noBill};
        QTest::newRow("an invoice without a journal type passes")
            << false << "INV-1=100" << QByteArray("[]")
            << text(invoice(11, "INV-1", client, 1000, nullptr))
            << list({allocation(11, "INV-1", 1000, 100, 900)}) << QStringList();
        // Both invoices are called INV-1 and belong to party 5. The payment must pass over the
        // sales invoice, although it comes first, and take 100 of the 500 on invoice 12.
        QTest::newRow("a payment settles its vendor's purchase invoice")
            << true << "INV-1=100" << QByteArray("[]")
            << text(join({invoice(11, "INV-1", client, 1000),
                          invoice(12, "INV-1", client, 500, "Purchase", "vendorId")}))
            << list({allocation(12, "INV-1", 500, 100, 400)}) << QStringList();
        // Invoice 12 is listed before 11, so this also shows that the order of the listing
        // decides, not the lower id.
        QTest::newRow("the first invoice in the listing wins")
            << false << "INV-1=100" << QByteArray("[]")
            << text(join({invoice(12, "INV-1", client, 500), one}))
            << list({allocation(12, "INV-1", 500, 100, 400)}) << QStringList();
        // Ids 11 and "11" are one invoice. Its debits come to 1100 and its credits to 1000 + 180 =
        // 1180, so the total is 1180 and the claim of 5000 is cut to that. The description is JSON
        // text and sits on the first row only. The row with id "x" would otherwise bring in 9000.
        QTest::newRow("the total is the larger side; rows with a bad id are dropped")
            << false << "INV-1=5000" << QByteArray("[]")
            << list({{{"journal_entry_id", 11},
                      {"journal_entry_number", "SI-11"},
                      {"debit_amount", "1100"},
                      {"credit_amount", nullptr},
                      {"je_description", "{\"journalType\": \"SalesInvoice\", \"clientId\": \"5\", "
                                         "\"invoiceNo\": \"INV-1\"}"}},
                     {{"journal_entry_id", "11"}, {"credit_amount", 1000}},
                     {{"journal_entry_id", "11"}, {"credit_amount", 180}},
                     {{"journal_entry_id", "x"}, {"credit_amount", 9000}}})
            << list({allocation(11, "INV-1", 1180, 1180, 0)}) << QStringList();
        // The trailing space keeps two separate bills, yet both match INV-1. Of the 400 open the
        // first takes 300, so the second gets 100 instead of its 300. What is open must be lowered
        // after each bill.
        QTest::newRow("two bills on one invoice never claim more than is open")
            << false << "INV-1=300|inv-1 =300" << list({paid(1, 11, 600)}) << text(one)
            << list(
                   {allocation(11, "INV-1", 1000, 300, 100), allocation(11, "INV-1", 1000, 100, 0)})
            << QStringList();
        // The first bill takes all of the 400 open. The second is written "inv-1 ", yet the
        // reported line quotes "INV-1".
        QTest::newRow("the second bill finds the invoice paid by the first")
            << false << "INV-1=400|inv-1 =50" << list({paid(1, 11, 600)}) << text(one)
            << list({allocation(11, "INV-1", 1000, 400, 0)}) << QStringList{paidLine};
        // The unknown bill comes first, to show that the ones after it are still settled.
        QTest::newRow("unknown bills are kept on account, the rest settle")
            << false << "NOPE=10|INV-1=100" << QByteArray("[]") << text(one)
            << list({allocation(11, "INV-1", 1000, 100, 900)})
            << QStringList{QStringLiteral(
                   "R-9: pellora has no bill \"NOPE\" for this client; kept on account")};
        // The invoice has no number of its own, so a blank name could be taken as equal to the
        // missing one. It must match nothing.
        QTest::newRow("a blank bill name names no invoice")
            << false << " =10" << QByteArray("[]") << text(invoice(11, nullptr, client, 1000))
            << QByteArray("[]")
            << QStringList{QStringLiteral(
                   "R-9: pellora has no bill \" \" for this client; kept on account")};
        // 1000 - 999.995 leaves 0.005, which is treated as nothing open, so no tiny allocation is
        // made.
        QTest::newRow("half a cent open is paid")
            << false << "INV-1=10" << list({paid(1, 11, 999.995)}) << text(one) << QByteArray("[]")
            << QStringList{paidLine};
    }
    void linkInvoices()
    {
        QFETCH(bool, payment);
        QFETCH(QString, bills);
        QFETCH(QByteArray, entries);
        QFETCH(QByteArray, invoices);
        QFETCH(QByteArray, expected);
        QFETCH(QStringList, taps);
        QStringList tapped;
        // The callback collects the reported lines in tapped, in the order they are sent.
        const JsonRows got = fenbridge::linkInvoices(
            billsOf(bills), rowsOf(entries), ownTag, rowsOf(invoices),
            [&](const QString &line) { tapped.append(line); }, QStringLiteral("R-9"), client,
            payment ? Screen::payment : Screen::receipt);
        Json gotJson = Json::array();
        for (const Json &a : got)
            gotJson.push_back(a);
        // The expected text is parsed and dumped again so that both sides have the same spacing.
        // Comparing text is strict: the order of the allocations counts, and 400 differs from
        // 400.0.
        QCOMPARE(QByteArray::fromStdString(gotJson.dump()),
                 QByteArray::fromStdString(Json::parse(expected.toStdString()).dump()));
        QCOMPARE(tapped, taps);
    }

    // _map is expected to give an object for whatever it gets: an object as it is, text that holds
    // an object parsed, and an empty object for the rest.
    void map_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("object") << QByteArray("{\"a\": 1}") << QByteArray("{\"a\":1}");
        QTest::newRow("text of an object")
            << QByteArray("\"{\\\"a\\\": [1]}\"") << QByteArray("{\"a\":[1]}");
        // The text is valid JSON but not an object, so it is dropped just like text that cannot be
        // parsed.
        QTest::newRow("text of a list") << QByteArray("\"[1, 2]\"") << QByteArray("{}");
        QTest::newRow("text that is not JSON") << QByteArray("\"{oops\"") << QByteArray("{}");
        QTest::newRow("number") << QByteArray("4") << QByteArray("{}");
        QTest::newRow("null") << QByteArray("null") << QByteArray("{}");
    }
    void map()
    {
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, expected);
        QCOMPARE(
            QByteArray::fromStdString(fenbridge::_map(Json::parse(value.toStdString())).dump()),
            expected);
    }

    void mapOfInvalidUtf8IsEmpty()
    {
        // The byte 0xff never occurs in valid UTF-8. The value is built from a string directly
        // because Json::parse would already reject the byte, before _map saw it.
        const Json bad = std::string("{\"a\": \"\xff\"}");
        QCOMPARE(QByteArray::fromStdString(fenbridge::_map(bad).dump()), QByteArray("{}"));
    }
};

FENBRIDGE_TEST(InvoiceLinksTest);
#include "invoice_links_test.moc"
