#pragma once

// The one channel to Tally's HTTP/XML server: posts a request, returns the reply text, and
// tests whether Tally answers and which companies are open in it. The HTTP exchange only:
// the request texts are tally_requests', the readers of the replies tally_readers'.

#include "tally_errors.h"
#include "tally_models.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace fenbridge {

namespace tallyreaders {
template <typename Record> class BodyReader;
}

// The outcome of TallyClient::test. It succeeded when reached and no error.
struct TallyConnectionResult {
    bool reached = false;
    std::optional<QString> error;
    std::optional<QString> activeCompany;
    QList<TallyCompany> companies;

    bool succeeded() const { return reached && !error.has_value(); }
};

// The body of one reply as it arrives (TallyClient::openBody). The exchange is dropped when
// this goes.
class TallyBody {
public:
    TallyBody(TallyBody &&) noexcept;
    TallyBody &operator=(TallyBody &&) noexcept;
    ~TallyBody();

    // The pieces of the body that arrived since the last call (at least one, at most
    // TallyClient::pieceBytes each), once Tally has answered 200; none once the body is
    // complete. Throws TallyTimeoutError or TallyTransportError as TallyClient::request does,
    // at the latest instead of saying that the body is complete.
    QCoro::Task<QList<QByteArray>> next();

    struct Exchange;

private:
    friend class TallyClient;
    explicit TallyBody(std::unique_ptr<Exchange> exchange);
    std::unique_ptr<Exchange> _exchange;
};

class TallyClient {
public:
    static constexpr std::chrono::milliseconds defaultLimit{15000};
    static inline const QString defaultUrl = QStringLiteral("http://localhost:9000");
    // Far above a real month's export (tens of MB for a large company).
    static constexpr qint64 defaultMaxReplyBytes = qint64(1) << 30;

    explicit TallyClient(QString url = defaultUrl, std::chrono::milliseconds limit = defaultLimit);

    // Base URL of Tally's server as configured; parsed anew on every request.
    QString url;
    // Bound on one whole exchange, up to the last byte of the reply.
    std::chrono::milliseconds limit;
    // The largest reply body taken, in bytes; a larger one fails the request unread.
    qint64 maxReplyBytes = defaultMaxReplyBytes;
    // Told the number of malformed bytes of each reply that had any (read as U+FFFD), so
    // that a caller can tell text Tally really holds from text mended on the way. Optional.
    std::function<void(qsizetype)> onMalformed;

    // Posts one XML request and returns the reply text. Throws TallyTimeoutError or
    // TallyTransportError (also for a reply past maxReplyBytes). Reads its fields before
    // the first suspension, so the client may go away while the request runs.
    QCoro::Task<QString> request(QString text) const;
    // The same exchange, with the reply body in pieces of at most pieceBytes (not joined,
    // not decoded, onMalformed not told): for a caller that reads a large reply off the event
    // loop, piece by piece. Taking each piece as it comes keeps the event loop from copying a
    // month's reply of tens of MB in one go.
    QCoro::Task<QList<QByteArray>> requestPieces(QString text) const;
    static constexpr qsizetype pieceBytes = 64 * 1024;
    // The same exchange, started at once, its body handed over piece by piece as it arrives:
    // for a caller that reads a reply while the rest is still coming. Takes its fields now, so
    // the client may go away.
    TallyBody openBody(QString text) const;

    // The pieces as one body; each piece is freed once copied.
    static QByteArray joinPieces(QList<QByteArray> pieces);

    // Reads a body as it arrives with one of tally_readers' BodyReaders, on Qt's thread pool,
    // so that the event loop keeps turning while a month's reply of tens of MB is received and
    // read, and no whole copy of it is held. The malformed-byte count is told (when there are
    // any) once the body has ended, before the reader's error is raised, as request tells
    // onMalformed. For TallyCompany, TallyGroup, TallyLedger and TallyVoucher.
    template <typename Record>
    static QCoro::Task<QList<Record>>
    readOnPoolAsItArrives(TallyBody body, tallyreaders::BodyReader<Record> reader,
                          std::function<void(qsizetype)> malformedSeen);

    // The companies open in Tally (the company-list request), read off the reply's bytes by
    // readOnPoolAsItArrives as parseCompanies reads their decoded text, without a decoded copy;
    // onMalformed is told as request tells it, also when the list cannot be read. Throws as request
    // does, and TallyFormatError as parseCompanies does. Takes its fields now, as request does.
    QCoro::Task<QList<TallyCompany>> companies() const;

    // Lists the companies open in Tally and the active one. Never throws.
    QCoro::Task<TallyConnectionResult> test() const;

    // Why `url` cannot be Tally's address (not an http or https address with a host), or null.
    // Such an address is refused before anything is sent.
    static std::optional<QString> addressProblem(const QString &url);
};

} // namespace fenbridge
