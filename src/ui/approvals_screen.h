#pragma once

// The approvals screen: a page over the status screen that lists the company's staged
// entries page by page, filtered by status, each as a card with its lines, warnings and
// earlier outcome, and approves or rejects one entry or many ticked ones after a
// confirmation. It talks to Pellora only through stageList, stageDecide and accountNames.
//
// Every load and decision runs on the event loop; after each wait the screen goes on only
// while it still exists. A fresh load counts a generation, so that the reply of an older
// load (a filter chosen while a page was loading) changes nothing.

#include "api/pellora_api.h"
#include "ui/stage_card.h"
#include "ui/theme.h"
#include "ui/widgets.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace fenbridge {

class ApprovalsScreen : public QWidget {
    Q_OBJECT
public:
    // Ticking one at a time and "Tick all" stop at this many.
    static constexpr qsizetype maxTicked = 500;

    // The five chips: the status each lists (absent: all) and its label.
    struct Chip {
        std::optional<QString> status;
        QString label;
    };
    static const QList<Chip> &chips();

    // Starts a task without waiting for it, and reports what escapes it.
    using Starter = std::function<void(QCoro::Task<void>)>;

    // `api` is the signed-in client; it is kept alive by every call under way. `start` runs
    // the loads and decisions that a click or the opening starts (it must stay callable
    // while the screen lives).
    ApprovalsScreen(std::shared_ptr<PelloraApi> api, qint64 companyId, Starter start,
                    QWidget *parent = nullptr);
    ~ApprovalsScreen() override;

    // --- State ---------------------------------------------------------------------------

    qint64 companyId() const { return _companyId; }
    std::optional<QString> filter() const { return _filter; }
    const JsonRows &rows() const { return _rows; }
    const QMap<QString, qint64> &counts() const { return _counts; }
    const QMap<qint64, QString> &accountNames() const { return _accountNames; }
    std::optional<qint64> cursor() const { return _cursor; }
    const QSet<qint64> &ticked() const { return _ticked; }
    bool busy() const { return _busy; }
    std::optional<QString> message() const { return _message; }
    int generation() const { return _generation; }

    // Pure rules of the screen, shared by the cards.
    static bool decidable(const Json &row);
    // "stage_id" read as a whole number.
    static std::optional<qint64> stageId(const Json &row);
    // The row's "payload" as an object: an object as it is, JSON text of one decoded;
    // anything else is an empty object.
    static Json payloadOf(const Json &row);
    // "{n} of {total} not done. {reasons}" or "{n} approved." / "{n} rejected.".
    static QString decisionSummary(const JsonRows &replyRows, bool approve);
    // Whether any row of a decision's reply was not done (failed or answered with a tag).
    static bool anyNotDone(const JsonRows &replyRows);
    // A stage status in words: "Waiting for approval" for "Pending"; an entry applied went
    // into Tally (`toTally`) or into Pellora's books.
    static QString statusText(const QString &status, bool toTally);
    // The service's reason as a sentence for the reader: a tagged message ("CLASH: ...") in
    // words, anything else as it came, with a capital and a full stop.
    static QString reasonText(const QString &message);
    // One line of a card: account, description and amount joined by "  ·  ".
    static QString lineText(const Json &line, const QMap<qint64, QString> &names);

    // --- Widgets that tests and the screenshots reach (each also has an object name) ----

    QPushButton *backButton() const { return _back; }
    QPushButton *refreshButton() const { return _refreshButton; }
    QPushButton *chipButton(int index) const { return _chipButtons.value(index); }
    StatusBanner *messageBanner() const { return _banner; }
    QWidget *tickBar() const { return _tickBar; }
    QPushButton *tickAllButton() const { return _tickAll; }
    QPushButton *approveTickedButton() const { return _approveTicked; }
    QPushButton *rejectTickedButton() const { return _rejectTicked; }
    QList<StageCard *> cards() const { return _cards; }
    QProgressBar *loadingIndicator() const { return _loading; }
    QLabel *emptyLabel() const { return _empty; }
    QPushButton *showMoreButton() const { return _showMore; }

signals:
    // A list reply was handled: `kept` false when it was dropped (the screen had moved on
    // to a newer load).
    void listAnswered(bool kept);

private:
    // A fresh load of the first page, or with `more` the next page.
    QCoro::Task<void> _refresh(bool more = false);
    // Confirms, then sends the decision for the ids, and loads afresh.
    QCoro::Task<void> _decide(QList<qint64> ids, bool approve);

    void _build();
    void _buildTitleBar(QVBoxLayout *outer);
    void _buildFilters(QWidget *column, QVBoxLayout *col);
    void _buildDecisionBar(QWidget *column, QVBoxLayout *col);
    void _buildListEnd(QWidget *column, QVBoxLayout *col);
    // Everything but the cards' contents, from the state.
    void _refreshView();
    void _appendCards(qsizetype from);
    void _clearCards();
    void _chooseFilter(std::optional<QString> status);
    void _toggleTick(qint64 id, bool on);
    void _tickAllOrClear();
    // The decidable ids among the first maxTicked of them.
    QList<qint64> _tickAllIds() const;
    QList<qint64> _tickedInOrder() const;
    QCoro::Task<void> _loadNames();
    void _start(QCoro::Task<void> task);

    std::shared_ptr<PelloraApi> _api;
    qint64 _companyId;
    Starter _startTask;

    std::optional<QString> _filter = QStringLiteral("Pending");
    JsonRows _rows;
    QMap<QString, qint64> _counts;
    QMap<qint64, QString> _accountNames;
    std::optional<qint64> _cursor;
    QSet<qint64> _ticked;
    bool _busy = false;
    std::optional<QString> _message;
    // The message tells of something that went wrong (shown in the error colour).
    bool _messageIsProblem = false;
    int _generation = 0;

    QPushButton *_back = nullptr;
    QPushButton *_refreshButton = nullptr;
    QList<QPushButton *> _chipButtons;
    StatusBanner *_banner = nullptr;
    QWidget *_tickBar = nullptr;
    QPushButton *_tickAll = nullptr;
    QPushButton *_approveTicked = nullptr;
    QPushButton *_rejectTicked = nullptr;
    QVBoxLayout *_cardsLayout = nullptr;
    QList<StageCard *> _cards;
    QProgressBar *_loading = nullptr;
    QLabel *_empty = nullptr;
    QPushButton *_showMore = nullptr;
};

} // namespace fenbridge
