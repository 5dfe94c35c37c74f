// fenbridge_bench: how fast a first sync of a large company runs, and what it costs.
//
// The agent side runs in this process: the real TallyHttpSource, PelloraApi and SyncEngine.
// Both simulators run in a child process of this same program (started with --serve), so
// that the CPU time and the peak memory measured here are the agent's alone. Everything
// talks over loopback.
//
// Figures: vouchers per second of the whole run; the simulators' CPU apart from the agent's;
// the agent's CPU beside a bare QXmlStreamReader walk over every reply it read; its peak
// resident memory beside the largest month's reply; the longest stall of the event loop
// during the run; and the voucher reader's throughput on the largest month's reply beside a
// bare walk of the same text. Then the two-way figure, for a year and for a year twice as
// busy: a first run with two-way sync on that proposes every receipt and payment (settling
// bills against the invoices Pellora holds) beside the one-way run of that year.
//
// The stall probe is a precise 1 ms timer that records the longest gap between two of its
// ticks (less the interval): a 0 ms timer would spin the event loop while it waits for a
// reply and burn a core, which would count as the agent's CPU. `--probe-ms 0` uses one.

#include "api/pellora_api.h"
#include "app/process_tuning.h"
#include "app/settings_store.h"
#include "sim/pellora/pellora_sim.h"
#include "sim/sample/sample_company.h"
#include "sim/tally/tally_simulator.h"
#include "sync/invoice_links.h"
#include "sync/screen_sync.h"
#include "sync/sync_engine.h"
#include "tally/tally_client.h"
#include "tally/tally_readers.h"
#include "tally/tally_requests.h"
#include "tally/tally_source.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QXmlStreamReader>

#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroProcess>
#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <fcntl.h>
#include <time.h>
#endif

#ifndef FENBRIDGE_BENCH_BUILD_TYPE
#define FENBRIDGE_BENCH_BUILD_TYPE "unknown"
#endif

namespace {

using namespace fenbridge;

struct Options {
    int vouchers = 100000;
    int ledgers = 5000;
    quint32 seed = 42;
    int probeMs = 1;
    int twoWay = 10000; // vouchers of the smaller two-way year; 0 leaves the figure out
    int gapsOverMs = 0; // every gap of the event loop over this is listed; 0 lists none
};

void say(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// CPU seconds (user and system) of this process so far.
double cpuSeconds()
{
#if defined(__unix__) || defined(__APPLE__)
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
#else
    return double(std::clock()) / CLOCKS_PER_SEC;
#endif
}

// CPU seconds (user and system) of the calling thread so far: the event loop's own, apart from
// Qt's thread pool and the network threads; absent where the platform does not tell.
std::optional<double> threadCpuSeconds()
{
#if defined(__linux__)
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0)
        return std::nullopt;
    const auto seconds = [](const timeval &t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
#else
    return std::nullopt;
#endif
}

// Peak resident memory in MB: VmHWM on Linux, the rusage maximum elsewhere; absent when the
// platform tells neither.
std::optional<double> peakMemoryMb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmHWM:")) {
                const QList<QByteArray> parts = line.simplified().split(' ');
                if (parts.size() >= 2)
                    return parts[1].toDouble() / 1024.0;
            }
        }
    }
#if defined(__APPLE__)
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / (1024.0 * 1024.0); // bytes on macOS
#elif defined(__unix__)
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0; // kilobytes elsewhere
#else
    return std::nullopt;
#endif
}

QString mb(double bytes)
{
    return QString::number(bytes / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MB");
}

// --- The simulators' side (the child process) ----------------------------------------------

int serve(const Options &options)
{
    tallysim::sample::Options sample;
    sample.seed = options.seed;
    sample.vouchers = options.vouchers;
    sample.ledgers = options.ledgers;
    tallysim::TallySimulator tally(tallysim::sample::generate(sample));
    pellorasim::PelloraSimulator cloud;
    if (!tally.listen(0) || !cloud.listen(0)) {
        std::fputs("fenbridge_bench: the simulators could not listen\n", stderr);
        return 2;
    }
    say(QStringLiteral("READY %1 %2").arg(tally.port()).arg(cloud.port()));
#if defined(__unix__) || defined(__APPLE__)
    // Each line "cpu" on stdin is answered with our CPU seconds so far ("CPU 1.234"), so the
    // parent can tell the simulators' share of a run. The parent closes our stdin when it is
    // done (or gone): then we end too.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, qApp, [&input, &pending] {
        char buffer[64];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, qsizetype(n));
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            if (pending.left(end).trimmed() == "cpu")
                say(QStringLiteral("CPU %1").arg(cpuSeconds(), 0, 'f', 3));
            pending.remove(0, end + 1);
        }
    });
#endif
    return QCoreApplication::exec();
}

// --- The agent's side ------------------------------------------------------------------------

QCoro::Task<bool> companyOpen(TallyClient client, QString guid, QString name)
{
    const QList<TallyCompany> companies = co_await client.companies();
    for (const TallyCompany &c : companies)
        if (c.guid == guid && c.name == name)
            co_return true;
    co_return false;
}

// One request the agent sent to Tally, kept so that its reply can be fetched again after the
// run for the bare walk; a month's request carries its label.
struct SentRequest {
    QString text;
    QString month;
};

