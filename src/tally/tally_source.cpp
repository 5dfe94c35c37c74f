#include "tally_source.h"

#include "tally_xml.h"

namespace fenbridge {

TallyHttpSource::TallyHttpSource(TallyClient client, QString company)
    : client(std::move(client)), company(std::move(company))
{
}

// Each reads its fields before the first suspension; the reply is read by a static reader.

QCoro::Task<QList<TallyGroup>> TallyHttpSource::groups()
{
    co_return TallyXml::parseGroups(co_await client.request(TallyXml::groupsRequest(company)));
}

QCoro::Task<QList<TallyLedger>> TallyHttpSource::ledgers(qint64 afterAlter)
{
    co_return TallyXml::parseLedgers(
        co_await client.request(TallyXml::ledgersRequest(company, afterAlter)));
}

QCoro::Task<QList<TallyLedger>> TallyHttpSource::stockItems()
{
    co_return TallyXml::parseStockItems(
        co_await client.request(TallyXml::stockItemsRequest(company)));
}

QCoro::Task<QList<TallyVoucher>> TallyHttpSource::vouchers(QDate from, QDate to, qint64 afterAlter)
{
    co_return TallyXml::parseVouchers(
        co_await client.request(TallyXml::vouchersRequest(company, from, to, afterAlter)));
}

} // namespace fenbridge
