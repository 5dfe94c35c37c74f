/*
 * Fetches one company's masters and vouchers, each by the same path: the request text is built
 * from the company name, the client opens the reply body, and a reader made for that call turns it
 * into records. The methods share just the client and the company, so they need no order among
 * themselves.
 */
#include "tally_source.h"

#include "tally_readers.h"
#include "tally_requests.h"

namespace fenbridge {

TallyHttpSource::TallyHttpSource(TallyClient client, QString company)
    : client(std::move(client)), company(std::move(company))
{
}

// Each reads its fields before the first suspension; the reply is read by a pure reader.

QCoro::Task<QList<TallyGroup>> TallyHttpSource::groups()
{
    // A copy, so replacing the client's callback later does not affect a read already under way.
    const std::function<void(qsizetype)> malformedSeen = client.onMalformed;
    co_return co_await TallyClient::readOnPoolAsItArrives(
        client.openBody(tallyrequests::groupsRequest(company)), tallyreaders::groupsReader(),
        malformedSeen);
}

QCoro::Task<QList<TallyLedger>> TallyHttpSource::ledgers(qint64 afterAlter)
{
    const std::function<void(qsizetype)> malformedSeen = client.onMalformed;
    co_return co_await TallyClient::readOnPoolAsItArrives(
        client.openBody(tallyrequests::ledgersRequest(company, afterAlter)),
        tallyreaders::ledgersReader(), malformedSeen);
}

QCoro::Task<QList<TallyLedger>> TallyHttpSource::stockItems()
{
    const std::function<void(qsizetype)> malformedSeen = client.onMalformed;
    // Stock items come back as TallyLedger too, so the compiler would not notice if ledgersReader
    // were passed here.
    co_return co_await TallyClient::readOnPoolAsItArrives(
        client.openBody(tallyrequests::stockItemsRequest(company)),
        tallyreaders::stockItemsReader(), malformedSeen);
}

QCoro::Task<QList<TallyVoucher>> TallyHttpSource::vouchers(QDate from, QDate to, qint64 afterAlter)
{
    const std::function<void(qsizetype)> malformedSeen = client.onMalformed;
    // With from and to both 1 April and afterAlter 500, this asks for that day's vouchers whose
    // AlterID is 501 or more.
    co_return co_await TallyClient::readOnPoolAsItArrives(
        client.openBody(tallyrequests::vouchersRequest(company, from, to, afterAlter)),
        tallyreaders::vouchersReader(), malformedSeen);
}

} // namespace fenbridge
