#pragma once

// The four sections of the status screen, top to bottom: the connection to Tally with the
// firm's companies, the sync controls, the last result with its problems (shown inside the
// sync card), and the log. Each builds its widgets once and refreshes them in place from
// the AppController when the screen asks (on every notification of the controller).

#include "app/app_controller.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <chrono>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace fenbridge {

class AppController;
class Card;
class CompanyCard;
class StatusActions;
class StatusBanner;
class Switch;

// "TALLY CONNECTION": the Tally address, "Load companies" and the controller's message;
// below the card, the firm's companies open in Tally (or the warning that none is).
class ConnectionSection : public QWidget {
    Q_OBJECT
public:
    // How long typing may pause before the address is stored.
    static constexpr std::chrono::milliseconds savePause{700};

    ConnectionSection(AppController *controller, QWidget *parent = nullptr);
    // Stores an address still waiting for its pause: nothing typed is lost.
    ~ConnectionSection() override;

    void refresh();
    // Stores the typed address now if it differs from the controller's, so that the next
    // reading of Tally uses it. Typing stores it when editing ends or after `savePause`.
    void saveTallyAddress();

    QLineEdit *tallyAddressField() const { return _tallyAddress; }
    // Running while a typed address waits for the pause in typing.
    const QTimer *savePauseTimer() const { return &_savePauseTimer; }
    QPushButton *loadCompaniesButton() const { return _loadCompanies; }
    StatusBanner *messageBanner() const { return _messageBanner; }
    StatusBanner *noMatchBanner() const { return _noMatchBanner; }
    QList<CompanyCard *> companyCards() const { return _cards; }

private:
    void _refreshCompanies();

    AppController *_controller;
    QLineEdit *_tallyAddress = nullptr;
    QTimer _savePauseTimer;
    QPushButton *_loadCompanies = nullptr;
    StatusBanner *_messageBanner = nullptr;
    StatusBanner *_noMatchBanner = nullptr;
    QWidget *_cardsBox = nullptr;
    QVBoxLayout *_cardsLayout = nullptr;
    QList<CompanyCard *> _cards;
    QString _cardsKey;
};

// "SYNC": the sync, write-back, approvals and link buttons, branch and interval, the run's
// progress, the two-way switch, the approval counts and the firm check of the chosen company;
// only the sentence for a login that may not approve. The result section goes at the end of its
// controls.
class SyncSection : public QWidget {
    Q_OBJECT
public:
    SyncSection(AppController *controller, StatusActions *actions, QWidget *result,
                QWidget *parent = nullptr);

    void refresh();

    Card *card() const { return _card; }
    QLabel *mayNotApproveLabel() const { return _mayNotApprove; }
    QPushButton *syncButton() const { return _syncButton; }
    QPushButton *writeApprovedButton() const { return _writeApprovedButton; }
    QPushButton *approvalsButton() const { return _approvalsButton; }
    QPushButton *linkOldButton() const { return _linkOldButton; }
    QComboBox *branchBox() const { return _branch; }
    QComboBox *intervalBox() const { return _interval; }
    Switch *twoWaySwitch() const { return _twoWay; }
    QLabel *twoWayLabel() const { return _twoWayText; }
    QLabel *waitingLabel() const { return _waiting; }
    StatusBanner *nameProblemBanner() const { return _nameProblem; }
    // Shown while the controller has a cloud problem.
    StatusBanner *cloudProblemBanner() const { return _cloudProblem; }
    QLabel *progressLabel() const { return _progressStage; }
    // "Next automatic sync at {HH:mm}", while the sync timer runs.
    QLabel *nextSyncLabel() const { return _nextSync; }
    QCheckBox *runInTrayBox() const { return _runInTray; }
    // Fenbridge among the user's start-up programs (hidden where the system has none).
    Switch *startWithComputerSwitch() const { return _startWithComputer; }
    QProgressBar *progressBar() const { return _progressBar; }

private:
    void _buildActions(QVBoxLayout *controls);
    void _buildProgress(QVBoxLayout *controls);
    void _buildTwoWay(QVBoxLayout *controls);
    void _buildPreferences(QVBoxLayout *controls);
    void _refreshActions(bool usable, bool idle, bool syncing);
    void _refreshPreferences();
    void _refreshProgress(bool syncing);
    void _refreshTwoWay(bool idle);
    void _refreshBranches();
    QCoro::Task<void> _setStartWithComputer(bool on);

