// Every fault at every stage it can reach, through the controller against both simulators:
// the books change, one run meets the fault (it must stop where the fault was put, or report
// it, and never call itself a success), then one clean run, after which Pellora must hold
// exactly what Tally holds. The cells share one world while they pass, as a user's day does.
// The table prints as a figure of faults by stages and how many cells ended equal.

#include "test_main.h"
#include "tests/e2e/day.h"

#include <QMap>
#include <algorithm>

using fenbridge::SyncEngine;
using namespace e2e;
using namespace std::chrono_literals;

namespace {

// Short enough to keep the table quick, long enough for a loaded machine's normal answers
// in the faulty run (a time-out there still ends in a run that is not a success).
constexpr auto shortLimit = 400ms;
constexpr int lateMs = 1500;

// `batch`: a fault of a batch's answer, which only a batch can meet.
enum class Side { tally, cloud, both, batch };

struct FaultKind {
    const char *name;
    Side side;
};

const QList<FaultKind> &faultKinds()
{
    static const QList<FaultKind> kinds{
        {"Tally 500", Side::tally},       {"Tally silent", Side::tally},
        {"malformed XML", Side::tally},   {"bad UTF-8", Side::tally},
        {"company closed", Side::tally},  {"cloud 401", Side::cloud},
        {"Invalid Session", Side::cloud}, {"502 page", Side::cloud},
        {"cloud refuses", Side::cloud},   {"body cut", Side::both},
        {"slow reply", Side::both},       {"a row unanswered", Side::batch},
        {"no results", Side::batch},
    };
    return kinds;
}

struct Stage {
    const char *name;
    Side side;
};

const QList<Stage> &stages()
{
    static const QList<Stage> all{
        {"companies", Side::tally},  {"groups", Side::tally},    {"ledgers", Side::tally},
        {"month k", Side::tally},    {"run start", Side::cloud}, {"a batch", Side::cloud},
        {"run finish", Side::cloud},
    };
    return all;
}

bool reaches(const FaultKind &fault, const Stage &stage)
{
    if (fault.side == Side::batch)
        return QLatin1String(stage.name) == QLatin1String("a batch");
    return fault.side == Side::both || fault.side == stage.side;
}

QString cellName(const QString &fault, const QString &stage)
{
    return fault + QStringLiteral(" at ") + stage;
}

// A small company of the firm: a year of a few dozen vouchers.
tallysim::Book smallBook()
{
    tallysim::sample::Options options;
    options.seed = 5;
    options.vouchers = 36;
    options.companyName = companyName;
    tallysim::Book book = tallysim::sample::generate(options);
    book.activeCompany = companyName;
    return book;
}

// Months from the start of the year to the month of `date`, counted from 1.
int monthNumber(QDate yearStart, QDate date)
{
    return (date.year() - yearStart.year()) * 12 + date.month() - yearStart.month() + 1;
}

} // namespace

class FaultMatrixTest : public QObject {
    Q_OBJECT

    // Cell -> ended equal.
    QMap<QString, bool> _ended;
    // The world the cells share, and whether the last cell left it in an unknown state.
    std::unique_ptr<TestWorld> _day;
    bool _spoilt = false;
    int _round = 0;

    // The changes before a faulty run, in three months so that it sends three voucher
    // batches, and below one another's AlterIDs: the last month's entry first, then a ledger,
    // then an entry of the middle month and a new one in the first. Answers the month (from 1)
    // of the middle change.
    static int changeBooks(TestWorld &day, int round)
    {
        QList<tallysim::Voucher> plain;
        for (const tallysim::Voucher &v : day.tally.company(companyName).vouchers)
            if (!v.isCancelled && !v.isOptional && v.entries.size() >= 2 &&
                !v.number.startsWith(QLatin1String("FM-")))
                plain.append(v);
        std::sort(
            plain.begin(), plain.end(),
            [](const tallysim::Voucher &a, const tallysim::Voucher &b) { return a.date < b.date; });
        const tallysim::Voucher first = plain.first();
        const tallysim::Voucher middle = plain.at(plain.size() / 2);
        const tallysim::Voucher last = plain.last();
        const QDate start = day.tally.company(companyName).startingFrom.value_or(QDate());
        const int k = monthNumber(start, middle.date);
        [&] {
            QVERIFY(monthNumber(start, first.date) < k);
            QVERIFY(k < monthNumber(start, last.date));
        }();
        day.tally.sim.alterVoucher(companyName, last.guid, [round](tallysim::Voucher &v) {
            v.narration = QStringLiteral("Mended at the year end, round %1").arg(round);
        });
        day.tally.sim.alterLedger(companyName, day.tally.company(companyName).ledgers.at(4).name,
                                  [](tallysim::Ledger &) {});
        day.tally.sim.alterVoucher(companyName, middle.guid, [round](tallysim::Voucher &v) {
            v.narration = QStringLiteral("Mended mid-year, round %1").arg(round);
        });
        tallysim::Voucher added = first;
        added.guid.clear();
        added.number = QStringLiteral("FM-%1").arg(round);
        day.tally.sim.addVoucher(companyName, added);
        return k;
    }

