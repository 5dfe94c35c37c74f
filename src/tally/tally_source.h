#pragma once

// How the sync run and the write-back read one company's masters and vouchers.

#include "tally_client.h"
#include "tally_models.h"

#include <QCoro/QCoroTask>
#include <QDate>
#include <QList>
#include <QString>

namespace fenbridge {

class TallySource {
public:
    virtual ~TallySource() = default;

    virtual QCoro::Task<QList<TallyGroup>> groups() = 0;
    // afterAlter 0 reads all; a positive value only those with a greater AlterID.
    virtual QCoro::Task<QList<TallyLedger>> ledgers(qint64 afterAlter = 0) = 0;
    virtual QCoro::Task<QList<TallyLedger>> stockItems() = 0;
    // Vouchers dated from..to, both days included.
    virtual QCoro::Task<QList<TallyVoucher>> vouchers(QDate from, QDate to,
                                                      qint64 afterAlter = 0) = 0;
};

// Sends the request of tally_requests through TallyClient::openBody and reads the reply's
// body as it arrives, on Qt's thread pool, with the matching reader of tally_readers (the
// records are those the reader of the decoded text gives). Errors of either pass to the
// caller unchanged; nothing is retried or cached.
class TallyHttpSource : public TallySource {
public:
    TallyHttpSource(TallyClient client, QString company);

    TallyClient client;
    QString company;

    QCoro::Task<QList<TallyGroup>> groups() override;
    QCoro::Task<QList<TallyLedger>> ledgers(qint64 afterAlter = 0) override;
    QCoro::Task<QList<TallyLedger>> stockItems() override;
    QCoro::Task<QList<TallyVoucher>> vouchers(QDate from, QDate to, qint64 afterAlter = 0) override;
};

} // namespace fenbridge
