/*
 * Signs in to Pellora, keeps the client that the session talks through, and decides which Tally
 * company may be synced. A sign-in builds a separate client and swaps it in only after the login
 * succeeds, then loads companies and branches without waiting for them. The chosen company is held
 * by GUID and looked up in the last list read from Tally, so the list must be refreshed before a
 * check means anything. Failures end up as the controller's message or log lines, and callers get
 * a null or false result.
 */
#include "app_session.h"

#include "api/cloud_transport_error.h"
#include "app_controller.h"
#include "start_detached.h"

#include <utility>

namespace fenbridge {

AppSession::AppSession(AppController &app) : _app(app)
{
    _apiUrl = Settings::apiUrl(_app._settings);
    _username = Settings::username(_app._settings);
    _companyGuid = _app._settings.getString(QString::fromLatin1(Settings::companyKey));
    // Needs _apiUrl set above; the two limits already hold their defaults from the class
    // declaration.
    _api = _newApi(_apiUrl);
}

void AppSession::setApiLimits(std::chrono::milliseconds request, std::chrono::milliseconds signIn)
{
    // Kept as well as passed on, because the client made at the next sign-in takes its limits from
    // these fields.
    _apiRequestLimit = request;
    _apiSignInLimit = signIn;
    _api->setRequestLimit(request);
    _api->setSignInLimit(signIn);
}

std::shared_ptr<PelloraApi> AppSession::_newApi(const QString &baseUrl) const
{
    return std::make_shared<PelloraApi>(baseUrl, _apiRequestLimit, _apiSignInLimit);
}

// --- Sign-in ---------------------------------------------------------------------------

QCoro::Task<void> AppSession::signIn(QString address, QString user, QString password)
{
    // Asking the service with an empty field would only earn its refusal, worded as its own.
    const bool noUser = user.trimmed().isEmpty();
    // Only the user name is trimmed: a password of spaces counts as entered and is sent as typed.
    if (noUser || password.isEmpty()) {
        _app._setMessage(noUser && password.isEmpty()
                             ? QStringLiteral("Enter your user name and password.")
                         : noUser ? QStringLiteral("Enter your user name.")
                                  : QStringLiteral("Enter your password."));
        emit _app.changed();
        co_return;
    }
    const AppController::BusyGuard busy(_app);
    _app._setMessage(std::nullopt);
    emit _app.changed();

    const QString url = address.trimmed();
    const QString name = user.trimmed();
    // Until the login succeeds, _api, the firm name and the signed-in flag stay untouched, so a
    // failed attempt does not disturb the session in place.
    std::shared_ptr<PelloraApi> fresh = _newApi(url);
    // Carries the failure out of the handlers; C++ does not allow co_await inside a catch block,
    // and the steps that follow need it.
    std::optional<QString> failure;
    try {
        co_await fresh->login(name, password);
    } catch (const ApiException &e) {
        failure = e.shown(url);
    } catch (const std::exception &) {
        failure = QStringLiteral("Could not reach %1 (%2)")
                      .arg(address, errorText(std::current_exception()));
    }
    if (!failure) {
        // The move leaves `fresh` null, so the firm name is read through _api. Work that copied
        // the old pointer keeps the old client alive until it ends.
        _api = std::move(fresh);
        _firmName = _api->firmName();
        _apiUrl = url;
        _username = name;
        co_await _app._settings.setString(QString::fromLatin1(Settings::apiUrlKey), _apiUrl);
        co_await _app._settings.setString(QString::fromLatin1(Settings::usernameKey), _username);
        _signedIn = true;
        _app._cloudProblem.reset();
        _app._scheduler._startTimers();
        // Neither load is awaited: signIn can finish while Tally or Pellora is still answering,
        // and one load failing does not stop the other.
        startDetached(loadCompanies(), _app._logEscaped(QStringLiteral("Companies")));
        startDetached(_loadExtras(), _app._logEscaped(QStringLiteral("Branches and two-way sync")));
    } else {
        _app._setMessage(failure);
    }
}

QCoro::Task<void> AppSession::_loadExtras()
{
    // A sign-in during an await may replace _api. The copy keeps this client alive and makes the
    // session check at the end concern the client that was really used.
    const std::shared_ptr<PelloraApi> api = _api;
    const QString address = api->baseUrl();
    try {
        const JsonRows rows = co_await api->branches();
        _branches = PelloraApi::parseBranches(rows);
        _app._cloudOutcome(nullptr, address);
    } catch (const ApiException &e) {
        _app._addLog(QStringLiteral("Branches: not read: %1").arg(e.shown(address)));
        _app._cloudOutcome(std::current_exception(), address);
    } catch (const std::exception &) {
        _app._addLog(
            QStringLiteral("Branches: not read (%1)").arg(errorText(std::current_exception())));
        _app._cloudOutcome(std::current_exception(), address);
    }
    // Outside the try block, so the switch is read even when the branches were not.
    co_await _app._writeBack._readTwoWayOrSay(address);
    // Both reads let a session that the service reported over pass as a log line; it ends
    // here as after any other call.
    _app._endSessionIfOver(api);
    emit _app.changed();
}

// The firm name, companies, branches and chosen company all stay; only the flag and, if asked, the
// token go.
void AppSession::end(bool dropToken)
{
    if (dropToken)
        _api->clearSessionToken();
    _signedIn = false;
}

// --- Companies -------------------------------------------------------------------------

QCoro::Task<void> AppSession::loadCompanies()
{
    const AppController::BusyGuard busy(_app);
    _app._setMessage(std::nullopt);
    emit _app.changed();
    if (co_await _refreshCompanies()) {
        _app._addLog(QStringLiteral("Tally: %1 company(ies) found").arg(_companies.size()));
        // A stored choice is never replaced here. Without one, the company active in Tally is
        // taken by exact name, else the only one open. With two open and neither active, nothing
        // is chosen and the user must pick.
        if (!_companyGuid) {
            std::optional<QString> take;
            for (const TallyCompany &c : std::as_const(_companies)) {
                if (_activeCompanyName && c.name == *_activeCompanyName) {
                    take = c.guid;
                    break;
                }
            }
            if (!take && _companies.size() == 1)
                take = _companies.first().guid;
            if (take)
                co_await select(*take);
        } else if (!selected()) {
            _app._setMessage(_notOpen());
        }
    }
}

QCoro::Task<bool> AppSession::_refreshCompanies()
{
    const TallyConnectionResult result = co_await _app.connectionTester(_app._tallyUrl);
    if (result.succeeded()) {
        _companies = result.companies;
        _activeCompanyName = result.activeCompany;
        // The GUID identifies the company, so a rename in Tally is picked up here. _notOpen needs
        // this stored name once the company is missing from the list.
        if (const auto chosen = selected())
            co_await _app._settings.setString(QString::fromLatin1(Settings::companyNameKey),
                                              chosen->name);
        co_return true;
    }
    _app._setMessage(result.error.value_or(QStringLiteral("Could not read from Tally")));
    // The list stays, but which company is active in Tally is no longer known.
    _activeCompanyName.reset();
    co_return false;
}

QCoro::Task<void> AppSession::select(QString guid)
{
    // Set before the first await, so selected() already follows the new choice while the settings
    // are being written.
    _companyGuid = guid;
    co_await _app._settings.setString(QString::fromLatin1(Settings::companyKey), guid);
    // A copy: the list may be replaced while a write is awaited.
    const QList<TallyCompany> companies = _companies;
    for (const TallyCompany &c : companies) {
        if (c.guid == guid)
            co_await _app._settings.setString(QString::fromLatin1(Settings::companyNameKey),
                                              c.name);
    }
    _app._setMessage(std::nullopt);
    emit _app.changed();
}

std::optional<TallyCompany> AppSession::selected() const
{
    // Null has two causes: nothing chosen, or the chosen company is not in the last list read.
    // Callers tell them apart by _companyGuid.
    if (!_companyGuid)
        return std::nullopt;
    for (const TallyCompany &c : _companies) {
        if (c.guid == *_companyGuid)
            return c;
    }
    return std::nullopt;
}

QString AppSession::_notOpen() const
{
    const QString name = _app._settings.getString(QString::fromLatin1(Settings::companyNameKey))
                             .value_or(QStringLiteral("The selected company"));
    return QStringLiteral("%1 is not open in Tally. Open it in Tally, or pick another company.")
        .arg(name);
}

QCoro::Task<std::optional<TallyCompany>> AppSession::checkSelected()
{
    // Tested here and not in _openSelected, because a run has already set _syncing when it makes
    // that check. This null leaves no new message.
    if (_app._syncing || _app._busy)
        co_return std::nullopt;
    const AppController::BusyGuard busy(_app);
    emit _app.changed();
    const std::optional<TallyCompany> company = co_await _openSelected();
    co_return company;
}

QCoro::Task<std::optional<TallyCompany>> AppSession::_openSelected()
{
    if (!_companyGuid) {
        _app._setMessage(QStringLiteral("Pick a Tally company first"));
        co_return std::nullopt;
    }
    // Cleared first, so that after a null result the message is the reason found by this check; a
    // skipped run copies it into its log line.
    _app._setMessage(std::nullopt);
    if (!co_await _refreshCompanies())
        co_return std::nullopt;
    const std::optional<TallyCompany> company = selected();
    if (!company) {
        _app._setMessage(_notOpen());
        co_return std::nullopt;
    }
    if (const auto problem = nameProblem(*company)) {
        _app._setMessage(problem);
        co_return std::nullopt;
    }
    co_return company;
}

// Null means the names match. Without a firm name the answer is a problem, not a pass, so an
// unchecked company is not synced.
std::optional<QString> AppSession::nameProblem(const TallyCompany &company) const
{
    if (!_firmName)
        return QStringLiteral(
            "Pellora did not give the firm name at sign-in, so the company cannot be checked.");
    // Compared before the encoding test, which therefore only chooses the wording of a mismatch.
    if (_plain(*_firmName) == _plain(company.name))
        return std::nullopt;
    // U+FFFD stands for bytes that were not UTF-8: the name is broken on the way, and a
    // mismatch says nothing about the firm.
    if (company.name.contains(QChar(0xFFFD)))
        return QStringLiteral("Tally sent the name of company \"%1\" in a broken encoding "
                              "(bytes that are not UTF-8), so it cannot be checked against your "
                              "Pellora firm \"%2\". Correct the name in Tally, then load the "
                              "companies again.")
            .arg(company.name, *_firmName);
    return QStringLiteral("Tally company \"%1\" does not match your Pellora firm \"%2\".")
        .arg(company.name, *_firmName);
}

const QRegularExpression &AppSession::_years()
{
    // Matches year tags only at the end of the name, and several in a row: "Rao Traders (2022-23)
    // - (from 1-Apr-23)" loses both, while "Rao (2022-23) Traders" keeps its tag. A single year
    // such as "(2023)" is not a tag. The Unicode option lets \s match no-break spaces too.
    static const QRegularExpression pattern(
        QStringLiteral("(\\s*-?\\s*\\((from\\s+\\d{1,2}-[a-z]{3}-\\d{2,4}|\\d{2,4}-\\d{2,4})\\))+"
                       "\\s*$"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

QString AppSession::_plain(const QString &name)
{
    QString text = name;
    const QRegularExpressionMatch match = _years().match(text);
    if (match.hasMatch())
        text.remove(match.capturedStart(), match.capturedLength());
    // Stops become spaces and are not just dropped: "A.B. Traders - (2023-24)" ends as "a b
    // traders", equal to "A B Traders" but not to "AB Traders".
    text.replace(QLatin1Char('.'), QLatin1Char(' '));
    static const QRegularExpression spaces(QStringLiteral("\\s+"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    const QStringList words = text.trimmed().split(spaces, Qt::SkipEmptyParts);
    return words.join(QLatin1Char(' ')).toLower();
}

// Registers the company with Pellora to learn its id. Null means a refusal or no answer, both
// logged here; other exceptions reach the caller.
QCoro::Task<std::optional<qint64>> AppSession::companyId(TallyCompany company)
{
    const std::shared_ptr<PelloraApi> api = _api;
    const QString address = api->baseUrl();
    std::optional<qint64> id;
    try {
        const CompanyState state = co_await api->registerCompany(company);
        id = state.companyId;
    } catch (const ApiException &e) {
        _app._addLog(QStringLiteral("Approvals: %1").arg(e.shown(address)));
        _app._cloudOutcome(std::current_exception(), address);
    } catch (const CloudTransportError &) {
        // No answer: said in the sync card, where the button was pressed.
        _app._addLog(QStringLiteral("Approvals: %1")
                         .arg(*_app._cloudOutcome(std::current_exception(), address)));
    }
    // Success is reported only once an id is held, so it cannot overwrite the outcome that a
    // handler has just recorded.
    if (id)
        _app._cloudOutcome(nullptr, address);
    co_return id;
}

} // namespace fenbridge
