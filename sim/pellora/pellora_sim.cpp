/*
 * Runs the service's endpoints behind a local HTTP server and lets tests disturb the answers. Each
 * API call arrives in _onRequest, which counts it, asks the fault switches whether to answer in
 * the endpoint's place, and otherwise passes it to _dispatch. _dispatch checks the JSON, the path
 * and the session, then runs the route's handler on the shared _state and wraps the result in an
 * envelope. Back in _onRequest, the finished answer is written, dropped, held, cut or delayed. The
 * call has taken effect by then, so these last faults change only what the client sees. handle()
 * enters at _dispatch, and stateJson() reads the same state back.
 */
#include "pellora_sim.h"

#include "pellora_routes.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace pellorasim {

// One answer on its way from the decision to the write. Three forms share it, and _onRequest picks
// the first that applies: raw bytes, then the bad gateway page when html is set, then the envelope
// dumped as JSON. The constructor is implicit so that {status, envelope, html} can be returned or
// assigned directly.
struct PelloraSimulator::Reply {
    Reply(int http_ = 200, Json envelope_ = {}, bool html_ = false)
        : http(http_), envelope(std::move(envelope_)), html(html_)
    {
    }
    int http;
    Json envelope;
    bool html;
    // An optional rather than a plain array, so that a canned body of zero bytes still counts as
    // raw and is sent as it is.
    std::optional<QByteArray> raw; // bytes written as they are, with rawType
    QByteArray rawType;
};

