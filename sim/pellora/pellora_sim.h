#pragma once

// A simulator of the Pellora practice service, written from the service's side.
//
// It answers the JSON API on 127.0.0.1 with the service's envelope ("status", "message",
// "data" with result sets "rs0", "rs1", ...). Tests start it in-process, seed its state,
// flip its fault switches and read back what arrived. Nothing here includes the client.

#include <QDate>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <vector>

class QHttpServer;
class QHttpServerRequest;
class QHttpServerResponder;

namespace pellorasim {

using Json = nlohmann::ordered_json;

// A person of the firm. The password is only ever compared; it never leaves the simulator.
struct User {
    QString username;
    QString password;
    QString role; // "owner", "partner" or "manager" (a manager may not approve)
    QString fullName;
};

struct Session {
    QString token; // never in the state dump
    QString username;
    bool expired = false;
};

struct ReceivedGroup {
    QString guid;
    QString name;
    QString nature;
    std::optional<QString> parent;
    qint64 alterId = 0;
    int upserts = 0; // how many times this GUID arrived
};

struct ReceivedLedger {
    QString guid;
    QString name;
    QString group;
    std::optional<double> openingBalance;
    std::optional<QString> gstin;
    std::optional<QString> pan;
    std::optional<QString> phone;
    std::optional<QString> email;
    bool isClient = false;
    qint64 alterId = 0;
    qint64 accountId = 0; // the chart-of-accounts account made from this ledger
    int upserts = 0;
};

struct ReceivedLine {
    QString ledger;
    double debit = 0;
    double credit = 0;
};

// Kept small on purpose: a benchmark holds 100,000 of these.
struct ReceivedVoucher {
    QString guid;
    qint64 alterId = 0;
    QDate date;
    QString type;
    QString number;
    QString narration;
    QList<ReceivedLine> lines;
    int upserts = 0;
    bool linked = false; // linked by a backfill
};

// Party details and contact as the service holds them for one ledger.
struct PartyRecord {
    std::optional<QString> address;
    std::optional<QString> pincode;
    std::optional<QString> gst;
    std::optional<QString> pan;
    std::optional<QString> phone;
    std::optional<QString> email;
};

struct Company {
    qint64 id = 0;
    QString guid;
    QString name;
    QString fyStart; // as sent, YYYY-MM-DD or empty
    QString fyEnd;
    QString booksFrom;
    qint64 lastMasterAlterId = 0;
    qint64 lastVoucherAlterId = 0;
    int registrations = 0;

    // What arrived, by GUID. groupOrder etc. keep the order of first arrival.
    QHash<QString, ReceivedGroup> groups;
    QHash<QString, ReceivedLedger> ledgers;
    QHash<QString, ReceivedVoucher> vouchers;
    QStringList groupOrder;
    QStringList ledgerOrder;
    QStringList voucherOrder;
    int groupBatches = 0;
    int ledgerBatches = 0;
    int voucherBatches = 0;

    QHash<QString, PartyRecord> parties; // by ledger GUID

    // Backfill: what the service finds besides the received vouchers not yet linked.
    int backfillDuplicate = 0;
    int backfillConflict = 0;
    QList<Json> backfillRows;

