#include "api/pellora_api.h"
#include "pellora_envelope_p.h"

#include "net/http_client.h"

#include <QHostAddress>

namespace fenbridge {

using envelope::_decode;
using envelope::_find;
using envelope::_uri;

namespace {

QByteArray encodeBody(const Json &body)
{
    const std::string text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

// Every request carries the password or the session token: plain http is for this
// machine only, where nothing crosses a network. A name is not resolved to decide it
// (a name can point anywhere); "localhost" and loopback addresses are this machine.
bool carriesSecretsUnencrypted(const QUrl &url)
{
    if (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0 ||
        url.host().isEmpty())
        return false;
    if (url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return false;
    QHostAddress address;
    return !(address.setAddress(url.host()) && address.isLoopback());
}

QString plainHttpRefused(const QUrl &url)
{
    const QString origin = url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery |
                                        QUrl::RemoveFragment | QUrl::RemoveUserInfo)
                               .toString();
    return QStringLiteral("Nothing was sent to %1: plain http to another machine would carry "
                          "the password and the session unencrypted. Use the service's "
                          "https:// address.")
        .arg(origin);
}

// The address a redirect to https points at, without the request's own path, so that it
// reads as an address to sign in to; nothing when the reply is no such redirect.
std::optional<QString> httpsRedirect(const HttpReply &reply, const QString &path)
{
    if (reply.status != 301 && reply.status != 302 && reply.status != 307 && reply.status != 308)
        return std::nullopt;
    const QUrl target(QString::fromUtf8(reply.location).trimmed(), QUrl::StrictMode);
    if (!target.isValid() || target.host().isEmpty() ||
        target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    QString address =
        target.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString();
    if (address.endsWith(path))
        address.chop(path.size());
    return address;
}

} // namespace

PelloraApi::PelloraApi(QString baseUrl, std::chrono::milliseconds requestLimit,
                       std::chrono::milliseconds signInLimit)
    : _baseUrl(std::move(baseUrl)), _requestLimit(requestLimit), _signInLimit(signInLimit),
      _client(std::make_unique<HttpClient>(maxReplyBytes))
{
}

PelloraApi::~PelloraApi() = default;

bool PelloraApi::mayApprove() const
{
    if (!_userRole)
        return true;
    const QString role = _userRole->toLower();
    return role == QLatin1String("owner") || role == QLatin1String("partner");
}

QCoro::Task<PelloraApi::Exchange> PelloraApi::_exchange(QString path, QByteArray body,
                                                        std::optional<QString> token,
                                                        std::chrono::milliseconds limit)
{
    QUrl url = _uri(_baseUrl, path);
    if (carriesSecretsUnencrypted(url))
        throw ApiException(plainHttpRefused(url));

    HttpHeaders headers{
        {QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json; charset=UTF-8")}};
    if (token)
        headers.append({QByteArrayLiteral("X-Session-Token"), token->toUtf8()});
    headers.append(
        {QByteArrayLiteral("User-Agent"), QByteArrayLiteral("Fenbridge/" FENBRIDGE_VERSION)});

    HttpReply reply;
    try {
        reply = co_await _client->post(std::move(url), std::move(headers), std::move(body), limit);
    } catch (const HttpReplyTooLarge &) {
        throw ApiException(
            QStringLiteral("Pellora sent a reply larger than %1 MiB; it was not read")
                .arg(maxReplyBytes / (1024 * 1024)));
    } catch (const HttpTransportError &e) {
        // At sign-in (no token yet) the caller words a transport error as "could not reach":
        // wrong once Pellora has begun to answer.
        if (!token && e.replyBegan()) {
            if (e.kind() == HttpTransportError::Kind::notHttp)
                throw ApiException::ours(
                    QStringLiteral("reached, but its answer was not HTTP (%1); try signing in "
                                   "again in a while")
                        .arg(e.message()));
            throw ApiException::ours(
                QStringLiteral("reached, but it stopped answering halfway (%1); try signing in "
                               "again")
                    .arg(e.message()));
        }
        throw CloudTransportError(e.message(), e.timedOut());
    }
    // Redirects are not followed (a redirect would carry the session header to wherever
    // it points). One to https says where the service now is; other 3xx answers are read
    // like any other reply.
    if (const auto address = httpsRedirect(reply, path))
        throw ApiException::ours(
            QStringLiteral("the server asks for %1: use that address").arg(*address));
    co_return Exchange{reply.status, reply.body};
}

std::optional<QString> PelloraApi::firmNameIn(const Json &data)
{
    for (const char *key : {"firm_name", "firmName", "billing_account_name", "entity_name",
                            "company_name", "business_name"}) {
        if (auto found = _find(data, key))
            return found;
    }
    return std::nullopt;
}

QCoro::Task<void> PelloraApi::login(QString userName, QString password)
{
    const Json body{{"username", toJsonString(userName)},
                    {"password", toJsonString(password)},
                    {"mode", "app"}};
    const Exchange exchange = co_await _exchange(QStringLiteral("/ca/login"), encodeBody(body),
                                                 std::nullopt, _signInLimit);
    bool unreadable = false;
    const Json reply = _decode(exchange.body, exchange.httpCode, &unreadable);

    const Json &token = jsonMember(reply, "sessionToken");
    const bool signedIn = exchange.httpCode == 200 &&
                          jsonIsNumberOne(jsonMember(reply, "status")) && token.is_string() &&
                          !token.get_ref<const std::string &>().empty();
    if (!signedIn) {
        // A blank message would leave the user with an empty banner.
        const QString message = jsonTextOr(jsonMember(reply, "message"));
        if (unreadable)
            throw ApiException::ours(message);
        // A refused sign-in is a wrong name or password far more often than a fault of the
        // service: its text stays the plain one the sign-in screen has always shown.
        if (message.trimmed().isEmpty())
            throw ApiException(QStringLiteral("Sign-in failed"));
        throw ApiException(message);
    }

    const Json &data = jsonMember(reply, "data");
    _sessionToken = fromJsonString(token.get_ref<const std::string &>());
    _firmName = firmNameIn(data);
    _userRole = _find(data, "user_role");
    // An id of 0 or below would name no account: it counts as absent.
    _billingAccountId =
        data.is_object() ? jsonId(jsonMember(data, "billing_account_id")) : std::nullopt;
}

QCoro::Task<Json> PelloraApi::_post(QString path, Json body)
{
    return _postText(std::move(path), encodeBody(body));
}

QCoro::Task<Json> PelloraApi::_postText(QString path, QByteArray body)
{
    const Exchange exchange = co_await _send(std::move(path), std::move(body));
    bool unreadable = false;
    Json reply = _decode(exchange.body, exchange.httpCode, &unreadable);
    _judge(exchange.httpCode, jsonMember(reply, "status"), jsonMember(reply, "message"),
           unreadable);
    co_return reply;
}

QCoro::Task<PelloraApi::Exchange> PelloraApi::_send(QString path, QByteArray body)
{
    if (!_sessionToken)
        throw ApiException(QStringLiteral("Not signed in"), true);
    const QString token = *_sessionToken;
    co_return co_await _exchange(std::move(path), std::move(body), token, _requestLimit);
}

void PelloraApi::_judge(int httpCode, const Json &status, const Json &message, bool unreadable)
{
    if (httpCode == 401 || (message.is_string() && message == "Invalid Session")) {
        _sessionToken.reset();
        throw ApiException(sessionExpiredMessage(), true);
    }
    if (jsonIsNumberOne(status))
        return;

    const QString text = jsonTextOr(message);
    if (unreadable)
        throw ApiException::ours(text);
    if (text.trimmed().isEmpty())
        throw ApiException::ours(QStringLiteral("Request failed (HTTP %1)").arg(httpCode));
    throw ApiException(text);
}

} // namespace fenbridge