// Reads through TallyHttpSource and keeps the text of every request it sent (not the
// replies: those would weigh on the memory measured).
class RecordingSource : public TallySource {
public:
    RecordingSource(TallySource *inner, QString company)
        : _inner(inner), _company(std::move(company))
    {
    }
    QList<SentRequest> sent;

    QCoro::Task<QList<TallyGroup>> groups() override
    {
        sent.append({tallyrequests::groupsRequest(_company), {}});
        co_return co_await _inner->groups();
    }
    QCoro::Task<QList<TallyLedger>> ledgers(qint64 afterAlter = 0) override
    {
        sent.append({tallyrequests::ledgersRequest(_company, afterAlter), {}});
        co_return co_await _inner->ledgers(afterAlter);
    }
    QCoro::Task<QList<TallyLedger>> stockItems() override
    {
        sent.append({tallyrequests::stockItemsRequest(_company), {}});
        co_return co_await _inner->stockItems();
    }
    QCoro::Task<QList<TallyVoucher>> vouchers(QDate from, QDate to, qint64 afterAlter = 0) override
    {
        sent.append({tallyrequests::vouchersRequest(_company, from, to, afterAlter),
                     SyncEngine::monthLabel(QDate(from.year(), from.month(), 1))});
        co_return co_await _inner->vouchers(from, to, afterAlter);
    }

private:
    TallySource *_inner;
    QString _company;
};

// What the kernel tells of the event loop's own thread at a tick: for a long gap, whether it
// ran (our code, or the kernel on its behalf), waited to be scheduled, or slept (a lock).
struct ThreadSample {
    qint64 monotonicNs = 0; // CLOCK_MONOTONIC, to match a perf record taken with -k monotonic
    qint64 userUs = 0;
    qint64 systemUs = 0;
    qint64 minorFaults = 0;
    qint64 majorFaults = 0;
    qint64 voluntarySwitches = 0;   // it slept: a lock, a wait
    qint64 involuntarySwitches = 0; // it was preempted
    qint64 runNs = -1;              // time on a CPU, from schedstat
    qint64 queuedNs = -1;           // time runnable but waiting for a CPU, from schedstat
};

#if defined(__linux__)
ThreadSample threadSample(int schedstat)
{
    ThreadSample s;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    s.monotonicNs = qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    s.userUs = qint64(usage.ru_utime.tv_sec) * 1000000 + usage.ru_utime.tv_usec;
    s.systemUs = qint64(usage.ru_stime.tv_sec) * 1000000 + usage.ru_stime.tv_usec;
    s.minorFaults = usage.ru_minflt;
    s.majorFaults = usage.ru_majflt;
    s.voluntarySwitches = usage.ru_nvcsw;
    s.involuntarySwitches = usage.ru_nivcsw;
    char text[128];
    const ssize_t n = schedstat >= 0 ? ::pread(schedstat, text, sizeof text - 1, 0) : -1;
    if (n > 0) {
        text[n] = 0;
        long long run = 0;
        long long queued = 0;
        if (std::sscanf(text, "%lld %lld", &run, &queued) == 2) {
            s.runNs = run;
            s.queuedNs = queued;
        }
    }
    return s;
}
#endif

// One gap of the event loop over the threshold, with what its thread did meanwhile.
struct Gap {
    ThreadSample from;
    ThreadSample to;
    QString fromStage;
    QString toStage;
};

// The longest gap between two ticks of a timer, less its interval: how long the event loop
// went without a turn. Also the time spent in gaps over 100 ms. With a threshold
// (`--gaps-over MS`, Linux), every gap over it is kept with the event loop's thread's figures
// at its two ends.
class StallProbe {
public:
    explicit StallProbe(int intervalMs, int gapsOverMs = 0)
        : _intervalNs(qint64(intervalMs) * 1000000), _gapsOverNs(qint64(gapsOverMs) * 1000000)
    {
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setInterval(intervalMs);
        QObject::connect(&_timer, &QTimer::timeout, [this] { _tick(); });
#if defined(__linux__)
        if (_gapsOverNs > 0)
            _schedstat = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
#else
        _gapsOverNs = 0;                     // the thread's figures are read from Linux's own sources
#endif
    }
    ~StallProbe()
    {
#if defined(__linux__)
        if (_schedstat >= 0)
            ::close(_schedstat);
#endif
    }
    StallProbe(const StallProbe &) = delete;
    StallProbe &operator=(const StallProbe &) = delete;
    void start()
    {
        _clock.start();
        _last = 0;
        _sample();
        _timer.start();
    }
    void stop()
    {
        _tick();
        _timer.stop();
    }
    qint64 longestNs = 0;
    qint64 over100msNs = 0;
    qint64 ticks = 0;
    // The run's stage as the engine tells it, and the stages the longest stall began and
    // ended in.
    QString stage;
    QString longestFrom;
    QString longestTo;
    QList<Gap> gaps;

