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
// QXmlStreamReader walk of the same text. Then the two-way figure, for a year and for a year
// twice as busy: a first run with two-way sync on that proposes every receipt and payment
// (settling bills against the invoices Pellora holds) beside the one-way run of that year.

#include "api/pellora_api.h"
#include "sim/pellora/pellora_sim.h"
#include "sim/sample/sample_company.h"
#include "sim/tally/tally_simulator.h"
#include "sync/invoice_links.h"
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

#include <QCoro/QCoroNetworkReply>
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

#ifndef FENBRIDGE_BENCH_BUILD_TYPE
#define FENBRIDGE_BENCH_BUILD_TYPE "unknown"
#endif

namespace {

using namespace fenbridge;

struct Options {
    int vouchers = 100000;
    int ledgers = 5000;
    quint32 seed = 42;
    int twoWay = 10000; // vouchers of the smaller two-way year; 0 leaves the figure out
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
        } else if (arg == QLatin1String("--two-way")) {
            if (i + 1 < args.size())
                options.twoWay = std::max(0, args[++i].toInt());
        } else {
            std::fprintf(stderr,
                         "usage: fenbridge_bench [--vouchers N] [--ledgers N] [--two-way N]\n");
            return 2;
        }
    }
    if (serving)
        return serve(options);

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

    say(QStringLiteral("Generating %1 vouchers and %2 ledgers, starting both simulators...")
            .arg(options.vouchers)
            .arg(options.ledgers));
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
        QTimer::singleShot(0, &app,
                           [&] { runAgent(ports->first, ports->second, options, &exitCode); });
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
    for (const TwoWayFigure &f : figures)
        if (!f.ok && exitCode == 0)
            exitCode = 1;
    return exitCode;
}
