#pragma once

// The service's endpoints, as plain functions over the state. Internal to the simulator.

#include "pellora_sim.h"

#include <QString>

#include <optional>
#include <vector>

namespace pellorasim::routes {

// A refusal: the call is answered with "status" 0 and this message.
struct Refusal {
    QString message;
};

struct Context {
    State &state;
    Faults &faults;
    const Json &body;
    const User *user = nullptr; // the signed-in user; null only at sign-in
    Unanswered unanswered = Unanswered::none;
};

using Handler = Json (*)(Context &); // returns the reply's "data"

struct Route {
    const char *path;
    Handler handler;
};

// Every endpoint that needs a session.
const std::vector<Route> &allRoutes();

// Sign-in: returns the whole envelope (it carries "sessionToken" beside "status").
Json login(State &state, const Json &body);

// Reading the body. Each refuses with a clear message when the member has the wrong type.
const Json &member(const Json &object, const char *key);
QString needText(const Json &object, const char *key, bool allowEmpty = false);
std::optional<QString> optText(const Json &object, const char *key);
qint64 needInt(const Json &object, const char *key);
std::optional<qint64> optInt(const Json &object, const char *key);
bool needBool(const Json &object, const char *key);
std::optional<double> optNumber(const Json &object, const char *key);
double needNumber(const Json &object, const char *key);
const Json &needList(const Json &object, const char *key);
QDate needDate(const Json &object, const char *key, bool allowEmpty = false);
// An amount written as text with exactly two decimals ("1180.00").
double needAmountText(const Json &object, const char *key);

Company &needCompany(Context &ctx);      // by "companyId"
bool mayApprove(const User *user);       // owner or partner
QString str(const Json &value);          // a JSON string as QString (else empty)
Json js(const QString &text);            // QString to a JSON string
Json js(const std::optional<QString> &); // null when absent
Json rows(Json list);                    // {"rs0": list}
QString lower(const QString &name);      // the service's name key: trimmed, lower case
QString money(double amount);            // two decimals

// Chart of accounts shared by the two route files.
Account &accountForLedger(State &state, Company &company, ReceivedLedger &ledger, bool &created);
QString tagOf(const QString &guid); // the tag written into entries posted from a Tally voucher

std::vector<Route> syncRoutes();
std::vector<Route> stageRoutes();

} // namespace pellorasim::routes
