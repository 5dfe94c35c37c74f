// The watchdog of runTask: a task that never ends fails the one test that ran it, and the
// other tests of the executable still run, each once.

#include "child_run.h"
#include "run_task.h"
#include "test_main.h"

#include <QCoro/QCoroSignal>
#include <QTest>
#include <chrono>
#include <coroutine>
#include <stdexcept>

using fenbridge::testing::runTask;
using worldtest::Child;
using worldtest::results;
using worldtest::runChild;
using namespace std::chrono_literals;

namespace {

// Suspends for good: nothing ever resumes it.
struct Never {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    void await_resume() const noexcept {}
};

QCoro::Task<void> neverEnds()
{
    co_await Never{};
}

// Tells the log that the test's own objects were let go when the hung test was left.
struct Fixture {
    ~Fixture() { qInfo("fixture released"); }
};

// Emits its answer on a later turn of the event loop.
class Answer : public QObject {
    Q_OBJECT
public:
    void post(int value)
    {
        QMetaObject::invokeMethod(
            this, [this, value] { emit given(value); }, Qt::QueuedConnection);
    }
signals:
    void given(int value);
};

QCoro::Task<int> answersLater()
{
    Answer answer;
    answer.post(42);
    const int value = co_await qCoro(&answer, &Answer::given);
    co_return value;
}

QCoro::Task<void> refusesLater()
{
    co_await answersLater();
    throw std::runtime_error("refused");
}

} // namespace

// Run only as a child of the test below: its middle row hangs.
class HangingSample : public QObject {
    Q_OBJECT
private slots:
    void before() {}

    void hangs_data()
    {
        QTest::addColumn<bool>("hang");
        QTest::newRow("first") << false;
        QTest::newRow("stuck") << true;
        QTest::newRow("last") << false;
    }
    void hangs()
    {
        QFETCH(bool, hang);
        Fixture fixture;
        if (hang)
            runTask(neverEnds(), 50ms);
    }

    void after() {}
};
FENBRIDGE_TEST_ON_REQUEST(HangingSample);

class WatchdogTest : public QObject {
    Q_OBJECT
private slots:
    void aHangFailsOnlyItsOwnTest_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("passed");
        QTest::newRow("every test")
            << QStringList{} << QStringList{"before()", "hangs(first)", "hangs(last)", "after()"};
        QTest::newRow("chosen tests")
            << QStringList{"hangs:stuck", "after"} << QStringList{"after()"};
    }
    void aHangFailsOnlyItsOwnTest()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, passed);
        const Child child = runTask(runChild(QStringList{"HangingSample"} + arguments));
        QCOMPARE(child.exitCode, 1);
        // Each other test ran once, and passed.
        QCOMPARE(results(child.output, "HangingSample", "PASS"), passed);
        // The hung row failed, saying why; QTest adds a line of its own for the function
        // that the watchdog left.
        const QStringList failed = results(child.output, "HangingSample", "FAIL!");
        QCOMPARE(failed.first(), QStringLiteral("hangs(stuck)"));
        for (const QString &test : failed)
            QVERIFY2(test.startsWith(QStringLiteral("hangs(")), qPrintable(test));
        QVERIFY(child.output.contains("a task did not finish within 50 ms"));
        // The hung test's own objects were released when it was left.
        QVERIFY(child.output.contains("HangingSample::hangs(stuck) fixture released"));
        // The class ended as usual.
        QVERIFY(child.output.contains("PASS   : HangingSample::cleanupTestCase()"));
    }

    // A task that ends on a later turn of the loop gives its value; one that throws
    // rethrows its own error, not the watchdog's.
    void aTaskThatEndsGivesItsOutcome()
    {
        QCOMPARE(runTask(answersLater()), 42);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, runTask(refusesLater()));
    }
};
FENBRIDGE_TEST(WatchdogTest);

#include "watchdog_test.moc"
