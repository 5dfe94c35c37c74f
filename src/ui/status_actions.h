#pragma once

// The actions behind the status screen's buttons ("Tally to Pellora", "Pellora to Tally",
// "Approvals", "Link old entries") and its two-way switch, with their dialogs. They work
// through the AppController; the dialogs only ask. After every wait an action goes on only
// while its screen is still shown.

#include "api/json_values.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class QDialog;

namespace fenbridge {

class AppController;
struct BackfillResult;
struct PullResult;
struct TallyCompany;

// A dialog that answers yes (its primary button, object name "confirm") or no ("Cancel",
// object name "cancel", or closed in any other way). Object name "confirmDialog"; its
// title label is "dialogTitle" and its text "dialogText".
QDialog *confirmDialog(QWidget *parent, const QString &title, const QString &text,
                       const QString &primary);

// Opens the dialog (window-modal, without a nested event loop) and waits for its answer.
// A dialog destroyed before it answered (its screen went away) counts as no. The dialog
// deletes itself once answered.
QCoro::Task<bool> ask(QDialog *dialog);

class StatusActions : public QObject {
    Q_OBJECT
public:
    // `screen` is the status screen; the actions stop once it is gone.
    StatusActions(AppController *controller, QWidget *screen);

    // "Tally to Pellora": checks the chosen company, asks, and syncs on yes.
    QCoro::Task<void> confirmAndSync();
    // "Approvals": checks the chosen company, learns its id at the service, opens the
    // approvals page over the screen, and reads the waiting counts again once it closes.
    QCoro::Task<void> openApprovals();
    // The two-way switch turned to `on`: asks, switches through the controller, and shows
    // a refusal as a note.
    QCoro::Task<void> setTwoWay(bool on);
    // "Pellora to Tally" and "Link old entries" (status_writeback.cpp).
    QCoro::Task<void> writeApproved();
    QCoro::Task<void> linkOldEntries();

    // "Company: {name}\nFinancial year: {start} to {end}\nPellora account: {username}".
    static QString confirmText(const TallyCompany &company, const QString &username);
    // The title and text of the two-way question.
    static QString twoWayTitle(bool on);
    static QString twoWayText(bool on, const QString &firm);

    // The results table of a write-back (object name "pullResults"), or the text that
    // nothing was waiting; one "Close" button. Object name "pullDialog".
    static QDialog *pullDialog(QWidget *parent, const QList<PullResult> &results);
    // The link dialog: counts line, one line per row, "Close" and, when there is something
    // to link, the primary "Link {n}". Object name "linkDialog".
    static QDialog *linkDialog(QWidget *parent, const BackfillResult &found);
    // "Entries synced the old way: ...", and what there is to link.
    static QString linkCounts(const Json &counts, qint64 *toLink = nullptr);
    // One row's values without GUIDs, each through serverTime, joined by "  ·  ".
    static QString linkRow(const Json &row);

private:
    AppController *_controller;
    QPointer<QWidget> _screen;
};

} // namespace fenbridge
