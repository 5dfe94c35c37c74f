// The write-back on its own, over books held in memory and the Pellora simulator: what it
// does when Tally takes an import but its reply does not show it, and when Tally gave no
// financial year.

#include "sync/pull_approved.h"
#include "sync_fixture.h"
#include "test_main.h"

#include <QtTest>

using fenbridge::PullApproved;
using fenbridge::PullResult;
using fenbridge::testing::runTask;
using pellorasim::Json;
using namespace synctest;

namespace {

const QString notFound = QStringLiteral("written; not found to report yet");

// Tally's side of the imports: each is accepted, and none shows in later reads.
struct Imports {
    QStringList requests;

    PullApproved::Post post()
    {
        return [this](QString request) -> QCoro::Task<QString> {
            requests.append(request);
            co_return QStringLiteral(
                "<ENVELOPE><BODY><DATA><IMPORTRESULT><CREATED>1</CREATED><ALTERED>0</ALTERED>"
                "</IMPORTRESULT></DATA></BODY></ENVELOPE>");
        };
    }
};

Json money(const char *party, const char *amount, const Json &entryId)
{
    return Json{{"partyName", party},   {"moneyName", "HDFC Bank"}, {"amount", amount},
                {"date", "2024-06-10"}, {"entryId", entryId},       {"narration", "June"}};
}

} // namespace

class PullApprovedTest : public QObject {
    Q_OBJECT

private slots:
    // Tally took the import, but what it answers then does not show it: neither reported nor
    // sent again, not even for a second row of the same entry in the same pull.
    void acceptedButNotSeenIsSentOnce()
    {
        FakeTally tally = FakeTally::standard();
        Cloud cloud;
        const TallyCompany co = company();
        const qint64 companyId = runTask(cloud.api->registerCompany(co)).companyId;
        auto &state = cloud.sim.state();
        const qint64 client =
            state.addToTally(companyId, QStringLiteral("Client"), Json{{"name", "Joshi Brothers"}});
        const qint64 first =
            state.addToTally(companyId, QStringLiteral("Receipt"), money("Acme Traders", "10", 7));
        const qint64 again =
            state.addToTally(companyId, QStringLiteral("Receipt"), money("Acme Traders", "10", 7));
        Imports imports;
        QStringList log;
        PullApproved pull(&tally, cloud.api.get(), imports.post(), co, companyId,
                          [&](const QString &line) { log.append(line); });

        const QList<PullResult> results = runTask(pull.run());
        QCOMPARE(results.size(), 3);
        for (const PullResult &r : results)
            QCOMPARE(r.result, notFound);
        QCOMPARE(imports.requests.size(), 2);
        QVERIFY(imports.requests[1].contains(QLatin1String("June [PLR:7]")));
        for (const qint64 id : {client, first, again}) {
            QCOMPARE(state.stagedEntry(id)->status, QStringLiteral("Approved"));
            QCOMPARE(state.stagedEntry(id)->reports, 0);
        }
        QCOMPARE(log, (QStringList{QStringLiteral("Client Joshi Brothers: ") + notFound,
                                   QStringLiteral("Receipt Acme Traders: ") + notFound,
                                   QStringLiteral("Receipt Acme Traders: ") + notFound}));
    }

    // Without a financial year nothing can be looked for: voucher entries wait unreported,
    // parties are handled as usual, and no scan is asked for.
    void noFinancialYear()
    {
        FakeTally tally = FakeTally::standard();
        Cloud cloud;
        const TallyCompany co = company(QDate());
        QVERIFY(!co.startingFrom);
        const qint64 companyId = runTask(cloud.api->registerCompany(co)).companyId;
        auto &state = cloud.sim.state();
        const qint64 receipt =
            state.addToTally(companyId, QStringLiteral("Receipt"), money("Acme Traders", "10", 8));
        const qint64 client =
            state.addToTally(companyId, QStringLiteral("Client"), Json{{"name", "Acme Traders"}});
        Imports imports;
        PullApproved pull(&tally, cloud.api.get(), imports.post(), co, companyId, {});

        const QList<PullResult> results = runTask(pull.run());
        QCOMPARE(results.size(), 2);
        QCOMPARE(results[0].result, QStringLiteral("written"));
        QCOMPARE(results[1].result, QStringLiteral("Tally gave no financial year; not written"));
        QCOMPARE(results[1].amount, QStringLiteral("10.00"));
        QCOMPARE(state.stagedEntry(receipt)->status, QStringLiteral("Approved"));
        QCOMPARE(state.stagedEntry(receipt)->reports, 0);
        QCOMPARE(state.stagedEntry(client)->status, QStringLiteral("Applied"));
        QVERIFY(state.scans.isEmpty());
        QVERIFY(imports.requests.isEmpty());
        QCOMPARE(tally.count(QStringLiteral("vouchers")), 0);
    }
};

FENBRIDGE_TEST(PullApprovedTest);
#include "pull_approved_test.moc"
