#pragma once

// The one channel to Tally's HTTP/XML server: posts a request, returns the reply text, and
// tests whether Tally answers and which companies are open in it.

#include "tally_models.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

namespace fenbridge {

// Base of the three Tally error kinds; message() is safe to show to the user.
class TallyError : public std::runtime_error {
public:
    explicit TallyError(const QString &message);
    QString message() const { return _message; }

private:
    QString _message;
};

// No complete reply arrived within the limit.
class TallyTimeoutError : public TallyError {
public:
    using TallyError::TallyError;
};

// The exchange failed, or Tally answered with a status other than 200.
class TallyTransportError : public TallyError {
public:
    using TallyError::TallyError;
};

// A reply is not well-formed XML; carries the parser's message.
class TallyFormatError : public TallyError {
public:
    using TallyError::TallyError;
};

// The outcome of TallyClient::test. It succeeded when reached and no error.
struct TallyConnectionResult {
    bool reached = false;
    std::optional<QString> error;
    std::optional<QString> activeCompany;
    QList<TallyCompany> companies;

    bool succeeded() const { return reached && !error.has_value(); }
};

class TallyClient {
public:
    static constexpr std::chrono::milliseconds defaultLimit{15000};
    static inline const QString defaultUrl = QStringLiteral("http://localhost:9000");

    explicit TallyClient(QString url = defaultUrl, std::chrono::milliseconds limit = defaultLimit);

    // Base URL of Tally's server as configured; parsed anew on every request.
    QString url;
    // Bound on one whole exchange, up to the last byte of the reply.
    std::chrono::milliseconds limit;
    // Told the number of malformed bytes of each reply that had any (read as U+FFFD), so
    // that a caller can tell text Tally really holds from text mended on the way. Optional.
    std::function<void(qsizetype)> onMalformed;

    // Posts one XML request and returns the reply text. Throws TallyTimeoutError or
    // TallyTransportError. Reads its fields before the first suspension, so the client may
    // go away while the request runs.
    QCoro::Task<QString> request(QString text) const;

    // Lists the companies open in Tally and the active one. Never throws.
    QCoro::Task<TallyConnectionResult> test() const;

    // UTF-8 with U+FFFD for every malformed sequence; never fails. `malformed`, when given,
    // receives the number of bytes that were not part of a well-formed sequence.
    static QString decodeReply(const QByteArray &body, qsizetype *malformed = nullptr);
    // The bytes of `body` that are not part of a well-formed UTF-8 sequence.
    static qsizetype malformedBytes(const QByteArray &body);
    // The text without the character references and characters an XML parser refuses.
    static QString clean(const QString &reply);
    // Throws TallyFormatError on a reply that is not well-formed.
    static QList<TallyCompany> parseCompanies(const QString &reply);
    static std::optional<QString> parseActiveCompany(const QString &reply);

    // The two fixed requests of test().
    static QString companiesRequest();
    static QString activeCompanyRequest();
};

} // namespace fenbridge