namespace {
// Builds the envelope of a call that did not succeed. It has no "data" member, and the HTTP status
// is chosen by the caller: a refusal by the service travels with 200, so a client has to look at
// "status" too.
Json failure(const QString &message)
{
    Json envelope = Json::object();
    envelope["status"] = 0;
    envelope["message"] = message.toStdString();
    return envelope;
}

const char *const badGatewayPage =
    "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n"
    "<body><h1>502 Bad Gateway</h1><p>The server did not answer in time.</p></body></html>\n";

QByteArray dumpJson(const Json &json)
{
    // An indent of -1 gives compact output. With the replace handler, bytes that are not valid
    // UTF-8 become the replacement character; the default handler would throw here, outside the
    // try block of _dispatch.
    return QByteArray::fromStdString(json.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void writeReply(QHttpServerResponder &responder, const QByteArray &body,
                const QByteArray &contentType, int http)
{
    // The cast lets a test send a code by number, such as the one in cannedHttp, without a named
    // enumerator for it.
    responder.write(body, {{"Content-Type", contentType}},
                    static_cast<QHttpServerResponder::StatusCode>(http));
}

const QByteArray jsonType = "application/json; charset=UTF-8";

// Closes the connection without a byte of answer; the responder is then dropped unwritten.
void dropConnection(QHttpServerResponder &responder)
{
    if (QTcpSocket *socket = responder.socket())
        socket->disconnectFromHost();
}

// Finds a request header whatever its letter case, as HTTP requires, and takes the first match. A
// missing header reads as empty text, which fails the content type check in _onRequest and counts
// as not signed in in _dispatch.
QString header(const QHttpServerRequest &request, const QByteArray &name)
{
    for (const auto &[key, value] : request.headers())
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return QString::fromUtf8(value);
    return {};
}

// Keeps absent and empty apart in the state dump: no value becomes null, an empty text becomes "".
Json optional(const std::optional<QString> &text)
{
    return text ? Json(text->toStdString()) : Json(nullptr);
}
} // namespace

PelloraSimulator::PelloraSimulator(QObject *parent) : PelloraSimulator(defaultState(), parent) {}

PelloraSimulator::PelloraSimulator(State state, QObject *parent)
    : QObject(parent), _state(std::move(state))
{
}

// An answer kept back by the hold fault, complete as it stood when the call was carried out; later
// changes to the state do not show in it. The socket is a QPointer, so it turns null by itself if
// the connection is destroyed while the answer waits.
struct PelloraSimulator::Held {
    std::shared_ptr<QHttpServerResponder> responder;
    QPointer<QTcpSocket> socket;
    QByteArray body;
    QByteArray type;
    int http;
};

// Closes explicitly because the base class deletes child objects only after the members are gone:
// the timers of slow answers, with the responders they hold, would otherwise outlive _server. The
// destructor also has to be defined here, where QHttpServer and Held are complete types.
PelloraSimulator::~PelloraSimulator()
{
    close();
}

// May be called when nothing is listening. Besides the state, the call counts and the fault
// switches survive, so a later listen() goes on from them.
void PelloraSimulator::close()
{
    // Answers still held back for a slow reply go before the connections they belong to.
    qDeleteAll(findChildren<QTimer *>(Qt::FindDirectChildrenOnly));
    _held.clear();
    _server.reset();
}

int PelloraSimulator::heldAnswers() const
{
    return int(_held.size());
}

void PelloraSimulator::releaseHeld()
{
    // The list is emptied before the first write, so an answer held while these go out lands in
    // _held and waits for the next release.
    std::vector<Held> held;
    held.swap(_held);
    for (Held &answer : held) {
        // Both checks are needed: the pointer is null once the socket object is gone, and a socket
        // that still exists may already be closing.
        if (answer.socket && answer.socket->state() == QAbstractSocket::ConnectedState)
            writeReply(*answer.responder, answer.body, answer.type, answer.http);
    }
}

bool PelloraSimulator::listen(quint16 port)
{
    // While a server exists the port argument is ignored and the result only repeats whether the
    // earlier start got a port. To move to another port, or to try again after a failed start,
    // call close() first.
    if (_server)
        return _port != 0;
    _server = std::make_unique<QHttpServer>();
    // The path is captured by value, since the handler runs long after this loop has ended. Only
    // POST is routed.
    for (const routes::Route &route : routes::allRoutes()) {
        const QString path = QString::fromLatin1(route.path);
        _server->route(
            path, QHttpServerRequest::Method::Post,
            [this, path](const QHttpServerRequest &request, QHttpServerResponder &&responder) {
                _onRequest(path, request, std::move(responder));
            });
    }
    // Sign-in is registered by itself because allRoutes() lists just the endpoints that need a
    // session. It still goes through _onRequest, so it is counted and the fault switches apply to
    // it.
    _server->route("/ca/login", QHttpServerRequest::Method::Post,
                   [this](const QHttpServerRequest &request, QHttpServerResponder &&responder) {
                       _onRequest("/ca/login", request, std::move(responder));
                   });
    // The /_sim/ paths bypass _onRequest: they need no session, are not counted and cannot be hit
    // by a fault, so a test can read the state while faults are on.
    _server->route("/_sim/state", QHttpServerRequest::Method::Get,
                   [this](const QHttpServerRequest &, QHttpServerResponder &&responder) {
                       writeReply(responder, dumpJson(stateJson()), jsonType, 200);
                   });
    // For benchmarks: the company's watermarks back to 0 and two-way sync on, so that the next
    // run reads the whole year again and proposes it, against the bills it already holds.
    _server->route("/_sim/two-way-restart", QHttpServerRequest::Method::Post,
                   [this](const QHttpServerRequest &request, QHttpServerResponder &&responder) {
                       // With exceptions off, a malformed body gives a discarded value, for which
                       // is_object() is false, and the guid ends up empty. The contains() check
                       // has to come before the index, because reading a missing key of a const
                       // object is undefined.
                       const Json body = Json::parse(request.body().constBegin(),
                                                     request.body().constEnd(), nullptr, false);
                       const auto guid =
                           body.is_object() && body.contains("guid") && body["guid"].is_string()
                               ? QString::fromStdString(body["guid"].get<std::string>())
                               : QString();
                       Company *company = _state.company(guid);
                       if (company) {
                           company->lastMasterAlterId = 0;
                           company->lastVoucherAlterId = 0;
                           _state.twoWayEnabled = true;
                           _state.twoWayReason.clear();
                       }
                       writeReply(responder, dumpJson(Json{{"restarted", company != nullptr}}),
                                  jsonType, company ? 200 : 404);
                   });
    // listen() returns the port really taken, which matters when 0 asked for a free one, or 0 when
    // it could not bind.
    _port = _server->listen(QHostAddress::LocalHost, port);
    return _port != 0;
}

QUrl PelloraSimulator::url() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(_port));
}