    static void armTally(TestWorld &day, const QString &fault, const QString &stage, int k)
    {
        // The first company list is the check before the run; the next, the run's own look
        // before it reads the groups.
        const QString id = stage == "companies" ? "PLRCompanies"
                           : stage == "groups"  ? "PLRGroups"
                           : stage == "ledgers" ? "PLRLedgers"
                                                : "PLRVouchers";
        const int skip = stage == "companies" ? 1 : stage == "month k" ? k - 1 : 0;
        tallysim::Faults &f = day.tally.sim.faults();
        if (fault == "company closed") {
            f.closeAtId = id;
            f.closeAtSkip = skip;
            f.closeCompany = companyName;
            return;
        }
        f.onlyId = id;
        f.skipRequests = skip;
        if (fault == "Tally 500") {
            f.httpStatus = 500;
        } else if (fault == "Tally silent") {
            f.neverAnswer = true;
            day.controller().setTallyLimit(shortLimit);
        } else if (fault == "malformed XML") {
            f.malformedXml = true;
        } else if (fault == "bad UTF-8") {
            f.invalidUtf8 = true;
        } else if (fault == "body cut") {
            f.cutBody = true;
        } else if (fault == "slow reply") {
            f.delayMs = lateMs;
            day.controller().setTallyLimit(shortLimit);
        }
    }

    static void armCloud(TestWorld &day, const QString &fault, const QString &stage)
    {
        // The second of the faulty run's voucher batches: the first one has been taken.
        const QString path = stage == "run start" ? "/account/tally/run/start"
                             : stage == "a batch" ? "/account/tally/voucher/upsert"
                                                  : "/account/tally/run/finish";
        const int skip = stage == "a batch" ? 1 : 0;
        pellorasim::Faults &f = day.pellora.sim.faults();
        pellorasim::FaultSwitch &which = fault == "cloud 401"          ? f.unauthorized
                                         : fault == "Invalid Session"  ? f.invalidSession
                                         : fault == "502 page"         ? f.badGateway
                                         : fault == "cloud refuses"    ? f.refuse
                                         : fault == "body cut"         ? f.cutBody
                                         : fault == "a row unanswered" ? f.dropResult
                                         : fault == "no results"       ? f.emptyResults
                                                                       : f.slow;
        which.next(1, path, skip);
        if (fault == "slow reply") {
            f.slowMs = lateMs;
            day.controller().setApiLimits(shortLimit, fenbridge::PelloraApi::defaultSignInLimit);
        }
    }

