#pragma once

// StagingSync: the handler that proposes new or altered receipts (money from a customer into
// cash or bank) and payments (money from cash or bank to a vendor) for approval, with the
// bills they settle matched to the firm's invoices on Pellora.

#include "api/pellora_api.h"
#include "sync/invoice_links.h"
#include "sync/screen_sync.h"
#include "tally/tally_models.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>
#include <functional>
#include <optional>

namespace fenbridge {

class StagingSync : public VoucherHandler {
public:
    // One per screen and run. `isParty` tells a customer (receipts) or vendor (payments)
    // ledger, `isMoney` a cash, bank or overdraft ledger. The api, the memory and whatever
    // the functions refer to must outlive every `handle`.
    StagingSync(Screen screen, PelloraApi *api, qint64 companyId, ScreenMemory &memory,
                std::function<void(const QString &)> tap,
                std::function<bool(const QString &)> isMoney,
                std::function<bool(const QString &)> isParty);

    // `other` for vouchers of another type and for old ones never proposed; a cancelled or
    // optional voucher is proposed for removal. Refusals of the service end in `failed` with
    // a line through tap; a session expiry and any other error reach the caller.
    QCoro::Task<ScreenOutcome> handle(TallyVoucher voucher) override;

    Screen screen() const { return _screen; }

private:
    QCoro::Task<ScreenOutcome> _stage(TallyVoucher voucher, QString label, Json base);
    void _tap(const QString &line) const;

    Screen _screen;
    PelloraApi *_api;
    qint64 _companyId;
    std::function<void(const QString &)> _tapFn;
    std::function<bool(const QString &)> _isMoney;
    std::function<bool(const QString &)> _isParty;

    // Read at most once per run, on first need, and kept even when empty.
    std::optional<QHash<QString, qint64>> _partyAccounts;
    std::optional<QHash<QString, qint64>> _moneyAccounts;
    // The firm's invoices of this screen, read on the first voucher that settles bills.
    std::optional<InvoiceBook> _invoices;
};

} // namespace fenbridge