    // Lookups kept in step with `groups` and `ledgers` (lower-case name to GUID).
    QHash<QString, QString> groupByName;
    QHash<QString, QString> ledgerByName;
    QSet<QString> words; // repeated texts of received vouchers share one copy
};

struct Run {
    qint64 id = 0;
    qint64 companyId = 0;
    QString agentVersion;
    QString status = "running"; // the status sent by runFinish once finished
    bool finished = false;
    qint64 groups = 0;
    qint64 ledgers = 0;
    qint64 vouchers = 0;
    qint64 errors = 0;
    qint64 masterAlterId = 0;
    qint64 voucherAlterId = 0;
};

struct RunError {
    qint64 runId = 0;
    QString entityType;
    std::optional<QString> guid;
    QString message;
};

struct AccountGroup {
    qint64 id = 0;
    QString name;
    QString nature; // "Assets", "Liabilities", "Income", "Expenses"
};

struct Account {
    qint64 id = 0;
    qint64 groupId = 0;
    QString name;
    QString kind = "ledger"; // "client", "vendor", "item" or "ledger"
    std::optional<QString> tallyGuid;
    qint64 companyId = 0; // 0: made on the web, not from Tally
};

struct Branch {
    Json id; // usually an integer; any JSON value the service might hold
    QString name;
    QString status = "Active";
};

// An entry waiting for a decision, or approved for Tally, and what became of it.
struct StagedEntry {
    qint64 id = 0;
    qint64 companyId = 0;
    QString status = "Pending"; // Pending, Approved, Applied, Failed, Rejected
    QString kind;            // Sales, Purchase, Journal, Contra, Receipt, Payment, Client, Vendor
    QString action = "post"; // post, void, details, contact
    QString direction = "from_tally"; // or "to_tally"
    QString guid;                     // the Tally voucher or ledger GUID, when known
    QString summary;
    qint64 proposedAt = 0; // epoch milliseconds
    std::optional<QString> warning;
    std::optional<QString> resultMsg;
    std::optional<QString> decisionNote;
    std::optional<QString> decidedBy;
    Json payload = Json::object();
    // When set, approving this entry fails with the message (status "Failed").
    std::optional<QString> failOnApply;
    // When set, approving this entry applies it but answers with this message, as the service
    // does when it posted the entry and found something to say (tagged, e.g. "CLASH: ...").
    std::optional<QString> noteOnApply;
    // Reports of a write into Tally (to_tally entries).
    int reports = 0;
    std::optional<QString> tallyGuid;
    std::optional<qint64> tallyAlterId;
};

struct InvoiceLine {
    qint64 accountId = 0;
    double debit = 0;
    double credit = 0;
};

// A sales or purchase bill in the firm's books, listed one row per journal line.
struct Invoice {
    qint64 journalEntryId = 0;
    QString tallyGuid; // the Tally voucher it was posted from, when it came from Tally
    QString journalEntryNumber;
    QString journalType; // "SalesInvoice" or "Purchase"
    qint64 partyId = 0;  // client or vendor account
    QString invoiceNo;
    QDate date;
    QList<InvoiceLine> lines;
};

// A receipt or payment in the firm's books.
struct MoneyEntry {
    qint64 journalEntryLineId = 0;
    QString tallyGuid; // the Tally voucher it was posted from, when it came from Tally
    QString kind;      // "receipt" or "payment"
    qint64 partyId = 0;
    qint64 moneyId = 0;
    double amount = 0;
    QDate date;
    QString description;
    Json notes = Json::object(); // {"allocations": [{"invoiceId", "amount"}, ...]}
    // Entries of the older kind list their notes as JSON text under "notes", not "json_notes".
    bool notesAsText = false;
};

struct Scan {
    qint64 companyId = 0;
    QString from;
    QString to;
};

struct State {
    QString firmName = "Sharma & Rao Associates";
    qint64 billingAccountId = 7001;
    QList<User> users;
    QList<Session> sessions;

    QList<Company> companies;
    QList<Run> runs;
    QList<RunError> errors;

    QList<AccountGroup> accountGroups;
    QList<Account> accounts;
    QList<Branch> branches;

    bool twoWayEnabled = false;
    QString twoWayReason = "Two-way sync is switched off for the firm";
    bool syncRequested = false;
    int syncPolls = 0;

    QList<StagedEntry> staged;
    int pageSize = 25;     // rows of one stage list page
    int maxDecision = 500; // ids one decision may name

    QList<Invoice> invoices;
    QList<MoneyEntry> moneyEntries;
    QList<Scan> scans;
    // Every report of a write into Tally that the service took, as it was sent.
    QList<Json> reports;

    // Largest batches the service takes.
    int maxMasterBatch = 200;
    int maxVoucherBatch = 50;

    qint64 nextId = 1; // ids of companies, runs, accounts, entries...

    // Lookups.
    Company *company(const QString &guid);
    Company *companyById(qint64 id);
    const Company *company(const QString &guid) const;
    const Company *companyById(qint64 id) const;
    Run *run(qint64 id);
    StagedEntry *stagedEntry(qint64 id);
    Account *account(qint64 id);
    AccountGroup *accountGroup(qint64 id);
    AccountGroup *accountGroupNamed(const QString &name); // case-insensitive, trimmed
    const User *user(const QString &username) const;      // case-insensitive

    // Seeding helpers; each returns the new id.
    qint64 addAccountGroup(const QString &name, const QString &nature);
    // Adds to the group of that name, creating it (with the nature) when missing.
    qint64 addAccount(const QString &groupName, const QString &name, const QString &kind = "ledger",
                      const QString &nature = "Assets");
    qint64 addStaged(StagedEntry entry); // id, proposedAt filled in when 0
    // An entry approved on Pellora, waiting to be written into Tally.
    qint64 addToTally(qint64 companyId, const QString &kind, Json payload);
    qint64 addInvoice(Invoice invoice);
    // The invoice posted from this Tally voucher, or nullptr.
    Invoice *invoiceFromTally(const QString &guid);
    qint64 addMoneyEntry(MoneyEntry entry);

    qint64 newId() { return nextId++; }

private:
    // Tally GUID to position in `invoices`; checked on use and rebuilt when stale.
    QHash<QString, qsizetype> _invoiceAt;
    qsizetype _indexed = 0; // how many invoices the index has seen
};

// The default state: the firm, an owner, a partner and a manager with the test passwords
// below, a billing account, the chart of accounts' standard groups and one branch.
State defaultState();
inline constexpr const char *ownerUser = "owner@sharmarao.in";
inline constexpr const char *ownerPassword = "owner-test-pass";
inline constexpr const char *partnerUser = "partner@sharmarao.in";
inline constexpr const char *partnerPassword = "partner-test-pass";
inline constexpr const char *managerUser = "manager@sharmarao.in";
inline constexpr const char *managerPassword = "manager-test-pass";

// One fault switch: it applies to the next `count` calls (every call when count < 0) whose
// path starts with `path` (every path when empty), after passing over the first `skip` of
// them, and wears off as it is used.
struct FaultSwitch {
    int count = 0;
    QString path;
    int skip = 0;

