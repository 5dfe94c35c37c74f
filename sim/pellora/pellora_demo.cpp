/*
 * Turns the current company of a Tally book into a demo state: the company is registered and four
 * entries are approved for it, namely a new client, an advance from that client, a receipt against
 * an open sales bill and a payment against an open purchase bill. The book is only read. Bills are
 * found by adding up what the vouchers have settled, and the entries are dated on the book's last
 * day. The returned seed carries the ids the caller needs to list them.
 */
#include "pellora_demo.h"

#include <QHash>
#include <cmath>

namespace pellorasim {

namespace {

using tallysim::BookError;
using tallysim::Voucher;

// Vouchers that fail this neither raise nor settle a bill, and do not move the last day.
bool counts(const Voucher &v)
{
    return !v.isCancelled && !v.isOptional;
}

struct OpenBill {
    QString party;
    QString bill;
    double outstanding = 0;
};

// The latest bill of a party under `parent` raised by a voucher of `type` that nothing in the
// book has settled in full yet.
std::optional<OpenBill> latestOpenBill(const tallysim::Company &company, const QString &type,
                                       const QString &parent)
{
    QHash<QString, double> settled; // party + '\n' + bill
    for (const Voucher &v : company.vouchers)
        if (counts(v))
            for (const tallysim::LedgerEntry &e : v.entries)
                for (const tallysim::BillAllocation &b : e.bills)
                    if (b.type == QLatin1String("Agst Ref"))
                        settled[e.ledger + u'\n' + b.name] += std::abs(b.amount);
    // Settlements were summed over the whole book first, so one entered anywhere counts. The
    // search then goes from the end of the list: "latest" means position in the book, not the
    // voucher's date.
    for (auto v = company.vouchers.crbegin(); v != company.vouchers.crend(); ++v) {
        if (!counts(*v) || v->type != type)
            continue;
        for (const tallysim::LedgerEntry &e : v->entries) {
            const tallysim::Ledger *ledger = company.ledger(e.ledger);
            // Compares the direct parent only; a ledger in a subgroup of `parent` is passed over.
            if (!ledger || ledger->parent != parent)
                continue;
            for (const tallysim::BillAllocation &b : e.bills) {
                if (b.type != QLatin1String("New Ref") || b.name.isEmpty())
                    continue;
                // Signs are dropped on both sides, since a bill and its settlement are booked with
                // opposite ones. A bill of 1000 with settlements of 400 and 250 leaves 350.
                const double open = std::abs(b.amount) - settled.value(e.ledger + u'\n' + b.name);
                // Absorbs the residue of floating-point sums: a rest of 0.004 would round to 0.00
                // and count as an open bill of nothing. Whatever passes rounds to at least 0.01.
                if (open > 0.005)
                    return OpenBill{e.ledger, b.name, std::round(open * 100) / 100};
            }
        }
    }
    return std::nullopt;
}

Json moneyPayload(const QString &party, const QString &money, double amount, const QDate &date,
                  qint64 entryId, const QString &narration)
{
    Json p = Json::object();
    p["partyName"] = party.toStdString();
    p["moneyName"] = money.toStdString();
    // The amount travels as text with two decimals, 25000 as "25000.00", whereas the allocation in
    // settling() keeps it as a number.
    p["amount"] = QString::number(amount, 'f', 2).toStdString();
    p["date"] = date.toString(Qt::ISODate).toStdString();
    p["entryId"] = entryId;
    p["narration"] = narration.toStdString();
    return p;
}

// Allocates the bill's full outstanding amount, so the payload passed in must have been made for
// that same amount, as both callers do.
Json settling(Json payload, const OpenBill &bill)
{
    payload["notes"] = {{"allocations", Json::array({{{"invoiceNumber", bill.bill.toStdString()},
                                                      {"amount", bill.outstanding}}})}};
    return payload;
}

} // namespace

// Every BookError is thrown before the state is first touched, so a book that is turned down
// leaves the state as it was.
DemoSeed seedDemo(State &state, const tallysim::Company &company)
{
    QDate lastDay;
    for (const Voucher &v : company.vouchers)
        if (counts(v) && (!lastDay.isValid() || v.date > lastDay))
            lastDay = v.date;
    if (!lastDay.isValid())
        throw BookError("The demo needs a book with vouchers");
    DemoSeed seed;
    // The highest MasterID from before the last day is the mark between old and new. Earlier
    // vouchers numbered 5 and 9 and one of 10 on the last day give 9. Cancelled and optional
    // vouchers are included here.
    for (const Voucher &v : company.vouchers)
        if (v.date < lastDay)
            seed.lastOldMasterId = std::max(seed.lastOldMasterId, v.masterId);

    QString bank;
    for (const tallysim::Ledger &l : company.ledgers)
        if (l.parent == QLatin1String("Bank Accounts")) {
            bank = l.name;
            break;
        }
    const std::optional<OpenBill> sale =
        latestOpenBill(company, QStringLiteral("Sales"), QStringLiteral("Sundry Debtors"));
    const std::optional<OpenBill> purchase =
        latestOpenBill(company, QStringLiteral("Purchase"), QStringLiteral("Sundry Creditors"));
    if (bank.isEmpty() || !sale || !purchase)
        throw BookError("The demo needs a book with a bank and open sales and purchase bills");

    // A name the book does not have yet.
    QString client = QStringLiteral("Kavya Interiors Pvt Ltd");
    // Numbering starts at 2, so a book that has the plain name gets "Kavya Interiors 2 Pvt Ltd",
    // then 3, until one is unused.
    for (int n = 2; company.ledger(client); ++n)
        client = QStringLiteral("Kavya Interiors %1 Pvt Ltd").arg(n);

    Company registered;
    registered.id = state.newId();
    registered.guid = company.guid;
    registered.name = company.name;
    state.companies.append(registered);
    seed.companyId = registered.id;
    seed.companyGuid = company.guid;

    Json newClient = Json::object();
    newClient["name"] = client.toStdString();
    newClient["phone"] = "98201 44512";
    newClient["email"] = "accounts@kavyainteriors.in";
    // Approved ahead of the advance, which names this client as its party although the book has no
    // such ledger.
    seed.entries << state.addToTally(registered.id, QStringLiteral("Client"), newClient);

    // The id is drawn before the entry is built because the payload holds it and the narration
    // derives its reference from it: 12 gives 700012.
    const qint64 advance = state.newId();
    seed.entries << state.addToTally(
        registered.id, QStringLiteral("Receipt"),
        moneyPayload(client, bank, 25000, lastDay, advance,
                     QStringLiteral("Advance for the showroom order, NEFT UTR HDFCN%1")
                         .arg(700000 + advance)));
    // Pays the whole open amount, and the same figure goes into the allocation.
    const qint64 receipt = state.newId();
    seed.entries << state.addToTally(
        registered.id, QStringLiteral("Receipt"),
        settling(moneyPayload(sale->party, bank, sale->outstanding, lastDay, receipt,
                              QStringLiteral("Received against bill %1").arg(sale->bill)),
                 *sale));
    const qint64 payment = state.newId();
    seed.entries << state.addToTally(
        registered.id, QStringLiteral("Payment"),
        settling(moneyPayload(purchase->party, bank, purchase->outstanding, lastDay, payment,
                              QStringLiteral("Paid against bill %1").arg(purchase->bill)),
                 *purchase));
    return seed;
}

} // namespace pellorasim
