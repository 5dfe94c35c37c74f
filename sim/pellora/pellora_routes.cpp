/*
 * Reads call bodies strictly, converts values between Qt and JSON, signs users in and joins the
 * two route lists into one table. The readers go through member(), which turns an absent key into
 * null, and they end a bad call by throwing a Refusal, so code after a read can rely on the type
 * it asked for. Sign-in appends a session to the shared State, and later calls are matched against
 * it by token. accountForLedger ties a received ledger to one account and stores the account's id
 * on the ledger, so repeated deliveries update that account instead of adding another.
 */
#include "pellora_routes.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace pellorasim::routes {

namespace {
// Marked noreturn because the readers use the value straight after their check. The dispatcher
// catches the Refusal and answers HTTP 200 with "status" 0.
[[noreturn]] void refuse(const QString &message)
{
    throw Refusal{message};
}

QString name(const char *key)
{
    return QString::fromLatin1(key);
}

// Compares two passwords in time that does not depend on where they differ.
bool sameSecret(const QString &a, const QString &b)
{
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    // A difference in length already counts as a mismatch, so the zero padding below cannot make a
    // password equal to the same one followed by zero bytes.
    unsigned diff = x.size() == y.size() ? 0u : 1u;
    const qsizetype n = std::max(x.size(), y.size());
    for (qsizetype i = 0; i < n; ++i) {
        const auto cx = static_cast<unsigned char>(i < x.size() ? x[i] : 0);
        const auto cy = static_cast<unsigned char>(i < y.size() ? y[i] : 0);
        diff |= static_cast<unsigned>(cx ^ cy);
    }
    return diff == 0;
}

QString newToken()
{
    // 32 bytes from the system's generator, written as 64 hex digits. The buffer starts
    // uninitialized and is filled completely by the next call.
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return QString::fromLatin1(bytes.toHex());
}
} // namespace

// An absent key and a body that is no object both yield the shared null, so the optional readers
// treat a missing member and an explicit null alike. The reference points into the object passed
// in and must not outlive it.
const Json &member(const Json &object, const char *key)
{
    static const Json absent;
    if (!object.is_object())
        return absent;
    const auto it = object.find(key);
    return it == object.end() ? absent : *it;
}

