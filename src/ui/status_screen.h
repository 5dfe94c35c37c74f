#pragma once

// The status screen, shown while signed in: a top bar with the user and "Sign out", and a
// page built from its sections (status_sections.h): the connection to Tally with the firm's
// companies, the sync controls, the last result with its problems, and the log. It reads
// everything from the AppController and refreshes its sections in place whenever the
// controller notifies; the actions behind its buttons are StatusActions.

#include "ui/status_sections.h"

#include <QList>
#include <QStringList>
#include <QWidget>

namespace fenbridge {

class StatusScreen : public QWidget {
    Q_OBJECT
public:
    explicit StatusScreen(AppController *controller, QWidget *parent = nullptr);
    ~StatusScreen() override;

    StatusActions *actions() const { return _actions; }
    bool showDetails() const { return _showDetails; }

    ConnectionSection *connectionSection() const { return _connection; }
    SyncSection *syncSection() const { return _sync; }
    ResultSection *resultSection() const { return _result; }
    LogSection *logSection() const { return _log; }

    // Widgets that tests and the screenshots reach (each also has an object name).
    QLabel *userLabel() const { return _user; }
    QPushButton *signOutButton() const { return _signOut; }
    QLineEdit *tallyAddressField() const { return _connection->tallyAddressField(); }
    QPushButton *loadCompaniesButton() const { return _connection->loadCompaniesButton(); }
    // Shown only while the controller has a message.
    StatusBanner *messageBanner() const { return _connection->messageBanner(); }
    StatusBanner *noMatchBanner() const { return _connection->noMatchBanner(); }
    QList<CompanyCard *> companyCards() const { return _connection->companyCards(); }
    Card *syncCard() const { return _sync->card(); }
    QLabel *mayNotApproveLabel() const { return _sync->mayNotApproveLabel(); }
    QPushButton *syncButton() const { return _sync->syncButton(); }
    QPushButton *writeApprovedButton() const { return _sync->writeApprovedButton(); }
    QPushButton *approvalsButton() const { return _sync->approvalsButton(); }
    QPushButton *linkOldButton() const { return _sync->linkOldButton(); }
    QComboBox *branchBox() const { return _sync->branchBox(); }
    QComboBox *intervalBox() const { return _sync->intervalBox(); }
    Switch *twoWaySwitch() const { return _sync->twoWaySwitch(); }
    QLabel *twoWayLabel() const { return _sync->twoWayLabel(); }
    QLabel *waitingLabel() const { return _sync->waitingLabel(); }
    StatusBanner *nameProblemBanner() const { return _sync->nameProblemBanner(); }
    StatusBanner *cloudProblemBanner() const { return _sync->cloudProblemBanner(); }
    QLabel *progressLabel() const { return _sync->progressLabel(); }
    QProgressBar *progressBar() const { return _sync->progressBar(); }
    QLabel *nextSyncLabel() const { return _sync->nextSyncLabel(); }
    QCheckBox *runInTrayBox() const { return _sync->runInTrayBox(); }
    Switch *startWithComputerSwitch() const { return _sync->startWithComputerSwitch(); }
    QStringList recentRunLines() const { return _result->recentRunLines(); }
    StatusBanner *lastSyncBanner() const { return _result->lastSyncBanner(); }
    // The problem lines shown ("- {problem}"), and the "and {n} more" line.
    QStringList problemLines() const { return _result->problemLines(); }
    QLabel *moreProblemsLabel() const { return _result->moreProblemsLabel(); }
    QPushButton *detailsButton() const { return _result->detailsButton(); }
    QPushButton *copyReportButton() const { return _result->copyReportButton(); }
    Card *logCard() const { return _log->card(); }
    QPlainTextEdit *logView() const { return _log->view(); }

private:
    QWidget *_buildTopBar();
    void _refresh();
    void _toggleDetails();

    AppController *_controller;
    StatusActions *_actions;
    bool _showDetails = false;

    QLabel *_user = nullptr;
    QPushButton *_signOut = nullptr;
    ConnectionSection *_connection = nullptr;
    SyncSection *_sync = nullptr;
    ResultSection *_result = nullptr;
    LogSection *_log = nullptr;
};

} // namespace fenbridge
