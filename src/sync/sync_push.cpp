// The engine's batch sending: rows go in batches, each answer is matched to its row by GUID,
// and whatever was not accepted keeps its kind's watermark below it.

#include "sync/sync_engine.h"
#include "sync_engine_p.h"

#include <QHash>
#include <QSet>
#include <utility>

namespace fenbridge {

using engine::numberText;
using engine::rowText;

namespace {

// The name a refused or client row is told by: its own, else the answer's GUID.
QString nameOf(const Json &row, const QString &guid)
{
    const QString name = rowText(row, "name");
    return name.isEmpty() ? guid : name;
}

// A voucher row by its type, number and date; a master row by its kind and name.
QString refusedLabel(const Json &row, const QString &word, const QString &guid)
{
    if (row.contains("number"))
        return rowText(row, "type") + u' ' + rowText(row, "number") + QStringLiteral(" (") +
               rowText(row, "date") + u')';
    return word + u' ' + nameOf(row, guid);
}

} // namespace

// Rows [start, end) of a push, sent as one call.
struct SyncEngine::Batch {
    Rows &rows;
    qsizetype start = 0;
    qsizetype end = 0;
    // Results are matched to rows by GUID, not by position: the first row of each GUID.
    QHash<QString, qsizetype> byGuid;

    Batch(Rows &all, qsizetype from, qsizetype to) : rows(all), start(from), end(to)
    {
        for (qsizetype i = start; i < end; ++i) {
            const std::optional<QString> &guid = rows[i].guid;
            if (guid && !byGuid.contains(*guid))
                byGuid.insert(*guid, i);
        }
    }

    // The rows' own texts, shared, not copied.
    QList<QByteArray> texts() const
    {
        QList<QByteArray> batch;
        batch.reserve(end - start);
        for (qsizetype i = start; i < end; ++i)
            batch.append(rows[i].json);
        return batch;
    }

    // The row an answer is about, read back from its text (only refusals and client answers
    // need more than its GUID); an empty row when none matches.
    Json rowOf(const UpsertResult &answer) const
    {
        const auto at = answer.guid ? byGuid.constFind(*answer.guid) : byGuid.constEnd();
        if (at == byGuid.constEnd())
            return Json(Json::object());
        const QByteArray &json = rows[*at].json;
        Json row = Json::parse(json.constBegin(), json.constEnd(), nullptr, false);
        return row.is_object() ? row : Json(Json::object());
    }

    // Once answered, the batch's rows are freed, so a month of rows is never freed in one go.
    void free()
    {
        for (qsizetype i = start; i < end; ++i) {
            rows[i].json = QByteArray();
            rows[i].guid.reset();
        }
    }
};

namespace {

// Rows without an answer, and the lowest AlterID that was not accepted, into `result`.
void countUnaccepted(const Rows &rows, qsizetype start, qsizetype end,
                     const QList<UpsertResult> &answers, PushResult &result)
{
    QSet<QString> accepted;
    // A row is answered by a result of its GUID. One without a GUID is counted as the answer
    // for a row left over (a row without a GUID cannot be named back), so that no more rows
    // are counted than were sent.
    QSet<QString> named;
    int withoutGuid = 0;
    for (const UpsertResult &answer : answers) {
        if (answer.guid && !answer.refused())
            accepted.insert(*answer.guid);
        if (answer.guid)
            named.insert(*answer.guid);
        else
            ++withoutGuid;
    }
    int leftOver = 0;
    for (qsizetype i = start; i < end; ++i) {
        const Row &row = rows[i];
        if (!row.guid || !named.contains(*row.guid))
            ++leftOver;
        // A row that was refused, or that the service did not answer for, is sent again by
        // the next run: the watermark must not pass it.
        if (row.guid && accepted.contains(*row.guid))
            continue;
        if (row.alterId && (!result.lowestNotAccepted || *row.alterId < *result.lowestNotAccepted))
            result.lowestNotAccepted = row.alterId;
    }
    result.unanswered += qMax(0, leftOver - withoutGuid);
}

} // namespace

QCoro::Task<PushResult> SyncEngine::_push(UpsertKind kind, qint64 companyId, qint64 runId,
                                          Rows rows, int batchSize,
                                          std::function<void(const QString &)> problem)
{
    PushResult result;
    const qsizetype size = qMax(1, batchSize);
    for (qsizetype start = 0; start < rows.size(); start += size) {
        co_await _checkOpen();
        Batch batch(rows, start, qMin(rows.size(), start + size));
        const QList<UpsertResult> answers =
            co_await _in.api->upsert(kind, companyId, runId, batch.texts());
        countUnaccepted(rows, batch.start, batch.end, answers, result);
        for (const UpsertResult &answer : answers)
            _answered(kind, batch, answer, problem, result);
        batch.free();
    }
    co_return result;
}

void SyncEngine::_answered(UpsertKind kind, const Batch &batch, const UpsertResult &answer,
                           const std::function<void(const QString &)> &problem, PushResult &result)
{
    const QString word = segment(kind);
    const QString guid = answer.guid.value_or(QString());
    std::optional<Json> row;
    if (answer.refused()) {
        row = batch.rowOf(answer);
        const QString message = answer.message.value_or(QStringLiteral("rejected"));
        _log(word + u' ' + guid + QStringLiteral(": ") + message);
        if (problem)
            problem(refusedLabel(*row, word, guid) + QStringLiteral(": ") + message);
        ++result.failed;
    } else {
        ++result.ok;
    }
    if (answer.client) {
        if (!row)
            row = batch.rowOf(answer);
        _log(QStringLiteral("Client ") + nameOf(*row, guid) + QStringLiteral(": ") +
             *answer.client);
        result.clientsAnswered = true;
    }
}

void SyncEngine::_noAnswer(UpsertKind kind, const PushResult &push, const QString &month)
{
    if (push.unanswered <= 0)
        return;
    // Their watermark is held below them (`lowestNotAccepted`), so the next run sends them.
    _errors += push.unanswered;
    const bool one = push.unanswered == 1;
    QString line = QStringLiteral("Pellora gave no answer for ") + numberText(push.unanswered) +
                   u' ' + (one ? segment(kind) : listKey(kind));
    if (!month.isEmpty())
        line += QStringLiteral(" of ") + month;
    line += one ? QStringLiteral("; it is sent again next time")
                : QStringLiteral("; they are sent again next time");
    _problem(line);
    _log(line);
}

} // namespace fenbridge
