#pragma once

// RunHistory: the last runs, newest first, as the settings store keeps them (a JSON list under
// "history"), so that the recent runs survive a restart.

#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

namespace fenbridge {

// One finished run as the history keeps it.
struct RunRecord {
    QDateTime at; // local time the run ended
    QString firm;
    QString company;
    QString status;  // "success", "partial" or "failed"
    QString summary; // the summary's text form
    QString counts;  // its counts text, or ""
    bool operator==(const RunRecord &) const = default;
};

class RunHistory {
public:
    static constexpr int maxRecords = 10;

    // From the stored text; whatever cannot be read is dropped, never an error.
    explicit RunHistory(const QString &json);

    // The runs of the firm (all runs without one), newest first.
    QList<RunRecord> of(const std::optional<QString> &firm) const;
    // Adds the record as the newest; answers the history's new text, for the store.
    QString remember(RunRecord record);

private:
    static QList<RunRecord> _read(const QString &json);
    static QString _json(const QList<RunRecord> &records);

    QList<RunRecord> _records;
};

} // namespace fenbridge
