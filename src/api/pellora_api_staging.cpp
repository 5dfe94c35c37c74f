// The operations of staging and approval: proposals, lists, decisions, pulls and reports,
// and the lookups that staging and the approvals screen need.

#include "api/pellora_api.h"
#include "pellora_envelope_p.h"

namespace fenbridge {

using envelope::_dateOnly;
using envelope::_int;
using envelope::_rows;

namespace {

// Shared by stageList, which reads the rows and the totals per status, and stageCounts, which
// reads the totals alone.
const QString stageListPath = QStringLiteral("/account/tally/stage/list");

// Counted in UTF-16 units, as QString::size counts, not in bytes or visible characters.
constexpr qsizetype maxReportMessage = 255;
constexpr int pullLimit = 100;

} // namespace

QCoro::Task<void> PelloraApi::stageAdd(Json body)
{
    // Nothing in the reply is of use to the caller; a refusal by the service still arrives as an
    // ApiException out of _post.
    std::ignore = co_await _post(QStringLiteral("/account/tally/stage/add"), std::move(body));
}

// Fetches one page. A cursor or status that is not given is left out of the body rather than sent
// as null.
QCoro::Task<StageList> PelloraApi::stageList(qint64 companyId, std::optional<qint64> cursor,
                                             std::optional<QString> status)
{
    Json body{{"companyId", companyId}};
    if (status)
        body["status"] = toJsonString(*status);
    if (cursor)
        body["cursor"] = *cursor;
    const Json reply = co_await _post(stageListPath, std::move(body));

    // Null data passes and gives an empty list. Any other value that is not an object is refused,
    // because _rows would find no rows in it and a malformed reply would look like an empty stage.
    const Json &data = jsonMember(reply, "data");
    if (!data.is_null() && !data.is_object())
        throw ApiException::ours(QStringLiteral("Unexpected reply to the list of staged entries"));

    StageList list;
    list.rows = _rows(reply, "rs0");
    // Rows with the same status add up: totals of 3 and 4 for one status give 7. A total that is
    // not a whole number counts as 0.
    for (const Json &row : _rows(reply, "rs1")) {
        const QString stageStatus = jsonTextOr(jsonMember(row, "stage_status"));
        const qint64 total = parseWholeNumber(jsonTextOr(jsonMember(row, "total"))).value_or(0);
        list.counts[stageStatus] += total;
    }
    const Json &hasMore = jsonMember(data, "hasMore");
    // The cursor is taken only when the service says that more follows, as true or as the number
    // 1; without that, a nextCursor in the reply is ignored.
    if ((hasMore.is_boolean() && hasMore.get<bool>()) || jsonIsNumberOne(hasMore)) {
        if (const auto next = jsonText(jsonMember(data, "nextCursor")))
            list.nextCursor = parseWholeNumber(*next);
    }
    co_return list;
}

QCoro::Task<StageCounts> PelloraApi::stageCounts(qint64 companyId)
{
    // The rows themselves are not read here, so one is enough; the totals come from rs1.
    const Json body{{"companyId", companyId}, {"limit", 1}};
    const Json reply = co_await _post(stageListPath, body);
    StageCounts counts;
    for (const Json &row : _rows(reply, "rs1")) {
        const Json &stageStatus = jsonMember(row, "stage_status");
        // The match is exact, case included, and rows with other statuses are passed over.
        if (stageStatus == "Pending")
            counts.pending += _int(jsonMember(row, "total"));
        else if (stageStatus == "Approved")
            counts.approved += _int(jsonMember(row, "total"));
    }
    co_return counts;
}

QCoro::Task<JsonRows> PelloraApi::stageDecide(qint64 companyId, QList<qint64> ids, bool approve,
                                              QString note)
{
    // Made an array from the start: a plain Json is null, so an empty ids would be sent as null
    // instead of [].
    Json idList = Json::array();
    for (const qint64 id : ids)
        idList.push_back(id);
    Json body{{"companyId", companyId},
              {"ids", std::move(idList)},
              {"decision", approve ? "approve" : "reject"}};
    // A note of blanks alone is left out of the body; " late " is sent as "late".
    const QString trimmed = note.trimmed();
    if (!trimmed.isEmpty())
        body["note"] = toJsonString(trimmed);
    const Json reply =
        co_await _post(QStringLiteral("/account/tally/stage/decide"), std::move(body));
    co_return _rows(reply, "rs0");
}

QCoro::Task<JsonRows> PelloraApi::stagePull(qint64 companyId, QString companyGuid)
{
    const Json body{
        {"companyId", companyId}, {"companyGuid", toJsonString(companyGuid)}, {"limit", pullLimit}};
    const Json reply = co_await _post(QStringLiteral("/account/tally/stage/pull"), body);
    JsonRows rows = _rows(reply, "rs0");
    // The limit is also held on our side: of a reply with 130 rows the caller gets the first 100,
    // and the rest are dropped.
    if (rows.size() > pullLimit)
        rows.resize(pullLimit);
    co_return rows;
}

QCoro::Task<void> PelloraApi::stageScan(qint64 companyId, std::optional<QDate> from,
                                        std::optional<QDate> to)
{
    // Both keys are sent in every case; a date that is missing or invalid goes as empty text.
    const Json body{{"companyId", companyId},
                    {"from", toJsonString(_dateOnly(from))},
                    {"to", toJsonString(_dateOnly(to))}};
    std::ignore = co_await _post(QStringLiteral("/account/tally/stage/scan"), body);
}

QCoro::Task<void> PelloraApi::stageReport(Json body)
{
    // A body that is not an object, or whose message is missing or not text, is sent unchanged.
    if (body.is_object()) {
        const auto it = body.find("message");
        if (it != body.end() && it->is_string()) {
            QString message = fromJsonString(it->get_ref<const std::string &>());
            if (message.size() > maxReportMessage) {
                message.truncate(maxReportMessage);
                // The cut can fall inside a surrogate pair. A 300-unit message is cut to 255
                // units, or to 254 when the last one kept would be the first half of a pair.
                if (message.back().isHighSurrogate())
                    message.chop(1);
                *it = toJsonString(message);
            }
        }
    }
    std::ignore = co_await _post(QStringLiteral("/account/tally/stage/report"), std::move(body));
}

QCoro::Task<JsonRows> PelloraApi::entries(Screen screen, qint64 partyId)
{
    // The party's key and the path below both follow from the screen, so one request cannot mix
    // two kinds of entry.
    Json body = Json::object();
    body[toJsonString(partyKey(screen))] = partyId;
    body["date"] = nullptr;
    const Json reply =
        co_await _post(QStringLiteral("/account/%1/list").arg(voucherType(screen)), body);
    co_return _rows(reply, "rs0");
}

QCoro::Task<JsonRows> PelloraApi::invoices(Screen screen)
{
    // A date range that takes in every bill.
    const Json body{{"fromDate", "2000-01-01"}, {"toDate", "2100-12-31"}, {"searchStr", nullptr}};
    const Json reply = co_await _post(
        QStringLiteral("/account/%1/transaction/list").arg(invoiceWord(screen)), body);
    co_return _rows(reply, "rs0");
}

QCoro::Task<JsonRows> PelloraApi::catalog(Bill bill)
{
    const Json reply = co_await _post(
        QStringLiteral("/account/%1/transaction/catalog").arg(pathWord(bill)), Json::object());
    co_return _rows(reply, "rs0");
}

// Maps account ids to names from both catalogs. Purchase is read second and insert replaces, so
// its name wins for an id found in both. Exceptions other than ApiException still reach the
// caller.
QCoro::Task<QMap<qint64, QString>> PelloraApi::accountNames()
{
    QMap<qint64, QString> names;
    for (const Bill bill : {Bill::sales, Bill::purchase}) {
        JsonRows rows;
        try {
            rows = co_await catalog(bill);
        } catch (const ApiException &) {
            // Names are a convenience of the approvals screen: a catalog that the service
            // refuses is left out, even when the refusal ends the session.
            continue;
        }
        for (const Json &row : rows) {
            // A row without a readable id is skipped; it must not be filed under a made-up key.
            const auto id = parseWholeNumber(jsonTextOr(jsonMember(row, "account_id")));
            if (id)
                names.insert(*id, jsonTextOr(jsonMember(row, "account_name")));
        }
    }
    co_return names;
}

} // namespace fenbridge
