/*
 * Turns one changed voucher of the handler's kind into a proposal for approval, or answers that it
 * should go the plain way. handle filters by type and memory, builds the keys common to its
 * proposals, then lets _bill or _lines add the rest; cancelled and optional vouchers branch off to
 * stageVoid. An empty result from either builder has two meanings, told apart by _isBlocked, so a
 * handler must work on one voucher at a time. Ledger accounts and branches, once read, are kept in
 * the handler between vouchers.
 */
#include "sync/staging_entries.h"

#include "sync/stage_void.h"
#include "tally/money.h"

#include <cmath>

namespace fenbridge {

namespace {

// The service takes 2 to 60 lines per journal; longer ones go the plain way.
constexpr qsizetype minJournalLines = 2;
// Both limits apply after lines without an amount are dropped: 61 lines of which one is zero leave
// 60, and the entry is still proposed.
constexpr qsizetype maxJournalLines = 60;

// An amount of at least half a cent.
bool hasAmount(double amount)
{
    // Amounts from 1.0 up skip the rounding, which keeps large values out of llround. Below that
    // the test counts millionths: 0.005 gives 5000 and passes, 0.004 gives 4000 and fails. Zero,
    // negative and NaN amounts already fail the first comparison.
    return amount > 0.0 && (amount >= 1.0 || std::llround(amount * 1e6) >= 5000);
}

QString quoted(const QString &text)
{
    return u'"' + text + u'"';
}

} // namespace

StagingEntries::StagingEntries(QString kind, PelloraApi *api, qint64 companyId,
                               ScreenMemory &memory, Tap tap, LedgerTest isMoney,
                               LedgerTest isParty, LedgerTest isTax, GroupsOf groupsOf,
                               ItemAccount itemAccount, std::optional<QString> branch)
    : VoucherHandler(memory), _kind(std::move(kind)), _api(api), _companyId(companyId),
      _tap(std::move(tap)), _isMoney(std::move(isMoney)), _isParty(std::move(isParty)),
      _isTax(std::move(isTax)), _groupsOf(std::move(groupsOf)),
      _itemAccount(std::move(itemAccount)), _branch(std::move(branch))
{
}

Bill StagingEntries::_billKind() const
{
    // Only _bill asks, and handle calls it for Sales and Purchase alone, so whatever is not Sales
    // is a purchase here.
    return _kind == QLatin1String("Sales") ? Bill::sales : Bill::purchase;
}

// Returns nullopt so that a builder can report and leave in one statement. The flag makes handle
// answer `failed` for that empty result; a bare nullopt means the plain way.
std::nullopt_t StagingEntries::_blocked(const QString &message)
{
    if (_tap)
        _tap(message);
    _isBlocked = true;
    return std::nullopt;
}

QCoro::Task<ScreenOutcome> StagingEntries::handle(TallyVoucher voucher)
{
    if (voucher.type.trimmed().toLower() != _kind.toLower())
        co_return ScreenOutcome::other;
    // Voided vouchers pass both memory checks below: a removal is proposed even for an entry never
    // proposed here, since it may have been sent the plain way.
    const bool voided = voucher.isCancelled || voucher.isOptional;
    ScreenMemory &mem = memory();
    // An entry that existed before proposing began, and was never proposed, goes the plain way.
    if (!voided && !mem.sent.contains(voucher.guid) && mem.isOld(voucher.masterId))
        co_return ScreenOutcome::other;
    // Read again at the alteration already proposed: proposing it again would make two.
    if (!voided && mem.sentAt.value(voucher.guid, -1) == voucher.alterId) {
        if (_tap)
            _tap(_kind + u' ' + voucher.number + QStringLiteral(": already sent for approval"));
        // Answering `done` and not `other` ends the offering, so the voucher is not sent the plain
        // way either.
        co_return ScreenOutcome::done;
    }

    const QString label = _kind + u' ' + voucher.number;
    Json base = Json::object();
    base["companyId"] = _companyId;
    base["kind"] = toJsonString(_kind);
    base["guid"] = toJsonString(voucher.guid);
    base["alterId"] = voucher.alterId;
    base["date"] = toJsonString(ymd(voucher.date));
    base["number"] = toJsonString(voucher.number);
    // A flag left set by an earlier voucher would turn a plain-way answer into `failed`.
    _isBlocked = false;

    QString refusal;
    try {
        if (voided) {
            const ScreenOutcome outcome = co_await stageVoid(_api, base, voucher, label, _tap);
            co_return outcome;
        }
        std::optional<Proposal> proposal;
        if (_kind == QLatin1String("Sales") || _kind == QLatin1String("Purchase"))
            proposal = co_await _bill(voucher, label);
        else
            proposal = co_await _lines(voucher, label);
        if (!proposal)
            co_return _isBlocked ? ScreenOutcome::failed : ScreenOutcome::other;

        Json payload = base;
        payload["action"] = "post";
        payload["narration"] = toJsonString(voucher.narration);
        // Keys of the body replace those of base with the same name: a bill's "number" from
        // billNumber takes the place of the voucher number set above.
        for (auto it = proposal->body.begin(); it != proposal->body.end(); ++it)
            payload[it.key()] = it.value();
        co_await _api->stageAdd(std::move(payload));

        // Reached only when stageAdd returned without throwing. A refused proposal leaves the
        // memory as it was, so a later reading of the voucher tries again instead of stopping at
        // the sentAt check.
        mem.sent.insert(voucher.guid, proposal->account);
        mem.sentAt.insert(voucher.guid, voucher.alterId);
        if (_tap)
            _tap(label + QStringLiteral(": sent for approval"));
        co_return ScreenOutcome::done;
    } catch (const ApiException &e) {
        // An ended session concerns the whole run, so it is passed on; another refusal costs this
        // voucher alone. Exceptions of other types are not caught here.
        if (e.sessionExpired)
            throw;
        refusal = e.message;
    }
    if (_tap)
        _tap(label + QStringLiteral(": ") + refusal);
    co_return ScreenOutcome::failed;
}

QCoro::Task<std::optional<StagingEntries::Proposal>> StagingEntries::_lines(TallyVoucher voucher,
                                                                            QString label)
{
    QList<VoucherLine> kept;
    for (const VoucherLine &line : voucher.lines)
        if (hasAmount(line.debit) || hasAmount(line.credit))
            kept.append(line);
    if (kept.size() < minJournalLines || kept.size() > maxJournalLines)
        co_return std::nullopt;
    // An unbalanced entry goes the plain way; it is not reported as blocked.
    if (!withinHalfCent(voucher.totalDebit() - voucher.totalCredit()))
        co_return std::nullopt;

    const bool contra = _kind == QLatin1String("Contra");
    if (contra) {
        // The shape that needs no lookup is checked first: a contra entry that goes the plain
        // way anyway must not fail on an account it would never be proposed against.
        qsizetype debits = 0;
        // A contra must move money between two money ledgers: 500 from a bank to cash gives two
        // kept lines and debits = 1. A transfer over three ledgers is turned away after the loop.
        // Without an _isMoney function no contra is proposed.
        for (const VoucherLine &line : kept) {
            if (line.debit > 0)
                ++debits;
            if (!_isMoney || !_isMoney(line.ledger))
                co_return std::nullopt;
        }
        if (kept.size() != 2 || debits != 1)
            co_return std::nullopt;
    }

    Json rows = Json::array();
    QList<qint64> ids;
    for (const VoucherLine &line : kept) {
        const std::optional<qint64> id = co_await _account(line.ledger);
        if (!id)
            co_return _blocked(label + QStringLiteral(": pellora has no account ") +
                               quoted(line.ledger));
        Json row = Json::object();
        row["accountId"] = *id;
        if (line.debit > 0)
            row["debit"] = toJsonString(twoDecimals(line.debit));
        else
            row["credit"] = toJsonString(twoDecimals(line.credit));
        rows.push_back(std::move(row));
        ids.append(*id);
    }
    // One ledger on both lines, or two names that differ only in letter case, give the same id
    // twice. ids[1] exists because a contra has exactly two kept lines by now.
    if (contra && ids[0] == ids[1])
        co_return std::nullopt;

    Proposal proposal;
    // The memory holds one account per voucher; for journals and contras it is that of the first
    // kept line.
    proposal.account = ids.first();
    proposal.body = Json::object();
    proposal.body["lines"] = std::move(rows);
    co_return proposal;
}

QCoro::Task<std::optional<qint64>> StagingEntries::_account(QString ledger)
{
    // The same trimmed, lower-cased form that accountsByName uses for its keys, while _groupsOf
    // gets the name as Tally wrote it.
    const QString key = ledger.trimmed().toLower();
    // A known miss also ends here, as an entry holding nullopt, so a ledger without an account is
    // looked up once however many vouchers use it.
    if (const auto known = _accounts.constFind(key); known != _accounts.cend()) {
        const std::optional<qint64> answer = *known;
        co_return answer;
    }
    const QStringList groups = _groupsOf ? _groupsOf(ledger) : QStringList();
    const QHash<QString, qint64> byName = co_await accountsByName(_api, groups);
    std::optional<qint64> answer;
    if (const auto found = byName.constFind(key); found != byName.cend())
        answer = *found;
    // Stored only after the lookup returned: an exception leaves no entry, so a failed request is
    // not remembered as a miss.
    _accounts.insert(key, answer);
    co_return answer;
}

QCoro::Task<std::optional<StagingEntries::Proposal>> StagingEntries::_bill(TallyVoucher voucher,
                                                                           QString label)
{
    const Bill bill = _billKind();
    const std::optional<BillSplit> split = splitBill(voucher, bill, _isParty, _isTax);
    if (!split)
        co_return std::nullopt;

    const QString partyWord = partyGroup(bill);
    const QStringList partyGroups{partyWord};
    // The party is sought in its own group and not through _account, so an account of the same
    // name elsewhere is not taken for the customer or vendor.
    const QHash<QString, qint64> parties = co_await accountsByName(_api, partyGroups);
    const auto party = parties.constFind(split->party.trimmed().toLower());
    if (party == parties.cend())
        co_return _blocked(label + QStringLiteral(": pellora has no ") + partyWord + u' ' +
                           quoted(split->party));
    const qint64 partyId = *party;

    Json rows = Json::array();
    double total = 0.0;
    for (const BillLine &line : split->lines) {
        // An item line asks for the item's own account first. If that is absent, or the line has
        // no item, the ledger's account is used; a refusal blocks the bill instead of falling
        // back.
        std::optional<qint64> id;
        if (line.item && _itemAccount) {
            bool refused = false;
            QString refusal;
            try {
                id = co_await _itemAccount(*line.item, line.ledger);
            } catch (const ApiException &e) {
                if (e.sessionExpired)
                    throw;
                refused = true;
                refusal = e.message;
            }
            if (refused) {
                QString message = label + QStringLiteral(": ") + quoted(*line.item) +
                                  QStringLiteral(": ") + refusal;
                // An account of the same name already exists: the bill waits until that is
                // sorted out on the service's side.
                if (refusal.startsWith(QLatin1String("CLASH:")))
                    message += QStringLiteral("; not sent");
                co_return _blocked(message);
            }
        }
        if (!id)
            id = co_await _account(line.ledger);
        if (!id)
            co_return _blocked(label + QStringLiteral(": pellora has no account ") +
                               quoted(line.ledger));
        rows.push_back(billRow(line, *id, bill));
        total += cents(line.amount + line.tax);
    }

    // Kept even when the list is empty, so the service is not asked again; a request that throws
    // leaves it unset.
    if (!_branches) {
        const JsonRows answer = co_await _api->branches();
        _branches = PelloraApi::parseBranches(answer);
    }
    const std::optional<Branch> branch = billBranch(*_branches, _branch);
    if (_branches->size() > 1 && !branch)
        co_return _blocked(label + QStringLiteral(": choose a branch for this company; not sent"));

    Proposal proposal;
    proposal.account = partyId;
    Json &body = proposal.body;
    body = Json::object();
    body["partyId"] = partyId;
    body["number"] = toJsonString(billNumber(voucher, bill));
    // Without a branch the "branchId" key is left out, while "branchName" is still sent, as an
    // empty text.
    if (branch)
        body["branchId"] = branch->id;
    body["branchName"] = branch ? toJsonString(branch->name) : std::string();
    body["total"] = toJsonString(twoDecimals(total));
    body["lines"] = std::move(rows);
    co_return proposal;
}

} // namespace fenbridge
