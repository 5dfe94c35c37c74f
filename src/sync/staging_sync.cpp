/*
 * Turns a single receipt or payment voucher into a proposal that waits for approval. The entry
 * point filters by voucher type, by age and by the alteration already proposed, builds the keys
 * common to both ways, and then asks for a removal or goes on to stage the entry. Staging finds
 * the party line and the money line, resolves each to an account id, links the settled bills and
 * posts the result. The shared memory is written only after the service has taken the proposal, so
 * a refused one is not taken for sent when it is read again.
 */
#include "sync/staging_sync.h"

#include "sync/stage_void.h"
#include "sync/sync_rows.h"
#include "tally/money.h"

#include <cmath>

namespace fenbridge {

namespace {

// Used only to load the money accounts by name. The test of a voucher line is the separate
// _isMoney function, so a ledger can pass that test and still have no entry in the loaded map.
const QStringList moneyGroups{QStringLiteral("bank a/c"), QStringLiteral("cash"),
                              QStringLiteral("bank accounts"), QStringLiteral("cash-in-hand"),
                              QStringLiteral("bank od a/c")};

std::optional<qint64> accountOf(const QHash<QString, qint64> &accounts, const QString &ledger)
{
    // The key is trimmed and lower-cased, so the maps must hold keys of that same form: "Cash " is
    // looked up as "cash".
    const auto it = accounts.constFind(ledger.trimmed().toLower());
    return it == accounts.cend() ? std::nullopt : std::optional<qint64>(*it);
}

} // namespace

StagingSync::StagingSync(Screen screen, PelloraApi *api, qint64 companyId, ScreenMemory &memory,
                         std::function<void(const QString &)> tap,
                         std::function<bool(const QString &)> isMoney,
                         std::function<bool(const QString &)> isParty)
    : VoucherHandler(memory), _screen(screen), _api(api), _companyId(companyId),
      _tapFn(std::move(tap)), _isMoney(std::move(isMoney)), _isParty(std::move(isParty))
{
}

void StagingSync::_tap(const QString &line) const
{
    if (_tapFn)
        _tapFn(line);
}

QCoro::Task<ScreenOutcome> StagingSync::handle(TallyVoucher voucher)
{
    // The answer `other` leaves the voucher to the next handler or to the plain way.
    if (voucher.type.trimmed().toLower() != voucherType(_screen))
        co_return ScreenOutcome::other;
    const bool voided = voucher.isCancelled || voucher.isOptional;
    // An old entry is let through only if it was proposed before or is now voided; a voided one
    // may still need its removal proposed.
    if (!voided && !memory().sent.contains(voucher.guid) && memory().isOld(voucher.masterId))
        co_return ScreenOutcome::other;
    // Read again at the alteration already proposed: proposing it again would make two.
    if (!voided && memory().sentAt.value(voucher.guid, -1) == voucher.alterId) {
        _tap(word(_screen) + u' ' + voucher.number + QStringLiteral(": already sent for approval"));
        // Answering `done` rather than `other` also keeps the voucher from going out a second time
        // as a plain row.
        co_return ScreenOutcome::done;
    }

    const QString label = word(_screen) + u' ' + voucher.number;
    Json base = Json::object();
    base["companyId"] = _companyId;
    base["kind"] = toJsonString(word(_screen));
    base["guid"] = toJsonString(voucher.guid);
    base["alterId"] = voucher.alterId;
    base["date"] = toJsonString(ymd(voucher.date));
    base["number"] = toJsonString(voucher.number);

    try {
        // Awaiting inside the try block is what brings a refusal thrown by either call to the
        // catch below.
        if (voided)
            co_return co_await stageVoid(_api, std::move(base), voucher, label, _tapFn);
        co_return co_await _stage(std::move(voucher), label, std::move(base));
    } catch (const ApiException &e) {
        if (e.sessionExpired)
            throw;
        _tap(label + QStringLiteral(": ") + e.message);
    }
    // The reason was tapped just before, and the engine uses the last tapped message as its
    // problem text.
    co_return ScreenOutcome::failed;
}

QCoro::Task<ScreenOutcome> StagingSync::_stage(TallyVoucher voucher, QString label, Json base)
{
    // Ends as `skipped`, so the voucher is not sent the plain way either.
    if (voucher.lines.size() > 2) {
        _tap(label + QStringLiteral(": ") + voucherType(_screen) +
             QStringLiteral(" with several ledger lines is not handled; not sent"));
        co_return ScreenOutcome::skipped;
    }

    // A receipt takes money from the party (credit) into cash or bank (debit); a payment the
    // other way round.
    const bool receipt = _screen == Screen::receipt;
    const VoucherLine *partyLine = nullptr;
    const VoucherLine *moneyLine = nullptr;
    if (voucher.lines.size() == 2 && withinHalfCent(voucher.totalDebit() - voucher.totalCredit())) {
        // Each line is tested for both roles by the side it stands on. For a receipt of 500, the
        // customer's line has credit 500 and the cash line debit 500; an entry of zero amounts
        // fills neither role. The pointers stay valid across the awaits below because the voucher
        // lives in this coroutine's frame.
        for (const VoucherLine &line : voucher.lines) {
            const double partySide = receipt ? line.credit : line.debit;
            const double moneySide = receipt ? line.debit : line.credit;
            if (partySide > 0 && _isParty && _isParty(line.ledger))
                partyLine = &line;
            if (moneySide > 0 && _isMoney && _isMoney(line.ledger))
                moneyLine = &line;
        }
    }
    if (!partyLine || !moneyLine) {
        _tap(label + QStringLiteral(": not between a ") +
             (receipt ? QStringLiteral("customer") : QStringLiteral("vendor")) +
             QStringLiteral(" and cash or bank; not sent for approval"));
        co_return ScreenOutcome::other;
    }

    // Filled only when the read succeeds, so after an exception the next voucher tries again.
    if (!_partyAccounts) {
        const QStringList groups{partyGroup(_screen)};
        _partyAccounts = co_await accountsByName(_api, groups);
    }
    if (!_moneyAccounts)
        _moneyAccounts = co_await accountsByName(_api, moneyGroups);
    const std::optional<qint64> partyId = accountOf(*_partyAccounts, partyLine->ledger);
    const std::optional<qint64> moneyId = accountOf(*_moneyAccounts, moneyLine->ledger);
    if (!partyId || !moneyId) {
        const QString &missing = !partyId ? partyLine->ledger : moneyLine->ledger;
        _tap(label + QStringLiteral(": pellora has no account \"") + missing + u'"');
        co_return ScreenOutcome::other;
    }

    JsonRows allocations;
    if (!voucher.againstBills.isEmpty()) {
        // The proposals of a run post nothing, so the firm's invoices stay as read.
        if (!_invoices)
            _invoices = InvoiceBook(co_await _api->invoices(_screen));
        const JsonRows entries = co_await _api->entries(_screen, *partyId);
        allocations = linkInvoices(voucher.againstBills, entries, tagEnd(voucher.guid), *_invoices,
                                   _tapFn, label, *partyId, _screen);
    }

    Json payload = std::move(base);
    payload["action"] = "post";
    payload["partyId"] = *partyId;
    payload["moneyId"] = *moneyId;
    // The amount is sent as text with two decimals, taken from the party's side; the balance test
    // above bounds its difference from the money side.
    payload["amount"] = toJsonString(twoDecimals(receipt ? partyLine->credit : partyLine->debit));
    payload["narration"] = toJsonString(voucher.narration);
    if (!allocations.isEmpty()) {
        Json list = Json::array();
        for (Json &allocation : allocations)
            list.push_back(std::move(allocation));
        payload["notes"] = Json{{"allocations", std::move(list)}};
    }
    co_await _api->stageAdd(std::move(payload));

    // Reached only when stageAdd did not throw. Recording the alter id earlier would make a
    // refused alteration look already proposed.
    memory().sent.insert(voucher.guid, *partyId);
    memory().sentAt.insert(voucher.guid, voucher.alterId);
    _tap(label + QStringLiteral(": sent for approval"));
    co_return ScreenOutcome::done;
}

} // namespace fenbridge