    void next(int n = 1, const QString &onPath = {}, int skipFirst = 0)
    {
        count = n;
        path = onPath;
        skip = skipFirst;
    }
    void always(const QString &onPath = {}) { next(-1, onPath); }
    void off() { count = 0; }
};

struct Faults {
    FaultSwitch unauthorized;   // HTTP 401 with a failure envelope
    FaultSwitch invalidSession; // HTTP 200, status 0, "Invalid Session"
    FaultSwitch badGateway;     // an HTML error page with status 502
    FaultSwitch refuse;         // status 0 with refuseMessage (tags such as "CLASH:" allowed)
    QString refuseMessage = "Refused by the simulator";
    FaultSwitch slow; // the answer is written slowMs later (the call itself is carried out)
    int slowMs = 0;
    // The call is carried out; its answer announces its whole length, but the connection
    // closes after the first half of the body.
    FaultSwitch cutBody;
    // Exactly these bytes with this HTTP status instead of the service's answer (the call is not
    // carried out): for replies the service would never give, such as {"status": "1"}.
    FaultSwitch canned;
    int cannedHttp = 200;
    QByteArray cannedBody;
    QByteArray cannedContentType = "application/json; charset=UTF-8";
    // The call is carried out, but the connection is closed before any answer: the client
    // sees a broken connection and cannot tell whether the call took effect.
    FaultSwitch dropReply;
    // The call is carried out, but its answer waits for releaseHeld(): for tests that need
    // one reply to come after another, whatever the machine's speed.
    FaultSwitch hold;
    // Batch upserts (groups, ledgers, vouchers) answered with status 1 but not for every row,
    // as a service that did nothing for the rows it leaves out. dropResult: the batch's last
    // row is neither stored nor answered for. emptyResults: nothing of the batch is stored
    // and "results" is an empty list. Other paths pass these switches by.
    FaultSwitch dropResult;
    FaultSwitch emptyResults;
    // Upsert rows (groups, ledgers, vouchers, items) refused by GUID, with the message.
    QHash<QString, QString> rejectGuids;
    // Stage proposals refused by Tally GUID, with the message (e.g. "NOLINK: ...").
    QHash<QString, QString> rejectStage;
};

namespace routes {
// The rows of a batch upsert that its answer leaves out (the dropResult and emptyResults
// switches); those rows are not stored either.
enum class Unanswered { none, lastRow, all };
} // namespace routes

class PelloraSimulator : public QObject {
    Q_OBJECT
public:
    explicit PelloraSimulator(QObject *parent = nullptr);
    explicit PelloraSimulator(State state, QObject *parent = nullptr);
    ~PelloraSimulator() override;

    // Listens on 127.0.0.1 only; port 0 picks a free port.
    bool listen(quint16 port = 0);
    // Goes away as if stopped: answers held back are dropped, the server and its connections
    // closed. The state stays; url() keeps naming the old port, which now refuses.
    void close();
    quint16 port() const { return _port; }
    QUrl url() const; // http://127.0.0.1:PORT

    State &state() { return _state; }
    const State &state() const { return _state; }
    Faults &faults() { return _faults; }

    void raiseSyncRequest() { _state.syncRequested = true; }
    // Writes the answers held by the `hold` fault, in the order of their calls (those whose
    // connection has gone are dropped).
    void releaseHeld();
    int heldAnswers() const;
    void expireSessions(); // every session so far answers "Invalid Session" from now on

    // Everything the service holds, without passwords and tokens (also GET /_sim/state).
    Json stateJson() const;

    // Number of API calls answered (or refused) so far, by path.
    int calls(const QString &path) const { return _calls.value(path); }
    int totalCalls() const;

    // Carries out one call as the HTTP route would, without the network, the fault switches
    // and the call counts: returns the HTTP status and the reply envelope. `token` is the
    // session header. For benchmarks and quick seeding through the real endpoints.
    std::pair<int, Json> handle(const QString &path, const QByteArray &body,
                                const QString &token = {});

signals:
    void requestHandled(const QString &path);

private:
    struct Reply;
    struct Call;
    void _onRequest(const QString &path, const QHttpServerRequest &request,
                    QHttpServerResponder &&responder);
    Reply _dispatch(const QString &path, const QByteArray &body, const QString &token,
                    routes::Unanswered unanswered = routes::Unanswered::none);
    bool _take(FaultSwitch &fault, const QString &path);

    State _state;
    Faults _faults;
    std::unique_ptr<QHttpServer> _server;
    quint16 _port = 0;
    QHash<QString, int> _calls;
    struct Held;
    std::vector<Held> _held;
};

} // namespace pellorasim
