/*
 * Turns the record enums into the fixed words that the service's paths, body keys and types are
 * built from. The two-valued enums are read by one comparison, so anything but sales or receipt
 * gives the purchase or payment word.
 */
#include "api/pellora_records.h"

namespace fenbridge {

QString segment(UpsertKind kind)
{
    switch (kind) {
    case UpsertKind::group:
        return QStringLiteral("group");
    case UpsertKind::ledger:
        return QStringLiteral("ledger");
    case UpsertKind::voucher:
        break;
    }
    // Voucher breaks out of the switch to end here, so a value outside the enum also gets a word
    // and every path returns.
    return QStringLiteral("voucher");
}

QString listKey(UpsertKind kind)
{
    // The key is the path word plus "s" ("ledger" gives "ledgers"), so a new kind needs a regular
    // plural.
    return segment(kind) + u's';
}

QString Branch::idText() const
{
    return jsonTextOr(id);
}

QString pathWord(Bill bill)
{
    return bill == Bill::sales ? QStringLiteral("sales") : QStringLiteral("purchase");
}

QString partyGroup(Bill bill)
{
    return bill == Bill::sales ? QStringLiteral("client") : QStringLiteral("vendor");
}

QString word(Screen screen)
{
    return screen == Screen::receipt ? QStringLiteral("Receipt") : QStringLiteral("Payment");
}

QString voucherType(Screen screen)
{
    return screen == Screen::receipt ? QStringLiteral("receipt") : QStringLiteral("payment");
}

QString partyGroup(Screen screen)
{
    return screen == Screen::receipt ? QStringLiteral("client") : QStringLiteral("vendor");
}

QString partyKey(Screen screen)
{
    return screen == Screen::receipt ? QStringLiteral("idClient") : QStringLiteral("idVendor");
}

QString invoiceWord(Screen screen)
{
    return screen == Screen::receipt ? QStringLiteral("sales") : QStringLiteral("purchase");
}

QString journalType(Screen screen)
{
    return screen == Screen::receipt ? QStringLiteral("SalesInvoice") : QStringLiteral("Purchase");
}

} // namespace fenbridge