    AppController *_controller;
    StatusActions *_actions;
    Card *_card = nullptr;
    QLabel *_mayNotApprove = nullptr;
    QWidget *_controls = nullptr;
    QPushButton *_syncButton = nullptr;
    QPushButton *_writeApprovedButton = nullptr;
    QPushButton *_approvalsButton = nullptr;
    QPushButton *_linkOldButton = nullptr;
    QComboBox *_branch = nullptr;
    QString _branchKey;
    QComboBox *_interval = nullptr;
    QWidget *_progress = nullptr;
    QLabel *_progressStage = nullptr;
    QProgressBar *_progressBar = nullptr;
    QWidget *_twoWayRow = nullptr;
    Switch *_twoWay = nullptr;
    QLabel *_twoWayText = nullptr;
    QLabel *_waiting = nullptr;
    StatusBanner *_nameProblem = nullptr;
    StatusBanner *_cloudProblem = nullptr;
    QLabel *_nextSync = nullptr;
    QCheckBox *_runInTray = nullptr;
    QWidget *_startRow = nullptr;
    Switch *_startWithComputer = nullptr;
};

// The last sync's result: its banner, the first problems, "Show details" and "Copy report".
class ResultSection : public QWidget {
    Q_OBJECT
public:
    static constexpr int problemsShown = 15;
    static constexpr int runsShown = 5;

    // The note "Report copied. ..." goes on `screen`.
    ResultSection(AppController *controller, QWidget *screen, QWidget *parent = nullptr);

    void refresh();
    // What the details button offers: "Hide details" while the log is shown.
    void setDetailsShown(bool shown);

    StatusBanner *lastSyncBanner() const { return _lastSync; }
    // The problem lines shown ("- {problem}").
    QStringList problemLines() const;
    QLabel *moreProblemsLabel() const { return _moreProblems; }
    QPushButton *detailsButton() const { return _details; }
    QPushButton *copyReportButton() const { return _copyReport; }
    // "{dd MMM HH:mm}  {company}: {summary}. {counts}" for each of the last runs shown.
    QStringList recentRunLines() const;
    static QString runLine(const AppController::RunRecord &run);

signals:
    void detailsClicked();

private:
    void _refreshProblems();
    void _copyReportToClipboard();

    AppController *_controller;
    QPointer<QWidget> _screen;
    StatusBanner *_lastSync = nullptr;
    QWidget *_problems = nullptr;
    QVBoxLayout *_problemsLayout = nullptr;
    QStringList _problemsShown;
    QLabel *_moreProblems = nullptr;
    QPushButton *_details = nullptr;
    QPushButton *_copyReport = nullptr;
    QWidget *_recentRuns = nullptr;
    QVBoxLayout *_runsLayout = nullptr;
    QStringList _runsShown;
    void _refreshRuns(const QList<AppController::RunRecord> &runs);
};

// "LOG": every line of the controller's log in the fixed-width face, while it is open.
class LogSection : public QWidget {
    Q_OBJECT
public:
    explicit LogSection(AppController *controller, QWidget *parent = nullptr);

    void refresh();
    // Opens (at the newest line) or closes the section.
    void setOpen(bool open);
    bool isOpen() const { return _open; }

    Card *card() const { return _card; }
    QPlainTextEdit *view() const { return _view; }

private:
    AppController *_controller;
    bool _open = false;
    Card *_card = nullptr;
    QPlainTextEdit *_view = nullptr;
    QStringList _shown;
};

} // namespace fenbridge