    // A problem line of the faulty run that shows the fault was met where it was put: the
    // stop at that stage, the malformed bytes of that reply, or the rows of that batch that
    // Pellora did not answer for (month k's one changed voucher).
    static QString expectedProblem(TestWorld &day, const QString &fault, const QString &stage,
                                   int k)
    {
        const QDate start = day.tally.company(companyName).startingFrom.value_or(QDate());
        const QString monthK = SyncEngine::monthLabel(start.addMonths(k - 1));
        if (fault == "a row unanswered" || fault == "no results")
            return QStringLiteral("Pellora gave no answer for 1 voucher of ") + monthK +
                   QStringLiteral("; it is sent again next time");
        if (fault == "bad UTF-8" && stage != "companies") {
            const QString reply = stage == "groups"    ? QStringLiteral("the groups")
                                  : stage == "ledgers" ? QStringLiteral("the ledgers")
                                                       : QStringLiteral("the entries of ") + monthK;
            return QStringLiteral("Tally's reply for ") + reply + QStringLiteral(" had ");
        }
        // A company closed as a read arrives answers it with nothing; the open check of the
        // next stage stops the run.
        const bool closed = fault == "company closed";
        const QString nextMonth = SyncEngine::monthLabel(start.addMonths(k));
        const QString words =
            stage == "companies" ? SyncEngine::readingGroupsStage()
            : stage == "groups"
                ? (closed ? SyncEngine::readingLedgersStage() : SyncEngine::readingGroupsStage())
            : stage == "ledgers" && closed
                ? SyncEngine::readingMonthStage(SyncEngine::monthLabel(start))
            : stage == "ledgers"   ? SyncEngine::readingLedgersStage()
            : stage == "month k"   ? SyncEngine::readingMonthStage(closed ? nextMonth : monthK)
            : stage == "run start" ? SyncEngine::registeringStage()
            : stage == "a batch"   ? SyncEngine::sendingMonthStage(monthK)
                                   : SyncEngine::closingStage();
        return QStringLiteral("Stopped while ") + words + QStringLiteral(": ");
    }

private slots:
    void cell_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("stage");
        for (const FaultKind &fault : faultKinds())
            for (const Stage &stage : stages())
                if (reaches(fault, stage))
                    QTest::newRow(qPrintable(cellName(fault.name, stage.name)))
                        << QString::fromLatin1(fault.name) << QString::fromLatin1(stage.name);
    }
    void init()
    {
        if (QTest::currentTestFunction() != QLatin1String("cell") || (_day && !_spoilt))
            return;
        // A fresh world after a cell that failed: the next one starts from clean books.
        _day.reset();
        _day = std::make_unique<TestWorld>(dayWorld(smallBook()));
        _spoilt = true;
        startTheDay(*_day);
        QCOMPARE(syncRun(*_day).status, QStringLiteral("success"));
        _spoilt = false;
    }

    void cell()
    {
        QFETCH(QString, fault);
        QFETCH(QString, stage);
        QVERIFY(_day);
        TestWorld &day = *_day;
        AppController &c = day.controller();
        _spoilt = true;
        const int k = changeBooks(day, ++_round);
        QVERIFY(!QTest::currentTestFailed());

        const bool onTally =
            stage == "companies" || stage == "groups" || stage == "ledgers" || stage == "month k";
        if (onTally)
            armTally(day, fault, stage, k);
        else
            armCloud(day, fault, stage);

        const std::optional<QDateTime> before = c.lastSyncAt();
        runTask(c.syncNow());
        QVERIFY(!c.syncing());
        // The run met the fault where it was put, and did not call itself a success.
        QVERIFY(c.lastSyncAt() != before && c.lastSummary());
        const SyncSummary faulty = *c.lastSummary();
        QVERIFY2(faulty.status != QStringLiteral("success"), qPrintable(faulty.text()));
        const QString expected = expectedProblem(day, fault, stage, k);
        QVERIFY2(
            faulty.problems.join('\n').contains(expected),
            qPrintable(expected + QStringLiteral(" not among:\n") + faulty.problems.join('\n')));

        // Faults off, limits as in production; one clean run brings Pellora in step.
        day.tally.sim.faults() = tallysim::Faults{};
        day.tally.sim.openCompany(companyName);
        day.pellora.sim.faults() = pellorasim::Faults{};
        c.setTallyLimit(fenbridge::TallyClient::defaultLimit);
        c.setApiLimits(fenbridge::PelloraApi::defaultRequestLimit,
                       fenbridge::PelloraApi::defaultSignInLimit);
        if (!c.signedIn())
            startTheDay(day);
        const SyncSummary clean = syncRun(day);
        QCOMPARE(clean.status, QStringLiteral("success"));
        QCOMPARE(clean.errors, 0);
        QCOMPARE(day.pelloraHolds(), day.tallyHolds());
        _spoilt = QTest::currentTestFailed();
    }

    void cleanup()
    {
        if (QTest::currentTestFunction() == QLatin1String("cell") && QTest::currentDataTag())
            _ended.insert(QString::fromUtf8(QTest::currentDataTag()), !QTest::currentTestFailed());
    }

    // The figure: faults by stages, "=" for a cell that ended equal, "X" for one that did not,
    // "." where the fault cannot reach the stage.
    void cleanupTestCase()
    {
        if (_ended.isEmpty())
            return;
        const int width = 16;
        QString head = QStringLiteral("%1").arg(QString(), -width);
        for (const Stage &stage : stages())
            head += QStringLiteral(" %1").arg(QString::fromLatin1(stage.name), -10);
        QStringList lines{head};
        int cells = 0;
        int equal = 0;
        for (const FaultKind &fault : faultKinds()) {
            QString line = QStringLiteral("%1").arg(QString::fromLatin1(fault.name), -width);
            for (const Stage &stage : stages()) {
                const QString name = cellName(fault.name, stage.name);
                QString mark = QStringLiteral(".");
                if (reaches(fault, stage) && _ended.contains(name)) {
                    ++cells;
                    equal += _ended.value(name) ? 1 : 0;
                    mark = _ended.value(name) ? QStringLiteral("=") : QStringLiteral("X");
                }
                line += QStringLiteral(" %1").arg(mark, -10);
            }
            lines.append(line);
        }
        qInfo().noquote() << QStringLiteral("Fault matrix: %1 faults x %2 stages, %3 cells run, "
                                            "%4 ended equal")
                                 .arg(faultKinds().size())
                                 .arg(stages().size())
                                 .arg(cells)
                                 .arg(equal);
        for (const QString &line : lines)
            qInfo().noquote() << line;
    }
};

FENBRIDGE_TEST(FaultMatrixTest);
#include "fault_matrix_test.moc"
