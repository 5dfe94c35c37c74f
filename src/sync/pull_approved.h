#pragma once

// The write-back: entries approved in Pellora (new clients and vendors, receipts and
// payments) are created in Tally as ledgers and vouchers, found again in Tally, and their
// outcome reported to Pellora.
//
// An entry is written once. Every voucher written carries the marker "[PLR:{entryId}]" in
// its narration; before writing, the entry's months are read from Tally and an entry whose
// marked voucher is already there is only reported. Whatever fails after Tally accepted a
// voucher (the reply lost, the report refused, the program stopped), the next pull finds
// the marker and writes nothing.

#include "api/pellora_api.h"
#include "month_walk.h"
#include "tally/tally_models.h"
#include "tally/tally_source.h"

#include <QCoro/QCoroTask>
#include <QDate>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>

namespace fenbridge {

// The outcome of one entry, as the results table shows it. All six fields are text.
struct PullResult {
    QString kind;
    QString name;
    QString date;   // the entry's "date" as Pellora gave it; "" for a party
    QString amount; // two decimals; "" for a party
    QString result;
    QString warning; // "" or "Tally already has one like it"

    bool operator==(const PullResult &) const = default;
};

class PullApproved {
public:
    // Sends one request to Tally and answers its reply (TallyClient::request).
    using Post = std::function<QCoro::Task<QString>(QString)>;
    using Log = std::function<void(const QString &)>;

    // `source` and `api` are lent and must outlive the run.
    PullApproved(TallySource *source, PelloraApi *api, Post post, TallyCompany company,
                 qint64 companyId, Log log);

    // Scans, pulls and handles the waiting entries one at a time, parties first. A failure
    // of Tally or Pellora (other than a refused report) stops the run and reaches the caller;
    // what was handled before stays handled.
    QCoro::Task<QList<PullResult>> run();

    // "[PLR:{entryId}]".
    static QString marker(const QString &entryId);

    TallySource *source;
    PelloraApi *api;
    Post post;
    TallyCompany company;
    qint64 companyId = 0;
    Log log;
    // The vouchers read in this run, by the first day of the span they were read for (one
    // span per month); a span is read again only after a voucher was written into it.
    QMap<QDate, QList<TallyVoucher>> vouchersCache;

private:
    // The markers of the vouchers sent to Tally in this run.
    QSet<QString> _written;

    // The months read for an entry dated `date`: the financial year, and the entry's own
    // month (cut so as not to overlap it) when the date lies outside.
    QList<MonthSpan> _spans(QDate date) const;
    // The vouchers of those months, each month read at most once while it is unchanged.
    QCoro::Task<QList<TallyVoucher>> _vouchers(QDate date);
    QCoro::Task<PullResult> _voucher(Json entry, Json payload);
    // Reports the voucher among `vouchers` that carries the marker, and answers the result
    // text; nothing when none carries it.
    QCoro::Task<std::optional<QString>> _reportWritten(Json entry, QList<TallyVoucher> vouchers,
                                                       QString mark);
    QCoro::Task<PullResult> _ledger(Json entry, Json payload);
    // Reports the outcome and answers the result text ("written", "refused: ...", with
    // "; not reported: ..." when the service refused the report).
    QCoro::Task<QString> _report(Json entry, std::optional<QString> tallyGuid,
                                 std::optional<qint64> alterId, std::optional<QString> refusal);
};

} // namespace fenbridge