    // The kept gaps, one line each, and the thread they were measured on.
    void sayGaps() const
    {
        if (_gapsOverNs <= 0)
            return;
#if defined(__linux__)
        say(QStringLiteral("gaps over %1 ms of the event loop (thread %2; CLOCK_MONOTONIC "
                           "seconds; cpu = user+system of that thread, queued = runnable "
                           "but not on a CPU, vcs/ics = voluntary/involuntary switches):")
                .arg(_gapsOverNs / 1000000)
                .arg(qint64(::gettid())));
#endif
        for (const Gap &g : gaps) {
            const auto ms = [](qint64 ns) { return QString::number(ns / 1e6, 'f', 1); };
            const qint64 wall = g.to.monotonicNs - g.from.monotonicNs;
            const QString run =
                g.to.runNs >= 0 ? ms(g.to.runNs - g.from.runNs) : QStringLiteral("?");
            const QString queued =
                g.to.queuedNs >= 0 ? ms(g.to.queuedNs - g.from.queuedNs) : QStringLiteral("?");
            say(QStringLiteral("  gap %1 .. %2: %3 ms; ran %4 ms (user %5, system %6), queued "
                               "%7 ms, faults %8 minor %9 major, vcs %10 ics %11; \"%12\" .. "
                               "\"%13\"")
                    .arg(g.from.monotonicNs / 1e9, 0, 'f', 6)
                    .arg(g.to.monotonicNs / 1e9, 0, 'f', 6)
                    .arg(ms(wall), run)
                    .arg((g.to.userUs - g.from.userUs) / 1e3, 0, 'f', 1)
                    .arg((g.to.systemUs - g.from.systemUs) / 1e3, 0, 'f', 1)
                    .arg(queued)
                    .arg(g.to.minorFaults - g.from.minorFaults)
                    .arg(g.to.majorFaults - g.from.majorFaults)
                    .arg(g.to.voluntarySwitches - g.from.voluntarySwitches)
                    .arg(g.to.involuntarySwitches - g.from.involuntarySwitches)
                    .arg(g.fromStage, g.toStage));
        }
    }

private:
    void _sample()
    {
#if defined(__linux__)
        if (_gapsOverNs > 0)
            _lastSample = threadSample(_schedstat);
#endif
    }
    void _tick()
    {
        const qint64 now = _clock.nsecsElapsed();
        const qint64 gap = std::max<qint64>(0, now - _last - _intervalNs);
        _last = now;
        ++ticks;
        if (gap > longestNs) {
            longestNs = gap;
            longestFrom = _lastStage;
            longestTo = stage;
        }
        if (_gapsOverNs > 0) {
            const ThreadSample before = _lastSample;
            _sample();
            if (gap > _gapsOverNs)
                gaps.append({before, _lastSample, _lastStage, stage});
        }
        _lastStage = stage;
        if (gap > 100000000)
            over100msNs += gap;
    }
    qint64 _intervalNs;
    qint64 _gapsOverNs;
    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _last = 0;
    QString _lastStage;
    ThreadSample _lastSample;
    int _schedstat = -1;
};

// The simulators' CPU seconds so far, asked of the child process; absent when it does not
// answer.
QCoro::Task<std::optional<double>> simulatorCpu(QProcess *simulators)
{
    simulators->write("cpu\n");
    QByteArray answer;
    while (!answer.contains('\n')) {
        if (!co_await qCoro(simulators).waitForReadyRead(std::chrono::seconds(10)))
            co_return std::nullopt;
        answer += simulators->readAllStandardOutput();
    }
    const QList<QByteArray> words = answer.trimmed().split(' ');
    bool ok = false;
    const double seconds = words.size() == 2 && words[0] == "CPU" ? words[1].toDouble(&ok) : 0.0;
    if (!ok)
        co_return std::nullopt;
    co_return seconds;
}

// The bare walk: every token of the document, nothing built, fed in 64 KB pieces as a
// reader of a reply as it arrives would be. Namespace processing is off, as in the readers:
// replies carry undeclared "UDF:" prefixes.
qint64 bareWalk(const QByteArray &bytes)
{
    constexpr qsizetype piece = 64 * 1024;
    QXmlStreamReader reader;
    reader.setNamespaceProcessing(false);
    qsizetype fed = 0;
    qint64 elements = 0;
    for (;;) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++elements;
        } else if (token == QXmlStreamReader::EndDocument) {
            return elements;
        } else if (token == QXmlStreamReader::Invalid) {
            if (reader.error() != QXmlStreamReader::PrematureEndOfDocumentError ||
                fed >= bytes.size())
                return -1;
            const qsizetype n = std::min(piece, bytes.size() - fed);
            reader.addData(QByteArray::fromRawData(bytes.constData() + fed, n));
            fed += n;
        }
    }
}

// The 1-minute load average of the machine, when the platform tells it.
QString machineLoad()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("not known");
    return QString::fromLatin1(file.readAll().split(' ').value(0));
}

