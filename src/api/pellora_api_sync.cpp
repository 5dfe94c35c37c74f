// The operations of the one-way sync: company, runs, errors, batches, chart of accounts,
// branches, the two-way switch, the sync request, links and parties.

#include "api/json_writer.h"
#include "api/pellora_api.h"
#include "pellora_envelope_p.h"

namespace fenbridge {

using envelope::_dateOnly;
using envelope::_int;
using envelope::_rows;

namespace {

// The application's version, as the status screen and the report show it.
const char *const agentVersion = FENBRIDGE_VERSION;

// In UTF-16 units; addError cuts longer messages to this length.
constexpr qsizetype maxErrorMessage = 1000;

// The first `limit` UTF-16 units, without leaving half of a surrogate pair at the end.
QString cutTo(const QString &text, qsizetype limit)
{
    if (text.size() <= limit)
        return text;
    // Reached only when the text is longer than the limit. The limit must be above 0, since back()
    // needs at least one unit.
    QString cut = text.left(limit);
    // With a limit of 1000, a pair that straddles the cut leaves 999 units.
    if (cut.back().isHighSurrogate())
        cut.chop(1);
    return cut;
}

} // namespace

// Gives the id that the company's later requests carry, together with the marks the service holds
// for it. Only the first row of the reply counts.
QCoro::Task<CompanyState> PelloraApi::registerCompany(TallyCompany company)
{
    const Json body{{"guid", toJsonString(company.guid)},
                    {"name", toJsonString(company.name)},
                    {"fyStart", toJsonString(_dateOnly(company.startingFrom))},
                    {"fyEnd", toJsonString(_dateOnly(company.fyEnd()))},
                    {"booksFrom", toJsonString(_dateOnly(company.booksFrom))}};
    const Json reply = co_await _post(QStringLiteral("/account/tally/company/register"), body);
    const JsonRows rows = _rows(reply, "rs0");
    if (rows.isEmpty())
        throw ApiException::ours(QStringLiteral("The server did not return the company"));
    const Json &row = rows.front();
    // Every later request files its data under this id: one that is missing or garbled
    // must not become company 0. The marks may read 0 (nothing recorded): that only sends
    // everything again, matched by GUID.
    const auto companyId = jsonId(jsonMember(row, "tally_company_id"));
    if (!companyId)
        throw ApiException::ours(QStringLiteral("The server did not return a company id"));
    co_return CompanyState{*companyId, _int(jsonMember(row, "last_master_alter_id")),
                           _int(jsonMember(row, "last_voucher_alter_id"))};
}

// Must come before upsert, addError and runFinish, which all take the run id returned here.
QCoro::Task<qint64> PelloraApi::runStart(qint64 companyId)
{
    const Json body{{"companyId", companyId}, {"agentVersion", agentVersion}};
    const Json reply = co_await _post(QStringLiteral("/account/tally/run/start"), body);
    const JsonRows rows = _rows(reply, "rs0");
    // The run's batches, problems and closing marks are filed under this id.
    const auto runId = rows.isEmpty() ? std::nullopt : jsonId(jsonMember(rows.front(), "run_id"));
    if (!runId)
        throw ApiException::ours(QStringLiteral("The server did not return a run id"));
    co_return *runId;
}

QCoro::Task<void> PelloraApi::runFinish(qint64 runId, QString status, qint64 groups, qint64 ledgers,
                                        qint64 vouchers, qint64 errors, qint64 masterAlterId,
                                        qint64 voucherAlterId)
{
    // The status, counts and marks go out as the caller gives them; nothing is checked or added up
    // here.
    const Json body{{"runId", runId},
                    {"status", toJsonString(status)},
                    {"groups", groups},
                    {"ledgers", ledgers},
                    {"vouchers", vouchers},
                    {"errors", errors},
                    {"masterAlterId", masterAlterId},
                    {"voucherAlterId", voucherAlterId}};
    std::ignore = co_await _post(QStringLiteral("/account/tally/run/finish"), body);
}

QCoro::Task<void> PelloraApi::addError(qint64 runId, QString entityType,
                                       std::optional<QString> guid, QString message)
{
    // A missing guid is sent as null, so the key is present in every error.
    Json error{{"entityType", toJsonString(entityType)},
               {"guid", textOrNull(guid)},
               {"message", toJsonString(cutTo(message, maxErrorMessage))}};
    // The service takes a list, and one error is sent as a list of one. Json::array says so
    // outright, since braces around a single Json can be read as a copy of it instead of a list.
    Json body{{"runId", runId}, {"errors", Json::array({std::move(error)})}};
    std::ignore = co_await _post(QStringLiteral("/account/tally/error/add"), std::move(body));
}

// Each item must already be one complete JSON value: the bytes go into the body unchecked, and a
// broken item would break the whole request.
QCoro::Task<QList<UpsertResult>> PelloraApi::upsert(UpsertKind kind, qint64 companyId, qint64 runId,
                                                    QList<QByteArray> items)
{
    // {"companyId":…,"runId":…,"<list key>":[items]}: the bytes a tree of the same values
    // would dump to, written once.
    qsizetype size = 64;
    // One byte more per item for its comma: items of 300 and 500 bytes reserve 64 + 301 + 501 =
    // 866. This is only a reservation, and the body can still grow past it.
    for (const QByteArray &item : items)
        size += item.size() + 1;
    QByteArray body;
    body.reserve(size);
    JsonWriter writer(body);
    writer.openObject();
    writer.key("companyId");
    writer.integer(companyId);
    writer.key("runId");
    writer.integer(runId);
    writer.key(listKey(kind));
    writer.openArray();
    for (const QByteArray &item : items)
        writer.raw(item);
    writer.closeArray();
    writer.closeObject();
    // Only the envelope and the four fields of each result are read: no tree of the answer.
    const Exchange exchange = co_await _send(
        QStringLiteral("/account/tally/%1/upsert").arg(segment(kind)), std::move(body));
    // This reply does not pass through _post, so the code, status and message are handed to _judge
    // here. That comes before the check of the list, because an unreadable answer has no list
    // either and would otherwise be reported as a merely unexpected one.
    bool unreadable = false;
    envelope::UpsertAnswer answer =
        envelope::_decodeUpsert(exchange.body, exchange.httpCode, &unreadable);
    _judge(exchange.httpCode, answer.status, answer.message, unreadable);
    // Tells a missing list from an empty one: "results":[] returns no results, while data without
    // "results" is an error.
    if (!answer.listed)
        throw ApiException::ours(QStringLiteral("Unexpected reply to the upsert"));
    co_return std::move(answer.results);
}

// Saves a single item and returns its localId. A refusal, an empty result list and a result
// without a usable id all end in an exception.
QCoro::Task<qint64> PelloraApi::itemUpsert(qint64 companyId, Json item)
{
    Json body{{"companyId", companyId}, {"items", Json::array({std::move(item)})}};
    const Json reply =
        co_await _post(QStringLiteral("/account/tally/item/upsert"), std::move(body));

    const Json &results = jsonMember(jsonMember(reply, "data"), "results");
    // Stays null when there is no result, so that the lookups below find nothing and the failure
    // path is taken.
    const Json first = results.is_array() && !results.empty() ? results.front() : Json();
    if (first.is_object()) {
        const Json &action = jsonMember(first, "action");
        // Only the text "error" counts as a refusal. A result with no action is accepted as long
        // as it carries a usable id.
        const bool refused = action.is_string() && action == "error";
        if (!refused) {
            if (const auto id = jsonId(jsonMember(first, "localId")))
                co_return *id;
        }
    }
    // The service's own words are passed on when there are any; a missing or blank message gets
    // ours.
    const QString message = jsonTextOr(jsonMember(first, "message"));
    if (message.trimmed().isEmpty())
        throw ApiException::ours(QStringLiteral("not saved"));
    throw ApiException(message);
}

// Returns nullopt only when no group bears the name; a failure to find out is thrown. Needs the
// billing account id from the sign-in, and stops before any request without it.
QCoro::Task<std::optional<qint64>> PelloraApi::groupId(QString name)
{
    if (!_billingAccountId)
        throw ApiException::ours(QStringLiteral("The sign-in reply has no billing_account_id"));
    const Json body{{"accountId", *_billingAccountId}};
    const Json reply = co_await _post(QStringLiteral("/account/master/group/list"), body);
    // Case and outer blanks are ignored on both sides, so " Sundry Debtors " finds "sundry
    // debtors". The first match decides, and later groups of the same name are not looked at.
    const QString wanted = name.trimmed().toLower();
    for (const Json &row : _rows(reply, "rs0")) {
        const auto groupName = jsonText(jsonMember(row, "group_name"));
        if (!groupName || groupName->trimmed().toLower() != wanted)
            continue;
        // Group 0 would list no accounts, and the group would seem empty.
        const auto id = jsonId(jsonMember(row, "account_group_id"));
        // Thrown rather than returned as nullopt, which would tell the caller that the group does
        // not exist.
        if (!id)
            throw ApiException::ours(QStringLiteral("The server did not return a group id"));
        co_return *id;
    }
    co_return std::nullopt;
}

QCoro::Task<JsonRows> PelloraApi::accounts(qint64 groupId)
{
    // The service takes a list of groups, so the single id is wrapped in one.
    const Json body{{"accountGroupId", Json::array({groupId})}};
    const Json reply = co_await _post(QStringLiteral("/account/master/list"), body);
    co_return _rows(reply, "rs0");
}

// Finds the list wherever the reply puts it: data itself, then its rs0, then its branches, then
// the first member that is an array.
QCoro::Task<JsonRows> PelloraApi::branches()
{
    const Json reply = co_await _post(QStringLiteral("/commons/branch/list"), Json::object());
    const Json &data = jsonMember(reply, "data");

    // Points into reply and copies nothing, so it is good only while reply lives.
    const Json *list = nullptr;
    if (data.is_array()) {
        list = &data;
    } else if (data.is_object()) {
        // The test is for null, not for an array: an rs0 that is present but is no list settles
        // the choice, and the result is empty even if branches holds rows.
        if (!jsonMember(data, "rs0").is_null())
            list = &jsonMember(data, "rs0");
        else if (!jsonMember(data, "branches").is_null())
            list = &jsonMember(data, "branches");
        else
            for (const auto &member : data.items())
                if (member.value().is_array()) {
                    list = &member.value();
                    break;
                }
    }

    JsonRows rows;
    // No list at all gives no rows, and elements that are not objects are dropped.
    if (list && list->is_array())
        for (const Json &row : *list)
            if (row.is_object())
                rows.append(row);
    co_return rows;
}

// Turns rows such as branches() returns into a list of usable branches, in the same order. Rows
// marked as switched off, and rows without a name or an id, are left out without an error.
QList<Branch> PelloraApi::parseBranches(const JsonRows &rows)
{
    // The first of the keys whose value's text is not blank; the value as stored.
    const auto firstFilled = [](const Json &row,
                                std::initializer_list<const char *> keys) -> const Json * {
        // The order of the keys is the order of preference: a blank branch_name is passed over for
        // a filled name. The pointer returned leads into the row, so the row must outlive it.
        for (const char *key : keys) {
            const Json &value = jsonMember(row, key);
            const auto text = jsonText(value);
            if (text && !text->trimmed().isEmpty())
                return &value;
        }
        return nullptr;
    };

    QList<Branch> out;
    for (const Json &row : rows) {
        // is_active is consulted only when status is missing or null; a status that is present
        // wins over it.
        const Json &status = jsonMember(row, "status").is_null() ? jsonMember(row, "is_active")
                                                                 : jsonMember(row, "status");
        // Only the listed words drop a branch. "Inactive" does, whatever its case, while a row
        // with neither field, or with an unknown word, is kept.
        const QString flag = jsonTextOr(status).toLower();
        if (flag == QLatin1String("0") || flag == QLatin1String("false") ||
            flag == QLatin1String("inactive") || flag == QLatin1String("disabled"))
            continue;

        const Json *name = firstFilled(row, {"branch_name", "branchName", "name"});
        const Json *id = firstFilled(row, {"branch_id", "branchId", "idBranch", "id"});
        if (!name || !id)
            continue;

        // An id that reads as a whole number is stored as a number, so that one branch has one
        // form of id; any other, such as "B-7", is kept as it came.
        const auto number = jsonWholeNumber(*id);
        out.append(Branch{number ? Json(*number) : *id, jsonTextOr(*name)});
    }
    return out;
}

QCoro::Task<TwoWayState> PelloraApi::twoWay()
{
    const Json reply = co_await _post(QStringLiteral("/account/tally/two-way/get"), Json::object());
    const JsonRows rows = _rows(reply, "rs0");
    if (rows.isEmpty())
        co_return TwoWayState{};
    // On only for true, the number 1 or the text "1". Anything else, a missing flag or the text
    // "true" included, reads as off.
    const Json &flag = jsonMember(rows.front(), "two_way_enabled");
    const bool enabled =
        (flag.is_boolean() && flag.get<bool>()) || jsonIsNumberOne(flag) || flag == "1";
    co_return TwoWayState{enabled, jsonTextOr(jsonMember(rows.front(), "reason"))};
}

QCoro::Task<void> PelloraApi::setTwoWay(bool on)
{
    const Json body{{"on", on}};
    // The reply is not read for the new state; twoWay asks for it.
    std::ignore = co_await _post(QStringLiteral("/account/tally/two-way/set"), body);
}

QCoro::Task<bool> PelloraApi::pollSyncRequest()
{
    const Json reply =
        co_await _post(QStringLiteral("/account/tally/sync-request/poll"), Json::object());
    const JsonRows rows = _rows(reply, "rs0");
    // The check for an empty list must come first, since front() needs a row. No row, or a flag
    // that cannot be read, means that no sync is requested.
    co_return !rows.isEmpty() && _int(jsonMember(rows.front(), "requested")) == 1;
}

QCoro::Task<BackfillResult> PelloraApi::backfill(qint64 companyId, bool apply)
{
    const Json body{{"companyId", companyId}, {"apply", apply}};
    const Json reply = co_await _post(QStringLiteral("/account/tally/link/backfill"), body);
    const JsonRows counts = _rows(reply, "rs0");
    // Without a row the counts are an empty object, not null, so members can be looked up in them
    // either way.
    co_return BackfillResult{counts.isEmpty() ? Json::object() : counts.front(),
                             _rows(reply, "rs1")};
}

QCoro::Task<QString> PelloraApi::partyDetails(Json body)
{
    const Json reply =
        co_await _post(QStringLiteral("/account/tally/party/details"), std::move(body));
    const JsonRows rows = _rows(reply, "rs0");
    // Empty text stands for a reply without a row, so the caller must not take it for an action.
    co_return rows.isEmpty() ? QString() : jsonTextOr(jsonMember(rows.front(), "action"));
}

QCoro::Task<void> PelloraApi::partyContact(Json body)
{
    // Unlike partyDetails, this reports no action: returning without an exception is the only sign
    // of success.
    std::ignore = co_await _post(QStringLiteral("/account/tally/party/contact"), std::move(body));
}

} // namespace fenbridge
