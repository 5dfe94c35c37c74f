#pragma once

// The error of an exchange with the cloud service that produced no complete reply:
// the whole-exchange limit passed, or the connection failed. It is not a refusal by
// the service (that is an ApiException), and it leaves the session as it was.

#include <QByteArray>
#include <QString>
#include <stdexcept>

namespace fenbridge {

class CloudTransportError : public std::runtime_error {
public:
    CloudTransportError(const QString &message, bool timedOut);

    // The HTTP client's description of the failure, or the time-out wording. Never
    // contains the session token or the password.
    QString message() const { return _message; }
    // True when no complete reply arrived within the limit.
    bool timedOut() const { return _timedOut; }

private:
    QString _message;
    bool _timedOut;
};

} // namespace fenbridge