QString str(const Json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

Json js(const QString &text)
{
    return Json(text.toStdString());
}
Json js(const std::optional<QString> &text)
{
    return text ? js(*text) : Json(nullptr);
}

Json rows(Json list)
{
    Json data = Json::object();
    data["rs0"] = std::move(list);
    return data;
}

QString lower(const QString &name)
{
    return name.trimmed().toLower();
}
QString money(double amount)
{
    return QString::number(amount, 'f', 2);
}

// Blank text counts as empty when allowEmpty is false, but the text comes back untrimmed: " A1 "
// passes and keeps its spaces, so callers that need a key trim it themselves.
QString needText(const Json &object, const char *key, bool allowEmpty)
{
    const Json &value = member(object, key);
    if (!value.is_string())
        refuse(QStringLiteral("\"%1\" must be text").arg(name(key)));
    QString text = str(value);
    if (!allowEmpty && text.trimmed().isEmpty())
        refuse(QStringLiteral("\"%1\" must not be empty").arg(name(key)));
    return text;
}

std::optional<QString> optText(const Json &object, const char *key)
{
    const Json &value = member(object, key);
    if (value.is_null())
        return std::nullopt;
    if (!value.is_string())
        refuse(QStringLiteral("\"%1\" must be text or null").arg(name(key)));
    return str(value);
}

// A number written with a fraction, even 5.0, is refused as not whole.
qint64 needInt(const Json &object, const char *key)
{
    const Json &value = member(object, key);
    if (!value.is_number_integer())
        refuse(QStringLiteral("\"%1\" must be a whole number").arg(name(key)));
    // The JSON library keeps large non-negative integers as unsigned, so 9223372036854775808, one
    // above the qint64 maximum, would turn negative in the conversion below without this check.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        refuse(QStringLiteral("\"%1\" is out of range").arg(name(key)));
    return value.get<qint64>();
}

std::optional<qint64> optInt(const Json &object, const char *key)
{
    if (member(object, key).is_null())
        return std::nullopt;
    return needInt(object, key);
}

bool needBool(const Json &object, const char *key)
{
    const Json &value = member(object, key);
    if (!value.is_boolean())
        refuse(QStringLiteral("\"%1\" must be true or false").arg(name(key)));
    return value.get<bool>();
}

std::optional<double> optNumber(const Json &object, const char *key)
{
    const Json &value = member(object, key);
    if (value.is_null())
        return std::nullopt;
    if (!value.is_number())
        refuse(QStringLiteral("\"%1\" must be a number or null").arg(name(key)));
    return value.get<double>();
}

double needNumber(const Json &object, const char *key)
{
    const Json &value = member(object, key);
    if (!value.is_number())
        refuse(QStringLiteral("\"%1\" must be a number").arg(name(key)));
    return value.get<double>();
}

const Json &needList(const Json &object, const char *key)
{
    const Json &value = member(object, key);
    if (!value.is_array())
        refuse(QStringLiteral("\"%1\" must be a list").arg(name(key)));
    return value;
}

// With allowEmpty, text of length zero gives a null QDate, which the caller must test for; a
// single space is still refused. Both checks matter: "2024-2-3" fails the shape, while
// "2024-02-30" fits the shape but is no real day.
QDate needDate(const Json &object, const char *key, bool allowEmpty)
{
    const QString text = needText(object, key, true);
    if (allowEmpty && text.isEmpty())
        return {};
    static const QRegularExpression shape(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    const QDate date = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
    if (!shape.match(text).hasMatch() || !date.isValid())
        refuse(QStringLiteral("\"%1\" must be a date YYYY-MM-DD, not \"%2\"").arg(name(key), text));
    return date;
}

double needAmountText(const Json &object, const char *key)
{
    const QString text = needText(object, key, true);
    static const QRegularExpression shape(QStringLiteral("^-?\\d+\\.\\d{2}$"));
    if (!shape.match(text).hasMatch())
        refuse(QStringLiteral("\"%1\" must be an amount with two decimals, not \"%2\"")
                   .arg(name(key), text));
    return text.toDouble();
}

Company &needCompany(Context &ctx)
{
    const qint64 id = needInt(ctx.body, "companyId");
    Company *company = ctx.state.companyById(id);
    if (!company)
        refuse(QStringLiteral("Unknown company %1").arg(id));
    return *company;
}

bool mayApprove(const User *user)
{
    if (!user)
        return false;
    const QString role = lower(user->role);
    return role == "owner" || role == "partner";
}

// Keeps what follows the first dash: "ab-cd-07" gives "[TLY:cd-07]", and a guid without a dash is
// used whole.
QString tagOf(const QString &guid)
{
    const qsizetype dash = guid.indexOf('-');
    return QStringLiteral("[TLY:%1]").arg(dash < 0 ? guid : guid.mid(dash + 1));
}

// The client flag wins over the group name, then "vendor" in any case, then the nature of the
// company's group of that name; a group not received yet counts as "Assets".
Account &accountForLedger(State &state, Company &company, ReceivedLedger &ledger, bool &created)
{
    QString groupName = ledger.group;
    QString kind = "ledger";
    QString nature = "Assets";
    if (ledger.isClient) {
        groupName = "Client";
        kind = "client";
    } else if (lower(ledger.group) == "vendor") {
        groupName = "Vendor";
        kind = "vendor";
        nature = "Liabilities";
    } else if (const auto g = company.groupByName.constFind(lower(ledger.group));
               g != company.groupByName.constEnd()) {
        nature = company.groups.value(*g).nature;
    }
    const qint64 groupId = state.addAccountGroup(groupName, nature);
    created = false;
    if (Account *existing = state.account(ledger.accountId)) {
        // A known account follows the ledger's current name, group and kind, while its id, guid
        // and company stay as they were, so entries that refer to it by id still hold.
        existing->name = ledger.name;
        existing->groupId = groupId;
        existing->kind = kind;
        return *existing;
    }
    created = true;
    Account account;
    account.id = state.newId();
    account.groupId = groupId;
    account.name = ledger.name;
    account.kind = kind;
    account.tallyGuid = ledger.guid;
    account.companyId = company.id;
    state.accounts.append(account);
    // Storing the id on the ledger is what makes the next call find this account. The returned
    // reference points into the list, so do not keep it across another append.
    ledger.accountId = account.id;
    return state.accounts.last();
}

// The password is neither trimmed nor refused when empty, so an empty one gets the same answer as
// a wrong one. A missing "mode" reads as empty text and is refused.
Json login(State &state, const Json &body)
{
    const QString username = needText(body, "username").trimmed();
    const QString password = needText(body, "password", true);
    if (str(member(body, "mode")) != "app")
        refuse("Sign-in mode must be \"app\"");
    const User *user = state.user(username);
    // One answer for an unknown user and a wrong password: the service tells no one which.
    if (!user || !sameSecret(user->password, password))
        refuse("Invalid username or password");

    // Each sign-in adds a session and leaves the user's earlier ones valid.
    Session session{newToken(), user->username, false};
    state.sessions.append(session);

    Json userRow = Json::object();
    userRow["user_name"] = js(user->username);
    userRow["full_name"] = js(user->fullName);
    userRow["user_role"] = js(user->role);
    userRow["firm_name"] = js(state.firmName);
    Json data = Json::object();
    data["billing_account_id"] = state.billingAccountId;
    data["billing_account_name"] = js(state.firmName);
    data["rs0"] = Json::array({userRow});
    data["authorize"] = {{"approve", mayApprove(user)}, {"sync", true}};

    Json reply = Json::object();
    reply["status"] = 1;
    reply["message"] = "Signed in";
    reply["sessionToken"] = js(session.token);
    reply["data"] = std::move(data);
    return reply;
}

// Built once, on the first call, and unchanged afterwards, so references and iterators into it
// stay valid. Sign-in is left out because it has no session yet.
const std::vector<Route> &allRoutes()
{
    static const std::vector<Route> routes = [] {
        std::vector<Route> all = syncRoutes();
        for (const Route &r : stageRoutes())
            all.push_back(r);
        return all;
    }();
    return routes;
}

} // namespace pellorasim::routes
