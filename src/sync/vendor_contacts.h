#pragma once

// Offering the party ledgers' contact data (phone, e-mail) and registration details
// (address, PIN code, GSTIN, PAN) to Pellora after the ledgers were sent. The service stores
// details at once, or proposes them for approval when they differ from what it holds.

#include "api/pellora_api.h"
#include "tally/tally_models.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <functional>
#include <optional>

namespace fenbridge {

// The shapes of the Indian registration values, each compiled once on first use and matched
// against the whole value.
class VendorContacts {
public:
    // The value in the form it is sent in, or nothing when it is absent or malformed: the PAN
    // and GSTIN trimmed and upper-cased, the PIN code without its spaces.
    static std::optional<QString> pan(const std::optional<QString> &value);
    static std::optional<QString> gstin(const std::optional<QString> &value);
    static std::optional<QString> pincode(const std::optional<QString> &value);

    // {"companyId", "ledgerGuid", "phone"?, "email"?}; nothing when the ledger has neither.
    static std::optional<Json> contactBody(qint64 companyId, const TallyLedger &ledger);
    // {"companyId", "ledgerGuid", "address"?, "pincode"?, "gst"?, "pan"?} with the well-formed
    // values only; nothing when none is left.
    static std::optional<Json> detailsBody(qint64 companyId, const TallyLedger &ledger);

private:
    static const QRegularExpression &_pan();     // five letters, four digits, one letter
    static const QRegularExpression &_gstin();   // state code, PAN, entity, "Z", check
    static const QRegularExpression &_pincode(); // six digits
};

using LineFunction = std::function<void(const QString &)>;

// Sends each ledger's phone and e-mail, in order. A refusal is logged and handed to `problem`
// as "{name}: contact not sent: {message}" and counted; the count is returned. A session
// expiry and any other error reach the caller. The api must outlive the task.
QCoro::Task<int> stageContacts(PelloraApi *api, qint64 companyId, QList<TallyLedger> ledgers,
                               LineFunction log, LineFunction problem);

// Sends each ledger's well-formed details, in order, and logs what the service made of them:
// "{name}: details saved" or "{name}: different details sent for approval". Refusals as for
// contacts ("details not sent"). The api must outlive the task.
QCoro::Task<int> stageDetails(PelloraApi *api, qint64 companyId, QList<TallyLedger> ledgers,
                              LineFunction log, LineFunction problem);

} // namespace fenbridge