QCoro::Task<int> agent(quint16 tallyPort, quint16 cloudPort, Options options, QProcess *simulators)
{
    const QString tallyUrl = QStringLiteral("http://127.0.0.1:%1").arg(tallyPort);
    const QString cloudUrl = QStringLiteral("http://127.0.0.1:%1").arg(cloudPort);
    PelloraApi api(cloudUrl);
    co_await api.login(QString::fromLatin1(pellorasim::ownerUser),
                       QString::fromLatin1(pellorasim::ownerPassword));
    const TallyClient client(tallyUrl);
    const TallyConnectionResult found = co_await client.test();
    if (!found.succeeded() || found.companies.isEmpty()) {
        std::fputs("fenbridge_bench: the Tally simulator lists no company\n", stderr);
        co_return 2;
    }
    const TallyCompany company = found.companies.first();
    const QString loadBefore = machineLoad();

    // 1. The first sync.
    const std::optional<double> simulatorsBefore = co_await simulatorCpu(simulators);
    const double memoryBefore = peakMemoryMb().value_or(0.0);
    const double cpuBefore = cpuSeconds();
    const std::optional<double> loopCpuBefore = threadCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    StallProbe probe(options.probeMs, options.gapsOverMs);
    probe.start();
    SyncSummary summary;
    int openChecks = 0;
    QList<SentRequest> sent;
    {
        TallyHttpSource http(client, company.name);
        RecordingSource source(&http, company.name);
        SyncInputs in;
        in.source = &source;
        in.api = &api;
        in.log = [](const QString &) {};
        in.progress = [&probe](const SyncProgress &progress) { probe.stage = progress.stage; };
        in.stillOpen = [client, guid = company.guid, name = company.name, &openChecks]() {
            ++openChecks;
            return companyOpen(client, guid, name);
        };
        SyncEngine engine(std::move(in));
        summary = co_await engine.run(company);
        sent = std::move(source.sent);
    }
    probe.stop();
    const double seconds = wall.nsecsElapsed() / 1e9;
    const double cpu = cpuSeconds() - cpuBefore;
    const std::optional<double> loopCpuAfter = threadCpuSeconds();
    const std::optional<double> peak = peakMemoryMb();
    const std::optional<double> simulatorsAfter = co_await simulatorCpu(simulators);
    const QString loadAfter = machineLoad();

    // 2. Every reply the run read, fetched again (Tally's books have not changed) and walked
    // bare, one at a time; the CPU of the walks alone is counted.
    double walkCpu = 0;
    double readBytes = 0;
    double largestBytes = 0;
    QString largestRequest;
    QString largestLabel;
    const auto walked = [&](const QString &reply, int times) {
        // Cleaned first: the bare reader stops at the references Tally writes (&#4;).
        const QByteArray bytes = tallyreaders::clean(reply).toUtf8();
        const double start = cpuSeconds();
        for (int i = 0; i < times; ++i)
            bareWalk(bytes);
        walkCpu += cpuSeconds() - start;
        readBytes += double(bytes.size()) * times;
        return double(bytes.size());
    };
    for (const SentRequest &request : sent) {
        const double size = walked(co_await client.request(request.text), 1);
        if (!request.month.isEmpty() && size > largestBytes) {
            largestBytes = size;
            largestRequest = request.text;
            largestLabel = request.month;
        }
    }
    if (openChecks > 0)
        walked(co_await client.request(tallyrequests::companiesRequest()), openChecks);

    // The open check alone, as the run makes it before each batch: the company-list request
    // and its reading. The process's CPU, so the HTTP stack's threads (if any) count too.
    constexpr int checks = 200;
    const double checksCpuBefore = cpuSeconds();
    QElapsedTimer checksWall;
    checksWall.start();
    for (int i = 0; i < checks; ++i)
        std::ignore = co_await companyOpen(client, company.guid, company.name);
    const double checkCpuMs = (cpuSeconds() - checksCpuBefore) * 1000.0 / checks;
    const double checkWallMs = checksWall.nsecsElapsed() / 1e6 / checks;

    // 3. The readers against the bare walk on the largest month's reply, best of three each:
    // the reader of the body's bytes as they came, and the reader of its decoded text.
    // The transfer of that reply alone (request, receipt in pieces, no reading), best of three:
    // the process's CPU, so the HTTP stack's threads (if any) count too.
    double fetchCpuBest = 1e100;
    for (int round = 0; round < 3; ++round) {
        const double before = cpuSeconds();
        std::ignore = co_await client.requestPieces(largestRequest);
        fetchCpuBest = std::min(fetchCpuBest, cpuSeconds() - before);
    }
    const QList<QByteArray> largestPieces = co_await client.requestPieces(largestRequest);
    const QString largest = co_await client.request(largestRequest);
    const QByteArray cleaned = tallyreaders::clean(largest).toUtf8();
    double readerBest = 1e100;
    double textBest = 1e100;
    double walkBest = 1e100;
    qsizetype read = 0;
    qint64 elements = 0;
    for (int round = 0; round < 3; ++round) {
        QElapsedTimer t;
        t.start();
        read = tallyreaders::vouchersReader().read(largestPieces).size();
        readerBest = std::min(readerBest, t.nsecsElapsed() / 1e9);
        t.restart();
        tallyreaders::parseVouchers(largest);
        textBest = std::min(textBest, t.nsecsElapsed() / 1e9);
        t.restart();
        elements = bareWalk(cleaned);
        walkBest = std::min(walkBest, t.nsecsElapsed() / 1e9);
    }

    const double perSecond = summary.vouchers / std::max(seconds, 1e-9);
    say(QStringLiteral("Fenbridge benchmark (%1 build)")
            .arg(QStringLiteral(FENBRIDGE_BENCH_BUILD_TYPE)));
    say(QStringLiteral("company: %1 vouchers, %2 ledgers generated (seed %3)")
            .arg(options.vouchers)
            .arg(options.ledgers)
            .arg(options.seed));
    say(QStringLiteral("machine load (1-minute average): %1 before the run, %2 after; the "
                       "figures are noisy on a busy machine")
            .arg(loadBefore, loadAfter));
    say(QStringLiteral("first sync: %1").arg(summary.text()));
    say(QStringLiteral("  wall time              %1 s").arg(seconds, 0, 'f', 2));
    say(QStringLiteral("  vouchers per second    %1").arg(perSecond, 0, 'f', 0));
    say(QStringLiteral("  agent CPU              %1 s (%2 s per 1,000 vouchers)")
            .arg(cpu, 0, 'f', 2)
            .arg(cpu / std::max(1.0, summary.vouchers / 1000.0), 0, 'f', 3));
    if (simulatorsBefore && simulatorsAfter)
        say(QStringLiteral("  simulators' CPU        %1 s (Tally's and Pellora's, in their own "
                           "process)")
                .arg(*simulatorsAfter - *simulatorsBefore, 0, 'f', 2));
    else
        say(QStringLiteral("  simulators' CPU        not known (they did not answer)"));
    say(QStringLiteral("  replies read           %1 requests and %2 open checks, %3 in all")
            .arg(sent.size())
            .arg(openChecks)
            .arg(mb(readBytes)));
    say(QStringLiteral("  bare walk of them      %1 s CPU").arg(walkCpu, 0, 'f', 2));
    say(QStringLiteral("  one open check         %1 ms CPU, %2 ms wall (%3 checks in a row)")
            .arg(checkCpuMs, 0, 'f', 3)
            .arg(checkWallMs, 0, 'f', 3)
            .arg(checks));
    say(QStringLiteral("  agent CPU / bare walk  %1x")
            .arg(cpu / std::max(walkCpu, 1e-9), 0, 'f', 2));
    if (loopCpuBefore && loopCpuAfter) {
        const double loopCpu = *loopCpuAfter - *loopCpuBefore;
        say(QStringLiteral(
                "  of it the event loop   %1 s, %2x the bare walk (the rest: Qt's thread "
                "pool and network threads)")
                .arg(loopCpu, 0, 'f', 2)
                .arg(loopCpu / std::max(walkCpu, 1e-9), 0, 'f', 2));
    }
    say(QStringLiteral("  largest month's reply  %1 (%2)").arg(mb(largestBytes), largestLabel));
    say(QStringLiteral("  its transfer alone     %1 ms CPU (request and receipt, not read)")
            .arg(fetchCpuBest * 1000.0, 0, 'f', 1));
    if (peak) {
        const double largestMb = largestBytes / (1024.0 * 1024.0);
        say(QStringLiteral("  agent peak memory      %1 MB (%2 MB before the run): %3x the "
                           "largest month's reply; 2x + 50 MB is %4 MB")
                .arg(*peak, 0, 'f', 1)
                .arg(memoryBefore, 0, 'f', 1)
                .arg(*peak / std::max(largestMb, 1e-9), 0, 'f', 2)
                .arg(2 * largestMb + 50, 0, 'f', 1));
    } else {
        say(QStringLiteral("  agent peak memory      not known on this platform"));
    }
    say(QStringLiteral("  longest stall          %1 ms of the event loop; %2 s in stalls over "
                       "100 ms (%3 ms probe, %4 ticks)")
            .arg(probe.longestNs / 1e6, 0, 'f', 1)
            .arg(probe.over100msNs / 1e9, 0, 'f', 2)
            .arg(options.probeMs)
            .arg(probe.ticks));
    say(QStringLiteral("  the longest began in   \"%1\" and ended in \"%2\"")
            .arg(probe.longestFrom, probe.longestTo));
    probe.sayGaps();
    say(QStringLiteral("voucher reader on %1 (%2 vouchers, %3 elements):")
            .arg(largestLabel)
            .arg(read)
            .arg(elements));
    say(QStringLiteral("  reader of the bytes    %1 s, %2 MB/s")
            .arg(readerBest, 0, 'f', 3)
            .arg(largestBytes / (1024.0 * 1024.0) / readerBest, 0, 'f', 1));
    say(QStringLiteral("  reader of the text     %1 s, %2 MB/s (parseVouchers, once decoded)")
            .arg(textBest, 0, 'f', 3)
            .arg(largestBytes / (1024.0 * 1024.0) / textBest, 0, 'f', 1));
    say(QStringLiteral("  bare QXmlStreamReader  %1 s, %2 MB/s")
            .arg(walkBest, 0, 'f', 3)
            .arg(largestBytes / (1024.0 * 1024.0) / walkBest, 0, 'f', 1));
    say(QStringLiteral("  reader / bare walk     %1x the time (the reader of the text: %2x)")
            .arg(readerBest / walkBest, 0, 'f', 2)
            .arg(textBest / walkBest, 0, 'f', 2));
    co_return summary.status == QLatin1String("success") ? 0 : 1;
}

