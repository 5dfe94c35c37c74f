#pragma once

// The three kinds of failure of an exchange with Tally. The readers raise the format error
// and include only this, not the transport.

#include <QString>
#include <optional>
#include <stdexcept>

namespace fenbridge {

// What a user can do when Tally is silent: it answers one request at a time, and a long
// report or export on its screen holds every request back.
inline QString tallyBusyAdvice()
{
    return QStringLiteral("Tally may be busy with a report or a large export: wait until it is "
                          "done, then press \"Tally to Pellora\" again, and check that Tally is "
                          "still open.");
}

// Base of the three Tally error kinds; message() is safe to show to the user.
class TallyError : public std::runtime_error {
public:
    explicit TallyError(const QString &message)
        : std::runtime_error(message.toStdString()), _message(message)
    {
    }
    QString message() const { return _message; }

private:
    QString _message;
};

// No complete reply arrived within the limit.
class TallyTimeoutError : public TallyError {
public:
    using TallyError::TallyError;
};

// The exchange failed, or Tally answered with a status other than 200 (then `status` holds
// it: Tally was reached, it refused the request). `answered`: something answered at Tally's
// address (a status, or a reply that broke off or was not HTTP).
class TallyTransportError : public TallyError {
public:
    explicit TallyTransportError(const QString &message, std::optional<int> status = std::nullopt,
                                 bool answered = false)
        : TallyError(message), status(status), answered(answered || status.has_value())
    {
    }
    std::optional<int> status;
    bool answered;
};

// A reply is not well-formed XML; carries the parser's message.
class TallyFormatError : public TallyError {
public:
    using TallyError::TallyError;
};

} // namespace fenbridge
