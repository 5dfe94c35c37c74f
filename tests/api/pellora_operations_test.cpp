// Every operation's request (path and body, keys in order) and its reading of the reply,
// against a stub that answers each row's exact reply.

#include "api/pellora_api.h"
#include "http_stub.h"
#include "run_task.h"
#include "test_main.h"

#include <QStringList>
#include <QTest>
#include <memory>
#include <stdexcept>

using fenbridge::ApiException;
using fenbridge::Bill;
using fenbridge::Json;
using fenbridge::JsonRows;
using fenbridge::PelloraApi;
using fenbridge::Screen;
using fenbridge::testing::HttpStub;
using fenbridge::testing::runTask;
using fenbridge::testing::StubAnswer;

namespace {

// Compact JSON text: no spaces, members in the order the value holds them. The result column
// compares against it letter by letter, so an expected row list is written without spaces, even
// where the reply that produced it has some.
QString dump(const Json &value)
{
    return QString::fromStdString(value.dump());
}

// Starts from an explicit array, so that no rows come out as "[]"; a Json that is merely declared
// would be null and print as "null".
QString dumpRows(const JsonRows &rows)
{
    Json list = Json::array();
    for (const Json &row : rows)
        list.push_back(row);
    return dump(list);
}

// Without dates both QDate fields stay as the struct leaves them, and the matching row expects
// fyStart, fyEnd and booksFrom as empty strings. With dates, the year's end is not given here: the
// expected fyEnd of 2025-03-31 has to be worked out from startingFrom, 2024-04-01.
fenbridge::TallyCompany company(bool withDates)
{
    fenbridge::TallyCompany c;
    c.name = QStringLiteral("Acme & Co");
    c.guid = QStringLiteral("g-1");
    if (withDates) {
        c.startingFrom = QDate(2024, 4, 1);
        c.booksFrom = QDate(2024, 6, 15);
    }
    return c;
}

// Runs the named operation with the arguments its rows use, and writes its result as text.
QCoro::Task<QString> callOperation(PelloraApi *api, QString op)
{
    // Both names share one call; the comparison passed to company() is true for the plain name and
    // false for the one without dates. The marks follow the id, so "5/12/0" is company 5, master
    // mark 12 and voucher mark 0.
    if (op == "registerCompany" || op == "registerCompany without dates") {
        const auto state = co_await api->registerCompany(company(op == "registerCompany"));
        co_return QStringLiteral("%1/%2/%3")
            .arg(state.companyId)
            .arg(state.lastMasterAlterId)
            .arg(state.lastVoucherAlterId);
    }
    if (op == "runStart")
        co_return QString::number(co_await api->runStart(5));
    if (op == "runFinish") {
        // Six different numbers, so that two swapped arguments show up in the body: groups 1,
        // ledgers 2, vouchers 3, errors 4, masterAlterId 5, voucherAlterId 6.
        co_await api->runFinish(77, QStringLiteral("partial"), 1, 2, 3, 4, 5, 6);
        co_return QStringLiteral("done");
    }
    if (op == "addError long") {
        // One character over the limit: 1001 go in and the row expects 1000 in the request.
        co_await api->addError(77, QStringLiteral("voucher"), QStringLiteral("v-1"),
                               QString(1001, u'x'));
        co_return QStringLiteral("done");
    }
    if (op == "addError run") {
        // Exactly at the limit, so nothing may be cut, and with no guid, which has to be sent as
        // null and not left out.
        co_await api->addError(77, QStringLiteral("run"), std::nullopt, QString(1000, u'y'));
        co_return QStringLiteral("done");
    }
    // Here the name itself carries the arguments: the kind is looked up inside it and the ending
    // picks the items. A name with neither "group" nor "ledger" in it counts as a voucher, so a
    // misspelled kind would go to the voucher path and fail on the row's path comparison.
    if (op.startsWith("upsert ")) {
        const auto kind = op.contains("group")    ? fenbridge::UpsertKind::group
                          : op.contains("ledger") ? fenbridge::UpsertKind::ledger
                                                  : fenbridge::UpsertKind::voucher;
        // The items go as the texts given: "two" sends a second one, "none" an empty batch.
        QList<QByteArray> items;
        if (!op.endsWith("none"))
            items.append(R"({"guid":"a"})");
        if (op.endsWith("two"))
            items.append(R"({"guid":"b","name":"B"})");
        const auto results = co_await api->upsert(kind, 5, 77, items);
        const QString dash = QStringLiteral("-");
        QStringList out;
        // One result reads guid:action:message:client, with "-" for an absent value and a closing
        // "!" when refused() holds. A result of just {"guid": "b"} thus becomes "b:error:-:-!".
        // The four values go to a single arg() call, which fills the places in one pass, so a "%1"
        // inside a value would not be replaced again.
        for (const auto &r : results)
            out << QStringLiteral("%1:%2:%3:%4")
                           .arg(r.guid.value_or("-"), r.action, r.message.value_or("-"),
                                r.client.value_or("-")) +
                       (r.refused() ? "!" : "");
        co_return out.join(u'|');
    }
    if (op == "itemUpsert") {
        const Json item{
            {"guid", "i-1"}, {"name", "Widget"}, {"group", "Purchase Account"}, {"alterId", 3}};
        co_return QString::number(co_await api->itemUpsert(5, item));
    }
    if (op == "groupId") {
        // The blanks around the name are deliberate input: the rows expect it to match "sundry
        // debtors" in the reply all the same.
        const auto id = co_await api->groupId(QStringLiteral(" Sundry Debtors "));
        co_return id ? QString::number(*id) : QStringLiteral("none");
    }
    if (op == "accounts")
        co_return dumpRows(co_await api->accounts(9));
    if (op == "branches")
        co_return dumpRows(co_await api->branches());
    if (op == "twoWay") {
        const auto state = co_await api->twoWay();
        co_return QStringLiteral("%1:%2").arg(
            state.enabled ? QStringLiteral("on") : QStringLiteral("off"), state.reason);
    }
    if (op == "setTwoWay") {
        co_await api->setTwoWay(true);
        co_return QStringLiteral("done");
    }
    if (op == "pollSyncRequest")
        co_return (co_await api->pollSyncRequest()) ? QStringLiteral("yes") : QStringLiteral("no");
    if (op == "backfill") {
        const auto result = co_await api->backfill(5, true);
        // The counts object and the rows are joined by one blank, which is why a reply with
        // neither reads "{} []".
        co_return dump(result.counts) + " " + dumpRows(result.rows);
    }
    if (op == "partyDetails") {
        const Json body{
            {"companyId", 5}, {"ledgerGuid", "L-1"}, {"pincode", "560001"}, {"pan", "P"}};
        co_return co_await api->partyDetails(body);
    }
    if (op == "partyContact") {
        const Json body{{"companyId", 5}, {"ledgerGuid", "L-1"}, {"phone", "98"}, {"email", "a@b"}};
        co_await api->partyContact(body);
        co_return QStringLiteral("done");
    }
    if (op == "stageAdd") {
        const Json body{{"companyId", 5}, {"kind", "Journal"}, {"guid", "v-1"}};
        co_await api->stageAdd(body);
        co_return QStringLiteral("done");
    }
    // The plain name passes neither option, and the request then holds companyId alone. The other
    // passes cursor 40 and status Pending; the arguments come in that order, while the body has
    // status ahead of cursor.
    if (op == "stageList" || op == "stageList with status and cursor") {
        const bool both = op != "stageList";
        const auto list = co_await api->stageList(
            5, both ? std::optional<qint64>(40) : std::nullopt,
            both ? std::optional<QString>(QStringLiteral("Pending")) : std::nullopt);
        QStringList counts;
        // The counts come out sorted by status and not in the order of the reply: Pending, Failed,
        // Applied in the reply is expected as "Applied=0,Failed=0,Pending=5".
        for (auto it = list.counts.begin(); it != list.counts.end(); ++it)
            counts << QStringLiteral("%1=%2").arg(it.key()).arg(it.value());
        // The first arg() fills %1 and %2 together and leaves %3 for the number of rows in the
        // second call.
        co_return QStringLiteral("%1; next %2; rows %3")
            .arg(counts.join(u','),
                 list.nextCursor ? QString::number(*list.nextCursor) : QStringLiteral("none"))
            .arg(list.rows.size());
    }
    if (op == "stageCounts") {
        const auto counts = co_await api->stageCounts(5);
        co_return QStringLiteral("approved %1, pending %2")
            .arg(counts.approved)
            .arg(counts.pending);
    }
    if (op == "stageDecide approve") {
        // The ids are out of numeric order on purpose of the check: the body must list them as
        // [3,1], the way they were given.
        const QList<qint64> ids{3, 1};
        co_return dumpRows(co_await api->stageDecide(5, ids, true, QStringLiteral(" ok ")));
    }
    if (op == "stageDecide reject") {
        // A note of nothing but blanks, which the row expects to be dropped from the body
        // altogether instead of being sent as an empty string.
        const QList<qint64> ids{8};
        co_return dumpRows(co_await api->stageDecide(5, ids, false, QStringLiteral("  ")));
    }
    if (op == "stagePull")
        co_return QString::number((co_await api->stagePull(5, QStringLiteral("g-1"))).size());
    if (op == "stageScan") {
        co_await api->stageScan(5, QDate(2024, 4, 1), QDate(2025, 3, 31));
        co_return QStringLiteral("done");
    }
    if (op == "stageReport long" || op == "stageReport short") {
        // The body handed over holds the full 300 characters, so the cut to 255 that the row
        // expects has to happen inside stageReport.
        const QString message = op.endsWith("long") ? QString(300, u'r') : QStringLiteral("no");
        const Json body{{"companyId", 5},
                        {"stageId", "12"},
                        {"ok", false},
                        {"message", fenbridge::toJsonString(message)}};
        co_await api->stageReport(body);
        co_return QStringLiteral("done");
    }
    // The two screens get different party ids, 12 and 13, so a mix-up shows in the value as well
    // as in the key, idClient or idVendor.
    if (op == "entries receipt")
        co_return dumpRows(co_await api->entries(Screen::receipt, 12));
    if (op == "entries payment")
        co_return dumpRows(co_await api->entries(Screen::payment, 13));
    if (op == "invoices receipt")
        co_return dumpRows(co_await api->invoices(Screen::receipt));
    if (op == "invoices payment")
        co_return dumpRows(co_await api->invoices(Screen::payment));
    if (op == "catalog sales")
        co_return dumpRows(co_await api->catalog(Bill::sales));
    if (op == "catalog purchase")
        co_return dumpRows(co_await api->catalog(Bill::purchase));
    // Not an ApiException, so the handler in operations() does not turn it into a "! message"
    // result: a row whose name has no branch above cannot pass as an expected refusal.
    throw std::logic_error(std::string("unknown operation in the test table"));
}

// The data is pasted in as it stands, so a caller can pass an object, a list or a bare number such
// as 5 and shape the reply as needed.
QByteArray reply(const QByteArray &data)
{
    return R"({"status": 1, "data": )" + data + "}";
}

// Success with no data member at all, which differs from data with an empty rs0. What it means
// depends on the operation: runStart must report an error, while twoWay, backfill and stageList
// read it as off, empty or no rows.
const QByteArray ok = R"({"status": 1})";

} // namespace