QCoro::Task<void> runAgent(quint16 tallyPort, quint16 cloudPort, Options options,
                           QProcess *simulators, int *exitCode)
{
    try {
        *exitCode = co_await agent(tallyPort, cloudPort, options, simulators);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "fenbridge_bench: %s\n", e.what());
        *exitCode = 2;
    }
    QCoreApplication::quit();
}

// --- The two-way figure ----------------------------------------------------------------------

// Counts the receipts and payments of two lines that settle bills: each of them needs the
// firm's invoices to be proposed.
class SettlingCount : public TallySource {
public:
    explicit SettlingCount(TallySource *inner) : _inner(inner) {}
    int receipts = 0;
    int payments = 0;

    QCoro::Task<QList<TallyGroup>> groups() override { return _inner->groups(); }
    QCoro::Task<QList<TallyLedger>> ledgers(qint64 afterAlter = 0) override
    {
        return _inner->ledgers(afterAlter);
    }
    QCoro::Task<QList<TallyLedger>> stockItems() override { return _inner->stockItems(); }
    QCoro::Task<QList<TallyVoucher>> vouchers(QDate from, QDate to, qint64 afterAlter = 0) override
    {
        QList<TallyVoucher> out = co_await _inner->vouchers(from, to, afterAlter);
        for (const TallyVoucher &v : out) {
            if (v.lines.size() != 2 || v.againstBills.isEmpty() || v.isCancelled || v.isOptional)
                continue;
            const QString type = v.type.trimmed().toLower();
            receipts += type == QLatin1String("receipt");
            payments += type == QLatin1String("payment");
        }
        co_return out;
    }

private:
    TallySource *_inner;
};

