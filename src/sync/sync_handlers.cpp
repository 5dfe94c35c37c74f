// The engine's part in two-way sync: the voucher handlers and the tools they are given, the
// party steps before them, and the screen memories (learning, proposals read back, saving).

#include "sync/sync_engine.h"
#include "sync_engine_p.h"

#include "sync/group_nature.h"
#include "sync/staging_entries.h"
#include "sync/staging_sync.h"
#include "sync/vendor_contacts.h"

#include <QSet>
#include <utility>

namespace fenbridge {

using engine::rowText;

// --- Plug-in points of the staging steps -----------------------------------------------------

std::vector<std::unique_ptr<VoucherHandler>> SyncEngine::_makeHandlers(const HandlerTools &tools)
{
    // A fixed order: the first handler that takes a voucher ends the offering. Each kind
    // joins only when its memory was lent to the run.
    std::vector<std::unique_ptr<VoucherHandler>> handlers;
    // Receipts and payments share one handler class; the screen, the memory and the party test
    // tell them apart. The memory is the very object lent in `_in`, which lets
    // `_readBackProposals` match handlers to memories by address.
    if (_in.receipts)
        handlers.push_back(std::make_unique<StagingSync>(Screen::receipt, tools.api,
                                                         tools.companyId, *_in.receipts, tools.tap,
                                                         tools.isMoney, tools.isDebtorLedger));
    if (_in.payments)
        handlers.push_back(std::make_unique<StagingSync>(Screen::payment, tools.api,
                                                         tools.companyId, *_in.payments, tools.tap,
                                                         tools.isMoney, tools.isCreditorLedger));
    // The remaining kinds differ in name, memory and party test, so one lambda builds them. It
    // captures by reference, which holds because it runs only inside this call.
    const auto entries = [&](const QString &kind, ScreenMemory *memory,
                             const std::function<bool(const QString &)> &isParty) {
        if (memory)
            handlers.push_back(std::make_unique<StagingEntries>(
                kind, tools.api, tools.companyId, *memory, tools.tap, tools.isMoney, isParty,
                tools.isTax, tools.groupsOf, tools.itemAccount, tools.branch));
    };
    entries(QStringLiteral("Journal"), _in.journals, tools.isDebtorLedger);
    entries(QStringLiteral("Contra"), _in.contras, tools.isDebtorLedger);
    entries(QStringLiteral("Sales"), _in.sales, tools.isDebtorLedger);
    // The party of a purchase is sought among the creditors, that of the three kinds above among
    // the debtors.
    entries(QStringLiteral("Purchase"), _in.purchases, tools.isCreditorLedger);
    return handlers;
}

QCoro::Task<int> SyncEngine::_stageContacts(qint64 companyId, QList<TallyLedger> ledgers)
{
    // Both functions live in this coroutine's frame, which lasts until the awaited call has ended,
    // so they stay valid while it is suspended. The count returned is added to `_errors` by
    // `_prepareHandlers`.
    const LineFunction log = [this](const QString &line) { _log(line); };
    const LineFunction problem = [this](const QString &line) { _problem(line); };
    co_return co_await stageContacts(_in.api, companyId, std::move(ledgers), log, problem);
}

QCoro::Task<int> SyncEngine::_stageDetails(qint64 companyId, QList<TallyLedger> ledgers)
{
    const LineFunction log = [this](const QString &line) { _log(line); };
    const LineFunction problem = [this](const QString &line) { _problem(line); };
    co_return co_await stageDetails(_in.api, companyId, std::move(ledgers), log, problem);
}

// Reads the whole item list on the first call and answers later ones from the hash. Names are
// compared trimmed and in lower case, so " Steel Rod" finds "steel rod"; when two items then share
// a name, the later one in the list wins.
QCoro::Task<std::optional<TallyLedger>> SyncEngine::stockItem(QString name)
{
    if (!_stockItems) {
        const QList<TallyLedger> items = co_await _in.source->stockItems();
        QHash<QString, TallyLedger> byName;
        for (const TallyLedger &item : items)
            byName.insert(item.name.trimmed().toLower(), item);
        // Set after the read has succeeded: if it throws, the next call reads again. An empty list
        // is remembered too, since the test above asks whether the hash was set, not whether it
        // holds anything.
        _stockItems = std::move(byName);
    }
    const auto it = _stockItems->constFind(name.trimmed().toLower());
    if (it == _stockItems->cend())
        co_return std::nullopt;
    co_return *it;
}

// Gives the item's account id, sending the item to Pellora on first use. When the item or the
// ledger is unknown the result is empty and nothing is sent.
QCoro::Task<std::optional<qint64>> SyncEngine::itemAccount(QString itemName, QString ledgerName)
{
    const std::optional<TallyLedger> item = co_await stockItem(itemName);
    // Unlike the item name, the ledger name must match exactly. The map is filled by
    // `_prepareHandlers` before the handlers are made.
    const auto parent = _ledgerParents.constFind(ledgerName);
    if (!item || parent == _ledgerParents.cend())
        co_return std::nullopt;
    // Ids are kept by item GUID alone, so the first ledger asked with decides the group: the same
    // item under a second ledger gets the same id and no second upsert.
    if (const auto known = _itemIds.constFind(item->guid); known != _itemIds.cend())
        co_return *known;
    Json body = Json::object();
    body["guid"] = toJsonString(item->guid);
    body["name"] = toJsonString(item->name);
    body["group"] = toJsonString(pelloraGroup(*parent));
    body["alterId"] = item->alterId;
    // A refusal is not remembered: the next line that needs the item tries again.
    const qint64 id = co_await _in.api->itemUpsert(_state.companyId, std::move(body));
    _itemIds.insert(item->guid, id);
    co_return id;
}

// --- Before the months, and the memories ---------------------------------------------------

QCoro::Task<void> SyncEngine::_prepareHandlers(QList<TallyLedger> ledgers)
{
    QList<TallyLedger> parties;
    for (const TallyLedger &ledger : ledgers) {
        if (isCreditor(ledger.parent) || isDebtor(ledger.parent))
            parties.append(ledger);
    }
    _errors += co_await _stageContacts(_state.companyId, parties);
    _errors += co_await _stageDetails(_state.companyId, parties);

    co_await _checkOpen();
    // Noted before the read, so that the count afterwards shows what this one read added.
    const qint64 malformed = _malformedSoFar();
    // The parents come from this read, not from the list passed in; the debtor, creditor and item
    // account lookups depend on them.
    const QList<TallyLedger> all = co_await _in.source->ledgers();
    for (const TallyLedger &ledger : all)
        _ledgerParents.insert(ledger.name, ledger.parent);
    // Mended text here reaches only the handlers' view of the ledgers (a ledger of theirs
    // may be misplaced); the rows sent were judged above.
    _malformedMasters(QStringLiteral("all ledgers"), malformed, all, HoldMangled::no);

    HandlerTools tools;
    tools.api = _in.api;
    tools.companyId = _state.companyId;
    tools.tap = [this](const QString &message) { _tap(message); };
    tools.isMoney = [this](const QString &ledger) { return isMoney(ledger); };
    tools.isTax = [this](const QString &ledger) { return isTax(ledger); };
    // The parent is looked up when the test is called, not now. A ledger missing from the map
    // gives an empty parent, which is then judged like any other group name.
    tools.isDebtorLedger = [this](const QString &ledger) {
        return isDebtor(_ledgerParents.value(ledger));
    };
    tools.isCreditorLedger = [this](const QString &ledger) {
        return isCreditor(_ledgerParents.value(ledger));
    };
    tools.groupsOf = [this](const QString &ledger) { return groupsOf(ledger); };
    tools.itemAccount = [this](QString item, QString ledger) {
        return itemAccount(std::move(item), std::move(ledger));
    };
    tools.branch = _in.branch;
    _handlers = _makeHandlers(tools);
}

// Walks Pellora's stage list page by page and records the proposals that the memories lack. It
// relies on `_handlers`, so `_prepareHandlers` must have run; without a marked memory it makes no
// call.
QCoro::Task<void> SyncEngine::_readBackProposals()
{
    QSet<const ScreenMemory *> handled;
    for (const auto &handler : _handlers)
        handled.insert(&handler->memory());
    const std::pair<const char *, ScreenMemory *> kinds[] = {
        {"Receipt", _in.receipts}, {"Payment", _in.payments}, {"Contra", _in.contras},
        {"Journal", _in.journals}, {"Sales", _in.sales},      {"Purchase", _in.purchases}};
    QHash<QString, ScreenMemory *> byKind;
    for (const auto &[kind, memory] : kinds) {
        // A memory takes part if it was lent, still carries the `proposing` mark and belongs to a
        // handler of this run.
        if (memory && memory->proposing && handled.contains(memory))
            byKind.insert(QString::fromLatin1(kind), memory);
    }
    if (byKind.isEmpty())
        co_return;
    _log(QStringLiteral("Proposals: the last run that proposed was cut short; reading back what "
                        "Pellora holds"));
    int found = 0;
    std::optional<qint64> cursor;
    // The cursors already followed. If the pages name 40, 80 and then 40 again, the second 40
    // throws; what was recorded until then stays in the memories.
    QSet<qint64> cursors;
    do {
        const StageList page = co_await _in.api->stageList(_state.companyId, cursor, std::nullopt);
        for (const Json &row : page.rows)
            found += _readBack(row, byKind) ? 1 : 0;
        cursor = page.nextCursor;
        // A list that goes round would never end, and one cut short could miss a proposal.
        if (cursor && cursors.contains(*cursor))
            throw ApiException::ours(
                QStringLiteral("Pellora's list of proposals came back to a page it had given"));
        if (cursor)
            cursors.insert(*cursor);
    } while (cursor);
    _log(
        QStringLiteral("Proposals: %1 found on Pellora that the memories had not kept").arg(found));
}

// Returns true when the row changed a memory. Rows bound for Tally, of a kind not being read back,
// or lacking a GUID or a whole AlterID are passed over without an error.
bool SyncEngine::_readBack(const Json &row, const QHash<QString, ScreenMemory *> &byKind)
{
    if (rowText(row, "action") != QLatin1String("post") ||
        rowText(row, "direction") == QLatin1String("to_tally"))
        return false;
    ScreenMemory *memory = byKind.value(rowText(row, "kind"));
    if (!memory)
        return false;
    Json payload = jsonMember(row, "payload");
    // The payload may be an object or JSON text inside a string. Text that does not parse drops
    // this row, not the whole reading back.
    if (payload.is_string()) {
        try {
            payload = Json::parse(payload.get<std::string>());
        } catch (const Json::exception &) {
            return false;
        }
    }
    const QString guid = rowText(payload, "guid");
    const std::optional<qint64> alterId = jsonWholeNumber(jsonMember(payload, "alterId"));
    if (guid.isEmpty() || !alterId)
        return false;
    // The highest AlterID wins, whatever order the pages come in: with 120 remembered, a row at
    // 118 or 120 changes nothing, while one at 125 replaces both the account and the AlterID.
    if (memory->sentAt.contains(guid) && memory->sentAt.value(guid) >= *alterId)
        return false;
    // The account it was proposed against, as the handlers keep it.
    std::optional<qint64> account = jsonWholeNumber(jsonMember(payload, "partyId"));
    if (!account) {
        const Json &lines = jsonMember(payload, "lines");
        if (lines.is_array() && !lines.empty())
            account = jsonWholeNumber(jsonMember(lines.front(), "accountId"));
    }
    // With no account in the payload 0 is kept, so the GUID still counts as sent.
    memory->sent.insert(guid, account.value_or(0));
    memory->sentAt.insert(guid, *alterId);
    _changed(memory);
    return true;
}

// Sets and saves the mark before the first voucher reaches a handler, an order `_offer` sees to.
// If the run is then cut short, the saved mark tells `_readBackProposals` to ask Pellora what was
// proposed.
QCoro::Task<void> SyncEngine::_markProposing()
{
    _proposingMarked = true;
    for (const auto &handler : _handlers) {
        ScreenMemory &memory = handler->memory();
        // A memory that has learned nothing yet counts every entry as old: it proposes none.
        const bool mayPropose = memory.old || memory.cutoff;
        if (mayPropose && !memory.proposing) {
            memory.proposing = true;
            _changed(&memory);
        }
    }
    // The list may also hold memories changed by the reading back, so it is checked even if no
    // mark was set just now. The exchange empties it before the wait, so a change made during the
    // save is queued for the next one.
    if (!_unsaved.isEmpty())
        co_await _saveMemories(std::exchange(_unsaved, {}));
}

QCoro::Task<void> SyncEngine::_saveMemories(QList<const ScreenMemory *> memories)
{
    if (_in.saveMemories)
        co_await _in.saveMemories(std::move(memories));
}

// Queues a memory for the next save, once however many vouchers change it. The pointer itself is
// kept, so the memory must outlive the queue.
void SyncEngine::_changed(const ScreenMemory *memory)
{
    if (!_unsaved.contains(memory))
        _unsaved.append(memory);
}

void SyncEngine::_startLearning()
{
    // Learning: a memory that has not yet learned which entries are old reads the whole
    // range, so that it sees every master id. Recheck: cancelled and optional vouchers are
    // looked at again once per company.
    for (const auto &handler : _handlers) {
        ScreenMemory *memory = &handler->memory();
        if (!memory->old && !_learningMemories.contains(memory))
            _learningMemories.append(memory);
    }
    // Either flag makes `_vouchers` read from AlterID 0. With the last AlterID at 500, an
    // unchanged voucher at 300 then still gives its master id to the learning, but `_takeIn` stops
    // it there unless a recheck wants it.
    _learning = !_learningMemories.isEmpty();
    _recheck = _in.recheckCancelled && _approvals && !_handlers.empty();
}

// Uses the master ids gathered by `_takeIn`, so it belongs after the months. If 11, 14 and 20 were
// seen, a memory without a cutoff gets 20 and one with 15 keeps 15; both take the full set as
// `old`.
void SyncEngine::_endLearning()
{
    for (ScreenMemory *memory : _learningMemories) {
        if (!memory->cutoff)
            memory->cutoff = _highestMasterId;
        memory->old = _seenMasterIds;
    }
}

} // namespace fenbridge
