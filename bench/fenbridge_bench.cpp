// fenbridge_bench: how fast a first sync of a large company runs, and what it costs.
//
// The agent side runs in this process: the real TallyHttpSource, PelloraApi and SyncEngine.
// Both simulators run in a child process of this same program (started with --serve), so
// that the CPU time and the peak memory measured here are the agent's alone. Everything
// talks over loopback.
//
// Figures: vouchers per second of the whole run, the agent's CPU seconds per 1,000 vouchers,
// its peak resident memory (beside the largest month's reply and the whole year's replies),
// and the voucher reader's throughput on the largest month's reply beside a bare
// QXmlStreamReader walk of the same text.

#include "api/pellora_api.h"
#include "sim/pellora/pellora_sim.h"
#include "sim/sample/sample_company.h"
#include "sim/tally/tally_simulator.h"
#include "sync/sync_engine.h"
#include "tally/tally_client.h"
#include "tally/tally_readers.h"
#include "tally/tally_requests.h"
#include "tally/tally_source.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <QXmlStreamReader>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
#include <unistd.h>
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
    // The parent closes our stdin when it is done (or gone): then we end too.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, qApp, [&input] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
        }
    });
#endif
    return QCoreApplication::exec();
}

// --- The agent's side ------------------------------------------------------------------------

QCoro::Task<bool> companyOpen(TallyClient client, QString guid, QString name)
{
    const QString reply = co_await client.request(tallyrequests::companiesRequest());
    for (const TallyCompany &c : tallyreaders::parseCompanies(reply))
        if (c.guid == guid && c.name == name)
            co_return true;
    co_return false;
}

// Reads through TallyHttpSource and adds up the time spent waiting for each kind of read, so
// that the figures show how much of the run is the simulators' share.
class TimedSource : public TallySource {
public:
    explicit TimedSource(TallySource *inner) : _inner(inner) {}
    double masterSeconds = 0;
    double voucherSeconds = 0;

    QCoro::Task<QList<TallyGroup>> groups() override
    {
        QElapsedTimer t;
        t.start();
        QList<TallyGroup> out = co_await _inner->groups();
        masterSeconds += t.nsecsElapsed() / 1e9;
        co_return out;
    }
    QCoro::Task<QList<TallyLedger>> ledgers(qint64 afterAlter = 0) override
    {
        QElapsedTimer t;
        t.start();
        QList<TallyLedger> out = co_await _inner->ledgers(afterAlter);
        masterSeconds += t.nsecsElapsed() / 1e9;
        co_return out;
    }
    QCoro::Task<QList<TallyLedger>> stockItems() override
    {
        QElapsedTimer t;
        t.start();
        QList<TallyLedger> out = co_await _inner->stockItems();
        masterSeconds += t.nsecsElapsed() / 1e9;
        co_return out;
    }
    QCoro::Task<QList<TallyVoucher>> vouchers(QDate from, QDate to, qint64 afterAlter = 0) override
    {
        QElapsedTimer t;
        t.start();
        QList<TallyVoucher> out = co_await _inner->vouchers(from, to, afterAlter);
        voucherSeconds += t.nsecsElapsed() / 1e9;
        co_return out;
    }

private:
    TallySource *_inner;
};

QCoro::Task<bool> timedOpen(TallyClient client, QString guid, QString name, double *seconds,
                            int *checks)
{
    QElapsedTimer t;
    t.start();
    const bool open = co_await companyOpen(client, guid, name);
    *seconds += t.nsecsElapsed() / 1e9;
    ++*checks;
    co_return open;
}

// The bare walk: every token of the document, nothing built. Namespace processing is off, as
// in the reader: replies carry undeclared "UDF:" prefixes.
qint64 bareWalk(const QString &text)
{
    QXmlStreamReader reader(text);
    reader.setNamespaceProcessing(false);
    qint64 elements = 0;
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement)
            ++elements;
    }
    return reader.hasError() ? -1 : elements;
}

