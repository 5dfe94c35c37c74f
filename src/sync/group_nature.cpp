#include "sync/group_nature.h"

#include "api/json_values.h"
#include "sync/sync_engine.h"

#include <QSet>

namespace fenbridge {

std::optional<QString> primaryNature(const QString &name)
{
    static const QHash<QString, QString> natures = {
        {QStringLiteral("Branch / Divisions"), QStringLiteral("Liabilities")},
        {QStringLiteral("Capital Account"), QStringLiteral("Liabilities")},
        {QStringLiteral("Current Assets"), QStringLiteral("Assets")},
        {QStringLiteral("Current Liabilities"), QStringLiteral("Liabilities")},
        {QStringLiteral("Direct Expenses"), QStringLiteral("Expenses")},
        {QStringLiteral("Direct Incomes"), QStringLiteral("Income")},
        {QStringLiteral("Fixed Assets"), QStringLiteral("Assets")},
        {QStringLiteral("Indirect Expenses"), QStringLiteral("Expenses")},
        {QStringLiteral("Indirect Incomes"), QStringLiteral("Income")},
        {QStringLiteral("Investments"), QStringLiteral("Assets")},
        {QStringLiteral("Loans (Liability)"), QStringLiteral("Liabilities")},
        {QStringLiteral("Misc. Expenses (ASSET)"), QStringLiteral("Assets")},
        {QStringLiteral("Purchase Accounts"), QStringLiteral("Expenses")},
        {QStringLiteral("Sales Accounts"), QStringLiteral("Income")},
        {QStringLiteral("Suspense A/c"), QStringLiteral("Liabilities")},
    };
    const auto it = natures.constFind(name);
    if (it == natures.cend())
        return std::nullopt;
    return *it;
}

std::optional<QString> natureOf(const TallyGroup &group,
                                const QHash<QString, TallyGroup> &groupsByName)
{
    const TallyGroup *current = &group;
    // A chain that loops or runs this deep has no primary group at its end.
    for (int steps = 0; steps < 25; ++steps) {
        if (current->parent.isEmpty())
            return primaryNature(current->name);
        const auto parent = groupsByName.constFind(current->parent);
        if (parent == groupsByName.cend())
            return primaryNature(current->parent);
        current = &*parent;
    }
    return std::nullopt;
}

QString pelloraGroup(const QString &name)
{
    if (name.trimmed().toLower() == QLatin1String("purchase accounts"))
        return QStringLiteral("Purchase Account");
    return name;
}

namespace {

QString rowText(const Json &row, std::string_view key)
{
    return jsonTextOr(jsonMember(row, key));
}

} // namespace

QCoro::Task<PushResult> SyncEngine::_push(UpsertKind kind, qint64 companyId, qint64 runId,
                                          JsonRows rows, int batchSize,
                                          std::function<void(const QString &)> problem)
{
    PushResult result;
    const QString word = segment(kind);
    const qsizetype size = qMax(1, batchSize);
    static const Json emptyRow = Json::object();
    for (qsizetype start = 0; start < rows.size(); start += size) {
        co_await _checkOpen();
        // Moved out, not copied: each batch's rows are freed once it is answered, so a month
        // of rows is never copied nor freed in one go.
        JsonRows batch;
        batch.reserve(qMin(size, rows.size() - start));
        for (qsizetype i = start; i < rows.size() && i < start + size; ++i)
            batch.append(std::move(rows[i]));
        // Results are matched to rows by GUID, not by position.
        QHash<QString, const Json *> byGuid;
        for (const Json &row : batch) {
            const auto guid = jsonText(jsonMember(row, "guid"));
            if (guid && !byGuid.contains(*guid))
                byGuid.insert(*guid, &row);
        }
        const QList<UpsertResult> answers = co_await _in.api->upsert(kind, companyId, runId, batch);
        QSet<QString> accepted;
        for (const UpsertResult &answer : answers) {
            if (answer.guid && !answer.refused())
                accepted.insert(*answer.guid);
        }
        // A row that was refused, or that the service did not answer for, is sent again by
        // the next run: the watermark must not pass it.
        for (const Json &row : batch) {
            const auto guid = jsonText(jsonMember(row, "guid"));
            if (guid && accepted.contains(*guid))
                continue;
            const std::optional<qint64> alterId = jsonWholeNumber(jsonMember(row, "alterId"));
            if (alterId && (!result.lowestNotAccepted || *alterId < *result.lowestNotAccepted))
                result.lowestNotAccepted = alterId;
        }
        for (const UpsertResult &answer : answers) {
            const QString guid = answer.guid.value_or(QString());
            const Json &row = answer.guid && byGuid.contains(guid) ? *byGuid.value(guid) : emptyRow;
            if (answer.refused()) {
                const QString message = answer.message.value_or(QStringLiteral("rejected"));
                _log(word + u' ' + guid + QStringLiteral(": ") + message);
                QString label;
                if (row.contains("number")) {
                    label = rowText(row, "type") + u' ' + rowText(row, "number") +
                            QStringLiteral(" (") + rowText(row, "date") + u')';
                } else {
                    QString name = rowText(row, "name");
                    if (name.isEmpty())
                        name = guid;
                    label = word + u' ' + name;
                }
                if (problem)
                    problem(label + QStringLiteral(": ") + message);
                ++result.failed;
            } else {
                ++result.ok;
            }
            if (answer.client) {
                QString name = rowText(row, "name");
                if (name.isEmpty())
                    name = guid;
                _log(QStringLiteral("Client ") + name + QStringLiteral(": ") + *answer.client);
                result.clientsAnswered = true;
            }
        }
    }
    co_return result;
}

QCoro::Task<std::optional<TallyLedger>> SyncEngine::stockItem(QString name)
{
    if (!_stockItems) {
        const QList<TallyLedger> items = co_await _in.source->stockItems();
        QHash<QString, TallyLedger> byName;
        for (const TallyLedger &item : items)
            byName.insert(item.name.trimmed().toLower(), item);
        _stockItems = std::move(byName);
    }
    const auto it = _stockItems->constFind(name.trimmed().toLower());
    if (it == _stockItems->cend())
        co_return std::nullopt;
    co_return *it;
}

QCoro::Task<std::optional<qint64>> SyncEngine::itemAccount(QString itemName, QString ledgerName)
{
    const std::optional<TallyLedger> item = co_await stockItem(itemName);
    const auto parent = _ledgerParents.constFind(ledgerName);
    if (!item || parent == _ledgerParents.cend())
        co_return std::nullopt;
    if (const auto known = _itemIds.constFind(item->guid); known != _itemIds.cend())
        co_return *known;
    Json body = Json::object();
    body["guid"] = toJsonString(item->guid);
    body["name"] = toJsonString(item->name);
    body["group"] = toJsonString(pelloraGroup(*parent));
    body["alterId"] = item->alterId;
    // A refusal is not remembered: the next line that needs the item tries again.
    const qint64 id = co_await _in.api->itemUpsert(_state.companyId, std::move(body));
    _itemIds.insert(item->guid, id);
    co_return id;
}

} // namespace fenbridge
