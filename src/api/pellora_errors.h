#pragma once

// What the cloud client raises when the service refuses a call or answers unreadably.
// (A time-out or a broken connection is a CloudTransportError: no complete reply came.)

#include <QByteArray>
#include <QString>
#include <exception>

namespace fenbridge {

// A failure that the service reports or that the client finds in a reply. `message` is
// for the user, shown and logged unchanged; `sessionExpired` is true only for
// "Not signed in" and sessionExpiredMessage().
class ApiException : public std::exception {
public:
    explicit ApiException(QString message, bool sessionExpired = false);
    const char *what() const noexcept override { return _what.constData(); }

    QString message;
    bool sessionExpired = false;

private:
    QByteArray _what;
};

// "Your session has expired. Sign in again.": the error of a call the service no longer
// takes the session for, and the message the application shows when that ends the session.
QString sessionExpiredMessage();

} // namespace fenbridge
