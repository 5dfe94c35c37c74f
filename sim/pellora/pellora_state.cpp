/*
 * Holds the simulated service's state in memory: companies, runs, staged entries, accounts,
 * groups, users, invoices and money entries. Lookups scan these lists and return a pointer to the
 * element itself, or null, so a caller edits the record in place and must not keep the pointer
 * across an append to the same list. The add methods fill in missing ids from the shared nextId
 * counter and return the id of the record. Invoices also have an index by Tally guid, which
 * addInvoice extends and invoiceFromTally checks and rebuilds. defaultState builds the starting
 * state through the same add methods.
 */
#include "pellora_sim.h"

#include <QDateTime>

namespace pellorasim {

namespace {
// Names are compared through this form, so " Cash-in-Hand " and "cash-in-hand" are one group.
// Stored names keep their own spelling.
QString key(const QString &name)
{
    return name.trimmed().toLower();
}

template <typename List, typename Pred> auto *findIn(List &list, Pred pred)
{
    for (auto &item : list)
        if (pred(item))
            return &item;
    // The null is cast to the element's pointer type because both returns must deduce the same
    // type for auto.
    return static_cast<std::remove_reference_t<decltype(*list.begin())> *>(nullptr);
}
} // namespace

Company *State::company(const QString &guid)
{
    return findIn(companies, [&](const Company &c) { return c.guid == guid; });
}
Company *State::companyById(qint64 id)
{
    return findIn(companies, [&](const Company &c) { return c.id == id; });
}
const Company *State::company(const QString &guid) const
{
    // Reuses the scan of the non-const overload. The cast only lets it be called, as the scan
    // changes no element.
    return const_cast<State *>(this)->company(guid);
}
const Company *State::companyById(qint64 id) const
{
    return const_cast<State *>(this)->companyById(id);
}
Run *State::run(qint64 id)
{
    return findIn(runs, [&](const Run &r) { return r.id == id; });
}
StagedEntry *State::stagedEntry(qint64 id)
{
    return findIn(staged, [&](const StagedEntry &e) { return e.id == id; });
}
Account *State::account(qint64 id)
{
    return findIn(accounts, [&](const Account &a) { return a.id == id; });
}
AccountGroup *State::accountGroup(qint64 id)
{
    return findIn(accountGroups, [&](const AccountGroup &g) { return g.id == id; });
}
AccountGroup *State::accountGroupNamed(const QString &name)
{
    const QString wanted = key(name);
    return findIn(accountGroups, [&](const AccountGroup &g) { return key(g.name) == wanted; });
}
const User *State::user(const QString &username) const
{
    const QString wanted = key(username);
    for (const User &u : users)
        if (key(u.username) == wanted)
            return &u;
    return nullptr;
}

qint64 State::addAccountGroup(const QString &name, const QString &nature)
{
    // A name already held wins: its id is returned and the nature passed in is ignored, so
    // repeated calls add no second group.
    if (AccountGroup *existing = accountGroupNamed(name))
        return existing->id;
    const qint64 id = newId();
    accountGroups.append({id, name, nature});
    return id;
}

qint64 State::addAccount(const QString &groupName, const QString &name, const QString &kind,
                         const QString &nature)
{
    Account account;
    account.id = newId();
    account.groupId = addAccountGroup(groupName, nature);
    account.name = name;
    account.kind = kind;
    accounts.append(account);
    return account.id;
}

qint64 State::addStaged(StagedEntry entry)
{
    if (entry.id == 0)
        entry.id = newId();
    else
        nextId = std::max(nextId, entry.id + 1);
    if (entry.proposedAt == 0)
        entry.proposedAt = QDateTime::currentMSecsSinceEpoch();
    staged.append(entry);
    return entry.id;
}

qint64 State::addToTally(qint64 companyId, const QString &kind, Json payload)
{
    StagedEntry entry;
    entry.companyId = companyId;
    entry.kind = kind;
    entry.status = "Approved";
    entry.direction = "to_tally";
    // A missing or non-text field reads as an empty string, so an incomplete payload still gets a
    // summary.
    const auto text = [&](const char *k) {
        return payload.contains(k) && payload[k].is_string()
                   ? QString::fromStdString(payload[k].get<std::string>())
                   : QString();
    };
    entry.summary = kind == "Client" || kind == "Vendor"
                        ? QStringLiteral("New %1 %2").arg(kind.toLower(), text("name"))
                        : QStringLiteral("%1 %2 of %3").arg(kind, text("partyName"), text("date"));
    // The payload is moved only after the summary is built, because the text lambda reads it by
    // reference.
    entry.payload = std::move(payload);
    return addStaged(std::move(entry));
}

qint64 State::addInvoice(Invoice invoice)
{
    if (invoice.journalEntryId == 0)
        invoice.journalEntryId = newId();
    if (invoice.journalEntryNumber.isEmpty())
        invoice.journalEntryNumber = QStringLiteral("JE-%1").arg(invoice.journalEntryId);
    // The new position is indexed only while the index covers the whole list. The size is read
    // before the append, so it is the position the invoice will take.
    if (_indexed == invoices.size()) {
        if (!invoice.tallyGuid.isEmpty())
            _invoiceAt.insert(invoice.tallyGuid, invoices.size());
        ++_indexed;
    }
    invoices.append(invoice);
    return invoice.journalEntryId;
}

Invoice *State::invoiceFromTally(const QString &guid)
{
    if (guid.isEmpty())
        return nullptr;
    const auto at = [&]() -> Invoice * {
        // The index is only a hint: the position must still lie inside the list and hold an
        // invoice with this guid, since a removal shifts the ones behind it.
        const auto it = _invoiceAt.constFind(guid);
        if (it == _invoiceAt.cend() || *it >= invoices.size() || invoices[*it].tallyGuid != guid)
            return nullptr;
        return &invoices[*it];
    };
    if (Invoice *found = at())
        return found;
    if (_indexed != invoices.size() || _invoiceAt.contains(guid)) {
        // Invoices were removed, or added past addInvoice: index them all again.
        _invoiceAt.clear();
        for (qsizetype i = 0; i < invoices.size(); ++i)
            if (!invoices[i].tallyGuid.isEmpty())
                _invoiceAt.insert(invoices[i].tallyGuid, i);
        _indexed = invoices.size();
    }
    return at();
}

qint64 State::addMoneyEntry(MoneyEntry entry)
{
    if (entry.journalEntryLineId == 0)
        entry.journalEntryLineId = newId();
    moneyEntries.append(entry);
    return entry.journalEntryLineId;
}

State defaultState()
{
    State state;
    state.users = {
        {ownerUser, ownerPassword, "owner", "Anita Sharma"},
        {partnerUser, partnerPassword, "partner", "Vikram Rao"},
        {managerUser, managerPassword, "manager", "Deepa Iyer"},
    };
    // The standard groups of the firm's chart; accounts made from Tally ledgers join them
    // or groups named after the ledgers' Tally groups.
    state.addAccountGroup("Client", "Assets");
    state.addAccountGroup("Vendor", "Liabilities");
    state.addAccountGroup("Bank Accounts", "Assets");
    state.addAccountGroup("Cash-in-Hand", "Assets");
    state.addAccountGroup("Sales Accounts", "Income");
    state.addAccountGroup("Purchase Account", "Expenses");
    state.addAccountGroup("Duties & Taxes", "Liabilities");
    state.addAccountGroup("Indirect Expenses", "Expenses");
    Branch head;
    head.id = 1;
    head.name = "Head Office";
    state.branches.append(head);
    // Later ids start at 100 or above, clear of the branch id 1 set by hand.
    state.nextId = std::max<qint64>(state.nextId, 100);
    return state;
}

} // namespace pellorasim
