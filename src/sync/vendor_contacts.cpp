/*
 * Filters the optional contact and registration fields of each ledger, builds a JSON body from
 * what remains, and sends the bodies one after another. A ledger with nothing usable yields no
 * body and causes no request. A refused ledger does not stop the rest: it is reported, counted and
 * passed over, while an expired session ends the run by exception. Malformed registration values
 * are dropped without a message.
 */
#include "sync/vendor_contacts.h"

namespace fenbridge {

namespace {

// Matched against the whole value, case-sensitive: lower-case input is upper-cased first.
QRegularExpression whole(const char *pattern)
{
    // Anchoring both ends keeps a longer text from passing because a part of it fits: ABCDE1234FX
    // is not taken for a PAN.
    return QRegularExpression(QRegularExpression::anchoredPattern(QLatin1String(pattern)));
}

std::optional<QString> checked(const QRegularExpression &shape, const QString &value)
{
    if (value.isEmpty() || !shape.match(value).hasMatch())
        return std::nullopt;
    return value;
}

// A value that is absent or only blanks is not there.
std::optional<QString> present(const std::optional<QString> &value)
{
    // The trimmed copy serves only the test; the value returned keeps its outer blanks, so
    // detailsBody trims the address itself.
    if (!value || value->trimmed().isEmpty())
        return std::nullopt;
    return value;
}

} // namespace

const QRegularExpression &VendorContacts::_pan()
{
    static const QRegularExpression shape = whole("[A-Z]{5}[0-9]{4}[A-Z]");
    return shape;
}

const QRegularExpression &VendorContacts::_gstin()
{
    // Fifteen characters in all. Without the Unicode properties option \d matches ASCII digits
    // only, and the last character is tested for its form alone.
    static const QRegularExpression shape = whole("\\d{2}[A-Z]{5}\\d{4}[A-Z][A-Z0-9]Z[A-Z0-9]");
    return shape;
}

const QRegularExpression &VendorContacts::_pincode()
{
    static const QRegularExpression shape = whole("\\d{6}");
    return shape;
}

std::optional<QString> VendorContacts::pan(const std::optional<QString> &value)
{
    return value ? checked(_pan(), value->trimmed().toUpper()) : std::nullopt;
}

std::optional<QString> VendorContacts::gstin(const std::optional<QString> &value)
{
    return value ? checked(_gstin(), value->trimmed().toUpper()) : std::nullopt;
}

std::optional<QString> VendorContacts::pincode(const std::optional<QString> &value)
{
    if (!value)
        return std::nullopt;
    QString digits;
    // Drops white space inside the value as well as around it: "560 001" becomes 560001, while
    // 560-001 keeps its hyphen and fails the shape.
    for (const QChar c : *value)
        if (!c.isSpace())
            digits.append(c);
    return checked(_pincode(), digits);
}

std::optional<Json> VendorContacts::contactBody(qint64 companyId, const TallyLedger &ledger)
{
    const std::optional<QString> phone = present(ledger.phone);
    const std::optional<QString> email = present(ledger.email);
    if (!phone && !email)
        return std::nullopt;
    Json body = Json::object();
    body["companyId"] = companyId;
    body["ledgerGuid"] = toJsonString(ledger.guid);
    if (phone)
        body["phone"] = toJsonString(*phone);
    if (email)
        body["email"] = toJsonString(*email);
    return body;
}

std::optional<Json> VendorContacts::detailsBody(qint64 companyId, const TallyLedger &ledger)
{
    Json body = Json::object();
    body["companyId"] = companyId;
    body["ledgerGuid"] = toJsonString(ledger.guid);
    // The body already holds two keys, so its emptiness cannot show whether a detail was added;
    // this flag does.
    bool any = false;
    const auto add = [&](const char *key, const std::optional<QString> &value) {
        if (!value)
            return;
        body[key] = toJsonString(*value);
        any = true;
    };
    if (const auto address = present(ledger.address))
        add("address", address->trimmed());
    add("pincode", pincode(ledger.pinCode));
    add("gst", gstin(ledger.gstin));
    add("pan", pan(ledger.pan));
    if (!any)
        return std::nullopt;
    return body;
}

// The list and the callbacks are taken by value, so the coroutine's frame owns them across each
// suspension and the loop's references stay valid.
QCoro::Task<int> stageContacts(PelloraApi *api, qint64 companyId, QList<TallyLedger> ledgers,
                               LineFunction log, LineFunction problem)
{
    int failures = 0;
    for (const TallyLedger &ledger : ledgers) {
        std::optional<Json> body = VendorContacts::contactBody(companyId, ledger);
        if (!body)
            continue;
        try {
            co_await api->partyContact(std::move(*body));
        } catch (const ApiException &e) {
            // Rethrown unchanged: the remaining ledgers are not tried, and the count so far is not
            // returned.
            if (e.sessionExpired)
                throw;
            const QString line = ledger.name + QStringLiteral(": contact not sent: ") + e.message;
            // Calling an empty std::function would throw, so either callback may be left empty.
            if (log)
                log(line);
            if (problem)
                problem(line);
            ++failures;
        }
    }
    co_return failures;
}

QCoro::Task<int> stageDetails(PelloraApi *api, qint64 companyId, QList<TallyLedger> ledgers,
                              LineFunction log, LineFunction problem)
{
    int failures = 0;
    const auto say = [&](const QString &line) {
        if (log)
            log(line);
    };
    for (const TallyLedger &ledger : ledgers) {
        std::optional<Json> body = VendorContacts::detailsBody(companyId, ledger);
        if (!body)
            continue;
        QString answer;
        try {
            answer = co_await api->partyDetails(std::move(*body));
        } catch (const ApiException &e) {
            if (e.sessionExpired)
                throw;
            const QString line = ledger.name + QStringLiteral(": details not sent: ") + e.message;
            say(line);
            if (problem)
                problem(line);
            ++failures;
            // Skips the check of the answer, which was not assigned when the request threw.
            continue;
        }
        // Any other answer passes silently: it is neither logged nor counted as a failure.
        if (answer == QLatin1String("set"))
            say(ledger.name + QStringLiteral(": details saved"));
        else if (answer == QLatin1String("staged"))
            say(ledger.name + QStringLiteral(": different details sent for approval"));
    }
    co_return failures;
}

} // namespace fenbridge
