#include "api/pellora_errors.h"

namespace fenbridge {

ApiException::ApiException(QString message_, bool sessionExpired_)
    : message(std::move(message_)), sessionExpired(sessionExpired_), _what(message.toUtf8())
{
}

QString sessionExpiredMessage()
{
    return QStringLiteral("Your session has expired. Sign in again.");
}

} // namespace fenbridge
