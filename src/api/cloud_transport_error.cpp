/*
 * Holds the text twice, as UTF-8 for what() and unchanged for message().
 */
#include "api/cloud_transport_error.h"

namespace fenbridge {

CloudTransportError::CloudTransportError(const QString &message, bool timedOut)
    : std::runtime_error(message.toStdString()), _message(message), _timedOut(timedOut)
{
}

} // namespace fenbridge
