#pragma once

// Shared pieces of the sync engine's tests, on the test world's parts that free all they
// hold (LeakSanitizer checks these tests): the world's Tally source held in memory
// (memory_tally.h), a signed-in cloud client against the world's Pellora side, an engine
// whose handler list a test chooses, and a handler that answers as a test tells it.

#include "api/pellora_api.h"
#include "memory_tally.h"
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
using fenbridge::testing::company;
using fenbridge::testing::FakeTally;
using fenbridge::testing::group;
using fenbridge::testing::ledger;
using fenbridge::testing::payment;
using fenbridge::testing::voucher;

// The world's Pellora side, and an owner signed in to it.
struct Cloud : fenbridge::testing::PelloraSide {
    std::unique_ptr<fenbridge::PelloraApi> api;

    Cloud();
    // The engine tests' company (company()) unless told.
    pellorasim::Company *company(const QString &guid = QStringLiteral("CO-1"));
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
