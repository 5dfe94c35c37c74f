#include "tally_client.h"

#include "tally_readers.h"
#include "tally_requests.h"

#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <cstring>
#include <utility>

namespace fenbridge {

namespace {

// Objects of one exchange are released with deleteLater: the coroutine may resume inside
// the reply's finished() signal or inside abort(), where deleting them at once is unsafe.
struct LaterDeleter {
    void operator()(QObject *object) const
    {
        if (object)
            object->deleteLater();
    }
};

// The request body, readable once. Qt resends a request whose connection closed before any
// answer came; an import resent that way could create a voucher twice in Tally, so the body
// cannot be rewound and the exchange fails instead.
class OneShotBody : public QIODevice {
public:
    OneShotBody(QByteArray data, QObject *parent) : QIODevice(parent), _data(std::move(data))
    {
        open(QIODevice::ReadOnly);
    }

    bool isSequential() const override { return true; }
    bool reset() override { return false; }
    qint64 bytesAvailable() const override
    {
        return _data.size() - _pos + QIODevice::bytesAvailable();
    }

protected:
    qint64 readData(char *out, qint64 max) override
    {
        const qint64 n = std::min<qint64>(max, _data.size() - _pos);
        std::memcpy(out, _data.constData() + _pos, size_t(n));
        _pos += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray _data;
    qint64 _pos = 0;
};

QString limitText(std::chrono::milliseconds limit)
{
    if (limit.count() % 1000 == 0)
        return QStringLiteral("%1 seconds").arg(limit.count() / 1000);
    return QStringLiteral("%1 ms").arg(limit.count());
}

const QString timeoutMessage = QStringLiteral("Tally did not reply within 15 seconds.");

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

QCoro::Task<QList<QByteArray>> TallyClient::requestPieces(QString text) const
{
    if (const std::optional<QString> problem = addressProblem(url))
        throw TallyTransportError(*problem);
    // Copied before the first suspension: the client may be gone when the reply arrives.
    const QUrl target(url);
    const std::chrono::milliseconds bound = limit;
    const qint64 maxBody = maxReplyBytes;

    std::unique_ptr<QNetworkAccessManager, LaterDeleter> manager(new QNetworkAccessManager);
    QNetworkRequest request(target);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("text/xml; charset=utf-8"));
    request.setRawHeader("Connection", "close");
    // A redirect is an answer other than 200, not a hop to wherever it points.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);

    const QByteArray body = text.toUtf8();
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    std::unique_ptr<QNetworkReply, LaterDeleter> reply(
        manager->post(request, new OneShotBody(body, manager.get())));
    QPointer<QNetworkReply> watched(reply.get());
    const auto timedOut = std::make_shared<bool>(false);
    auto *timer = new QTimer(manager.get());
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, manager.get(), [watched, timedOut] {
        if (watched && !watched->isFinished()) {
            *timedOut = true;
            watched->abort();
        }
    });
    timer->start(bound);

    // Qt would hold a body of any size in memory: one that says or grows past the limit is
    // dropped as soon as that shows.
    const auto tooLarge = std::make_shared<bool>(false);
    const auto refuseOver = [watched, tooLarge, maxBody](qint64 size) {
        if (size > maxBody && watched && !watched->isFinished()) {
            *tooLarge = true;
            watched->abort();
        }
    };
    // The body is taken as it arrives, in pieces of at most pieceBytes, each read into once
    // and handed on as it is: a reader can read and free them one by one, and no piece is a
    // whole month of tens of MB.
    const auto pieces = std::make_shared<QList<QByteArray>>();
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, manager.get(),
                     [watched, refuseOver] {
                         const QVariant length =
                             watched ? watched->header(QNetworkRequest::ContentLengthHeader)
                                     : QVariant();
                         if (length.isValid())
                             refuseOver(length.toLongLong());
                     });
    QObject::connect(reply.get(), &QNetworkReply::downloadProgress, manager.get(),
                     [refuseOver](qint64 received, qint64) { refuseOver(received); });
    // At most a MB at a time: Qt hands a large reply over in blocks of several MB, and copying
    // one in a go would stall the event loop. What is left is read after the reply finished.
    const auto take = [pieces](QNetworkReply *from) {
        constexpr qint64 mostAtOnce = 1024 * 1024;
        qint64 left = std::min(from->bytesAvailable(), mostAtOnce);
        while (left > 0) {
            if (pieces->isEmpty() || pieces->last().size() >= pieceBytes) {
                QByteArray piece;
                piece.reserve(pieceBytes);
                pieces->append(std::move(piece));
            }
            QByteArray &last = pieces->last();
            const qsizetype at = last.size();
            const qsizetype room = qsizetype(std::min<qint64>(left, pieceBytes - at));
            last.resize(at + room);
            const qint64 got = from->read(last.data() + at, room);
            last.resize(at + qsizetype(std::max<qint64>(got, 0)));
            if (got <= 0)
                return;
            left -= got;
        }
    };
    QObject::connect(reply.get(), &QIODevice::readyRead, manager.get(), [watched, take] {
        if (watched)
            take(watched);
    });

    co_await reply.get();
    timer->stop();

    if (*timedOut)
        throw TallyTimeoutError(
            QStringLiteral("Tally did not reply within %1").arg(limitText(bound)));
    if (*tooLarge)
        throw TallyTransportError(
            QStringLiteral("Tally sent a reply larger than %1; it was not read")
                .arg(sizeText(maxBody)));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() != 200)
        throw TallyTransportError(QStringLiteral("Tally replied HTTP %1").arg(status.toInt()),
                                  status.toInt());
    // Where Qt would have sent the request again, it reports only "Unknown error".
    if (reply->error() == QNetworkReply::ContentReSendError)
        throw TallyTransportError(QStringLiteral("Tally closed the connection without replying"));
    if (reply->error() != QNetworkReply::NoError || !status.isValid())
        throw TallyTransportError(reply->errorString());
    // The rest in bounded reads, with a turn of the event loop every few milliseconds.
    QElapsedTimer slice;
    slice.start();
    while (reply->bytesAvailable() > 0) {
        take(reply.get());
        if (slice.elapsed() >= 8) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
            slice.restart();
        }
    }
    co_return std::move(*pieces);
}

QCoro::Task<TallyConnectionResult> TallyClient::test() const
{
    const TallyClient client = *this; // the test may outlive the caller's client
    TallyConnectionResult result;
    if (const std::optional<QString> problem = addressProblem(client.url)) {
        result.error = problem;
        co_return result;
    }
    QString reply;
    try {
        reply = co_await client.request(tallyrequests::companiesRequest());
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
        result.error = nothingAnswered(client.url, error.message());
        co_return result;
    } catch (const TallyError &error) {
        result.error = nothingAnswered(client.url, error.message());
        co_return result;
    }
    result.reached = true;
    try {
        result.companies = tallyreaders::parseCompanies(reply);
    } catch (const TallyFormatError &error) {
        result.error = QStringLiteral("Could not parse the reply: %1").arg(error.message());
        co_return result;
    }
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
