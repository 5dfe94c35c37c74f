/*
 * Words the failures of calls to Pellora for the user. A bad or refusing reply travels as an
 * ApiException whose words field decides in shown() whether the address goes in front, while a
 * call without a reply is put into a sentence by pelloraUnreachable. Both name the address through
 * pelloraAt, which drops any user name and password.
 */
#include "api/pellora_errors.h"

#include "api/cloud_transport_error.h"

#include <QUrl>

namespace fenbridge {

// _what is built from the member, because the parameter has been moved from by then; message must
// therefore stay declared before _what.
ApiException::ApiException(QString message_, bool sessionExpired_, Words words_)
    : message(std::move(message_)), sessionExpired(sessionExpired_), words(words_),
      _what(message.toUtf8())
{
}

ApiException ApiException::ours(QString message)
{
    return ApiException(std::move(message), false, Words::ours);
}

QString ApiException::shown(const QString &address) const
{
    if (words != Words::ours || sessionExpired)
        return message;
    return pelloraAt(address) + QStringLiteral(": ") + message;
}

QString sessionExpiredMessage()
{
    return QStringLiteral("Your session has expired. Sign in again.");
}

QString pelloraAt(const QString &address)
{
    return QStringLiteral("Pellora at ") + QUrl(address).toDisplayString(QUrl::RemoveUserInfo);
}

QString pelloraUnreachable(const CloudTransportError &error, const QString &address,
                           const QString &again)
{
    if (error.timedOut())
        return QStringLiteral("%1 did not answer in time. Tally is fine; %2 in a while")
            .arg(pelloraAt(address), again);
    return QStringLiteral("%1 could not be reached (%2). Tally is fine; check the internet "
                          "connection and %3")
        .arg(pelloraAt(address), error.message(), again);
}

} // namespace fenbridge
