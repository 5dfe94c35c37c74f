#pragma once

// PelloraApi: the one client of the Pellora cloud service. Every exchange is a POST of
// a JSON object under the base URL, answered by a JSON object with a common envelope
// ("status", "message", "data", and "sessionToken" at sign-in).
//
// Errors: ApiException for everything the service refuses or answers unreadably;
// CloudTransportError for a time-out or a failed connection (no complete reply).

#include "api/cloud_transport_error.h"
#include "api/http_client.h"
#include "api/json_values.h"
#include "tally/tally_models.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDate>
#include <QList>
#include <QMap>
#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>
#include <chrono>
#include <exception>
#include <optional>
#include <string_view>

namespace fenbridge {

// A failure that the service reports or that the client finds in a reply. `message` is
// for the user, shown and logged unchanged; `sessionExpired` is true only for
// "Not signed in" and "Your session has expired. Sign in again.".
class ApiException : public std::exception {
public:
    explicit ApiException(QString message, bool sessionExpired = false);
    const char *what() const noexcept override { return _what.constData(); }

    QString message;
    bool sessionExpired = false;

private:
    QByteArray _what;
};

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

// YYYY-MM-DD from the date's own year, month and day; "" for an absent date.
QString _dateOnly(std::optional<QDate> date);

class PelloraApi {
public:
    static constexpr std::chrono::milliseconds defaultRequestLimit{60000};
    static constexpr std::chrono::milliseconds defaultSignInLimit{30000};
    // Far above any real reply (a month's staged entries are a few MB); a larger one is
    // refused rather than held in memory.
    static constexpr qint64 maxReplyBytes = 64 * 1024 * 1024;

    // Creates its own HTTP client; sends nothing.
    explicit PelloraApi(QString baseUrl,
                        std::chrono::milliseconds requestLimit = defaultRequestLimit,
                        std::chrono::milliseconds signInLimit = defaultSignInLimit);
    PelloraApi(const PelloraApi &) = delete;
    PelloraApi &operator=(const PelloraApi &) = delete;
    ~PelloraApi();

    QString baseUrl() const { return _baseUrl; }
    std::chrono::milliseconds requestLimit() const { return _requestLimit; }
    std::chrono::milliseconds signInLimit() const { return _signInLimit; }
    void setRequestLimit(std::chrono::milliseconds limit) { _requestLimit = limit; }
    void setSignInLimit(std::chrono::milliseconds limit) { _signInLimit = limit; }

    // Whether a session token is held. The token itself never leaves this object
    // except in the "X-Session-Token" header.
    bool hasSession() const { return _sessionToken.has_value(); }
    // Forgets the session; nothing is sent.
    void clearSessionToken() { _sessionToken.reset(); }

    std::optional<QString> firmName() const { return _firmName; }
    std::optional<QString> userRole() const { return _userRole; }
    std::optional<qint64> billingAccountId() const { return _billingAccountId; }

    // --- Sign-in and session -------------------------------------------------------

    // POST "/ca/login". Sets the session and what the reply tells of the firm and the
    // user; raises ApiException when refused, CloudTransportError without a reply.
    QCoro::Task<void> login(QString userName, QString password);

    // Whether the signed-in user may decide staged entries: no role, "owner", "partner".
    bool mayApprove() const;

    // The request routine of every operation: the envelope, session and error rules.
    QCoro::Task<Json> _post(QString path, Json body);

    // The request URL: the base URL without trailing slashes, then the path.
    QUrl _uri(const QString &path) const;

    // The reply body as a JSON object, or {"status": 0, "message": "Unexpected reply
    // from the server (HTTP {code})"} when it is not UTF-8, not JSON or not an object.
    static Json _decode(const QByteArray &body, int httpCode);

    // The objects of the list under `key` in the reply's "data"; empty otherwise.
    static JsonRows _rows(const Json &reply, std::string_view key);

