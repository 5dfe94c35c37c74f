// Tally's replies, from the raw bytes of the body: decoded, cleaned and read by each reader.

#include "fuzz_support.h"

#include "tally/tally_client.h"
#include "tally/tally_xml.h"

#include <cmath>

namespace fenbridge::fuzz {

namespace {

QString decoded(QByteArrayView input)
{
    return TallyClient::decodeReply(input.toByteArray());
}

// The reader's records, or nothing when it refused the reply as malformed.
template <typename Read> auto readOrRefuse(Read read, const QString &reply)
{
    using Records = decltype(read(reply));
    try {
        return std::optional<Records>(read(reply));
    } catch (const TallyFormatError &error) {
        check(!error.message().isEmpty(), "a format error says what is wrong");
        return std::optional<Records>();
    }
}

void checkAmount(double amount, const char *what)
{
    check(std::isfinite(amount), what);
}

void checkMaster(const QString &name, const QString &guid)
{
    check(!name.isEmpty(), "a master has a name");
    check(!guid.isEmpty(), "a master has a GUID");
}

} // namespace

void tallyCompanies(QByteArrayView input)
{
    const auto companies = readOrRefuse(TallyClient::parseCompanies, decoded(input));
    if (companies)
        for (const TallyCompany &company : *companies)
            check(!company.name.isEmpty(), "a company has a name");
}

void tallyActiveCompany(QByteArrayView input)
{
    const auto active = readOrRefuse(TallyClient::parseActiveCompany, decoded(input));
    if (active && *active)
        check(!(*active)->isEmpty() && **active == (*active)->trimmed(),
              "an active company is named, trimmed");
}

void tallyGroups(QByteArrayView input)
{
    const auto groups = readOrRefuse(TallyXml::parseGroups, decoded(input));
    if (groups)
        for (const TallyGroup &group : *groups) {
            checkMaster(group.name, group.guid);
            check(group.parent != QLatin1String("Primary"), "the top level has no parent");
        }
}

void tallyLedgers(QByteArrayView input)
{
    const auto ledgers = readOrRefuse(TallyXml::parseLedgers, decoded(input));
    if (ledgers)
        for (const TallyLedger &ledger : *ledgers) {
            checkMaster(ledger.name, ledger.guid);
            if (ledger.openingBalance)
                checkAmount(*ledger.openingBalance, "an opening balance is a number");
            for (const auto &field : {ledger.gstin, ledger.pan, ledger.email, ledger.phone,
                                      ledger.address, ledger.pinCode})
                check(!field || !field->isEmpty(), "an optional field is absent, not empty");
        }
}

void tallyStockItems(QByteArrayView input)
{
    const auto items = readOrRefuse(TallyXml::parseStockItems, decoded(input));
    if (items)
        for (const TallyLedger &item : *items)
            checkMaster(item.name, item.guid);
}

void tallyVouchers(QByteArrayView input)
{
    const auto vouchers = readOrRefuse(TallyXml::parseVouchers, decoded(input));
    if (!vouchers)
        return;
    for (const TallyVoucher &voucher : *vouchers) {
        check(!voucher.guid.isEmpty(), "a voucher has a GUID");
        check(voucher.date.isValid(), "a voucher has a date");
        for (const VoucherLine &line : voucher.lines) {
            check(!line.ledger.isEmpty(), "a line names its ledger");
            checkAmount(line.debit, "a debit is a number");
            checkAmount(line.credit, "a credit is a number");
            check(line.debit >= 0 && line.credit >= 0, "debit and credit are not negative");
            check((line.debit > 0) != (line.credit > 0), "a line is a debit or a credit");
        }
        for (const StockLine &stock : voucher.stock) {
            check(!stock.item.isEmpty() && !stock.ledger.isEmpty(), "a stock line is named");
            check(stock.quantity > 0 && std::isfinite(stock.quantity), "a quantity above 0");
            checkAmount(stock.rate, "a rate is a number");
            check(stock.amount >= 0 && std::isfinite(stock.amount), "a stock amount");
        }
        for (const auto &[name, amount] : voucher.againstBills) {
            check(!name.isEmpty(), "a bill has a name");
            check(amount >= 0 && std::isfinite(amount), "a bill's amount");
        }
    }
}

void tallyImportReply(QByteArrayView input)
{
    const auto refusal = readOrRefuse(TallyXml::importRefusal, decoded(input));
    if (refusal && *refusal)
        check(!(*refusal)->isEmpty(), "a refusal says why");
}

} // namespace fenbridge::fuzz
