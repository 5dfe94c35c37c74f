#pragma once

// Shared pieces of the sync engine's tests, on the test world's sides: a Tally source held
// in memory (with fault switches), a signed-in cloud client against the world's Pellora
// side, an engine whose handler list a test chooses, and a handler that answers as a test
// tells it.

#include "api/pellora_api.h"
#include "run_task.h"
#include "sim/pellora/pellora_sim.h"
#include "sync/screen_sync.h"
#include "sync/sync_engine.h"
#include "tally/tally_source.h"
#include "test_world.h"

#include <QCoro/QCoroTask>
#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace synctest {

using fenbridge::HandlerTools;
using fenbridge::ScreenMemory;
using fenbridge::ScreenOutcome;
using fenbridge::SyncEngine;
using fenbridge::SyncInputs;
using fenbridge::SyncSummary;
using fenbridge::TallyCompany;
using fenbridge::TallyGroup;
using fenbridge::TallyLedger;
using fenbridge::TallyVoucher;
using fenbridge::VoucherHandler;
using fenbridge::VoucherLine;

// A company's books in memory, read the way TallyHttpSource reads Tally's.
class FakeTally : public fenbridge::TallySource {
public:
    QList<TallyGroup> groupList;
    QList<TallyLedger> ledgerList;
    QList<TallyLedger> stockList;
    QList<TallyVoucher> voucherList;

    // Every read, in order: "groups", "ledgers(5)", "stockItems", "vouchers(2024-04-01..2024-04-30
    // >0)".
    QStringList calls;
    struct Range {
        QDate from;
        QDate to;
        qint64 afterAlter = 0;
    };
    QList<Range> voucherReads;

    // The first read whose text starts with failOn calls failure (which throws).
    QString failOn;
    std::function<void()> failure;

    // Open checks so far; from check number closeAtCheck (1-based) on, the company is closed.
    int openChecks = 0;
    std::optional<int> closeAtCheck;

    QCoro::Task<QList<TallyGroup>> groups() override;
    QCoro::Task<QList<TallyLedger>> ledgers(qint64 afterAlter = 0) override;
    QCoro::Task<QList<TallyLedger>> stockItems() override;
    QCoro::Task<QList<TallyVoucher>> vouchers(QDate from, QDate to, qint64 afterAlter = 0) override;

    QCoro::Task<bool> isOpen();
    std::function<QCoro::Task<bool>()> stillOpen()
    {
        return [this] { return isOpen(); };
    }

    int count(const QString &prefix) const;

    // A small trading company on Tally's default groups.
    static FakeTally standard();

private:
    void _call(const QString &text);
};

TallyGroup group(const QString &name, const QString &parent, qint64 alterId = 1,
                 const QString &guid = {});
TallyLedger ledger(const QString &name, const QString &parent, qint64 alterId = 1,
                   const QString &guid = {});
// Lines as (ledger, signed amount): negative is a debit, as Tally writes it.
TallyVoucher voucher(const QString &guid, qint64 alterId, qint64 masterId, QDate date,
                     const QString &type, const QString &number,
                     const QList<QPair<QString, double>> &lines);
// A balanced two-line payment from Cash.
TallyVoucher payment(const QString &guid, qint64 alterId, QDate date, double amount = 100.0);

TallyCompany company(QDate startingFrom = QDate(2024, 4, 1),
                     std::optional<QDate> endingAt = std::nullopt);

// The world's Pellora side, and an owner signed in to it.
struct Cloud : fenbridge::testing::PelloraSide {
    std::unique_ptr<fenbridge::PelloraApi> api;

    Cloud();
    pellorasim::Company *company(const QString &guid = QStringLiteral("CO-1"));
    QList<pellorasim::RunError> errorsOf(const QString &entityType) const;
    const pellorasim::Run &lastRun() const { return sim.state().runs.last(); }
};

// An engine whose handlers a test builds, and whose master push a test may call directly.
class TestEngine : public SyncEngine {
public:
    using SyncEngine::_push;
    using SyncEngine::SyncEngine;

    std::function<std::vector<std::unique_ptr<VoucherHandler>>(const HandlerTools &)> makeHandlers;
    std::optional<HandlerTools> tools;

protected:
    std::vector<std::unique_ptr<VoucherHandler>> _makeHandlers(const HandlerTools &t) override;
};

// A handler that answers what `decide` says and remembers what it was offered.
class FakeHandler : public VoucherHandler {
public:
    FakeHandler(ScreenMemory &memory, std::function<ScreenOutcome(const TallyVoucher &)> decide)
        : VoucherHandler(memory), _decide(std::move(decide))
    {
    }
    QStringList offered;
    QCoro::Task<ScreenOutcome> handle(TallyVoucher voucher) override;

private:
    std::function<ScreenOutcome(const TallyVoucher &)> _decide;
};

// Inputs for a run on `tally` and `cloud`, logging into `log`.
SyncInputs inputs(FakeTally &tally, Cloud &cloud, QStringList *log);

} // namespace synctest
