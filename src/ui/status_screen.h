#pragma once

// The status screen, shown while signed in: the connection to Tally, the firm's
// companies open in Tally, the sync controls, the last result with its problems, and the
// log. It reads everything from the AppController and updates itself in place whenever
// the controller notifies; the actions behind its buttons are StatusActions.

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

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
class StatusActions;
class StatusBanner;
class Switch;
struct TallyCompany;

// One company of the list; a click chooses it (unless a sync runs).
class CompanyCard : public QWidget {
    Q_OBJECT
public:
    CompanyCard(const TallyCompany &company, bool active, QWidget *parent = nullptr);

    QString guid() const { return _guid; }
    bool isActive() const { return _active; }
    bool isChosen() const { return _chosen; }
    void setChosen(bool chosen);
    // The "Financial year ..." line.
    QString yearLine() const;
    // The "Active" chip, or nullptr on a company that is not active in Tally.
    QLabel *chip() const { return _chip; }

signals:
    void clicked(const QString &guid);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QString _guid;
    bool _active;
    bool _chosen = false;
    Card *_card;
    QLabel *_year;
    QLabel *_chip = nullptr;
};

class StatusScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int problemsShown = 15;

    explicit StatusScreen(AppController *controller, QWidget *parent = nullptr);
    ~StatusScreen() override;

    StatusActions *actions() const { return _actions; }
    bool showDetails() const { return _showDetails; }

    // Widgets that tests and the screenshots reach (each also has an object name).
    QLabel *userLabel() const { return _user; }
    QPushButton *signOutButton() const { return _signOut; }
    QLineEdit *tallyAddressField() const { return _tallyAddress; }
    QPushButton *loadCompaniesButton() const { return _loadCompanies; }
    // Shown only while the controller has a message.
    StatusBanner *messageBanner() const { return _messageBanner; }
    StatusBanner *noMatchBanner() const { return _noMatchBanner; }
    QList<CompanyCard *> companyCards() const { return _cards; }
    Card *syncCard() const { return _syncCard; }
    QLabel *mayNotApproveLabel() const { return _mayNotApprove; }
    QPushButton *syncButton() const { return _syncButton; }
    QPushButton *approvalsButton() const { return _approvalsButton; }
    QComboBox *branchBox() const { return _branch; }
    QComboBox *intervalBox() const { return _interval; }
    Switch *twoWaySwitch() const { return _twoWay; }
    QLabel *twoWayLabel() const { return _twoWayText; }
    QLabel *waitingLabel() const { return _waiting; }
    StatusBanner *nameProblemBanner() const { return _nameProblem; }
    QLabel *progressLabel() const { return _progressStage; }
    QProgressBar *progressBar() const { return _progressBar; }
    StatusBanner *lastSyncBanner() const { return _lastSync; }
    // The problem lines shown ("- {problem}"), and the "and {n} more" line.
    QStringList problemLines() const;
    QLabel *moreProblemsLabel() const { return _moreProblems; }
    QPushButton *detailsButton() const { return _details; }
    QPushButton *copyReportButton() const { return _copyReportButton; }
    Card *logCard() const { return _logCard; }
    QPlainTextEdit *logView() const { return _log; }

private:
    void _build();
    void _refresh();
    void _refreshCompanies();
    void _refreshSync();
    void _refreshBranches();
    void _refreshProblems();
    void _refreshLog();
    void _copyReportToClipboard();
    void _toggleDetails();

    AppController *_controller;
    StatusActions *_actions;
    bool _showDetails = false;

    QLabel *_user = nullptr;
    QPushButton *_signOut = nullptr;
    QLineEdit *_tallyAddress = nullptr;
    QPushButton *_loadCompanies = nullptr;
    StatusBanner *_messageBanner = nullptr;
    StatusBanner *_noMatchBanner = nullptr;
    QWidget *_cardsBox = nullptr;
    QVBoxLayout *_cardsLayout = nullptr;
    QList<CompanyCard *> _cards;
    QString _cardsKey;

    Card *_syncCard = nullptr;
    QLabel *_mayNotApprove = nullptr;
    QWidget *_syncControls = nullptr;
    QPushButton *_syncButton = nullptr;
    QPushButton *_approvalsButton = nullptr;
    QComboBox *_branch = nullptr;
    QString _branchKey;
    QWidget *_intervalRow = nullptr;
    QComboBox *_interval = nullptr;
    QWidget *_twoWayRow = nullptr;
    Switch *_twoWay = nullptr;
    QLabel *_twoWayText = nullptr;
    QLabel *_waiting = nullptr;
    StatusBanner *_nameProblem = nullptr;
    QWidget *_progress = nullptr;
    QLabel *_progressStage = nullptr;
    QProgressBar *_progressBar = nullptr;
    QWidget *_result = nullptr;
    StatusBanner *_lastSync = nullptr;
    QWidget *_problems = nullptr;
    QVBoxLayout *_problemsLayout = nullptr;
    QStringList _problemsShown;
    QLabel *_moreProblems = nullptr;
    QPushButton *_details = nullptr;
    QPushButton *_copyReportButton = nullptr;

    QWidget *_logSection = nullptr;
    Card *_logCard = nullptr;
    QPlainTextEdit *_log = nullptr;
    QStringList _logShown;
};

} // namespace fenbridge