// The simulator's own switch: the company's watermarks back to 0 and two-way sync on.
QCoro::Task<bool> restartTwoWay(QString cloudUrl, QString guid)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(cloudUrl + QStringLiteral("/_sim/two-way-restart")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    std::unique_ptr<QNetworkReply> reply(
        manager.post(request, QByteArray("{\"guid\": \"") + guid.toUtf8() + QByteArray("\"}")));
    co_await qCoro(reply.get()).waitForFinished();
    co_return reply->error() == QNetworkReply::NoError;
}

struct TwoWayFigure {
    int vouchers = 0;
    double oneWaySeconds = 0;
    double twoWaySeconds = 0;
    double oneWayCpu = 0; // the agent's CPU seconds
    double twoWayCpu = 0;
    SyncSummary oneWay;
    SyncSummary twoWay;
    int proposed = 0;         // receipts and payments sent for approval
    int settlingReceipts = 0; // receipts that settle bills
    int settlingPayments = 0; // payments that settle bills
    qsizetype salesInvoices = 0;
    qsizetype purchaseInvoices = 0;
    qsizetype salesRows = 0;
    qsizetype purchaseRows = 0;
    double salesRead = 0;    // seconds for one read of the sales invoices
    double purchaseRead = 0; // and of the purchase invoices
    bool ok = false;

    // What reading the invoices for every settling voucher would add.
    double readEachTime() const
    {
        return settlingReceipts * salesRead + settlingPayments * purchaseRead;
    }
};

QCoro::Task<SyncSummary> firstRun(TallyClient client, PelloraApi *api, TallyCompany company,
                                  TallySource *source, SyncInputs in)
{
    in.source = source;
    in.api = api;
    in.stillOpen = [client, guid = company.guid, name = company.name]() {
        return companyOpen(client, guid, name);
    };
    SyncEngine engine(std::move(in));
    co_return co_await engine.run(company);
}

QCoro::Task<TwoWayFigure> twoWayAgent(quint16 tallyPort, quint16 cloudPort, int vouchers)
{
    TwoWayFigure f;
    f.vouchers = vouchers;
    const QString cloudUrl = QStringLiteral("http://127.0.0.1:%1").arg(cloudPort);
    PelloraApi api(cloudUrl);
    co_await api.login(QString::fromLatin1(pellorasim::ownerUser),
                       QString::fromLatin1(pellorasim::ownerPassword));
    const TallyClient client(QStringLiteral("http://127.0.0.1:%1").arg(tallyPort));
    const TallyConnectionResult found = co_await client.test();
    if (!found.succeeded() || found.companies.isEmpty())
        co_return f;
    const TallyCompany company = found.companies.first();
    TallyHttpSource http(client, company.name);

    // The one-way year; it also gives Pellora the year's bills as invoices.
    QElapsedTimer wall;
    wall.start();
    SyncInputs plain;
    plain.log = [](const QString &) {};
    double cpu = cpuSeconds();
    f.oneWay = co_await firstRun(client, &api, company, &http, plain);
    f.oneWaySeconds = wall.nsecsElapsed() / 1e9;
    f.oneWayCpu = cpuSeconds() - cpu;
    if (!co_await restartTwoWay(cloudUrl, company.guid))
        co_return f;

    // The same year with two-way on, receipts and payments all new.
    ScreenMemory receipts;
    ScreenMemory payments;
    receipts.old = MasterIdSet{};
    payments.old = MasterIdSet{};
    SyncInputs staging;
    int *proposed = &f.proposed;
    staging.log = [proposed](const QString &line) {
        if (line.endsWith(QLatin1String(": sent for approval")) &&
            (line.startsWith(QLatin1String("Receipt ")) ||
             line.startsWith(QLatin1String("Payment "))))
            ++*proposed;
    };
    staging.receipts = &receipts;
    staging.payments = &payments;
    SettlingCount counting(&http);
    wall.restart();
    cpu = cpuSeconds();
    f.twoWay = co_await firstRun(client, &api, company, &counting, staging);
    f.twoWaySeconds = wall.nsecsElapsed() / 1e9;
    f.twoWayCpu = cpuSeconds() - cpu;
    f.settlingReceipts = counting.receipts;
    f.settlingPayments = counting.payments;

    // One read of each kind of invoice, best of three.
    f.salesRead = f.purchaseRead = 1e100;
    for (int round = 0; round < 3; ++round) {
        wall.restart();
        const JsonRows sales = co_await api.invoices(Screen::receipt);
        f.salesRead = std::min(f.salesRead, wall.nsecsElapsed() / 1e9);
        wall.restart();
        const JsonRows purchases = co_await api.invoices(Screen::payment);
        f.purchaseRead = std::min(f.purchaseRead, wall.nsecsElapsed() / 1e9);
        f.salesRows = sales.size();
        f.purchaseRows = purchases.size();
        f.salesInvoices = InvoiceBook(sales).invoices().size();
        f.purchaseInvoices = InvoiceBook(purchases).invoices().size();
    }
    f.ok =
        f.oneWay.status == QLatin1String("success") && f.twoWay.status == QLatin1String("success");
    co_return f;
}

