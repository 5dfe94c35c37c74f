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
// glibc, set once for the whole process before the first reply is read:
// - Blocks of a MB and more (a month's reply, its text) go straight to the system and back.
//   glibc would otherwise raise its threshold past them after the first such block is freed,
//   and keep each month's buffers in its heap: a third more memory at the peak of a large
//   sync, never returned.
// - No fast bins: a small block is merged with its free neighbours when it is freed, not
//   later. A month's records are a million small strings made on the pool and freed on the
//   event loop as the month is sent; in fast bins they piled up until one ordinary free on
//   the event loop merged them all at once, 30-70 ms at a million vouchers (more when the
//   machine is busy), once or twice a run in whichever month it fell.
void tuneTheAllocator()
{
    static const bool done = [] {
        return mallopt(M_MMAP_THRESHOLD, 1024 * 1024) == 1 && mallopt(M_MXFAST, 0) == 1;
    }();
    Q_UNUSED(done);
}
#else
void tuneTheAllocator() {}
#endif

// Reads a reply on Qt's thread pool as its body arrives, so that the event loop keeps turning
// while a month's reply of tens of MB is received and read, and no whole copy of it is held.
// The pieces that came while one read ran go to the pool together, to the same reader; one
// read runs at a time and the event loop touches the reader only between them. The reader's
// format error and the malformed-byte count come with the end of the body; the count is
// told on the event loop before the error is raised, as TallyClient::request would tell it.
template <typename Record>
QCoro::Task<QList<Record>> readAsItComes(TallyBody body, tallyreaders::BodyReader<Record> reader,
                                         std::function<void(qsizetype)> malformedSeen)
{
    tuneTheAllocator();
    const auto held = std::make_shared<tallyreaders::BodyReader<Record>>(std::move(reader));
    for (;;) {
        // Held once, by the task: the pool calls its function with copies of its arguments,
        // and a piece that a copy still held would not be freed once read.
        auto pieces = std::make_shared<QList<QByteArray>>(co_await body.next());
        const bool end = pieces->isEmpty();
        QFuture<ReadResult<QList<Record>>> future = QtConcurrent::run([held, pieces, end] {
            ReadResult<QList<Record>> out;
            try {
                for (QByteArray &piece : *pieces)
                    held->add(std::exchange(piece, QByteArray()));
                if (end)
                    out.records = held->finish();
            } catch (...) {
                out.error = std::current_exception();
            }
            out.malformed = held->malformed();
            return out;
        });
        pieces.reset();
        co_await qCoro(future).waitForFinished();
        // Taken out of the future, not copied: the caller's list is then its own, and changing
        // it does not copy a month of records.
        ReadResult<QList<Record>> read = future.takeResult();
        if (!end && !read.error)
            continue;
        if (end && read.malformed > 0 && malformedSeen)
            malformedSeen(read.malformed);
        if (read.error)
            std::rethrow_exception(read.error);
        co_return std::move(read.records);
    }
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
    co_return co_await readAsItComes(client.openBody(tallyrequests::groupsRequest(company)),
                                     tallyreaders::groupsReader(), malformedSeen);
}

QCoro::Task<QList<TallyLedger>> TallyHttpSource::ledgers(qint64 afterAlter)
{
    const std::function<void(qsizetype)> malformedSeen = client.onMalformed;
    co_return co_await readAsItComes(
        client.openBody(tallyrequests::ledgersRequest(company, afterAlter)),
        tallyreaders::ledgersReader(), malformedSeen);
}

QCoro::Task<QList<TallyLedger>> TallyHttpSource::stockItems()
{
    const std::function<void(qsizetype)> malformedSeen = client.onMalformed;
    co_return co_await readAsItComes(client.openBody(tallyrequests::stockItemsRequest(company)),
                                     tallyreaders::stockItemsReader(), malformedSeen);
}

QCoro::Task<QList<TallyVoucher>> TallyHttpSource::vouchers(QDate from, QDate to, qint64 afterAlter)
{
    const std::function<void(qsizetype)> malformedSeen = client.onMalformed;
    co_return co_await readAsItComes(
        client.openBody(tallyrequests::vouchersRequest(company, from, to, afterAlter)),
        tallyreaders::vouchersReader(), malformedSeen);
}

} // namespace fenbridge
