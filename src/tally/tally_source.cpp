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
    co_return tallyreaders::parseGroups(
        co_await client.request(tallyrequests::groupsRequest(company)));
}

QCoro::Task<QList<TallyLedger>> TallyHttpSource::ledgers(qint64 afterAlter)
{
    co_return tallyreaders::parseLedgers(
        co_await client.request(tallyrequests::ledgersRequest(company, afterAlter)));
}

QCoro::Task<QList<TallyLedger>> TallyHttpSource::stockItems()
{
    co_return tallyreaders::parseStockItems(
        co_await client.request(tallyrequests::stockItemsRequest(company)));
}

QCoro::Task<QList<TallyVoucher>> TallyHttpSource::vouchers(QDate from, QDate to, qint64 afterAlter)
{
    co_return tallyreaders::parseVouchers(
        co_await client.request(tallyrequests::vouchersRequest(company, from, to, afterAlter)));
}

} // namespace fenbridge