void sayTwoWay(const QList<TwoWayFigure> &figures)
{
    for (const TwoWayFigure &f : figures) {
        say(QStringLiteral("two-way, a year of %1 vouchers (%2 receipts and %3 payments settle "
                           "bills; Pellora holds %4 sales and %5 purchase invoices):")
                .arg(f.vouchers)
                .arg(f.settlingReceipts)
                .arg(f.settlingPayments)
                .arg(f.salesInvoices)
                .arg(f.purchaseInvoices));
        say(QStringLiteral("  one-way first sync     %1 s, agent CPU %2 s (%3)")
                .arg(f.oneWaySeconds, 0, 'f', 2)
                .arg(f.oneWayCpu, 0, 'f', 2)
                .arg(f.oneWay.text()));
        say(QStringLiteral("  two-way proposing run  %1 s, agent CPU %2 s (%3; %4 receipts and "
                           "payments proposed), %5x the one-way run")
                .arg(f.twoWaySeconds, 0, 'f', 2)
                .arg(f.twoWayCpu, 0, 'f', 2)
                .arg(f.twoWay.text())
                .arg(f.proposed)
                .arg(f.twoWaySeconds / std::max(f.oneWaySeconds, 1e-9), 0, 'f', 2));
        say(QStringLiteral("  one read of the invoices %1 s (%2 rows) for receipts, %3 s (%4 rows) "
                           "for payments; read for every settling voucher it would add %5 s")
                .arg(f.salesRead, 0, 'f', 3)
                .arg(f.salesRows)
                .arg(f.purchaseRead, 0, 'f', 3)
                .arg(f.purchaseRows)
                .arg(f.readEachTime(), 0, 'f', 1));
    }
    if (figures.size() == 2) {
        const TwoWayFigure &a = figures[0];
        const TwoWayFigure &b = figures[1];
        const auto ratio = [](double x, double y) { return y / std::max(x, 1e-9); };
        say(QStringLiteral("  the year doubled: one-way %1x, two-way %2x (agent CPU %3x and %4x); "
                           "reading the invoices for every settling voucher would grow %5x")
                .arg(ratio(a.oneWaySeconds, b.oneWaySeconds), 0, 'f', 2)
                .arg(ratio(a.twoWaySeconds, b.twoWaySeconds), 0, 'f', 2)
                .arg(ratio(a.oneWayCpu, b.oneWayCpu), 0, 'f', 2)
                .arg(ratio(a.twoWayCpu, b.twoWayCpu), 0, 'f', 2)
                .arg(ratio(a.readEachTime(), b.readEachTime()), 0, 'f', 2));
    }
}

QCoro::Task<void> runTwoWay(quint16 tallyPort, quint16 cloudPort, int vouchers,
                            QList<TwoWayFigure> *figures)
{
    try {
        figures->append(co_await twoWayAgent(tallyPort, cloudPort, vouchers));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "fenbridge_bench: two-way: %s\n", e.what());
        figures->append(TwoWayFigure{});
    }
    QCoreApplication::quit();
}

