#pragma once

// AppSession: the controller's part that holds the session with Pellora (sign-in, the cloud
// client of the session, the firm, the branches) and the companies open in Tally with the
// chosen one, checked against the firm's name. It lives as long as its controller, whose
// flags, message and log it uses.

#include "api/pellora_api.h"
#include "tally/tally_models.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

class AppControllerTest;

namespace fenbridge {

class AppController;

class AppSession {
public:
    // Reads "apiUrl", "username" and "company", and makes a client for the stored base URL.
    explicit AppSession(AppController &app);
    AppSession(const AppSession &) = delete;
    AppSession &operator=(const AppSession &) = delete;

    PelloraApi &api() const { return *_api; }
    std::shared_ptr<PelloraApi> sharedApi() const { return _api; }
    QString apiUrl() const { return _apiUrl; }
    QString username() const { return _username; }
    std::optional<QString> firmName() const { return _firmName; }
    std::optional<QString> companyGuid() const { return _companyGuid; }
    bool signedIn() const { return _signedIn; }
    const QList<TallyCompany> &companies() const { return _companies; }
    const QList<Branch> &branches() const { return _branches; }
    std::optional<QString> activeCompanyName() const { return _activeCompanyName; }

    void setApiLimits(std::chrono::milliseconds request, std::chrono::milliseconds signIn);

    QCoro::Task<void> signIn(QString address, QString user, QString password);
    // The session is over: with `dropToken` (a sign-out) the client forgets its token too.
    void end(bool dropToken);

    QCoro::Task<void> loadCompanies();
    QCoro::Task<void> select(QString guid);
    std::optional<TallyCompany> selected() const;
    QCoro::Task<std::optional<TallyCompany>> checkSelected();
    std::optional<QString> nameProblem(const TallyCompany &company) const;
    QCoro::Task<std::optional<qint64>> companyId(TallyCompany company);

private:
    // A run checks the chosen company before it starts.
    friend class SyncScheduler;
    // The chosen company, read from Tally again and checked against the firm, or null with
    // the reason in the message.
    QCoro::Task<std::optional<TallyCompany>> _openSelected();

    // The test of the comparable name.
    friend class ::AppControllerTest;

    std::shared_ptr<PelloraApi> _newApi(const QString &baseUrl) const;
    QCoro::Task<void> _loadExtras();
    // True when Tally answered with a readable list.
    QCoro::Task<bool> _refreshCompanies();
    QString _notOpen() const;
    // The name in comparable form (year tags, full stops, spacing and case removed).
    static QString _plain(const QString &name);
    static const QRegularExpression &_years();

    AppController &_app;
    std::chrono::milliseconds _apiRequestLimit = PelloraApi::defaultRequestLimit;
    std::chrono::milliseconds _apiSignInLimit = PelloraApi::defaultSignInLimit;
    std::shared_ptr<PelloraApi> _api;
    QString _apiUrl;
    QString _username;
    std::optional<QString> _firmName;
    std::optional<QString> _companyGuid;
    bool _signedIn = false;
    QList<TallyCompany> _companies;
    QList<Branch> _branches;
    std::optional<QString> _activeCompanyName;
};

} // namespace fenbridge