void PelloraSimulator::expireSessions()
{
    // Sessions are marked, not removed, so stateJson() still lists them as expired.
    for (Session &session : _state.sessions)
        session.expired = true;
}

// Adds up the API calls that came over HTTP, including those answered by a fault. Calls made
// through handle() and requests to the /_sim/ paths are not in it.
int PelloraSimulator::totalCalls() const
{
    int total = 0;
    for (int n : _calls)
        total += n;
    return total;
}

// Says whether the fault hits this call, and uses it up as it does. After next(2, "/account", 1),
// the first call under /account only lowers skip from 1 to 0, the second and third are hit and
// lower count from 2 to 0, and the fourth passes. Calls on other paths change neither number.
// Asking has a side effect, so ask once per call and only where the answer is acted on.
bool PelloraSimulator::_take(FaultSwitch &fault, const QString &path)
{
    if (fault.count == 0 || !path.startsWith(fault.path))
        return false;
    if (fault.skip > 0) {
        --fault.skip;
        return false;
    }
    // A negative count means always and is left alone; counting it down would serve no purpose,
    // and only off() or a new setting ends it.
    if (fault.count > 0)
        --fault.count;
    return true;
}

std::pair<int, Json> PelloraSimulator::handle(const QString &path, const QByteArray &body,
                                              const QString &token)
{
    // Nothing is lost by returning only status and envelope, since _dispatch never fills raw or
    // html. The handlers still receive _faults through their context.
    Reply reply = _dispatch(path, body, token);
    return {reply.http, reply.envelope};
}

