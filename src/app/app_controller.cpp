#include "app_controller.h"

#include "api/cloud_transport_error.h"
#include "start_detached.h"

#include <QDir>
#include <QFileInfo>
#include <QTime>
#include <QTimer>
#include <utility>

namespace fenbridge {

namespace {

const QString notSavedOpening = QStringLiteral("Fenbridge could not save its settings: ");

// A free coroutine with value parameters: the tester's closure may be replaced while a
// test is under way, so nothing of it is used after the first suspension.
QCoro::Task<TallyConnectionResult> testTally(QString url, std::chrono::milliseconds limit)
{
    const TallyClient client(std::move(url), limit);
    co_return co_await client.test();
}

} // namespace

AppController::AppController(SettingsStore &settings, QObject *parent)
    : QObject(parent), _settings(settings)
{
    connectionTester = [this](QString url) { return testTally(std::move(url), _tallyLimit); };
    _settings.setErrorHandler([this](const QString &text) { _addLog(text); });
    _settings.setSaveHandler(
        [this](const std::optional<QString> &failure) { _settingsSaved(failure); });
    _apiUrl = Settings::apiUrl(_settings);
    _tallyUrl = Settings::tallyUrl(_settings);
    _username = Settings::username(_settings);
    _intervalMinutes = Settings::interval(_settings);
    _companyGuid = _settings.getString(QString::fromLatin1(Settings::companyKey));
    _history = _readHistory(
        _settings.getString(QString::fromLatin1(Settings::historyKey)).value_or(QString()));
    _api = _newApi(_apiUrl);
}

AppController::~AppController()
{
    _syncTimer.reset();
    _pollTimer.reset();
    _settings.setErrorHandler({});
    _settings.setSaveHandler({});
}

AppController::BusyGuard::BusyGuard(AppController &controller) : _controller(controller)
{
    _controller._busy = true;
}

AppController::BusyGuard::~BusyGuard()
{
    _controller._busy = false;
    emit _controller.changed();
}

void AppController::setTimerPeriods(std::chrono::milliseconds minute,
                                    std::chrono::milliseconds poll)
{
    _minute = minute;
    _pollPeriod = poll;
}

void AppController::setApiLimits(std::chrono::milliseconds request,
                                 std::chrono::milliseconds signIn)
{
    _apiRequestLimit = request;
    _apiSignInLimit = signIn;
    _api->setRequestLimit(request);
    _api->setSignInLimit(signIn);
}

std::shared_ptr<PelloraApi> AppController::_newApi(const QString &baseUrl) const
{
    return std::make_shared<PelloraApi>(baseUrl, _apiRequestLimit, _apiSignInLimit);
}

void AppController::_setMessage(std::optional<QString> text)
{
    _message = std::move(text);
}

void AppController::_settingsSaved(const std::optional<QString> &failure)
{
    if (failure) {
        const QString folder = QDir::toNativeSeparators(QFileInfo(_settings.path()).absolutePath());
        _setMessage(notSavedOpening + *failure +
                    QStringLiteral(". The settings of this session are kept until Fenbridge "
                                   "closes, and it tries to save them again at the next change "
                                   "or sync: free some space on the disk, or make %1 "
                                   "writable, and keep Fenbridge open until then.")
                        .arg(folder));
    } else {
        _addLog(QStringLiteral("Settings: saved again"));
        if (_message && _message->startsWith(notSavedOpening))
            _setMessage(std::nullopt);
    }
    emit changed();
}

void AppController::_runNotSaved(SyncSummary &summary, const QString &guid)
{
    // What the file lacks, as the next run after a restart would find it.
    const auto lostFlag = [this, &guid](const QString &prefix) {
        const QString key = Settings::perCompany(prefix, guid);
        return _settings.unsaved(key) && _settings.getBool(key).value_or(false);
    };
    // The proposals that the file's memories lack would be made again.
    const auto read = [](const std::optional<QString> &text) {
        try {
            return ScreenMemory::fromJson(text.value_or(QString()));
        } catch (const ScreenMemoryError &) {
            return ScreenMemory{};
        }
    };
    int proposals = 0;
    for (const char *prefix :
         {"receipts", "payments", "contras", "journals", "sales", "purchases"}) {
        const QString key = Settings::perCompany(QLatin1String(prefix), guid);
        if (!_settings.unsaved(key))
            continue;
        const ScreenMemory now = read(_settings.getString(key));
        const ScreenMemory file = read(_settings.savedString(key));
        QStringList entries = now.sent.keys() + now.sentAt.keys();
        entries.removeDuplicates();
        for (const QString &entry : std::as_const(entries))
            if (now.sent.value(entry, -1) != file.sent.value(entry, -1) ||
                now.sentAt.value(entry, -1) != file.sentAt.value(entry, -1))
                ++proposals;
    }
    QStringList again;
    if (proposals > 0)
        again << QStringLiteral("proposes again the %1 proposed since the settings were last "
                                "saved")
                     .arg(proposals == 1 ? QStringLiteral("1 entry")
                                         : QStringLiteral("%1 entries").arg(proposals));
    if (lostFlag(QStringLiteral("clientsSent")))
        again << QStringLiteral("sends every client again");
    if (lostFlag(QStringLiteral("vendorContactsSent")))
        again << QStringLiteral("sends every vendor's contacts again");
    if (lostFlag(QStringLiteral("cancelledRechecked")))
        again << QStringLiteral("checks the cancelled and optional vouchers again");
    QString next;
    if (!again.isEmpty()) {
        const QString last = again.takeLast();
        next =
            QStringLiteral("the next run ") +
            (again.isEmpty() ? last
                             : again.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last);
    }
    if (_settings.unsaved(QString::fromLatin1(Settings::historyKey)))
        next += (next.isEmpty() ? QString() : QStringLiteral("; ")) +
                QStringLiteral("the recent runs lose the runs since the last save");
    QString note = QStringLiteral("the settings could not be saved: ") +
                   _settings.saveFailure().value_or(QStringLiteral("unknown error"));
    if (!next.isEmpty())
        note += QStringLiteral("; if Fenbridge closes before a later save succeeds, ") + next;
    summary.note = summary.note ? *summary.note + QStringLiteral("; ") + note : note;
    summary.settingsNotSaved = true;
    // A timed run tells it once, as a failed one does, in the words of the message.
    if (!_lastRunFailure)
        _lastRunFailure = _message.value_or(QStringLiteral("Sync finished, but ") + note);
}

std::optional<QString> AppController::_cloudOutcome(std::exception_ptr error,
                                                    const QString &address)
{
    std::optional<QString> problem;
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const CloudTransportError &e) {
            problem = pelloraUnreachable(e, address, QStringLiteral("try again"));
        } catch (const ApiException &e) {
            // A refusal in the service's words is still an answer: Pellora is there.
            if (e.words == ApiException::Words::ours && !e.sessionExpired)
                problem =
                    e.shown(address) + QStringLiteral(". Tally is fine; try again in a while");
        } catch (...) {
            return std::nullopt; // not about Pellora: the problem stays as it is
        }
    }
    if (problem && _inRun)
        return problem;
    if (problem != _cloudProblem) {
        _cloudProblem = problem;
        emit changed();
    }
    return problem;
}

