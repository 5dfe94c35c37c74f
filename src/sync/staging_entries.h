#pragma once

// The handler that proposes journals, contra entries and sales and purchase bills for
// approval, instead of letting the run send them as plain vouchers. A run makes one per kind,
// each with the memory of what that kind already proposed.

#include "api/pellora_api.h"
#include "sync/bill_split.h"
#include "sync/screen_sync.h"
#include "tally/tally_models.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace fenbridge {

class StagingEntries : public VoucherHandler {
public:
    // Where a handler says what it did (the run logs the line and keeps it as its last
    // message).
    using Tap = std::function<void(const QString &)>;
    using GroupsOf = std::function<QStringList(const QString &)>;
    // (stock item name, ledger name) -> the item's cloud account, or absent; may throw.
    using ItemAccount = std::function<QCoro::Task<std::optional<qint64>>(QString, QString)>;

    // kind: "Journal", "Contra", "Sales" or "Purchase". isParty tests a ledger for the
    // bill's party (debtors for sales, creditors for purchases). The api, the memory and
    // whatever the functions use must outlive the handler.
    StagingEntries(QString kind, PelloraApi *api, qint64 companyId, ScreenMemory &memory, Tap tap,
                   LedgerTest isMoney, LedgerTest isParty, LedgerTest isTax, GroupsOf groupsOf,
                   ItemAccount itemAccount, std::optional<QString> branch);

    const QString &kind() const { return _kind; }

    // Proposes the voucher when it is of this handler's kind and new (or proposed before and
    // altered since), or its removal when it was cancelled or made optional. A service
    // refusal is said through tap and answers `failed`; a session expiry and errors that are
    // not refusals reach the run.
    QCoro::Task<ScreenOutcome> handle(TallyVoucher voucher) override;

    bool blocked() const { return _isBlocked; }

private:
    // What a voucher is proposed as: the account it is proposed against, and the keys it adds
    // to the proposal.
    struct Proposal {
        qint64 account = 0;
        Json body;
    };
    // Journal and contra lines; absent when the entry is not of the shape proposed (then it
    // goes the plain way) or when a ledger has no cloud account (blocked).
    QCoro::Task<std::optional<Proposal>> _lines(TallyVoucher voucher, QString label);
    // A bill; absent when it cannot be split (the plain way) or when its party, a ledger, an
    // item or the branch stands in the way (blocked).
    QCoro::Task<std::optional<Proposal>> _bill(TallyVoucher voucher, QString label);
    // The cloud account of a Tally ledger. Answers, misses included, are kept for the run.
    QCoro::Task<std::optional<qint64>> _account(QString ledger);
    // Says why the voucher cannot be proposed, and marks it as refused.
    std::nullopt_t _blocked(const QString &message);
    Bill _billKind() const;

    QString _kind;
    PelloraApi *_api;
    qint64 _companyId;
    Tap _tap;
    LedgerTest _isMoney;
    LedgerTest _isParty;
    LedgerTest _isTax;
    GroupsOf _groupsOf;
    ItemAccount _itemAccount;
    std::optional<QString> _branch;

    QHash<QString, std::optional<qint64>> _accounts; // trimmed, lower-case ledger name
    std::optional<QList<Branch>> _branches;          // read at most once
    bool _isBlocked = false;
};

} // namespace fenbridge
