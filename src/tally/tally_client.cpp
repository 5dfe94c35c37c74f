#include "tally_client.h"

#include "tally_readers.h"
#include "tally_requests.h"

#include "net/http_client.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>

#include <utility>

namespace fenbridge {

namespace {

QString limitText(std::chrono::milliseconds limit)
{
    if (limit.count() % 1000 == 0)
        return QStringLiteral("%1 seconds").arg(limit.count() / 1000);
    return QStringLiteral("%1 ms").arg(limit.count());
}

const QString timeoutMessage =
    QStringLiteral("Tally did not reply within 15 seconds. ") + tallyBusyAdvice();

// The failure of an exchange in the words of Tally's three kinds of error.
[[noreturn]] void raiseAsTally(const HttpTransportError &e, std::chrono::milliseconds bound)
{
    using Kind = HttpTransportError::Kind;
    switch (e.kind()) {
    case Kind::timedOut:
        throw TallyTimeoutError(
            QStringLiteral("Tally did not reply within %1. ").arg(limitText(bound)) +
            tallyBusyAdvice());
    case Kind::closedUnheard:
        throw TallyTransportError(QStringLiteral("Tally closed the connection without replying. ") +
                                  tallyBusyAdvice());
    case Kind::notHttp:
        throw TallyTransportError(
            QStringLiteral("Tally's answer was not valid HTTP (%1)").arg(e.message()), std::nullopt,
            true);
    case Kind::cutOff:
        throw TallyTransportError(
            QStringLiteral("Tally's answer was cut off (%1)").arg(e.message()), std::nullopt, true);
    case Kind::notSent:
    case Kind::connection:
        break;
    }
    throw TallyTransportError(e.message());
}

QString sizeText(qint64 bytes)
{
    constexpr qint64 kib = 1024;
    for (const auto &[unit, size] :
         {std::pair{"GiB", kib * kib * kib}, std::pair{"MiB", kib * kib}, std::pair{"KiB", kib}})
        if (bytes >= size && bytes % size == 0)
            return QStringLiteral("%1 %2").arg(bytes / size).arg(QLatin1String(unit));
    return QStringLiteral("%1 bytes").arg(bytes);
}

QString nothingAnswered(const QString &url, const QString &description)
{
    return QStringLiteral("Nothing answered at %1. Is Tally open with its HTTP server enabled "
                          "(F1 Help > Settings > Connectivity > Client/Server, port 9000)? (%2)")
        .arg(url, description);
}

// What a reader made of a reply on the thread pool; its error is raised on the event loop.
template <typename Records> struct ReadResult {
    Records records;
    qsizetype malformed = 0;
    std::exception_ptr error;
};

} // namespace

TallyClient::TallyClient(QString url, std::chrono::milliseconds limit)
    : url(std::move(url)), limit(limit)
{
}

QCoro::Task<QString> TallyClient::request(QString text) const
{
    // Copied before the first suspension: the client may be gone when the reply arrives.
    const std::function<void(qsizetype)> malformedSeen = onMalformed;
    const QByteArray body = joinPieces(co_await requestPieces(std::move(text)));
    qsizetype malformed = 0;
    QString decoded = tallyreaders::decodeReply(body, &malformed);
    if (malformed > 0 && malformedSeen)
        malformedSeen(malformed);
    co_return decoded;
}

QCoro::Task<QList<TallyCompany>> TallyClient::companies() const
{
    return readOnPoolAsItArrives(openBody(tallyrequests::companiesRequest()),
                                 tallyreaders::companiesReader(), onMalformed);
}

// The pieces that came while one read ran go to the pool together, to the same reader; one
// read runs at a time and the event loop touches the reader only between them. The reader's
// format error comes as soon as the body is known to be malformed (nothing more of it is read),
// the malformed-byte count with the end of the body or the error.
template <typename Record>
QCoro::Task<QList<Record>>
TallyClient::readOnPoolAsItArrives(TallyBody body, tallyreaders::BodyReader<Record> reader,
                                   std::function<void(qsizetype)> malformedSeen)
{
    const auto held = std::make_shared<tallyreaders::BodyReader<Record>>(std::move(reader));
    for (;;) {
        // Held once, by the task: the pool calls its function with copies of its arguments,
        // and a piece that a copy still held would not be freed once read.
        auto pieces = std::make_shared<QList<QByteArray>>(co_await body.next());
        const bool end = pieces->isEmpty();
        QFuture<ReadResult<QList<Record>>> future = QtConcurrent::run([held, pieces, end] {
            ReadResult<QList<Record>> out;
            try {
                bool malformed = false;
                for (QByteArray &piece : *pieces)
                    if (!held->add(std::exchange(piece, QByteArray()))) {
                        malformed = true;
                        break;
                    }
                // A body malformed so far stays so: its error comes now, and the exchange is
                // dropped rather than read to its end.
                if (malformed) {
                    held->finish();
                    throw TallyFormatError(QStringLiteral("The reply is not well-formed XML"));
                }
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
        if (read.malformed > 0 && malformedSeen)
            malformedSeen(read.malformed);
        if (read.error)
            std::rethrow_exception(read.error);
        co_return std::move(read.records);
    }
}

template QCoro::Task<QList<TallyCompany>>
    TallyClient::readOnPoolAsItArrives(TallyBody, tallyreaders::BodyReader<TallyCompany>,
                                       std::function<void(qsizetype)>);
template QCoro::Task<QList<TallyGroup>>
    TallyClient::readOnPoolAsItArrives(TallyBody, tallyreaders::BodyReader<TallyGroup>,
                                       std::function<void(qsizetype)>);
template QCoro::Task<QList<TallyLedger>>
    TallyClient::readOnPoolAsItArrives(TallyBody, tallyreaders::BodyReader<TallyLedger>,
                                       std::function<void(qsizetype)>);
template QCoro::Task<QList<TallyVoucher>>
    TallyClient::readOnPoolAsItArrives(TallyBody, tallyreaders::BodyReader<TallyVoucher>,
                                       std::function<void(qsizetype)>);

QByteArray TallyClient::joinPieces(QList<QByteArray> pieces)
{
    if (pieces.size() == 1)
        return std::move(pieces.first());
    qsizetype size = 0;
    for (const QByteArray &piece : pieces)
        size += piece.size();
    QByteArray body;
    body.reserve(size);
    for (QByteArray &piece : pieces) {
        body.append(piece);
        piece = QByteArray();
    }
    return body;
}

// One exchange with Tally, its body taken as it arrives (our own HTTP client: no thread and
// no manager per request, and a reply that never ends holds no more than its stream's bound).
struct TallyBody::Exchange {
    std::optional<QString> refused; // why the request was not sent
    std::chrono::milliseconds bound{0};
    qint64 maxBody = 0;
    std::optional<HttpStream> stream;
    bool answered = false; // Tally answered 200
    bool ended = false;
};

TallyBody::TallyBody(std::unique_ptr<Exchange> exchange) : _exchange(std::move(exchange)) {}
TallyBody::TallyBody(TallyBody &&) noexcept = default;
TallyBody &TallyBody::operator=(TallyBody &&) noexcept = default;
TallyBody::~TallyBody() = default;

QCoro::Task<QList<QByteArray>> TallyBody::next()
{
    Exchange &x = *_exchange;
    if (x.refused)
        throw TallyTransportError(*x.refused);
    if (x.ended)
        co_return {};
    std::optional<int> refusedWith;
    try {
        // Pieces go out only once Tally has answered 200: the body of any other answer is not
        // read.
        if (!x.answered) {
            const int status = co_await x.stream->status();
            if (status != 200)
                refusedWith = status;
            x.answered = status == 200;
        }
        if (!refusedWith) {
            QList<QByteArray> pieces = co_await x.stream->next();
            x.ended = pieces.isEmpty();
            co_return pieces;
        }
    } catch (const HttpTransportError &e) {
        raiseAsTally(e, x.bound);
    } catch (const HttpReplyTooLarge &) {
        throw TallyTransportError(
            QStringLiteral("Tally sent a reply larger than %1; it was not read")
                .arg(sizeText(x.maxBody)));
    }
    throw TallyTransportError(QStringLiteral("Tally replied HTTP %1").arg(*refusedWith),
                              *refusedWith);
}

TallyBody TallyClient::openBody(QString text) const
{
    auto x = std::make_unique<TallyBody::Exchange>();
    if (const std::optional<QString> problem = addressProblem(url)) {
        x->refused = problem;
        return TallyBody(std::move(x));
    }
    x->bound = limit;
    x->maxBody = maxReplyBytes;
    // Connection: close, as Tally's server expects; a redirect is an answer other than 200,
    // never followed; nothing is sent twice.
    x->stream.emplace(QUrl(url),
                      HttpHeaders{{QByteArrayLiteral("Content-Type"),
                                   QByteArrayLiteral("text/xml; charset=utf-8")}},
                      text.toUtf8(), limit, maxReplyBytes);
    return TallyBody(std::move(x));
}

QCoro::Task<QList<QByteArray>> TallyClient::requestPieces(QString text) const
{
    TallyBody body = openBody(std::move(text));
    QList<QByteArray> pieces;
    // What is read after the reply finished comes a MB at a time, with a turn of the event
    // loop every few milliseconds.
    QElapsedTimer slice;
    slice.start();
    for (;;) {
        QList<QByteArray> more = co_await body.next();
        if (more.isEmpty())
            break;
        pieces.append(std::move(more));
        if (slice.elapsed() >= 8) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
            slice.restart();
        }
    }
    co_return pieces;
}

QCoro::Task<TallyConnectionResult> TallyClient::test() const
{
    const TallyClient client = *this; // the test may outlive the caller's client
    TallyConnectionResult result;
    if (const std::optional<QString> problem = addressProblem(client.url)) {
        result.error = problem;
        co_return result;
    }
    try {
        result.companies = co_await client.companies();
    } catch (const TallyFormatError &error) {
        // Tally answered 200, so it was reached; its list could not be read.
        result.reached = true;
        result.error = QStringLiteral("Could not parse the reply: %1").arg(error.message());
        co_return result;
    } catch (const TallyTimeoutError &) {
        result.error = timeoutMessage;
        co_return result;
    } catch (const TallyTransportError &error) {
        // Tally answered, so it is running: the advice to open it would mislead.
        if (error.status) {
            result.error = QStringLiteral("Tally at %1 answered but refused the request (HTTP %2). "
                                          "Check Tally for an error message or an open dialog, "
                                          "then load the companies again.")
                               .arg(client.url)
                               .arg(*error.status);
            co_return result;
        }
        // Something answered there, but not as Tally does.
        if (error.answered) {
            result.error = QStringLiteral("Tally at %1 answered, but its answer could not be "
                                          "used: %2. Load the companies again; if this goes "
                                          "on, check that the address is Tally's.")
                               .arg(client.url, error.message());
            co_return result;
        }
        result.error = nothingAnswered(client.url, error.message());
        co_return result;
    } catch (const TallyError &error) {
        result.error = nothingAnswered(client.url, error.message());
        co_return result;
    }
    result.reached = true;
    try {
        result.activeCompany = tallyreaders::parseActiveCompany(
            co_await client.request(tallyrequests::activeCompanyRequest()));
    } catch (const TallyError &) {
        // Only the active company is unknown; the list stands.
        result.activeCompany.reset();
    }
    co_return result;
}

std::optional<QString> TallyClient::addressProblem(const QString &url)
{
    const QString &example = defaultUrl;
    if (url.trimmed().isEmpty())
        return QStringLiteral("Enter the Tally address, such as %1.").arg(example);
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (parsed.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
        !parsed.host().isEmpty())
        return std::nullopt;
    return QStringLiteral("The Tally address \"%1\" is not a web address. Enter it as "
                          "http://computer:port, such as %2.")
        .arg(url, example);
}

} // namespace fenbridge