QString AppController::_errorWords(std::exception_ptr error, const QString &address)
{
    try {
        std::rethrow_exception(error);
    } catch (const ApiException &e) {
        return e.shown(address);
    } catch (...) {
        return errorText(std::current_exception());
    }
}

std::function<void(const QString &)> AppController::_logEscaped(const QString &what)
{
    return [this, what](const QString &error) {
        _addLog(QStringLiteral("%1: stopped (%2)").arg(what, error));
    };
}

// --- Sign-in ---------------------------------------------------------------------------

QCoro::Task<void> AppController::signIn(QString address, QString user, QString password)
{
    // Asking the service with an empty field would only earn its refusal, worded as its own.
    const bool noUser = user.trimmed().isEmpty();
    if (noUser || password.isEmpty()) {
        _setMessage(noUser && password.isEmpty()
                        ? QStringLiteral("Enter your user name and password.")
                    : noUser ? QStringLiteral("Enter your user name.")
                             : QStringLiteral("Enter your password."));
        emit changed();
        co_return;
    }
    const BusyGuard busy(*this);
    _setMessage(std::nullopt);
    emit changed();

    const QString url = address.trimmed();
    const QString name = user.trimmed();
    std::shared_ptr<PelloraApi> fresh = _newApi(url);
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
        _api = std::move(fresh);
        _firmName = _api->firmName();
        _apiUrl = url;
        _username = name;
        co_await _settings.setString(QString::fromLatin1(Settings::apiUrlKey), _apiUrl);
        co_await _settings.setString(QString::fromLatin1(Settings::usernameKey), _username);
        _signedIn = true;
        _cloudProblem.reset();
        _startTimers();
        startDetached(loadCompanies(), _logEscaped(QStringLiteral("Companies")));
        startDetached(_loadExtras(), _logEscaped(QStringLiteral("Branches and two-way sync")));
    } else {
        _setMessage(failure);
    }
}