// Qt Test runs the private slots by name and takes the rows for a slot from the one with the same
// name plus "_data", so such a pair has to be renamed together. Q_OBJECT in a .cpp file is also
// why the .moc file is included at the very end.
class PelloraOperationsTest : public QObject {
    Q_OBJECT

private slots:
    void operations_data();
    void operations();
    void groupIdNeedsTheBillingAccount();
    void accountNamesSkipsARefusedCatalog_data();
    void accountNamesSkipsARefusedCatalog();
    void enumerationWords();
};

void PelloraOperationsTest::operations_data()
{
    // The agent's version is the project's, as CMake gives it.
    const QByteArray runStartBody =
        QByteArrayLiteral(R"({"companyId":5,"agentVersion":")" FENBRIDGE_VERSION R"("})");
    // Each row streams its values in this order, and the types must match the columns. A bare
    // string literal is stored as a QString, which suits op and result; answer, path and body
    // therefore need a real QByteArray, hence the wrapping around their literals.
    QTest::addColumn<QString>("op");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("result"); // "! message" for an ApiException

    // --- company and runs
    QTest::newRow("registerCompany")
        << "registerCompany"
        << reply(R"({"rs0": [{"tally_company_id": "5", "last_master_alter_id": 12,
                     "last_voucher_alter_id": null}, {"tally_company_id": 6}]})")
        << QByteArray("/account/tally/company/register")
        << QByteArray(R"({"guid":"g-1","name":"Acme & Co","fyStart":"2024-04-01",)"
                      R"("fyEnd":"2025-03-31","booksFrom":"2024-06-15"})")
        << "5/12/0";
    // An empty rs0 has its own message, apart from the one for a row that came back without a
    // usable id.
    QTest::newRow("registerCompany without dates, no row")
        << "registerCompany without dates" << reply(R"({"rs0": []})")
        << QByteArray("/account/tally/company/register")
        << QByteArray(R"({"guid":"g-1","name":"Acme & Co","fyStart":"","fyEnd":"","booksFrom":""})")
        << "! The server did not return the company";
    // An id that is missing or not a positive whole number would file the whole year
    // under company (or run) 0.
    const QByteArray registerBody = R"({"guid":"g-1","name":"Acme & Co","fyStart":"2024-04-01",)"
                                    R"("fyEnd":"2025-03-31","booksFrom":"2024-06-15"})";
    // The empty string stands for a reply without the member. Among the others, 5.0 is refused
    // although its value is whole, and the quoted digits are too large for 64 bits. Quotes alone
    // are no reason to refuse: the first registerCompany row accepts "5".
    for (const char *id :
         {"", "\"abc\"", "5.0", "1e20", "0", "-3", "null", "true", "\"99999999999999999999\""}) {
        const QByteArray value(id);
        // For "0" this gives "tally_company_id": 0 followed by a comma, ready to stand before
        // last_master_alter_id; for the missing id it gives nothing, so the row stays valid JSON
        // either way.
        const QByteArray member = value.isEmpty() ? "" : R"("tally_company_id": )" + value + ", ";
        QTest::addRow("registerCompany, company id %s", value.isEmpty() ? "missing" : id)
            << "registerCompany"
            << reply(R"({"rs0": [{)" + member + R"("last_master_alter_id": 12}]})")
            << QByteArray("/account/tally/company/register") << registerBody
            << "! The server did not return a company id";
    }
    // The marks are read more leniently than the id: text that is no number and the fraction 2.5
    // both become 0, and the company is still returned with id 8.
    QTest::newRow("registerCompany, garbled marks read 0")
        << "registerCompany"
        << reply(R"({"rs0": [{"tally_company_id": 8, "last_master_alter_id": "x",
                     "last_voucher_alter_id": 2.5}]})")
        << QByteArray("/account/tally/company/register") << registerBody << "8/0/0";
    QTest::newRow("runStart") << "runStart" << reply(R"({"rs0": [{"run_id": 77}]})")
                              << QByteArray("/account/tally/run/start") << runStartBody << "77";
    QTest::newRow("runStart, run id as text")
        << "runStart" << reply(R"({"rs0": [{"run_id": "78"}]})")
        << QByteArray("/account/tally/run/start") << runStartBody << "78";
    // The reply's row doubles as the test's name. The id is missing, not a number, a fraction or
    // zero, and each case must end in the same message as a reply with no row.
    for (const char *row : {R"({"status": "running"})", R"({"run_id": "abc"})",
                            R"({"run_id": 7.5})", R"({"run_id": 0})"})
        QTest::addRow("runStart, row %s", row)
            << "runStart" << reply(R"({"rs0": [)" + QByteArray(row) + "]}")
            << QByteArray("/account/tally/run/start") << runStartBody
            << "! The server did not return a run id";
    QTest::newRow("runStart without a row")
        << "runStart" << ok << QByteArray("/account/tally/run/start") << runStartBody
        << "! The server did not return a run id";
    QTest::newRow("runFinish") << "runFinish" << ok << QByteArray("/account/tally/run/finish")
                               << QByteArray(R"({"runId":77,"status":"partial","groups":1,)"
                                             R"("ledgers":2,"vouchers":3,"errors":4,)"
                                             R"("masterAlterId":5,"voucherAlterId":6})")
                               << "done";
    // The body is put together from two literals with 1000 characters between them; the 1001st
    // that callOperation sent must be gone while the closing brackets stay whole.
    QTest::newRow("addError cuts at 1000")
        << "addError long" << ok << QByteArray("/account/tally/error/add")
        << QByteArray(R"({"runId":77,"errors":[{"entityType":"voucher","guid":"v-1","message":")") +
               QByteArray(1000, 'x') + R"("}]})"
        << "done";
    QTest::newRow("addError of 1000 whole, null guid")
        << "addError run" << ok << QByteArray("/account/tally/error/add")
        << QByteArray(R"({"runId":77,"errors":[{"entityType":"run","guid":null,"message":")") +
               QByteArray(1000, 'y') + R"("}]})"
        << "done";

    // --- batches
    QTest::newRow("upsert group")
        << "upsert group"
        << reply(R"({"results": [{"guid": "a", "action": "created", "client": "updated"},
                     {"guid": "b"}, 5, {"guid": null, "action": "error", "message": "bad"}]})")
        << QByteArray("/account/tally/group/upsert")
        << QByteArray(R"({"companyId":5,"runId":77,"groups":[{"guid":"a"}]})")
        << "a:created:-:updated|b:error:-:-!|-:error:bad:-!";
    // The items must be joined with a comma and keep their own text, in the order given. An empty
    // results list is no error, even though two items went out.
    QTest::newRow("upsert group, two items")
        << "upsert group two" << reply(R"({"results": []})")
        << QByteArray("/account/tally/group/upsert")
        << QByteArray(R"({"companyId":5,"runId":77,"groups":[{"guid":"a"},)"
                      R"({"guid":"b","name":"B"}]})")
        << "";
    // An empty batch is still sent: the test expects one request with an empty list, not a silent
    // return.
    QTest::newRow("upsert voucher, no items")
        << "upsert voucher none" << reply(R"({"results": []})")
        << QByteArray("/account/tally/voucher/upsert")
        << QByteArray(R"({"companyId":5,"runId":77,"vouchers":[]})") << "";
    QTest::newRow("upsert ledger, empty results")
        << "upsert ledger" << reply(R"({"results": []})")
        << QByteArray("/account/tally/ledger/upsert")
        << QByteArray(R"({"companyId":5,"runId":77,"ledgers":[{"guid":"a"}]})") << "";
    // Data must be an object with a list under results. A list that wraps such an object is
    // refused with an error rather than read as no results, and so is an object in place of the
    // results list in the next row.
    QTest::newRow("upsert voucher, data a list")
        << "upsert voucher" << reply(R"([{"results": []}])")
        << QByteArray("/account/tally/voucher/upsert")
        << QByteArray(R"({"companyId":5,"runId":77,"vouchers":[{"guid":"a"}]})")
        << "! Unexpected reply to the upsert";
    QTest::newRow("upsert voucher, results not a list")
        << "upsert voucher" << reply(R"({"results": {"guid": "a"}})")
        << QByteArray("/account/tally/voucher/upsert")
        << QByteArray(R"({"companyId":5,"runId":77,"vouchers":[{"guid":"a"}]})")
        << "! Unexpected reply to the upsert";

    // itemUpsert takes one item and has to send it as a list of one, with the item's members in
    // the order the caller built them.
    const QByteArray itemBody =
        R"({"companyId":5,"items":[{"guid":"i-1","name":"Widget","group":"Purchase Account","alterId":3}]})";
    const QByteArray itemPath = "/account/tally/item/upsert";
    QTest::newRow("itemUpsert") << "itemUpsert"
                                << reply(
                                       R"({"results": [{"action": "created", "localId": "321"}]})")
                                << itemPath << itemBody << "321";
    // An action that sounds like success is not enough: without a localId the item counts as not
    // saved. The reply has no message, so the text is the fixed "not saved".
    QTest::newRow("itemUpsert without localId")
        << "itemUpsert" << reply(R"({"results": [{"action": "ok"}]})") << itemPath << itemBody
        << "! not saved";
    // The action "error" wins over the localId of 4 that comes with it, and the message is passed
    // on whole, tag included.
    QTest::newRow("itemUpsert refused, tagged")
        << "itemUpsert"
        << reply(R"({"results": [{"action": "error", "localId": 4, "message": "CLASH: exists"}]})")
        << itemPath << itemBody << "! CLASH: exists";
    // Zero does not count as an id here either, so it is reported and not returned as the number
    // "0".
    QTest::newRow("itemUpsert with localId 0")
        << "itemUpsert" << reply(R"({"results": [{"action": "created", "localId": 0}]})")
        << itemPath << itemBody << "! not saved";
    QTest::newRow("itemUpsert no results")
        << "itemUpsert" << reply(R"({"results": []})") << itemPath << itemBody << "! not saved";
    // A result that is no object leads to the ordinary "not saved" error and not to a failure from
    // the JSON library.
    QTest::newRow("itemUpsert result no object")
        << "itemUpsert" << reply(R"({"results": [7]})") << itemPath << itemBody << "! not saved";

    // --- chart of accounts and branches
    QTest::newRow("groupId matches trimmed, any case")
        << "groupId" << reply(R"({"rs0": [{"group_name": "Client", "account_group_id": 1},
                     {"group_name": 5, "account_group_id": 2},
                     {"group_name": "sundry debtors", "account_group_id": "9"},
                     {"group_name": "Sundry Debtors", "account_group_id": 10}]})")
        << QByteArray("/account/master/group/list") << QByteArray(R"({"accountId":42})") << "9";
    // The search stops at the first matching name. Its id "x" is an error, and the second match
    // with id 10 must not be used to cover for it.
    QTest::newRow("groupId matched without an id")
        << "groupId" << reply(R"({"rs0": [{"group_name": "Sundry Debtors", "account_group_id": "x"},
                     {"group_name": "Sundry Debtors", "account_group_id": 10}]})")
        << QByteArray("/account/master/group/list") << QByteArray(R"({"accountId":42})")
        << "! The server did not return a group id";
    // No match is an ordinary answer and comes back as an empty optional, unlike a match whose id
    // cannot be read.
    QTest::newRow("groupId no match")
        << "groupId" << reply(R"({"rs0": [{"group_name": "Client", "account_group_id": 1}]})")
        << QByteArray("/account/master/group/list") << QByteArray(R"({"accountId":42})") << "none";
    // The single group id 9 has to be sent inside a list, [9], although the method takes one
    // number.
    QTest::newRow("accounts") << "accounts"
                              << reply(R"({"rs0": [{"account_id": 3, "account_name": "Asha"}]})")
                              << QByteArray("/account/master/list")
                              << QByteArray(R"({"accountGroupId":[9]})")
                              << R"([{"account_id":3,"account_name":"Asha"}])";

    const QByteArray branchPath = "/commons/branch/list";
    // The rows may be the data itself. The 2 among them is no object and is dropped without an
    // error.
    QTest::newRow("branches: data a list") << "branches" << reply(R"([{"id": 1}, 2])") << branchPath
                                           << QByteArray("{}") << R"([{"id":1}])";
    // The order of preference counts, not the order in the reply: "branches" comes first in the
    // text, yet rs0 is used.
    QTest::newRow("branches: rs0 first")
        << "branches" << reply(R"({"branches": [{"id": 2}], "rs0": [{"id": 1}]})") << branchPath
        << QByteArray("{}") << R"([{"id":1}])";
    QTest::newRow("branches: branches")
        << "branches" << reply(R"({"x": 1, "branches": [{"id": 2}]})") << branchPath
        << QByteArray("{}") << R"([{"id":2}])";
    // With neither rs0 nor branches, the first member that is a list supplies the rows: count is
    // skipped as a number, and "more" is not added to what "list" gave.
    QTest::newRow("branches: first list member")
        << "branches" << reply(R"({"count": 1, "list": [{"id": 3}], "more": [{"id": 4}]})")
        << branchPath << QByteArray("{}") << R"([{"id":3}])";
    // An rs0 that is present but no list settles the matter as no rows; the search must not go on
    // to "list".
    QTest::newRow("branches: rs0 not a list")
        << "branches" << reply(R"({"rs0": 5, "list": [{"id": 3}]})") << branchPath
        << QByteArray("{}") << "[]";
    QTest::newRow("branches: data a number")
        << "branches" << reply("5") << branchPath << QByteArray("{}") << "[]";

    // --- switches
    const QByteArray twoWayPath = "/account/tally/two-way/get";
    QTest::newRow("twoWay true") << "twoWay"
                                 << reply(R"({"rs0": [{"two_way_enabled": true, "reason": "x"}]})")
                                 << twoWayPath << QByteArray("{}") << "on:x";
    // The switch reads as on for true, 1 and "1". A missing reason becomes empty text, and the
    // next row expects the number 5 to be read as the text "5".
    QTest::newRow("twoWay 1") << "twoWay" << reply(R"({"rs0": [{"two_way_enabled": 1}]})")
                              << twoWayPath << QByteArray("{}") << "on:";
    QTest::newRow("twoWay text 1")
        << "twoWay" << reply(R"({"rs0": [{"two_way_enabled": "1", "reason": 5}]})") << twoWayPath
        << QByteArray("{}") << "on:5";
    // The word "true" as text leaves the switch off, as does a reply without a row, so an unclear
    // answer does not turn it on.
    QTest::newRow("twoWay text true is off")
        << "twoWay" << reply(R"({"rs0": [{"two_way_enabled": "true", "reason": "Off by owner"}]})")
        << twoWayPath << QByteArray("{}") << "off:Off by owner";
    QTest::newRow("twoWay without a row")
        << "twoWay" << ok << twoWayPath << QByteArray("{}") << "off:";
    QTest::newRow("setTwoWay") << "setTwoWay" << ok << QByteArray("/account/tally/two-way/set")
                               << QByteArray(R"({"on":true})") << "done";

    const QByteArray pollPath = "/account/tally/sync-request/poll";
    QTest::newRow("poll 1") << "pollSyncRequest" << reply(R"({"rs0": [{"requested": 1}]})")
                            << pollPath << QByteArray("{}") << "yes";
    QTest::newRow("poll text 1") << "pollSyncRequest" << reply(R"({"rs0": [{"requested": "1"}]})")
                                 << pollPath << QByteArray("{}") << "yes";
    // Here a JSON true means no request, although twoWay takes the same value as on. The two
    // readings differ, so sharing one helper between them would break one of these rows.
    QTest::newRow("poll true") << "pollSyncRequest" << reply(R"({"rs0": [{"requested": true}]})")
                               << pollPath << QByteArray("{}") << "no";
    QTest::newRow("poll no row") << "pollSyncRequest" << reply(R"({"rs0": []})") << pollPath
                                 << QByteArray("{}") << "no";

    // --- links and parties
    QTest::newRow("backfill")
        << "backfill"
        << reply(R"({"rs0": [{"candidates": "3", "conflict": 1}], "rs1": [{"a": 1}]})")
        << QByteArray("/account/tally/link/backfill")
        << QByteArray(R"({"companyId":5,"apply":true})")
        << R"({"candidates":"3","conflict":1} [{"a":1}])";
    QTest::newRow("backfill without rows")
        << "backfill" << ok << QByteArray("/account/tally/link/backfill")
        << QByteArray(R"({"companyId":5,"apply":true})") << "{} []";
    QTest::newRow("partyDetails")
        << "partyDetails" << reply(R"({"rs0": [{"action": "staged"}]})")
        << QByteArray("/account/tally/party/details")
        << QByteArray(R"({"companyId":5,"ledgerGuid":"L-1","pincode":"560001","pan":"P"})")
        << "staged";
    // A row without an action gives empty text and no error.
    QTest::newRow("partyDetails without action")
        << "partyDetails" << reply(R"({"rs0": [{}]})") << QByteArray("/account/tally/party/details")
        << QByteArray(R"({"companyId":5,"ledgerGuid":"L-1","pincode":"560001","pan":"P"})") << "";
    QTest::newRow("partyContact")
        << "partyContact" << ok << QByteArray("/account/tally/party/contact")
        << QByteArray(R"({"companyId":5,"ledgerGuid":"L-1","phone":"98","email":"a@b"})") << "done";

    // --- staging
    QTest::newRow("stageAdd") << "stageAdd" << ok << QByteArray("/account/tally/stage/add")
                              << QByteArray(R"({"companyId":5,"kind":"Journal","guid":"v-1"})")
                              << "done";
    // The refusal comes with HTTP 200 and is told by status 0 alone. It must arrive as an
    // ApiException with the message untouched, and operations() also checks that it does not count
    // as an expired session.
    QTest::newRow("stageAdd refused, tagged")
        << "stageAdd" << QByteArray(R"({"status": 0, "message": "NOLINK: never sent"})")
        << QByteArray("/account/tally/stage/add")
        << QByteArray(R"({"companyId":5,"kind":"Journal","guid":"v-1"})") << "! NOLINK: never sent";

    const QByteArray listPath = "/account/tally/stage/list";
    // Pending appears twice and is summed, "3" + 2 = 5. Failed has no total and Applied has 1.5,
    // and both still get an entry, with 0. Of the three rs0 entries the bare 2 is dropped, leaving
    // two rows. The cursor "abc" is no number, so there is no next page even though hasMore is
    // true.
    QTest::newRow("stageList counts add up, text cursor is none")
        << "stageList" << reply(R"({"rs0": [{"stage_id": 1}, 2, {"stage_id": 3}],
                     "rs1": [{"stage_status": "Pending", "total": "3"},
                             {"stage_status": "Pending", "total": 2},
                             {"stage_status": "Failed"}, {"stage_status": "Applied", "total": 1.5}],
                     "hasMore": true, "nextCursor": "abc"})")
        << listPath << QByteArray(R"({"companyId":5})")
        << "Applied=0,Failed=0,Pending=5; next none; rows 2";
    // Both hasMore as 1 and a cursor of digits in quotes are accepted, giving 12. With no rs1 the
    // counts are empty, so the text begins at the semicolon.
    QTest::newRow("stageList with status and cursor")
        << "stageList with status and cursor"
        << reply(R"({"rs0": [], "hasMore": 1, "nextCursor": "12"})") << listPath
        << QByteArray(R"({"companyId":5,"status":"Pending","cursor":40})") << "; next 12; rows 0";
    // The cursor counts for nothing unless hasMore says there is more: the 9 is ignored here, and
    // also in the next row, where hasMore is the text "true".
    QTest::newRow("stageList hasMore 0")
        << "stageList" << reply(R"({"hasMore": 0, "nextCursor": 9})") << listPath
        << QByteArray(R"({"companyId":5})") << "; next none; rows 0";
    QTest::newRow("stageList hasMore text true")
        << "stageList" << reply(R"({"hasMore": "true", "nextCursor": 9})") << listPath
        << QByteArray(R"({"companyId":5})") << "; next none; rows 0";
    QTest::newRow("stageList no data") << "stageList" << ok << listPath
                                       << QByteArray(R"({"companyId":5})") << "; next none; rows 0";
    // Missing data reads as an empty list of entries, but data of the wrong shape is an error.
    QTest::newRow("stageList data a list")
        << "stageList" << reply(R"([{"rs0": []}])") << listPath << QByteArray(R"({"companyId":5})")
        << "! Unexpected reply to the list of staged entries";
    // The request is the list's own path with a limit of 1, and the figures come from rs1, not
    // from counting rows. Failed is left out of the result, a status that is no text is skipped,
    // and "pending" in small letters does not add to Pending, which stays 4.
    QTest::newRow("stageCounts")
        << "stageCounts"
        << reply(R"({"rs0": [{"stage_id": 1}], "rs1": [{"stage_status": "Pending", "total": 4},
                     {"stage_status": "Approved", "total": "2"}, {"stage_status": "Failed", "total": 7},
                     {"stage_status": 5, "total": 1}, {"stage_status": "pending", "total": 1}]})")
        << listPath << QByteArray(R"({"companyId":5,"limit":1})") << "approved 2, pending 4";

    const QByteArray decidePath = "/account/tally/stage/decide";
    // Serves as both the reply's rows and the expected result, so it has to stay in the compact
    // form that dumpRows() writes; a blank after a comma would make the comparison fail.
    const QByteArray decided = R"([{"stage_id":3,"stage_status":"Applied","message":"Posted"}])";
    QTest::newRow("stageDecide approve, note trimmed")
        << "stageDecide approve" << reply(R"({"rs0": )" + decided + "}") << decidePath
        << QByteArray(R"({"companyId":5,"ids":[3,1],"decision":"approve","note":"ok"})")
        << QString::fromLatin1(decided);
    // The reply has no data, which reads as no decided rows and not as an error.
    QTest::newRow("stageDecide reject, blank note left out")
        << "stageDecide reject" << ok << decidePath
        << QByteArray(R"({"companyId":5,"ids":[8],"decision":"reject"})") << "[]";
    QTest::newRow("stagePull")
        << "stagePull" << reply(R"({"rs0": [{"stage_id": 1, "kind": "Client"}, {"stage_id": 2}]})")
        << QByteArray("/account/tally/stage/pull")
        << QByteArray(R"({"companyId":5,"companyGuid":"g-1","limit":100})") << "2";
    // Entry 0 is written here and the loop adds 1 to 100, which makes 101 rows, one more than the
    // limit in the request. The list is left open; the row below closes it with "]}".
    QByteArray many = R"({"rs0": [{"stage_id": 0})";
    for (int i = 1; i <= 100; ++i)
        many += R"(, {"stage_id": )" + QByteArray::number(i) + "}";
    // The limit is also applied to the reply: a server that sends 101 entries in spite of it gets
    // 100 of them read.
    QTest::newRow("stagePull keeps at most 100")
        << "stagePull" << reply(many + "]}") << QByteArray("/account/tally/stage/pull")
        << QByteArray(R"({"companyId":5,"companyGuid":"g-1","limit":100})") << "100";
    QTest::newRow("stageScan") << "stageScan" << ok << QByteArray("/account/tally/stage/scan")
                               << QByteArray(
                                      R"({"companyId":5,"from":"2024-04-01","to":"2025-03-31"})")
                               << "done";
    // This limit is 255, not the 1000 of addError, and the other members must come through
    // unchanged, with stageId still in quotes.
    QTest::newRow("stageReport cuts at 255")
        << "stageReport long" << ok << QByteArray("/account/tally/stage/report")
        << QByteArray(R"({"companyId":5,"stageId":"12","ok":false,"message":")") +
               QByteArray(255, 'r') + R"("})"
        << "done";
    QTest::newRow("stageReport short message whole")
        << "stageReport short" << ok << QByteArray("/account/tally/stage/report")
        << QByteArray(R"({"companyId":5,"stageId":"12","ok":false,"message":"no"})") << "done";

    // --- lookups
    const QByteArray someRows = reply(R"({"rs0": [{"journal_entry_line_id": 4}]})");
    QTest::newRow("entries receipt")
        << "entries receipt" << someRows << QByteArray("/account/receipt/list")
        << QByteArray(R"({"idClient":12,"date":null})") << R"([{"journal_entry_line_id":4}])";
    QTest::newRow("entries payment")
        << "entries payment" << someRows << QByteArray("/account/payment/list")
        << QByteArray(R"({"idVendor":13,"date":null})") << R"([{"journal_entry_line_id":4}])";
    // Both screens must send the same body: a fixed, very wide range of dates and a null search
    // text. The path alone tells sales from purchase.
    const QByteArray allBills =
        R"({"fromDate":"2000-01-01","toDate":"2100-12-31","searchStr":null})";
    QTest::newRow("invoices receipt")
        << "invoices receipt" << ok << QByteArray("/account/sales/transaction/list") << allBills
        << "[]";
    QTest::newRow("invoices payment")
        << "invoices payment" << someRows << QByteArray("/account/purchase/transaction/list")
        << allBills << R"([{"journal_entry_line_id":4}])";
    QTest::newRow("catalog sales")
        << "catalog sales" << someRows << QByteArray("/account/sales/transaction/catalog")
        << QByteArray("{}") << R"([{"journal_entry_line_id":4}])";
    QTest::newRow("catalog purchase")
        << "catalog purchase" << ok << QByteArray("/account/purchase/transaction/catalog")
        << QByteArray("{}") << "[]";
}

