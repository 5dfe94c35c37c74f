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
    : QObject(parent), _settings(settings), _tallyUrl(Settings::tallyUrl(settings)),
      _intervalMinutes(Settings::interval(settings)), _session(*this), _scheduler(*this),
      _writeBack(*this)
{
    connectionTester = [this](QString url) { return testTally(std::move(url), _tallyLimit); };
    _settings.setErrorHandler([this](const QString &text) { _addLog(text); });
    _settings.setSaveHandler(
        [this](const std::optional<QString> &failure) { _settingsSaved(failure); });
}

AppController::~AppController()
{
    _scheduler.dropTimers();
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
    _scheduler.setTimerPeriods(minute, poll);
}

void AppController::setApiLimits(std::chrono::milliseconds request,
                                 std::chrono::milliseconds signIn)
{
    _session.setApiLimits(request, signIn);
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
    if (problem && _scheduler.inRun())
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

// --- Session and companies (the session part) -------------------------------------------

QCoro::Task<void> AppController::signIn(QString address, QString user, QString password)
{
    return _session.signIn(std::move(address), std::move(user), std::move(password));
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
    _session.end(true);
    // What went wrong in this session (a Tally error, say) is not the next user's problem.
    _setMessage(std::nullopt);
    _cloudProblem.reset();
    _scheduler._stopTimers();
    _writeBack.forgetSession();
    _scheduler.forgetSession();
    emit changed();
}

QCoro::Task<void> AppController::loadCompanies()
{
    return _session.loadCompanies();
}

QCoro::Task<void> AppController::select(QString guid)
{
    return _session.select(std::move(guid));
}

std::optional<TallyCompany> AppController::selected() const
{
    return _session.selected();
}

QCoro::Task<std::optional<TallyCompany>> AppController::checkSelected()
{
    return _session.checkSelected();
}

std::optional<QString> AppController::nameProblem(const TallyCompany &company) const
{
    return _session.nameProblem(company);
}

QCoro::Task<std::optional<qint64>> AppController::companyId(TallyCompany company)
{
    return _session.companyId(std::move(company));
}

void AppController::_endSession()
{
    _session.end(false);
    _cloudProblem.reset();
    _scheduler._stopTimers();
    _setMessage(sessionExpiredMessage());
}

bool AppController::_endSessionIfOver(const std::shared_ptr<PelloraApi> &api)
{
    if (api->hasSession() || api != _session.sharedApi() || !_session.signedIn())
        return false;
    _endSession();
    return true;
}

void AppController::_signOutIfAsked()
{
    if (!_signOutAfterRun)
        return;
    _signOutAfterRun = false;
    signOut();
}

// --- Sync runs (the scheduler) -----------------------------------------------------------

QCoro::Task<void> AppController::syncNow()
{
    return _scheduler.syncNow();
}

// --- Two-way sync, approval counts, write-back and linking (the write-back) -------------

QCoro::Task<std::optional<QString>> AppController::setTwoWay(bool on)
{
    return _writeBack.setTwoWay(on);
}

QCoro::Task<void> AppController::readWaiting(qint64 companyId)
{
    return _writeBack.readWaiting(companyId);
}

QCoro::Task<std::optional<QList<PullResult>>> AppController::pullApproved(TallyCompany company)
{
    return _writeBack.pullApproved(std::move(company));
}

QCoro::Task<std::optional<BackfillResult>> AppController::linkOldEntries(TallyCompany company,
                                                                         bool apply)
{
    return _writeBack.linkOldEntries(std::move(company), apply);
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
    if (_session.signedIn())
        _scheduler._startTimers();
    emit changed();
}

bool AppController::runInTray() const
{
    return _settings.getBool(QString::fromLatin1(Settings::runInTrayKey)).value_or(false);
}

QCoro::Task<void> AppController::setRunInTray(bool on)
{
    co_await _settings.setBool(QString::fromLatin1(Settings::runInTrayKey), on);
    emit changed();
}

// --- Report ------------------------------------------------------------

QString AppController::report() const
{
    QStringList lines;
    lines << QStringLiteral("Fenbridge " FENBRIDGE_VERSION);
    const std::optional<TallyCompany> company = selected();
    lines << QStringLiteral("Company: %1").arg(company ? company->name : QStringLiteral("-"));
    lines << QStringLiteral("Firm: %1").arg(_session.firmName().value_or(QStringLiteral("-")));
    const std::optional<QDateTime> lastSyncAt = _scheduler.lastSyncAt();
    const std::optional<SyncSummary> lastSummary = _scheduler.lastSummary();
    lines << QStringLiteral("Last sync: %1")
                 .arg(lastSyncAt ? lastSyncAt->toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
                                 : QStringLiteral("-"));
    lines << QStringLiteral("Result: %1")
                 .arg(lastSummary ? lastSummary->text() : QStringLiteral("none yet"));
    if (lastSummary && lastSummary->voucherCounts)
        lines << QStringLiteral("Counts: %1").arg(lastSummary->countsText());
    if (lastSummary && !lastSummary->problems.isEmpty()) {
        lines << QString() << QStringLiteral("Problems:");
        for (const QString &problem : lastSummary->problems)
            lines << QStringLiteral("- ") + problem;
        // The run keeps only so many; say that the list is not the whole story.
        if (lastSummary->problemsDropped > 0)
            lines << QStringLiteral("and %1 more not listed").arg(lastSummary->problemsDropped);
    }
    lines << QString() << QStringLiteral("Log:");
    lines << _log;
    return lines.join(QLatin1Char('\n'));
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