QCoro::Task<int> agent(quint16 tallyPort, quint16 cloudPort, Options options)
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

    // 1. The first sync.
    const double memoryBefore = peakMemoryMb().value_or(0.0);
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    SyncSummary summary;
    double openSeconds = 0;
    int openChecks = 0;
    double masterSeconds = 0;
    double voucherSeconds = 0;
    {
        TallyHttpSource http(client, company.name);
        TimedSource source(&http);
        SyncInputs in;
        in.source = &source;
        in.api = &api;
        in.log = [](const QString &) {};
        in.stillOpen = [client, guid = company.guid, name = company.name, &openSeconds,
                        &openChecks]() {
            return timedOpen(client, guid, name, &openSeconds, &openChecks);
        };
        SyncEngine engine(std::move(in));
        summary = co_await engine.run(company);
        masterSeconds = source.masterSeconds;
        voucherSeconds = source.voucherSeconds;
    }
    const double seconds = wall.nsecsElapsed() / 1e9;
    const double cpu = cpuSeconds() - cpuBefore;
    const std::optional<double> peak = peakMemoryMb();

    // 2. The replies month by month, one at a time; the largest is kept for the reader.
    QString largest;
    QString largestLabel;
    double yearBytes = 0;
    for (QDate month(company.startingFrom->year(), company.startingFrom->month(), 1);
         month <= *company.syncTo(); month = month.addMonths(1)) {
        const QDate to = std::min(month.addMonths(1).addDays(-1), *company.syncTo());
        QString reply = co_await client.request(tallyrequests::vouchersRequest(
            company.name, std::max(month, *company.startingFrom), to, 0));
        yearBytes += double(reply.toUtf8().size());
        if (reply.size() > largest.size()) {
            largest = std::move(reply);
            largestLabel = SyncEngine::monthLabel(month);
        }
    }
    const double replyBytes = double(largest.toUtf8().size());

    // 3. The reader against the bare walk on the same text, best of three each.
    const QString cleaned = tallyreaders::clean(largest);
    double readerBest = 1e100;
    double walkBest = 1e100;
    qsizetype read = 0;
    qint64 elements = 0;
    for (int round = 0; round < 3; ++round) {
        QElapsedTimer t;
        t.start();
        read = tallyreaders::parseVouchers(largest).size();
        readerBest = std::min(readerBest, t.nsecsElapsed() / 1e9);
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
    say(QStringLiteral("first sync: %1").arg(summary.text()));
    say(QStringLiteral("  wall time              %1 s").arg(seconds, 0, 'f', 2));
    say(QStringLiteral("  vouchers per second    %1").arg(perSecond, 0, 'f', 0));
    say(QStringLiteral("  waiting for Tally      %1 s for the month reads, %2 s for the masters, "
                       "%3 s for %4 open checks")
            .arg(voucherSeconds, 0, 'f', 2)
            .arg(masterSeconds, 0, 'f', 2)
            .arg(openSeconds, 0, 'f', 2)
            .arg(openChecks));
    say(QStringLiteral("  the rest (Pellora and the agent) %1 s")
            .arg(seconds - voucherSeconds - masterSeconds - openSeconds, 0, 'f', 2));
    say(QStringLiteral("  agent CPU per 1,000    %1 s (%2 s in all)")
            .arg(cpu / std::max(1.0, summary.vouchers / 1000.0), 0, 'f', 3)
            .arg(cpu, 0, 'f', 2));
    if (peak)
        say(QStringLiteral("  agent peak memory      %1 MB (%2 MB before the run)")
                .arg(*peak, 0, 'f', 1)
                .arg(memoryBefore, 0, 'f', 1));
    else
        say(QStringLiteral("  agent peak memory      not known on this platform"));
    say(QStringLiteral("  largest month's reply  %1 (%2); the year's replies %3")
            .arg(mb(replyBytes), largestLabel, mb(yearBytes)));
    say(QStringLiteral("voucher reader on %1 (%2 vouchers, %3 elements):")
            .arg(largestLabel)
            .arg(read)
            .arg(elements));
    say(QStringLiteral("  parseVouchers          %1 s, %2 MB/s")
            .arg(readerBest, 0, 'f', 3)
            .arg(replyBytes / (1024.0 * 1024.0) / readerBest, 0, 'f', 1));
    say(QStringLiteral("  bare QXmlStreamReader  %1 s, %2 MB/s")
            .arg(walkBest, 0, 'f', 3)
            .arg(replyBytes / (1024.0 * 1024.0) / walkBest, 0, 'f', 1));
    say(QStringLiteral("  reader / bare walk     %1x the time")
            .arg(readerBest / walkBest, 0, 'f', 2));
    co_return summary.status == QLatin1String("success") ? 0 : 1;
}

QCoro::Task<void> runAgent(quint16 tallyPort, quint16 cloudPort, Options options, int *exitCode)
{
    try {
        *exitCode = co_await agent(tallyPort, cloudPort, options);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "fenbridge_bench: %s\n", e.what());
        *exitCode = 2;
    }
    QCoreApplication::quit();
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
        } else {
            std::fprintf(stderr, "usage: fenbridge_bench [--vouchers N] [--ledgers N]\n");
            return 2;
        }
    }
    if (serving)
        return serve(options);

    say(QStringLiteral("Generating %1 vouchers and %2 ledgers, starting both simulators...")
            .arg(options.vouchers)
            .arg(options.ledgers));
    QProcess simulators;
    simulators.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    simulators.start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--serve"), QStringLiteral("--vouchers"),
                      QString::number(options.vouchers), QStringLiteral("--ledgers"),
                      QString::number(options.ledgers)});
    QByteArray ready;
    while (!ready.contains('\n') && simulators.waitForReadyRead(300000))
        ready += simulators.readAllStandardOutput();
    const QList<QByteArray> words = ready.trimmed().split(' ');
    if (words.size() != 3 || words[0] != "READY") {
        std::fputs("fenbridge_bench: the simulators did not start\n", stderr);
        simulators.kill();
        simulators.waitForFinished();
        return 2;
    }

    int exitCode = 0;
    QTimer::singleShot(0, &app, [&] {
        runAgent(quint16(words[1].toUInt()), quint16(words[2].toUInt()), options, &exitCode);
    });
    QCoreApplication::exec();

    simulators.closeWriteChannel();
    if (!simulators.waitForFinished(10000)) {
        simulators.kill();
        simulators.waitForFinished();
    }
    return exitCode;
}