// Every row gets its own stub and a fresh sign-in, so no state carries over between operations. A
// row passes when the result text, the number of requests, the path and the exact bytes of the
// body all agree.
void PelloraOperationsTest::operations()
{
    QFETCH(QString, op);
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);
    QFETCH(QString, result);

    HttpStub stub;
    stub.acceptLogin("tok-1", R"({"billing_account_id": 42})");
    PelloraApi api(stub.url());
    runTask(api.login(QStringLiteral("owner"), QStringLiteral("pw")));
    // Forgets the sign-in's own traffic, so that the count of one request further down is about
    // the operation alone.
    stub.clearRequests();
    stub.setDefault(StubAnswer{200, answer});

    QString got;
    try {
        got = runTask(callOperation(&api, op));
    } catch (const ApiException &e) {
        // None of the table's errors is an expired session, so one check here holds for all of
        // them. Other exceptions are not caught and do not become a result.
        QVERIFY(!e.sessionExpired);
        got = "! " + e.message;
    }
    QCOMPARE(got, result);
    // The count has to come before front(): QCOMPARE leaves the function when it fails, so front()
    // is not reached with an empty list. It also catches an operation that sends its request
    // twice.
    QCOMPARE(stub.requests().size(), 1);
    QCOMPARE(stub.requests().front().path, path);
    QCOMPARE(stub.requests().front().body, body);
}