void PelloraSimulator::_onRequest(const QString &path, const QHttpServerRequest &request,
                                  QHttpServerResponder &&responder)
{
    // Counted before any fault is looked at, so calls that are refused or lose their answer are
    // counted as well.
    ++_calls[path];
    Reply reply;
    // slow and cutBody are taken up front because they combine with whatever answer the chain
    // below produces. They are used up even when the call then loses its answer or has it held
    // back.
    const bool slow = _take(_faults.slow, path);
    const bool cut = _take(_faults.cutBody, path);
    // The first switch that hits decides the answer, and those after it are not asked, so they
    // keep their counts. With unauthorized and refuse both set to next(1), the first call gets 401
    // and the second gets the refusal. In none of these branches is the call carried out.
    if (_take(_faults.unauthorized, path)) {
        reply = {401, failure("Unauthorized"), false};
    } else if (_take(_faults.invalidSession, path)) {
        reply = {200, failure("Invalid Session"), false};
    } else if (_take(_faults.badGateway, path)) {
        reply = {502, Json(), true};
    } else if (_take(_faults.refuse, path)) {
        reply = {200, failure(_faults.refuseMessage), false};
    } else if (_take(_faults.canned, path)) {
        reply.http = _faults.cannedHttp;
        reply.raw = _faults.cannedBody;
        reply.rawType = _faults.cannedContentType;
    } else if (!header(request, "Content-Type").startsWith("application/json")) {
        // Only the start of the header is compared, so "application/json; charset=utf-8" passes
        // too.
        reply = {415, failure("Content-Type must be application/json"), false};
    } else {
        const bool batch = path == QLatin1String("/account/tally/group/upsert") ||
                           path == QLatin1String("/account/tally/ledger/upsert") ||
                           path == QLatin1String("/account/tally/voucher/upsert");
        // batch stands before _take so that calls on other paths do not use these switches up. If
        // both are set, emptyResults goes first and dropResult keeps its count for a later batch.
        const routes::Unanswered unanswered =
            batch && _take(_faults.emptyResults, path) ? routes::Unanswered::all
            : batch && _take(_faults.dropResult, path) ? routes::Unanswered::lastRow
                                                       : routes::Unanswered::none;
        reply = _dispatch(path, request.body(), header(request, "X-Session-Token"), unanswered);
    }
    // Emitted when the call's effects are in the state but its answer is not yet written. A
    // directly connected slot can therefore inspect the state, or still set dropReply or hold for
    // this very call.
    emit requestHandled(path);
    if (_take(_faults.dropReply, path)) {
        dropConnection(responder);
        return;
    }

    // The body is fixed here, before any waiting, so a held or delayed answer shows the state at
    // the time of the call.
    const QByteArray body = reply.raw    ? *reply.raw
                            : reply.html ? QByteArray(badGatewayPage)
                                         : dumpJson(reply.envelope);
    const QByteArray type = reply.raw    ? reply.rawType
                            : reply.html ? QByteArray("text/html; charset=UTF-8")
                                         : jsonType;
    if (_take(_faults.hold, path)) {
        auto held = std::make_shared<QHttpServerResponder>(std::move(responder));
        // Read before the push, because moving held into the new element leaves the local pointer
        // empty.
        QPointer<QTcpSocket> socket = held->socket();
        _held.push_back({std::move(held), socket, body, type, reply.http});
        return;
    }
    // Comes before the slow branch: a call hit by both faults is cut at once, without the delay.
    if (cut) {
        // Written by hand: the head promises the whole body, half of it follows, and the
        // connection closes once that is on its way.
        if (QTcpSocket *socket = responder.socket()) {
            QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.http) + " Cut\r\n";
            head += "Content-Type: " + type + "\r\n";
            head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
            // The half is rounded down: for a body of 101 bytes the head announces 101 and 50
            // follow.
            socket->write(head + body.left(body.size() / 2));
            socket->disconnectFromHost();
        }
        return;
    }
    if (!slow || _faults.slowMs <= 0) {
        writeReply(responder, body, type, reply.http);
        return;
    }
    // The call is carried out now; only its answer waits. The client may give up meanwhile,
    // so the connection is checked before the late write.
    auto held = std::make_shared<QHttpServerResponder>(std::move(responder));
    QPointer<QTcpSocket> socket = held->socket();
    // The simulator is the timer's parent, which is how close() finds the answers still waiting
    // and discards them.
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    // The responder can only be moved, so it sits in a shared pointer that the lambda can hold.
    // The status is copied because reply is a local that is gone by the time the timer fires.
    connect(timer, &QTimer::timeout, this, [held, socket, body, type, http = reply.http, timer] {
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            writeReply(*held, body, type, http);
        // Deleted later, not now: the timer's connection owns the lambda that is running. The
        // responder is released along with it.
        timer->deleteLater();
    });
    timer->start(_faults.slowMs);
}

