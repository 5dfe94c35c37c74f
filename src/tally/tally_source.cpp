#include "tally_source.h"

#include "tally_readers.h"
#include "tally_requests.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace fenbridge {

namespace {

// What a reader made of a reply on the thread pool; its error is raised on the event loop.
template <typename Records> struct ReadResult {
    Records records;
    qsizetype malformed = 0;
    std::exception_ptr error;
};

#if defined(__GLIBC__)
// Blocks of a MB and more (a month's reply, its text) go straight to the system and back.
// glibc would otherwise raise its threshold past them after the first such block is freed,
// and keep each month's buffers in its heap: a third more memory at the peak of a large
// sync, never returned.
void largeBlocksFromTheSystem()
{
    static const bool done = [] { return mallopt(M_MMAP_THRESHOLD, 1024 * 1024) == 1; }();
    Q_UNUSED(done);
}
#else
void largeBlocksFromTheSystem() {}
#endif

// Reads a reply on Qt's thread pool, so that the event loop keeps turning while a month's
// reply of tens of MB is read. The pure reader gets the pieces by value, frees each once read,
// and gives back only its records; the malformed-byte count is told on the event loop, before
// any error of the reader, as TallyClient::request would have told it.
template <typename Record>
QCoro::Task<QList<Record>> readOffLoop(QList<QByteArray> pieces,
                                       tallyreaders::BodyReader<Record> reader,
                                       std::function<void(qsizetype)> malformedSeen)
{
    largeBlocksFromTheSystem();
    // Held once, by the task: the pool calls its function with copies of its arguments, and a
    // piece that a copy still held would not be freed once read.
    struct Job {
        QList<QByteArray> pieces;
        tallyreaders::BodyReader<Record> reader;
    };
    auto job = std::make_shared<Job>(Job{std::move(pieces), std::move(reader)});
    QFuture<ReadResult<QList<Record>>> future = QtConcurrent::run([job] {
        ReadResult<QList<Record>> out;
        try {
            out.records = job->reader.read(std::exchange(job->pieces, {}), &out.malformed);
        } catch (...) {
            out.malformed = job->reader.malformed();
            out.error = std::current_exception();
        }
        return out;
    });
    job.reset();
    co_await qCoro(future).waitForFinished();
    // Taken out of the future, not copied: the caller's list is then its own, and changing
    // it does not copy a month of records.
    ReadResult<QList<Record>> read = future.takeResult();
    if (read.malformed > 0 && malformedSeen)
        malformedSeen(read.malformed);
    if (read.error)
        std::rethrow_exception(read.error);
    co_return std::move(read.records);
}

} // namespace

TallyHttpSource::TallyHttpSource(TallyClient client, QString company)
    : client(std::move(client)), company(std::move(company))
{
}

// Each reads its fields before the first suspension; the reply is read by a pure reader.

QCoro::Task<QList<TallyGroup>> TallyHttpSource::groups()
{
    const std::function<void(qsizetype)> malformedSeen = client.onMalformed;
    co_return co_await readOffLoop(
        co_await client.requestPieces(tallyrequests::groupsRequest(company)),
        tallyreaders::groupsReader(), malformedSeen);
}

QCoro::Task<QList<TallyLedger>> TallyHttpSource::ledgers(qint64 afterAlter)
{
    const std::function<void(qsizetype)> malformedSeen = client.onMalformed;
    co_return co_await readOffLoop(
        co_await client.requestPieces(tallyrequests::ledgersRequest(company, afterAlter)),
        tallyreaders::ledgersReader(), malformedSeen);
}

QCoro::Task<QList<TallyLedger>> TallyHttpSource::stockItems()
{
    const std::function<void(qsizetype)> malformedSeen = client.onMalformed;
    co_return co_await readOffLoop(
        co_await client.requestPieces(tallyrequests::stockItemsRequest(company)),
        tallyreaders::stockItemsReader(), malformedSeen);
}

QCoro::Task<QList<TallyVoucher>> TallyHttpSource::vouchers(QDate from, QDate to, qint64 afterAlter)
{
    const std::function<void(qsizetype)> malformedSeen = client.onMalformed;
    co_return co_await readOffLoop(co_await client.requestPieces(tallyrequests::vouchersRequest(
                                       company, from, to, afterAlter)),
                                   tallyreaders::vouchersReader(), malformedSeen);
}

} // namespace fenbridge
