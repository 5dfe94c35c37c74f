#pragma once

// The records that the cloud client's operations take and give.

#include "api/json_values.h"

#include <QMap>
#include <QString>
#include <optional>

namespace fenbridge {

// The service's record of a registered Tally company.
struct CompanyState {
    qint64 companyId = 0;          // "tally_company_id"
    qint64 lastMasterAlterId = 0;  // "last_master_alter_id"
    qint64 lastVoucherAlterId = 0; // "last_voucher_alter_id"
};

// The three kinds of master and voucher batches.
enum class UpsertKind { group, ledger, voucher };
QString segment(UpsertKind kind); // path word: "group", "ledger", "voucher"
QString listKey(UpsertKind kind); // body key: "groups", "ledgers", "vouchers"

// The service's answer for one item of a batch.
struct UpsertResult {
    std::optional<QString> guid;
    QString action; // "error" when the item was refused (also when the reply had none)
    std::optional<QString> message;
    std::optional<QString> client;

    bool refused() const { return action == QLatin1String("error"); }
    bool operator==(const UpsertResult &) const = default;
};

// A branch of the firm. `id` is an integer when the service's id reads as one,
// otherwise the value as the service gave it.
struct Branch {
    Json id;
    QString name;

    // The id written as text ("12", "B-7"): what the settings store keeps.
    QString idText() const;
};

// The firm's two-way switch.
struct TwoWayState {
    bool enabled = false;
    QString reason;
};

struct BackfillResult {
    Json counts = Json::object(); // the first row of "rs0"
    JsonRows rows;                // the rows of "rs1"
};

// The two kinds of bill: `sales` and `purchase`.
enum class Bill { sales, purchase };
QString pathWord(Bill bill);   // "sales", "purchase" (path of `catalog`)
QString partyGroup(Bill bill); // "client", "vendor"

// The two money screens: `receipt` and `payment`.
enum class Screen { receipt, payment };
QString word(Screen screen);        // "Receipt", "Payment"
QString voucherType(Screen screen); // "receipt", "payment"
QString partyGroup(Screen screen);  // "client", "vendor"
QString partyKey(Screen screen);    // "idClient", "idVendor"
QString invoiceWord(Screen screen); // "sales", "purchase"
QString journalType(Screen screen); // "SalesInvoice", "Purchase"

struct StageList {
    QMap<QString, qint64> counts; // stage status -> number of entries
    std::optional<qint64> nextCursor;
    JsonRows rows;
};

struct StageCounts {
    qint64 approved = 0;
    qint64 pending = 0;
};

} // namespace fenbridge