// Carries out one call and turns every outcome into a reply. The order of the checks decides which
// failure a client sees: body, then path, then token, then session. Sign-in leaves after the body
// check, as it has no session yet.
PelloraSimulator::Reply PelloraSimulator::_dispatch(const QString &path, const QByteArray &body,
                                                    const QString &token,
                                                    routes::Unanswered unanswered)
{
    Json request;
    try {
        // An empty body is not JSON either, so a call without arguments must still send {}.
        request = Json::parse(body.constBegin(), body.constEnd());
    } catch (const Json::exception &) {
        return {400, failure("The request body is not JSON"), false};
    }
    if (!request.is_object())
        return {400, failure("The request body must be a JSON object"), false};

    try {
        if (path == "/ca/login")
            return {200, routes::login(_state, request), false};

        const auto &all = routes::allRoutes();
        const auto route = std::find_if(all.begin(), all.end(),
                                        [&](const routes::Route &r) { return path == r.path; });
        // An unknown path is reported before the token is looked at. Over HTTP only registered
        // paths get this far, so this answer is met through handle().
        if (route == all.end())
            return {404, failure("Unknown endpoint"), false};
        // A missing token and a bad one are told apart: no token gives HTTP 401, while an unknown
        // or expired token gives HTTP 200 with status 0 and "Invalid Session".
        if (token.isEmpty())
            return {401, failure("Sign in first"), false};
        const Session *session = nullptr;
        for (const Session &s : _state.sessions)
            if (s.token == token)
                session = &s;
        // The user is looked up anew on each call, so removing a user from the state, or changing
        // the role, takes effect on sessions already open.
        const User *user = session && !session->expired ? _state.user(session->username) : nullptr;
        if (!user)
            return {200, failure("Invalid Session"), false};

        routes::Context ctx{_state, _faults, request, user, unanswered};
        Json envelope = Json::object();
        envelope["status"] = 1;
        envelope["message"] = "OK";
        // If the handler throws, this half-built envelope is discarded, but whatever it had
        // already changed in the state stays; nothing here rolls back.
        envelope["data"] = route->handler(ctx);
        return {200, std::move(envelope), false};
    } catch (const routes::Refusal &refusal) {
        // Refusal is not derived from std::exception, so it needs a handler of its own. It is an
        // ordinary answer of the service and keeps HTTP 200.
        return {200, failure(refusal.message), false};
    } catch (const std::exception &error) {
        // A fault of the simulator itself; the request is answered, never dropped.
        qWarning("pellora-sim: %s failed: %s", qPrintable(path), error.what());
        return {500, failure("Internal error of the simulator"), false};
    }
}

