/*
 * Keeps a capped list of finished runs in memory and turns it into JSON text and back. The
 * constructor parses the stored text once; after that, remember changes the list and answers the
 * whole new text, which the caller must store itself.
 */
#include "run_history.h"

#include "api/json_values.h"

#include <utility>

namespace fenbridge {

RunHistory::RunHistory(const QString &json) : _records(_read(json)) {}

QList<RunRecord> RunHistory::of(const std::optional<QString> &firm) const
{
    // No firm means no filter, whereas an empty firm matches only records whose firm is empty.
    if (!firm)
        return _records;
    QList<RunRecord> ours;
    for (const RunRecord &record : _records)
        if (record.firm == *firm)
            ours.append(record);
    return ours;
}

QString RunHistory::remember(RunRecord record)
{
    _records.prepend(std::move(record));
    // The cap is shared by all firms: with ten runs held, an eleventh pushes out the oldest,
    // whichever firm it belongs to.
    if (_records.size() > maxRecords)
        _records.resize(maxRecords);
    return _json(_records);
}

QList<RunRecord> RunHistory::_read(const QString &json)
{
    QList<RunRecord> records;
    Json list;
    try {
        list = Json::parse(json.toStdString());
    } catch (const Json::exception &) {
        return records;
    }
    if (!list.is_array())
        return records;
    // Whatever a record lacks, or has in a form not written here, drops the record only.
    for (const Json &row : list) {
        if (!row.is_object())
            continue;
        RunRecord r;
        r.at = QDateTime::fromString(jsonTextOr(jsonMember(row, "at")), Qt::ISODateWithMs);
        r.firm = jsonTextOr(jsonMember(row, "firm"));
        r.company = jsonTextOr(jsonMember(row, "company"));
        r.status = jsonTextOr(jsonMember(row, "status"));
        r.summary = jsonTextOr(jsonMember(row, "summary"));
        r.counts = jsonTextOr(jsonMember(row, "counts"));
        // Only the time and the status are required here. Dropped rows do not count towards the
        // cap, and since the list is newest first, the rows beyond it are the oldest.
        if (r.at.isValid() && !r.status.isEmpty() && records.size() < maxRecords)
            records.append(std::move(r));
    }
    return records;
}

QString RunHistory::_json(const QList<RunRecord> &records)
{
    Json list = Json::array();
    for (const RunRecord &r : records) {
        Json row = Json::object();
        // The keys must match those in _read.
        row["at"] = toJsonString(r.at.toString(Qt::ISODateWithMs));
        row["firm"] = toJsonString(r.firm);
        row["company"] = toJsonString(r.company);
        row["status"] = toJsonString(r.status);
        row["summary"] = toJsonString(r.summary);
        row["counts"] = toJsonString(r.counts);
        list.push_back(std::move(row));
    }
    return QString::fromStdString(list.dump());
}

} // namespace fenbridge