// The sign-in data is a list here, not the object used in operations(), so no billing_account_id
// is found in it. The sign-in itself still succeeds; the gap is reported by groupId, the call that
// needs the value.
void PelloraOperationsTest::groupIdNeedsTheBillingAccount()
{
    HttpStub stub;
    stub.acceptLogin("tok-1", R"([{"billing_account_id": 42}])");
    PelloraApi api(stub.url());
    runTask(api.login(QStringLiteral("owner"), QStringLiteral("pw")));
    stub.clearRequests();
    try {
        std::ignore = runTask(api.groupId(QStringLiteral("Client")));
        // Reached when groupId returns normally; QFAIL records the failure and leaves the
        // function, so the check after the handler is skipped.
        QFAIL("no error");
    } catch (const ApiException &e) {
        QCOMPARE(e.message, QStringLiteral("The sign-in reply has no billing_account_id"));
        QVERIFY(!e.sessionExpired);
    }
    // The error has to be raised before anything is sent, not after a request with an empty
    // accountId.
    QVERIFY(stub.requests().isEmpty());
}

// Each catalog has a body and an HTTP code of its own, so one can fail while the other answers.
void PelloraOperationsTest::accountNamesSkipsARefusedCatalog_data()
{
    QTest::addColumn<QByteArray>("sales");
    QTest::addColumn<int>("salesCode");
    QTest::addColumn<QByteArray>("purchase");
    QTest::addColumn<int>("purchaseCode");
    QTest::addColumn<QString>("names");

    // Two of these four rows give a name: the id "7" is read as a number, and the name 12 becomes
    // the text "12". "A1" is no number and the last row has no id, so both are left out.
    const QByteArray sales = reply(R"({"rs0": [{"account_id": "7", "account_name": "Cash"},
        {"account_id": "A1", "account_name": "Nope"}, {"account_id": 8, "account_name": 12},
        {"account_name": "No id"}]})");
    const QByteArray purchase = reply(R"({"rs0": [{"account_id": 8, "account_name": "Stores"},
        {"account_id": 9, "account_name": "Rent"}]})");
    const QByteArray refused = R"({"status": 0, "message": "Not allowed"})";

    // Account 8 is in both catalogs. Purchase is read after sales, so "Stores" replaces "12".
    QTest::newRow("both; a later name replaces")
        << sales << 200 << purchase << 200 << "7=Cash,8=Stores,9=Rent";
    QTest::newRow("purchase refused") << sales << 200 << refused << 200 << "7=Cash,8=12";
    // A 401 on the first catalog ends the whole lookup with no names, although purchase would have
    // answered with 200. It still returns an empty map and does not throw.
    QTest::newRow("sales ends the session") << sales << 401 << purchase << 200 << "";
    // A reply that is not JSON, with code 502, is treated like a refusal: the names already read
    // from sales are kept.
    QTest::newRow("purchase unreadable")
        << sales << 200 << QByteArray("<html>") << 502 << "7=Cash,8=12";
}

