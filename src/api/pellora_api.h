#pragma once

// PelloraApi: the one client of the Pellora cloud service. Every exchange is a POST of
// a JSON object under the base URL, answered by a JSON object with a common envelope
// ("status", "message", "data", and "sessionToken" at sign-in).
//
// Errors: ApiException for everything the service refuses or answers unreadably;
// CloudTransportError for a time-out or a failed connection (no complete reply).
//
// The records it takes and gives are in pellora_records.h, its errors in pellora_errors.h
// and cloud_transport_error.h; the reading of the envelope in a header of the folder's own.

#include "api/cloud_transport_error.h"
#include "api/json_values.h"
#include "api/pellora_errors.h"
#include "api/pellora_records.h"
#include "tally/tally_models.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDate>
#include <QList>
#include <QMap>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

class PelloraEnvelopeTest;

namespace fenbridge {

class HttpClient;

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
    // Each item is the compact JSON text of one object, as the caller wrote it; the body is
    // written around them, and nothing is parsed or copied into a tree on the way.
    QCoro::Task<QList<UpsertResult>> upsert(UpsertKind kind, qint64 companyId, qint64 runId,
                                            QList<QByteArray> items);
    // Creates a stock-item account; the new account's id.
    QCoro::Task<qint64> itemUpsert(qint64 companyId, Json item);
    // The id of the firm's account group of that name (trimmed, any case), if any.
    QCoro::Task<std::optional<qint64>> groupId(QString name);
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
    // The envelope's tests send through the request routine itself.
    friend class ::PelloraEnvelopeTest;

    // The request routine of every operation: the envelope, session and error rules.
    QCoro::Task<Json> _post(QString path, Json body);
    // The same, for a body that is JSON text already.
    QCoro::Task<Json> _postText(QString path, QByteArray body);

    struct Exchange {
        int httpCode = 0;
        QByteArray body;
    };
    // The exchange of _postText, its answer not yet read.
    QCoro::Task<Exchange> _send(QString path, QByteArray body);
    // The envelope's rules on an answer's "status" and "message": returns when the service
    // did what was asked, else forgets an expired session and throws.
    void _judge(int httpCode, const Json &status, const Json &message, bool unreadable);
    QCoro::Task<Exchange> _exchange(QString path, QByteArray body, std::optional<QString> token,
                                    std::chrono::milliseconds limit);

    QString _baseUrl;
    std::chrono::milliseconds _requestLimit;
    std::chrono::milliseconds _signInLimit;
    std::unique_ptr<HttpClient> _client; // net/, behind this folder
    std::optional<QString> _sessionToken;
    std::optional<QString> _firmName;
    std::optional<QString> _userRole;
    std::optional<qint64> _billingAccountId;
};

} // namespace fenbridge
