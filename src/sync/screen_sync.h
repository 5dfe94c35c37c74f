#pragma once

// What the voucher handlers of a sync run share: the per-kind memory of what was proposed
// for approval, the handler interface and its answer, and a few small helpers.
//
// "Screen" here is screening, not a window: with two-way sync on, each changed voucher is
// screened by the handlers, which may propose it for approval instead of sending it
// (ScreenMemory remembers what each kind proposed, ScreenOutcome is a handler's answer). The
// screens a user sees are in ui/.

#include "api/pellora_api.h"
#include "sync_rows.h"
#include "tally/tally_models.h"

#include <QCoro/QCoroTask>
#include <QDate>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>

namespace fenbridge {

// A set of Tally master ids that remembers the order in which ids were first added: the
// stored form lists them in that order.
class MasterIdSet {
public:
    MasterIdSet() = default;
    MasterIdSet(std::initializer_list<qint64> ids);

    // Adds the id unless it is already there.
    void insert(qint64 id);
    bool contains(qint64 id) const { return _lookup.contains(id); }
    qsizetype size() const { return _order.size(); }
    bool isEmpty() const { return _order.isEmpty(); }
    const QList<qint64> &values() const { return _order; }

    bool operator==(const MasterIdSet &other) const { return _order == other._order; }

private:
    QList<qint64> _order;
    QSet<qint64> _lookup;
};

// A stored screen memory that cannot be read: not JSON, not an object, or a member of the
// wrong type. what() says which.
class ScreenMemoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One company's memory of one kind of entry (receipts, payments, contras, journals, sales,
// purchases): what was already proposed for approval, and which entries existed before
// proposing began. Owned by the controller, lent to one handler for a run.
struct ScreenMemory {
    // Highest Tally masterId seen when this kind first learned its old entries.
    std::optional<qint64> cutoff;
    // Voucher GUID -> the cloud account id it was proposed against.
    QMap<QString, qint64> sent;
    // Voucher GUID -> the AlterID it was last proposed at. A run that reads a voucher again
    // (after a stop, or below a held watermark) must not propose the same alteration twice:
    // the service would hold two proposals of one entry once the first was decided.
    QMap<QString, qint64> sentAt;
    // masterId of every voucher that existed when the memory learned; absent until the
    // first completed run with approvals on.
    std::optional<MasterIdSet> old;
    // Set, and saved, before a run's first proposal; cleared when a run ends without being
    // stopped. Read back as set, the run that proposed was cut short (killed, or stopped
    // while a proposal's answer was outstanding): Pellora may hold proposals that `sentAt`
    // lacks, so the next run reads them back from Pellora before it proposes anything.
    bool proposing = false;

    // Whether the entry with this masterId counts as existing before proposing began.
    bool isOld(qint64 masterId) const;

    // The stored form: {"cutoff": int|null, "old": [int...]|null, "sent": {guid: int}},
    // then "sentAt": {guid: int} when it holds any, then "proposing": true when set, keys in
    // that order, compact. A text without "sentAt" or "proposing" (written before they
    // existed) reads with them empty and clear.
    QString toJson() const;
    // Reads the stored form. An empty text reads as "{}" (a key never written). Throws
    // ScreenMemoryError when the text is not such an object.
    static ScreenMemory fromJson(const QString &text);

    bool operator==(const ScreenMemory &) const = default;
};

// A handler's answer for one voucher.
enum class ScreenOutcome {
    done,    // staged (or its cancellation staged)
    failed,  // tried and could not stage it; said why through tap
    other,   // not this handler's business
    skipped, // neither to be staged nor sent
};

// Text of an outcome, for logs and test output: "done", "failed", "other", "skipped".
QString outcomeText(ScreenOutcome outcome);

// A per-voucher handler of the sync run. The run offers each changed voucher to its
// handlers in order; the first answer other than `other` ends the offering.
class VoucherHandler {
public:
    explicit VoucherHandler(ScreenMemory &memory) : _memory(&memory) {}
    virtual ~VoucherHandler() = default;
    VoucherHandler(const VoucherHandler &) = delete;
    VoucherHandler &operator=(const VoucherHandler &) = delete;

    ScreenMemory &memory() const { return *_memory; }

    virtual QCoro::Task<ScreenOutcome> handle(TallyVoucher voucher) = 0;

private:
    ScreenMemory *_memory;
};

// Cloud accounts of the named account groups: trimmed, lower-cased account name -> account
// id. A group the firm does not have adds nothing; service errors reach the caller. The
// api must outlive the task.
QCoro::Task<QHash<QString, qint64>> accountsByName(PelloraApi *api, QStringList groupNames);

// The tail of a Tally GUID that marks cloud entries made from the same voucher: what
// follows the first "-" (the whole GUID when it has none), then "]".
QString tagEnd(const QString &guid);

} // namespace fenbridge
