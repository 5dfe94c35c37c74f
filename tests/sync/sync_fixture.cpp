/*
 * Sets up a sync run on an in-memory Tally and a simulated cloud, with an engine that takes a
 * test's own handlers.
 */
#include "sync_fixture.h"

#include <QtTest>

namespace synctest {

Cloud::Cloud() : api(signedIn()) {}

pellorasim::Company *Cloud::company(const QString &guid)
{
    return PelloraSide::company(guid);
}

std::vector<std::unique_ptr<VoucherHandler>> TestEngine::_makeHandlers(const HandlerTools &t)
{
    // Copied first, so a test can use the tools even when makeHandlers is empty.
    tools = t;
    return makeHandlers ? makeHandlers(t) : SyncEngine::_makeHandlers(t);
}

QCoro::Task<ScreenOutcome> FakeHandler::handle(TallyVoucher voucher)
{
    offered.append(voucher.guid);
    co_return _decide(voucher);
}

SyncInputs inputs(FakeTally &tally, Cloud &cloud, QStringList *log)
{
    // The inputs hold plain pointers, so tally, cloud and log must outlive the run.
    SyncInputs in;
    in.source = &tally;
    in.api = cloud.api.get();
    in.log = [log](const QString &line) {
        if (log)
            log->append(line);
    };
    in.stillOpen = tally.stillOpen();
    return in;
}

} // namespace synctest