void PelloraOperationsTest::accountNamesSkipsARefusedCatalog()
{
    QFETCH(QByteArray, sales);
    QFETCH(int, salesCode);
    QFETCH(QByteArray, purchase);
    QFETCH(int, purchaseCode);
    QFETCH(QString, names);

    HttpStub stub;
    stub.acceptLogin("tok-1");
    PelloraApi api(stub.url());
    runTask(api.login(QStringLiteral("owner"), QStringLiteral("pw")));
    stub.on("/account/sales/transaction/catalog", StubAnswer{salesCode, sales});
    stub.on("/account/purchase/transaction/catalog", StubAnswer{purchaseCode, purchase});

    // There is no handler around this call: accountNames has to deal with the failed catalogs
    // itself, and an exception from it would fail the test.
    const auto map = runTask(api.accountNames());
    QStringList got;
    // The expected texts list the account ids in rising order, so this relies on the map being
    // walked by key.
    for (auto it = map.begin(); it != map.end(); ++it)
        got << QStringLiteral("%1=%2").arg(it.key()).arg(it.value());
    QCOMPARE(got.join(u','), names);
}

// These words end up in paths, in request keys and in matching, so a changed letter would alter
// what is sent.
void PelloraOperationsTest::enumerationWords()
{
    using namespace fenbridge;
    // Two lookups in one comparison: the path segment is singular, "ledger", and the key of the
    // list is plural, "vouchers".
    QCOMPARE(segment(UpsertKind::ledger) + listKey(UpsertKind::voucher),
             QStringLiteral("ledgervouchers"));
    QCOMPARE(pathWord(Bill::purchase) + partyGroup(Bill::sales), QStringLiteral("purchaseclient"));
    // Six words for one screen, in the order of the expected text below. Side by side the two
    // lists show where the screens are not mirror images: the journal type is "SalesInvoice" for a
    // receipt but plain "Purchase" for a payment.
    const QStringList receipt{word(Screen::receipt),        voucherType(Screen::receipt),
                              partyGroup(Screen::receipt),  partyKey(Screen::receipt),
                              invoiceWord(Screen::receipt), journalType(Screen::receipt)};
    const QStringList payment{word(Screen::payment),        voucherType(Screen::payment),
                              partyGroup(Screen::payment),  partyKey(Screen::payment),
                              invoiceWord(Screen::payment), journalType(Screen::payment)};
    QCOMPARE(receipt.join(u' '),
             QStringLiteral("Receipt receipt client idClient sales SalesInvoice"));
    QCOMPARE(payment.join(u' '),
             QStringLiteral("Payment payment vendor idVendor purchase Purchase"));
}

FENBRIDGE_TEST(PelloraOperationsTest);
#include "pellora_operations_test.moc"