// One save of the settings file as a run ends, with two two-way memories of `ids` entries each
// (what a busy company's receipts and payments come to): how long until the write is answered,
// and the longest stall of the event loop meanwhile.
QCoro::Task<void> runSettingsSave(int ids, int probeMs)
{
    QTemporaryDir dir;
    fenbridge::SettingsStore store(dir.filePath(QStringLiteral("settings.json")));
    co_await store.open();
    fenbridge::SettingsStore::Writes writes;
    for (const QString &kind : {QStringLiteral("receipts"), QStringLiteral("payments")}) {
        fenbridge::ScreenMemory memory;
        memory.cutoff = ids;
        memory.old = fenbridge::MasterIdSet();
        for (int i = 0; i < ids; ++i) {
            const QString guid =
                QStringLiteral("%1-4f2a-9c1e-%2").arg(kind).arg(i, 12, 10, QLatin1Char('0'));
            memory.sent.insert(guid, 1000 + i % 500);
            memory.sentAt.insert(guid, 2 * i + 1);
            memory.old->insert(i);
        }
        writes.append({kind + QStringLiteral("_company-guid"), memory.toJson()});
    }
    StallProbe probe(probeMs);
    probe.start();
    QElapsedTimer clock;
    clock.start();
    const bool saved = co_await store.setValues(std::move(writes));
    const qint64 answeredNs = clock.nsecsElapsed();
    probe.stop();
    say(QStringLiteral("settings save, two memories of %1 ids each (%2 MB on disk):")
            .arg(ids)
            .arg(QFileInfo(store.path()).size() / 1e6, 0, 'f', 1));
    say(QStringLiteral("  answered after         %1 ms%2")
            .arg(answeredNs / 1e6, 0, 'f', 1)
            .arg(saved ? QString() : QStringLiteral(" (the save failed)")));
    say(QStringLiteral("  longest stall          %1 ms of the event loop meanwhile")
            .arg(probe.longestNs / 1e6, 0, 'f', 1));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Options options;
    bool serving = false;
    const QStringList args = QCoreApplication::arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString &arg = args[i];
        const auto number = [&](int &out) {
            if (i + 1 < args.size())
                out = std::max(1, args[++i].toInt());
        };
        if (arg == QLatin1String("--serve")) {
            serving = true;
        } else if (arg == QLatin1String("--vouchers")) {
            number(options.vouchers);
        } else if (arg == QLatin1String("--ledgers")) {
            number(options.ledgers);
        } else if (arg == QLatin1String("--two-way")) {
            if (i + 1 < args.size())
                options.twoWay = std::max(0, args[++i].toInt());
        } else if (arg == QLatin1String("--probe-ms")) {
            if (i + 1 < args.size())
                options.probeMs = std::max(0, args[++i].toInt());
        } else if (arg == QLatin1String("--gaps-over")) {
            if (i + 1 < args.size())
                options.gapsOverMs = std::max(0, args[++i].toInt());
        } else {
            std::fprintf(stderr,
                         "usage: fenbridge_bench [--vouchers N] [--ledgers N] [--two-way N] "
                         "[--probe-ms N] [--gaps-over MS]\n");
            return 2;
        }
    }
    if (serving)
        return serve(options);
    // The agent's side starts as the program does: among the stalls measured here are those
    // these settings prevent. The simulators' process keeps the allocator as it is.
    tuneAllocator();

    say(QStringLiteral("Generating %1 vouchers and %2 ledgers, starting both simulators...")
            .arg(options.vouchers)
            .arg(options.ledgers));
    // The simulators of one year in a child process; its ports, once it listens.
    const auto start = [](QProcess &simulators, int vouchers,
                          int ledgers) -> std::optional<std::pair<quint16, quint16>> {
        simulators.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        simulators.start(QCoreApplication::applicationFilePath(),
                         {QStringLiteral("--serve"), QStringLiteral("--vouchers"),
                          QString::number(vouchers), QStringLiteral("--ledgers"),
                          QString::number(ledgers)});
        QByteArray ready;
        while (!ready.contains('\n') && simulators.waitForReadyRead(300000))
            ready += simulators.readAllStandardOutput();
        const QList<QByteArray> words = ready.trimmed().split(' ');
        if (words.size() != 3 || words[0] != "READY")
            return std::nullopt;
        return std::pair{quint16(words[1].toUInt()), quint16(words[2].toUInt())};
    };
    const auto stop = [](QProcess &simulators) {
        simulators.closeWriteChannel();
        if (!simulators.waitForFinished(10000)) {
            simulators.kill();
            simulators.waitForFinished();
        }
    };

    int exitCode = 0;
    {
        QProcess simulators;
        const auto ports = start(simulators, options.vouchers, options.ledgers);
        if (!ports) {
            std::fputs("fenbridge_bench: the simulators did not start\n", stderr);
            simulators.kill();
            simulators.waitForFinished();
            return 2;
        }
        QTimer::singleShot(0, &app, [&] {
            runAgent(ports->first, ports->second, options, &simulators, &exitCode);
        });
        QCoreApplication::exec();
        stop(simulators);
    }

    // The two-way figure: a year, and a year twice as busy, each on simulators of its own.
    QList<TwoWayFigure> figures;
    for (const int vouchers : {options.twoWay, 2 * options.twoWay}) {
        if (options.twoWay <= 0)
            break;
        QProcess simulators;
        const auto ports = start(simulators, vouchers, vouchers / 20 + 100);
        if (!ports) {
            std::fputs("fenbridge_bench: the simulators did not start\n", stderr);
            simulators.kill();
            simulators.waitForFinished();
            return 2;
        }
        QTimer::singleShot(
            0, &app, [&, vouchers] { runTwoWay(ports->first, ports->second, vouchers, &figures); });
        QCoreApplication::exec();
        stop(simulators);
    }
    if (!figures.isEmpty())
        sayTwoWay(figures);

    if (options.twoWay > 0) {
        QTimer::singleShot(0, &app, [&] {
            [](int probeMs) -> QCoro::Task<void> {
                co_await runSettingsSave(100000, probeMs);
                QCoreApplication::quit();
            }(options.probeMs);
        });
        QCoreApplication::exec();
    }
    for (const TwoWayFigure &f : figures)
        if (!f.ok && exitCode == 0)
            exitCode = 1;
    return exitCode;
}
