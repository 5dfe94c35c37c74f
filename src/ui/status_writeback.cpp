// The status screen's write-back actions: "Pellora to Tally" with its results table, and
// "Link old entries" with its counts and rows.

#include "app/app_controller.h"
#include "status_dialogs_p.h"
#include "ui/status_actions.h"
#include "ui/theme.h"
#include "ui/widgets.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTableWidget>
#include <QVBoxLayout>

namespace fenbridge {

// Only builds the dialog; writeApproved hands it to ask(). The results are those of a finished
// pull, so the one button just rejects, and an empty list gives a sentence instead of a table.
QDialog *StatusActions::pullDialog(QWidget *parent, const QList<PullResult> &results)
{
    auto *dialog = new QDialog(parent);
    QVBoxLayout *layout =
        dialogFrame(dialog, QStringLiteral("pullDialog"), QStringLiteral("Pellora to Tally"), 820);
    if (results.isEmpty()) {
        layout->addWidget(
            selectableText(QStringLiteral("Nothing approved is waiting to be written."), dialog,
                           QStringLiteral("dialogText")));
    } else {
        const QStringList headers{QStringLiteral("Kind"),    QStringLiteral("Name"),
                                  QStringLiteral("Date"),    QStringLiteral("Amount"),
                                  QStringLiteral("Warning"), QStringLiteral("Result")};
        auto *table = new QTableWidget(int(results.size()), int(headers.size()), dialog);
        table->setObjectName(QStringLiteral("pullResults"));
        table->setHorizontalHeaderLabels(headers);
        table->verticalHeader()->setVisible(false);
        table->setEditTriggers(QAbstractItemView::NoEditTriggers);
        table->setSelectionMode(QAbstractItemView::NoSelection);
        // Read only: no current cell to frame; the dialog's one button keeps the focus.
        table->setFocusPolicy(Qt::NoFocus);
        table->setWordWrap(true);
        table->horizontalHeader()->setStretchLastSection(true);
        // The header item exists only once setHorizontalHeaderLabels has made it, so this has to
        // follow that call.
        table->horizontalHeaderItem(3)->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        for (int row = 0; row < results.size(); ++row) {
            const PullResult &r = results[row];
            // Same order as `headers`; index 3 has to stay the amount in both, since the right
            // alignment goes by that number.
            const QStringList cells{r.kind, r.name, r.date, r.amount, r.warning, r.result};
            for (int column = 0; column < cells.size(); ++column) {
                auto *item = new QTableWidgetItem(cells[column]);
                item->setToolTip(cells[column]);
                if (column == 3)
                    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
                table->setItem(row, column, item);
            }
        }
        // Needs the filled cells, and columns go before rows: with word wrap on, a row's height
        // depends on how wide its columns are.
        table->resizeColumnsToContents();
        table->resizeRowsToContents();
        // Grows by 30 a row up to a cap: 3 results ask for 150, 12 reach 420, and longer lists
        // scroll inside the table.
        table->setMinimumHeight(qMin(420, 60 + 30 * int(results.size())));
        layout->addWidget(table, 1);
    }
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *close = theme::button(QStringLiteral("Close"), theme::ButtonKind::primary, dialog);
    close->setObjectName(QStringLiteral("cancel"));
    close->setDefault(true);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
    return dialog;
}

// Words the counts and, when `toLink` is not null, hands back the number linkDialog decides by: 40
// candidates, 3 duplicates and 2 conflicts leave 35.
QString StatusActions::linkCounts(const Json &counts, qint64 *toLink)
{
    // For the sum: a count that cannot be read as a whole number is taken as 0, while `shown`
    // keeps the text form for the sentence.
    const auto number = [&](const char *key) {
        return jsonWholeNumber(jsonMember(counts, key)).value_or(0);
    };
    const auto shown = [&](const char *key) {
        return jsonTextOr(jsonMember(counts, key), QStringLiteral("0"));
    };
    // Can be zero or less; linkDialog then offers no Link button.
    const qint64 n = number("candidates") - number("duplicate") - number("conflict");
    if (toLink)
        *toLink = n;
    return QStringLiteral(
               "Entries synced the old way: %1. To link: %2. Duplicates: %3. Conflicts: %4.")
        .arg(shown("candidates"))
        .arg(n)
        .arg(shown("duplicate"), shown("conflict"));
}

// Joins the values of a row without their keys; a row that is not an object gives an empty line.
QString StatusActions::linkRow(const Json &row)
{
    // Static, so the pattern is built once for all rows. Only the start is matched: a text
    // beginning like "1a2b3c4d-5e6f-" is dropped whatever follows.
    static const QRegularExpression guidLike(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-"),
                                             QRegularExpression::CaseInsensitiveOption);
    QStringList values;
    if (row.is_object()) {
        for (const auto &[key, value] : row.items()) {
            const std::optional<QString> text = jsonText(value);
            // Values without a text form are left out here, because serverTime would turn them
            // into "-".
            if (!text || guidLike.match(*text).hasMatch())
                continue;
            values.append(serverTime(value));
        }
    }
    return values.join(QStringLiteral("  \u00b7  "));
}

// Accepting this dialog is the go-ahead for linkOldEntries to link. Close rejects, and with
// nothing to link it is the only button.
QDialog *StatusActions::linkDialog(QWidget *parent, const BackfillResult &found)
{
    auto *dialog = new QDialog(parent);
    QVBoxLayout *layout =
        dialogFrame(dialog, QStringLiteral("linkDialog"), QStringLiteral("Link old entries"), 620);
    qint64 toLink = 0;
    layout->addWidget(
        selectableText(linkCounts(found.counts, &toLink), dialog, QStringLiteral("linkCounts")));
    if (!found.rows.isEmpty()) {
        auto *scroll = new QScrollArea(dialog);
        scroll->setObjectName(QStringLiteral("linkRows"));
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        auto *inner = new QWidget(scroll);
        auto *lines = new QVBoxLayout(inner);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(4);
        for (const Json &row : found.rows) {
            QLabel *line = selectableText(linkRow(row), inner, QStringLiteral("linkRow"));
            line->setFont(theme::textFont(12));
            lines->addWidget(line);
        }
        lines->addStretch(1);
        scroll->setWidget(inner);
        // 5 rows ask for 128; from 15 rows on the cap of 360 holds and the rest is scrolled to.
        scroll->setMinimumHeight(qMin(360, 24 * int(found.rows.size()) + 8));
        layout->addWidget(scroll, 1);
    }
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *close = theme::button(QStringLiteral("Close"), theme::ButtonKind::text, dialog);
    close->setObjectName(QStringLiteral("cancel"));
    buttons->addWidget(close);
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
    if (toLink > 0) {
        auto *link = theme::button(QStringLiteral("Link %1").arg(toLink),
                                   theme::ButtonKind::primary, dialog);
        link->setObjectName(QStringLiteral("confirm"));
        link->setDefault(true);
        buttons->addWidget(link);
        QObject::connect(link, &QPushButton::clicked, dialog, &QDialog::accept);
    }
    layout->addLayout(buttons);
    return dialog;
}

// Checks the company, writes, then shows the results. An empty optional from either step ends the
// method without a message of its own.
QCoro::Task<void> StatusActions::writeApproved()
{
    // Nothing of this object is touched after the first wait: it goes with its screen.
    AppController *controller = _controller;
    // Becomes null when the screen is destroyed, which can happen during a wait, so it is tested
    // after a wait before it is used again.
    QPointer<QWidget> screen = _screen;

    const std::optional<TallyCompany> company = co_await controller->checkSelected();
    if (!company || !screen)
        co_return;
    const std::optional<QList<PullResult>> results = co_await controller->pullApproved(*company);
    if (!results || !screen)
        co_return;
    co_await ask(pullDialog(screen, *results));
}

// Calls the controller twice: first without the flag, for the counts and rows to show, then with
// `true` once the user has confirmed.
QCoro::Task<void> StatusActions::linkOldEntries()
{
    AppController *controller = _controller;
    QPointer<QWidget> screen = _screen;

    const std::optional<TallyCompany> company = co_await controller->checkSelected();
    if (!company || !screen)
        co_return;
    const std::optional<BackfillResult> found = co_await controller->linkOldEntries(*company);
    if (!found || !screen)
        co_return;
    // The screen can go while the dialog is open; then nothing is linked, whatever the answer was.
    if (!co_await ask(linkDialog(screen, *found)) || !screen)
        co_return;
    const std::optional<BackfillResult> linked =
        co_await controller->linkOldEntries(*company, true);
    if (!linked || !screen)
        co_return;
    // Shows the count from the second answer, not the number on the button, which came from the
    // first.
    showNote(screen,
             QStringLiteral("Linked %1 entries.")
                 .arg(jsonTextOr(jsonMember(linked->counts, "linked"), QStringLiteral("0"))));
}

} // namespace fenbridge