    // An integer as it is; any other value's text parsed as a whole number; else 0.
    static qint64 _int(const Json &value);

    // Depth-first search of `value` for a non-blank text under `key`, trimmed; lists
    // are searched through their first element, "authorize" and "rs2" are skipped.
    static std::optional<QString> _find(const Json &value, std::string_view key);

    // The firm's name in a sign-in reply's "data", by the order of the keys
    // "firm_name", "firmName", "billing_account_name", "entity_name", "company_name",
    // "business_name".
    static std::optional<QString> firmNameIn(const Json &data);

    // --- Sync operations -----------------------------------------------------------

    QCoro::Task<CompanyState> registerCompany(TallyCompany company);
    QCoro::Task<qint64> runStart(qint64 companyId);
    QCoro::Task<void> runFinish(qint64 runId, QString status, qint64 groups, qint64 ledgers,
                                qint64 vouchers, qint64 errors, qint64 masterAlterId,
                                qint64 voucherAlterId);
    // The message is cut to its first 1000 characters.
    QCoro::Task<void> addError(qint64 runId, QString entityType, std::optional<QString> guid,
                               QString message);
    QCoro::Task<QList<UpsertResult>> upsert(UpsertKind kind, qint64 companyId, qint64 runId,
                                            JsonRows items);
    // Creates a stock-item account; the new account's id.
    QCoro::Task<qint64> itemUpsert(qint64 companyId, Json item);
    // The id of the firm's account group of that name (trimmed, any case), if any.
    QCoro::Task<std::optional<qint64>> _groupId(QString name);
    QCoro::Task<JsonRows> accounts(qint64 groupId);
    QCoro::Task<JsonRows> branches();
    static QList<Branch> parseBranches(const JsonRows &rows);
    QCoro::Task<TwoWayState> twoWay();
    QCoro::Task<void> setTwoWay(bool on);
    QCoro::Task<bool> pollSyncRequest();
    QCoro::Task<BackfillResult> backfill(qint64 companyId, bool apply);
    // The "action" of the answer ("set", "staged", ...) or "".
    QCoro::Task<QString> partyDetails(Json body);
    QCoro::Task<void> partyContact(Json body);

    // --- Staging and approval ------------------------------------------------------

    QCoro::Task<void> stageAdd(Json body);
    QCoro::Task<StageList> stageList(qint64 companyId, std::optional<qint64> cursor,
                                     std::optional<QString> status);
    QCoro::Task<StageCounts> stageCounts(qint64 companyId);
    QCoro::Task<JsonRows> stageDecide(qint64 companyId, QList<qint64> ids, bool approve,
                                      QString note);
    QCoro::Task<JsonRows> stagePull(qint64 companyId, QString companyGuid);
    QCoro::Task<void> stageScan(qint64 companyId, std::optional<QDate> from,
                                std::optional<QDate> to);
    // A "message" longer than 255 characters is cut to its first 255.
    QCoro::Task<void> stageReport(Json body);
    QCoro::Task<JsonRows> entries(Screen screen, qint64 partyId);
    QCoro::Task<JsonRows> invoices(Screen screen);
    QCoro::Task<JsonRows> catalog(Bill bill);
    // Account id -> name over the sales and then the purchase catalog; a catalog that
    // the service refuses is left out.
    QCoro::Task<QMap<qint64, QString>> accountNames();

private:
    struct Exchange {
        int httpCode = 0;
        QByteArray body;
    };
    QCoro::Task<Exchange> _exchange(QString path, QByteArray body, std::optional<QString> token,
                                    std::chrono::milliseconds limit);

    QString _baseUrl;
    std::chrono::milliseconds _requestLimit;
    std::chrono::milliseconds _signInLimit;
    HttpClient _client;
    std::optional<QString> _sessionToken;
    std::optional<QString> _firmName;
    std::optional<QString> _userRole;
    std::optional<qint64> _billingAccountId;
};

} // namespace fenbridge
