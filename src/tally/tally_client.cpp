#include "tally_client.h"

#include "reply_walker.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>

#include <cstring>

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

} // namespace

TallyError::TallyError(const QString &message)
    : std::runtime_error(message.toStdString()), _message(message)
{
}

TallyClient::TallyClient(QString url, std::chrono::milliseconds limit)
    : url(std::move(url)), limit(limit)
{
}

QCoro::Task<QString> TallyClient::request(QString text) const
{
    // Copied before the first suspension: the client may be gone when the reply arrives.
    const QUrl target(url);
    const std::chrono::milliseconds bound = limit;
    const std::function<void(qsizetype)> malformedSeen = onMalformed;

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

    co_await reply.get();
    timer->stop();

    if (*timedOut)
        throw TallyTimeoutError(
            QStringLiteral("Tally did not reply within %1").arg(limitText(bound)));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() != 200)
        throw TallyTransportError(QStringLiteral("Tally replied HTTP %1").arg(status.toInt()));
    // Where Qt would have sent the request again, it reports only "Unknown error".
    if (reply->error() == QNetworkReply::ContentReSendError)
        throw TallyTransportError(QStringLiteral("Tally closed the connection without replying"));
    if (reply->error() != QNetworkReply::NoError || !status.isValid())
        throw TallyTransportError(reply->errorString());
    qsizetype malformed = 0;
    QString decoded = decodeReply(reply->readAll(), &malformed);
    if (malformed > 0 && malformedSeen)
        malformedSeen(malformed);
    co_return decoded;
}

QCoro::Task<TallyConnectionResult> TallyClient::test() const
{
    const TallyClient client = *this; // the test may outlive the caller's client
    TallyConnectionResult result;
    QString reply;
    try {
        reply = co_await client.request(companiesRequest());
    } catch (const TallyTimeoutError &) {
        result.error = timeoutMessage;
        co_return result;
    } catch (const TallyError &error) {
        result.error = QStringLiteral("Nothing answered at %1. Is Tally open with its HTTP server "
                                      "enabled (F1 Help > Settings > Connectivity > Client/Server, "
                                      "port 9000)? (%2)")
                           .arg(client.url, error.message());
        co_return result;
    }
    result.reached = true;
    try {
        result.companies = parseCompanies(reply);
    } catch (const TallyFormatError &error) {
        result.error = QStringLiteral("Could not parse the reply: %1").arg(error.message());
        co_return result;
    }
    try {
        result.activeCompany = parseActiveCompany(co_await client.request(activeCompanyRequest()));
    } catch (const TallyError &) {
        // Only the active company is unknown; the list stands.
        result.activeCompany.reset();
    }
    co_return result;
}

QString TallyClient::decodeReply(const QByteArray &body, qsizetype *malformed)
{
    // Stateless: a sequence cut short at the end is replaced too, not kept for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(body);
    if (malformed)
        *malformed = decoder.hasError() ? malformedBytes(body) : 0;
    return text;
}

qsizetype TallyClient::malformedBytes(const QByteArray &body)
{
    const auto *p = reinterpret_cast<const unsigned char *>(body.constData());
    const qsizetype n = body.size();
    qsizetype bad = 0;
    qsizetype i = 0;
    while (i < n) {
        const unsigned char lead = p[i];
        int length = 0;
        unsigned char low = 0x80; // range of the first continuation byte
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0; // overlong
            else if (lead == 0xED)
                high = 0x9F; // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90; // overlong
            else if (lead == 0xF4)
                high = 0x8F; // above U+10FFFF
        }
        int good = 0; // bytes of the sequence that are well-formed so far
        if (length > 0) {
            good = 1;
            while (good < length && i + good < n) {
                const unsigned char c = p[i + good];
                const unsigned char from = good == 1 ? low : 0x80;
                const unsigned char to = good == 1 ? high : 0xBF;
                if (c < from || c > to)
                    break;
                ++good;
            }
        }
        if (length > 0 && good == length) {
            i += length;
        } else {
            // The lead and the continuation bytes it took are replaced together.
            bad += qMax(1, good);
            i += qMax(1, good);
        }
    }
    return bad;
}

QString TallyClient::clean(const QString &reply)
{
    QString out;
    out.reserve(reply.size());
    qsizetype pos = 0;
    while (pos < reply.size())
        pos = detail::cleanSome(reply, pos, reply.size() - pos, out);
    return out;
}

QList<TallyCompany> TallyClient::parseCompanies(const QString &reply)
{
    QList<TallyCompany> companies;
    detail::ReplyWalker::walk(
        reply, {QStringLiteral("COMPANY")}, [&](const detail::XmlTree &tree, int i) {
            TallyCompany company;
            if (const auto attribute = tree.attribute(i, u"NAME"))
                company.name = *attribute;
            else
                company.name = tree.child(i, QLatin1StringView("NAME")).value_or(QString());
            company.guid = tree.child(i, QLatin1StringView("GUID")).value_or(QString());
            company.startingFrom =
                detail::eightDigitDate(tree.child(i, QLatin1StringView("STARTINGFROM")));
            company.booksFrom =
                detail::eightDigitDate(tree.child(i, QLatin1StringView("BOOKSFROM")));
            company.endingAt = detail::eightDigitDate(tree.child(i, QLatin1StringView("ENDINGAT")));
            if (!company.name.isEmpty())
                companies.append(std::move(company));
        });
    return companies;
}

std::optional<QString> TallyClient::parseActiveCompany(const QString &reply)
{
    std::optional<QString> result;
    std::optional<QString> currentCompany;
    detail::ReplyWalker::walk(reply, {QStringLiteral("RESULT"), QStringLiteral("CURRENTCOMPANY")},
                              [&](const detail::XmlTree &tree, int i) {
                                  if (tree.isNamed(i, u"RESULT")) {
                                      if (!result)
                                          result = tree.trimmedText(i);
                                  } else if (!currentCompany) {
                                      currentCompany = tree.trimmedText(i);
                                  }
                              });
    // Every RESULT comes before every CURRENTCOMPANY; only the first of them counts.
    const std::optional<QString> first = result ? result : currentCompany;
    if (!first || first->isEmpty())
        return std::nullopt;
    return first;
}

QString TallyClient::companiesRequest()
{
    return QStringLiteral(
        "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>"
        "Collection</TYPE><ID>PLRCompanies</ID></HEADER>\n"
        "<BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"
        "</STATICVARIABLES>\n"
        "<TDL><TDLMESSAGE><COLLECTION NAME=\"PLRCompanies\" ISMODIFY=\"No\"><TYPE>Company</TYPE>\n"
        "<FETCH>Name, GUID, StartingFrom, BooksFrom, EndingAt</FETCH></COLLECTION></TDLMESSAGE>"
        "</TDL>\n"
        "</DESC></BODY></ENVELOPE>");
}

QString TallyClient::activeCompanyRequest()
{
    return QStringLiteral(
        "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>"
        "Function</TYPE><ID>$$CurrentCompany</ID></HEADER>\n"
        "<BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"
        "</STATICVARIABLES></DESC></BODY></ENVELOPE>");
}

} // namespace fenbridge