// Builds the dump as a fresh copy, one array per list of the state. Json is the ordered kind, so
// members come out in the order written here. A field added to one of the structs does not appear
// until it is added here too.
Json PelloraSimulator::stateJson() const
{
    const State &s = _state;
    Json out = Json::object();
    out["firmName"] = s.firmName.toStdString();
    out["billingAccountId"] = s.billingAccountId;

    // Built field by field so that the password is left out; the sessions below leave out their
    // token in the same way.
    Json users = Json::array();
    for (const User &u : s.users)
        users.push_back({{"username", u.username.toStdString()},
                         {"role", u.role.toStdString()},
                         {"fullName", u.fullName.toStdString()}});
    out["users"] = users;
    Json sessions = Json::array();
    for (const Session &session : s.sessions)
        sessions.push_back(
            {{"username", session.username.toStdString()}, {"expired", session.expired}});
    out["sessions"] = sessions;

    Json companies = Json::array();
    for (const Company &c : s.companies) {
        Json company = Json::object();
        company["id"] = c.id;
        company["guid"] = c.guid.toStdString();
        company["name"] = c.name.toStdString();
        company["fyStart"] = c.fyStart.toStdString();
        company["fyEnd"] = c.fyEnd.toStdString();
        company["booksFrom"] = c.booksFrom.toStdString();
        company["lastMasterAlterId"] = c.lastMasterAlterId;
        company["lastVoucherAlterId"] = c.lastVoucherAlterId;
        company["registrations"] = c.registrations;
        company["batches"] = {{"groups", c.groupBatches},
                              {"ledgers", c.ledgerBatches},
                              {"vouchers", c.voucherBatches}};
        Json groups = Json::array();
        // Walks the order list because a QHash has no dependable order; the dump shows groups as
        // they first arrived, and ledgers and vouchers likewise.
        for (const QString &guid : c.groupOrder) {
            // The company is const here, so indexing returns a copy and a missing GUID would give
            // an empty record instead of adding one. The reference keeps that copy alive for the
            // loop body.
            const ReceivedGroup &g = c.groups[guid];
            groups.push_back({{"guid", g.guid.toStdString()},
                              {"name", g.name.toStdString()},
                              {"nature", g.nature.toStdString()},
                              {"parent", optional(g.parent)},
                              {"alterId", g.alterId},
                              {"upserts", g.upserts}});
        }
        company["groups"] = groups;
        Json ledgers = Json::array();
        for (const QString &guid : c.ledgerOrder) {
            const ReceivedLedger &l = c.ledgers[guid];
            ledgers.push_back(
                {{"guid", l.guid.toStdString()},
                 {"name", l.name.toStdString()},
                 {"group", l.group.toStdString()},
                 {"openingBalance", l.openingBalance ? Json(*l.openingBalance) : Json(nullptr)},
                 {"gstin", optional(l.gstin)},
                 {"pan", optional(l.pan)},
                 {"isClient", l.isClient},
                 {"phone", optional(l.phone)},
                 {"email", optional(l.email)},
                 {"alterId", l.alterId},
                 {"accountId", l.accountId},
                 {"upserts", l.upserts}});
        }
        company["ledgers"] = ledgers;
        Json vouchers = Json::array();
        for (const QString &guid : c.voucherOrder) {
            const ReceivedVoucher &v = c.vouchers[guid];
            Json lines = Json::array();
            for (const ReceivedLine &line : v.lines)
                lines.push_back({{"ledger", line.ledger.toStdString()},
                                 {"debit", line.debit},
                                 {"credit", line.credit}});
            vouchers.push_back({{"guid", v.guid.toStdString()},
                                {"alterId", v.alterId},
                                {"date", v.date.toString(Qt::ISODate).toStdString()},
                                {"type", v.type.toStdString()},
                                {"number", v.number.toStdString()},
                                {"narration", v.narration.toStdString()},
                                {"lines", lines},
                                {"upserts", v.upserts},
                                {"linked", v.linked}});
        }
        company["vouchers"] = vouchers;
        Json parties = Json::object();
        // Keyed by ledger GUID and taken straight from the hash, so look parties up by key and do
        // not rely on their order.
        for (auto it = c.parties.constBegin(); it != c.parties.constEnd(); ++it) {
            const PartyRecord &p = it.value();
            parties[it.key().toStdString()] = {
                {"address", optional(p.address)}, {"pincode", optional(p.pincode)},
                {"gst", optional(p.gst)},         {"pan", optional(p.pan)},
                {"phone", optional(p.phone)},     {"email", optional(p.email)}};
        }
        company["parties"] = parties;
        companies.push_back(std::move(company));
    }
    out["companies"] = companies;

    Json runs = Json::array();
    for (const Run &r : s.runs)
        runs.push_back({{"id", r.id},
                        {"companyId", r.companyId},
                        {"agentVersion", r.agentVersion.toStdString()},
                        {"status", r.status.toStdString()},
                        {"finished", r.finished},
                        {"groups", r.groups},
                        {"ledgers", r.ledgers},
                        {"vouchers", r.vouchers},
                        {"errors", r.errors},
                        {"masterAlterId", r.masterAlterId},
                        {"voucherAlterId", r.voucherAlterId}});
    out["runs"] = runs;
    Json errors = Json::array();
    for (const RunError &e : s.errors)
        errors.push_back({{"runId", e.runId},
                          {"entityType", e.entityType.toStdString()},
                          {"guid", optional(e.guid)},
                          {"message", e.message.toStdString()}});
    out["errors"] = errors;

    Json groups = Json::array();
    for (const AccountGroup &g : s.accountGroups)
        groups.push_back(
            {{"id", g.id}, {"name", g.name.toStdString()}, {"nature", g.nature.toStdString()}});
    out["accountGroups"] = groups;
    Json accounts = Json::array();
    for (const Account &a : s.accounts)
        accounts.push_back({{"id", a.id},
                            {"groupId", a.groupId},
                            {"name", a.name.toStdString()},
                            {"kind", a.kind.toStdString()},
                            {"tallyGuid", optional(a.tallyGuid)},
                            {"companyId", a.companyId}});
    out["accounts"] = accounts;
    Json branches = Json::array();
    for (const Branch &b : s.branches)
        branches.push_back(
            {{"id", b.id}, {"name", b.name.toStdString()}, {"status", b.status.toStdString()}});
    out["branches"] = branches;

    out["twoWayEnabled"] = s.twoWayEnabled;
    out["twoWayReason"] = s.twoWayReason.toStdString();
    out["syncRequested"] = s.syncRequested;
    out["syncPolls"] = s.syncPolls;

    Json staged = Json::array();
    // failOnApply and noteOnApply are not dumped: they steer what the simulator does with an entry
    // and are not data the service would hold.
    for (const StagedEntry &e : s.staged)
        staged.push_back(
            {{"id", e.id},
             {"companyId", e.companyId},
             {"status", e.status.toStdString()},
             {"kind", e.kind.toStdString()},
             {"action", e.action.toStdString()},
             {"direction", e.direction.toStdString()},
             {"guid", e.guid.toStdString()},
             {"summary", e.summary.toStdString()},
             {"proposedAt", e.proposedAt},
             {"warning", optional(e.warning)},
             {"resultMsg", optional(e.resultMsg)},
             {"decisionNote", optional(e.decisionNote)},
             {"decidedBy", optional(e.decidedBy)},
             {"payload", e.payload},
             {"reports", e.reports},
             {"tallyGuid", optional(e.tallyGuid)},
             {"tallyAlterId", e.tallyAlterId ? Json(*e.tallyAlterId) : Json(nullptr)}});
    out["staged"] = staged;
    out["pageSize"] = s.pageSize;

    Json invoices = Json::array();
    for (const Invoice &i : s.invoices) {
        Json lines = Json::array();
        for (const InvoiceLine &l : i.lines)
            lines.push_back({{"accountId", l.accountId}, {"debit", l.debit}, {"credit", l.credit}});
        invoices.push_back({{"journalEntryId", i.journalEntryId},
                            {"journalEntryNumber", i.journalEntryNumber.toStdString()},
                            {"journalType", i.journalType.toStdString()},
                            {"partyId", i.partyId},
                            {"invoiceNo", i.invoiceNo.toStdString()},
                            {"date", i.date.toString(Qt::ISODate).toStdString()},
                            {"tallyGuid", i.tallyGuid.toStdString()},
                            {"lines", lines}});
    }
    out["invoices"] = invoices;
    Json money = Json::array();
    // notes is dumped as JSON for every entry, whatever notesAsText says; that flag does not show
    // here.
    for (const MoneyEntry &m : s.moneyEntries)
        money.push_back({{"journalEntryLineId", m.journalEntryLineId},
                         {"kind", m.kind.toStdString()},
                         {"partyId", m.partyId},
                         {"moneyId", m.moneyId},
                         {"amount", m.amount},
                         {"date", m.date.toString(Qt::ISODate).toStdString()},
                         {"description", m.description.toStdString()},
                         {"notes", m.notes},
                         {"tallyGuid", m.tallyGuid.toStdString()}});
    out["moneyEntries"] = money;
    Json scans = Json::array();
    for (const Scan &scan : s.scans)
        scans.push_back({{"companyId", scan.companyId},
                         {"from", scan.from.toStdString()},
                         {"to", scan.to.toStdString()}});
    out["scans"] = scans;
    Json reports = Json::array();
    // These are the reports themselves, each appended whole as it was sent; "reports" inside a
    // staged entry is only a count.
    for (const Json &report : s.reports)
        reports.push_back(report);
    out["reports"] = reports;
    return out;
}

} // namespace pellorasim