QCoro::Task<void> AppController::_loadExtras()
{
    const std::shared_ptr<PelloraApi> api = _api;
    const QString address = api->baseUrl();
    try {
        const JsonRows rows = co_await api->branches();
        _branches = PelloraApi::parseBranches(rows);
        _cloudOutcome(nullptr, address);
    } catch (const ApiException &e) {
        _addLog(QStringLiteral("Branches: not read: %1").arg(e.shown(address)));
        _cloudOutcome(std::current_exception(), address);
    } catch (const std::exception &) {
        _addLog(QStringLiteral("Branches: not read (%1)").arg(errorText(std::current_exception())));
        _cloudOutcome(std::current_exception(), address);
    }
    co_await _readTwoWayOrSay(address);
    // Both reads let a session that the service reported over pass as a log line; it ends
    // here as after any other call.
    _endSessionIfOver(api);
    emit changed();
}

void AppController::signOut()
{
    if (_syncing) {
        if (!_signOutAfterRun)
            _addLog(QStringLiteral("Sign-out: after the run under way has ended"));
        _signOutAfterRun = true;
        return;
    }
    _signOutAfterRun = false;
    _api->clearSessionToken();
    _signedIn = false;
    // What went wrong in this session (a Tally error, say) is not the next user's problem.
    _setMessage(std::nullopt);
    _cloudProblem.reset();
    _stopTimers();
    _twoWay.reset();
    _waiting.reset();
    _lastSummary.reset();
    _lastSyncAt.reset();
    emit changed();
}

// --- Companies -------------------------------------------------------------------------

QCoro::Task<void> AppController::loadCompanies()
{
    const BusyGuard busy(*this);
    _setMessage(std::nullopt);
    emit changed();
    if (co_await _refreshCompanies()) {
        _addLog(QStringLiteral("Tally: %1 company(ies) found").arg(_companies.size()));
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
            _setMessage(_notOpen());
        }
    }
}

QCoro::Task<bool> AppController::_refreshCompanies()
{
    const TallyConnectionResult result = co_await connectionTester(_tallyUrl);
    if (result.succeeded()) {
        _companies = result.companies;
        _activeCompanyName = result.activeCompany;
        if (const auto chosen = selected())
            co_await _settings.setString(QString::fromLatin1(Settings::companyNameKey),
                                         chosen->name);
        co_return true;
    }
    _setMessage(result.error.value_or(QStringLiteral("Could not read from Tally")));
    // The list stays, but which company is active in Tally is no longer known.
    _activeCompanyName.reset();
    co_return false;
}

QCoro::Task<void> AppController::select(QString guid)
{
    _companyGuid = guid;
    co_await _settings.setString(QString::fromLatin1(Settings::companyKey), guid);
    // A copy: the list may be replaced while a write is awaited.
    const QList<TallyCompany> companies = _companies;
    for (const TallyCompany &c : companies) {
        if (c.guid == guid)
            co_await _settings.setString(QString::fromLatin1(Settings::companyNameKey), c.name);
    }
    _setMessage(std::nullopt);
    emit changed();
}

std::optional<TallyCompany> AppController::selected() const
{
    if (!_companyGuid)
        return std::nullopt;
    for (const TallyCompany &c : _companies) {
        if (c.guid == *_companyGuid)
            return c;
    }
    return std::nullopt;
}

