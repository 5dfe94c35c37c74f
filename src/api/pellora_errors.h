#pragma once

// What the cloud client raises when the service refuses a call or answers unreadably.
// (A time-out or a broken connection is a CloudTransportError: no complete reply came.)

#include <QByteArray>
#include <QString>
#include <exception>

namespace fenbridge {

class CloudTransportError;

// A failure that the service reports or that the client finds in a reply. `message` is
// for the user, logged unchanged; `sessionExpired` is true only for "Not signed in" and
// sessionExpiredMessage().
class ApiException : public std::exception {
public:
    // Whose words `message` is. The service's own are shown as they are; ours describe a
    // reply we could not use ("Unexpected reply from the server (HTTP 502)") and say nothing
    // by themselves of which side failed, so the screens put the side in front (shown()).
    enum class Words { service, ours };

    explicit ApiException(QString message, bool sessionExpired = false,
                          Words words = Words::service);
    // Our own words about a reply, never a session end.
    static ApiException ours(QString message);

    const char *what() const noexcept override { return _what.constData(); }

    // What the user reads: the service's words, and the session texts, as they are; ours
    // after "Pellora at {address}: ".
    QString shown(const QString &address) const;

    QString message;
    bool sessionExpired = false;
    Words words = Words::service;

private:
    QByteArray _what;
};

// "Your session has expired. Sign in again.": the error of a call the service no longer
// takes the session for, and the message the application shows when that ends the session.
QString sessionExpiredMessage();

// "Pellora at {address}", the address without any user name or password in it.
QString pelloraAt(const QString &address);

// A call to Pellora that got no reply, for the user: the side, its address, that Tally is
// fine, and `again` as the next step ("sync again", "try again"):
//   "Pellora at {address} did not answer in time. Tally is fine; {again} in a while"
//   "Pellora at {address} could not be reached ({error}). Tally is fine; check the internet
//    connection and {again}"
QString pelloraUnreachable(const CloudTransportError &error, const QString &address,
                           const QString &again);

} // namespace fenbridge