QString AppController::_notOpen() const
{
    const QString name = _settings.getString(QString::fromLatin1(Settings::companyNameKey))
                             .value_or(QStringLiteral("The selected company"));
    return QStringLiteral("%1 is not open in Tally. Open it in Tally, or pick another company.")
        .arg(name);
}

QCoro::Task<std::optional<TallyCompany>> AppController::checkSelected()
{
    if (_syncing || _busy)
        co_return std::nullopt;
    const BusyGuard busy(*this);
    emit changed();
    const std::optional<TallyCompany> company = co_await _openSelected();
    co_return company;
}

QCoro::Task<std::optional<TallyCompany>> AppController::_openSelected()
{
    if (!_companyGuid) {
        _setMessage(QStringLiteral("Pick a Tally company first"));
        co_return std::nullopt;
    }
    _setMessage(std::nullopt);
    if (!co_await _refreshCompanies())
        co_return std::nullopt;
    const std::optional<TallyCompany> company = selected();
    if (!company) {
        _setMessage(_notOpen());
        co_return std::nullopt;
    }
    if (const auto problem = nameProblem(*company)) {
        _setMessage(problem);
        co_return std::nullopt;
    }
    co_return company;
}

std::optional<QString> AppController::nameProblem(const TallyCompany &company) const
{
    if (!_firmName)
        return QStringLiteral(
            "Pellora did not give the firm name at sign-in, so the company cannot be checked.");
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

const QRegularExpression &AppController::_years()
{
    static const QRegularExpression pattern(
        QStringLiteral("(\\s*-?\\s*\\((from\\s+\\d{1,2}-[a-z]{3}-\\d{2,4}|\\d{2,4}-\\d{2,4})\\))+"
                       "\\s*$"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

QString AppController::_plain(const QString &name)
{
    QString text = name;
    const QRegularExpressionMatch match = _years().match(text);
    if (match.hasMatch())
        text.remove(match.capturedStart(), match.capturedLength());
    text.replace(QLatin1Char('.'), QLatin1Char(' '));
    static const QRegularExpression spaces(QStringLiteral("\\s+"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    const QStringList words = text.trimmed().split(spaces, Qt::SkipEmptyParts);
    return words.join(QLatin1Char(' ')).toLower();
}

QCoro::Task<std::optional<qint64>> AppController::companyId(TallyCompany company)
{
    const std::shared_ptr<PelloraApi> api = _api;
    const QString address = api->baseUrl();
    std::optional<qint64> id;
    try {
        const CompanyState state = co_await api->registerCompany(company);
        id = state.companyId;
    } catch (const ApiException &e) {
        _addLog(QStringLiteral("Approvals: %1").arg(e.shown(address)));
        _cloudOutcome(std::current_exception(), address);
    } catch (const CloudTransportError &) {
        // No answer: said in the sync card, where the button was pressed.
        _addLog(
            QStringLiteral("Approvals: %1").arg(*_cloudOutcome(std::current_exception(), address)));
    }
    if (id)
        _cloudOutcome(nullptr, address);
    co_return id;
}

// --- Per-company and general settings --------------------------------------------------

std::optional<QString> AppController::branchFor(const QString &guid) const
{
    return _settings.getString(Settings::perCompany(QStringLiteral("branch"), guid));
}

QCoro::Task<void> AppController::setBranch(QString guid, QString id)
{
    co_await _settings.setString(Settings::perCompany(QStringLiteral("branch"), guid), id);
    emit changed();
}

QCoro::Task<void> AppController::setTallyUrl(QString address)
{
    _tallyUrl = address.trimmed();
    co_await _settings.setString(QString::fromLatin1(Settings::tallyUrlKey), _tallyUrl);
}

QCoro::Task<void> AppController::setInterval(int minutes)
{
    _intervalMinutes = minutes;
    co_await _settings.setInt(QString::fromLatin1(Settings::intervalKey), minutes);
    if (_signedIn)
        _startTimers();
    emit changed();
}

// --- Log -------------------------------------------------------------------------------

void AppController::_addLog(const QString &line)
{
    _log.append(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("  ") +
                line);
    if (_log.size() > maxLogLines)
        _log.remove(0, _log.size() - maxLogLines);
    emit changed();
}

} // namespace fenbridge
