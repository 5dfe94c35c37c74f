/*
 * Runs the status screen's actions as coroutines that wait in turn for the controller and for a
 * dialog's answer, and stop at the first "no", empty result or vanished screen. ask() joins the
 * two worlds: it opens a dialog, suspends on a DialogAnswer, and is resumed from the event loop
 * once the dialog's signals have settled the answer. The actions copy the controller pointer and a
 * guarded screen pointer into locals first, because this object is a child of the screen and can
 * be deleted during a wait. The controller is held by a plain pointer and so must outlive them.
 */
#include "ui/status_actions.h"

#include "app/app_controller.h"
#include "status_dialogs_p.h"
#include "ui/approvals_screen.h"
#include "ui/page.h"
#include "ui/theme.h"
#include "ui/widgets.h"

#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <coroutine>
#include <memory>

namespace fenbridge {

namespace {

// Resumes the awaiting action once, with the dialog's answer, or with "no" when the
// dialog goes away unanswered. Resumption is always posted to the event loop, so that an
// action never runs inside a dialog's (or its screen's) destruction. Used as a named
// local, not a temporary, and the answer lives outside the awaiter: g++ 12 mishandles
// awaiter temporaries and may await a copy of the awaiter.
class DialogAnswer {
public:
    // The flag starts as false, which is the answer left standing when the dialog is destroyed
    // without having finished.
    explicit DialogAnswer(QDialog *dialog) : _dialog(dialog), _yes(std::make_shared<bool>(false)) {}

    bool yes() const { return *_yes; }

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        // Shared by the copies of `resume` in both connections. After a click, finished comes
        // first, and the deletion that ask() then requests emits destroyed as well; without the
        // flag the handle would be resumed twice, which is undefined behaviour.
        auto resumed = std::make_shared<bool>(false);
        auto resume = [handle, resumed] {
            if (*resumed)
                return;
            *resumed = true;
            // The application is the timer's context object, so the posted call still runs when
            // the dialog is already gone.
            QTimer::singleShot(0, QCoreApplication::instance(), [handle] { handle.resume(); });
        };
        // The answer is written before the resumption is posted, so the coroutine finds it ready.
        // Escape and the window's close button end as Rejected and count as no.
        QObject::connect(_dialog, &QDialog::finished, _dialog, [yes = _yes, resume](int result) {
            *yes = result == QDialog::Accepted;
            resume();
        });
        QObject::connect(_dialog, &QObject::destroyed, QCoreApplication::instance(),
                         [resume] { resume(); });
    }
    void await_resume() const noexcept {}

private:
    QDialog *_dialog;
    std::shared_ptr<bool> _yes;
};

} // namespace

QVBoxLayout *dialogFrame(QDialog *dialog, const QString &name, const QString &title, int width)
{
    dialog->setObjectName(name);
    dialog->setWindowTitle(title);
    dialog->setMinimumWidth(width);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(14);
    auto *heading = new QLabel(title, dialog);
    heading->setObjectName(QStringLiteral("dialogTitle"));
    heading->setTextFormat(Qt::PlainText);
    heading->setFont(theme::textFont(theme::titleSize, true));
    layout->addWidget(heading);
    return layout;
}

QLabel *selectableText(const QString &text, QWidget *parent, const QString &name)
{
    auto *label = new QLabel(text, parent);
    if (!name.isEmpty())
        label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// The dialog is returned unopened. The two buttons only map to accept and reject, which ask()
// reads from the finished signal.
QDialog *confirmDialog(QWidget *parent, const QString &title, const QString &text,
                       const QString &primary)
{
    auto *dialog = new QDialog(parent);
    QVBoxLayout *layout = dialogFrame(dialog, QStringLiteral("confirmDialog"), title, 440);
    layout->addWidget(selectableText(text, dialog, QStringLiteral("dialogText")));

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = theme::button(QStringLiteral("Cancel"), theme::ButtonKind::text, dialog);
    cancel->setObjectName(QStringLiteral("cancel"));
    buttons->addWidget(cancel);
    auto *confirm = theme::button(primary, theme::ButtonKind::primary, dialog);
    confirm->setObjectName(QStringLiteral("confirm"));
    confirm->setDefault(true);
    // Enter and Space press the primary button, which starts with the focus; Tab moves it to
    // "Cancel", which Enter then presses.
    confirm->setFocus(Qt::OtherFocusReason);
    buttons->addWidget(confirm);
    layout->addLayout(buttons);

    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);
    return dialog;
}

QCoro::Task<bool> ask(QDialog *dialog)
{
    // A null dialog is a "no" at once, without any wait.
    if (!dialog)
        co_return false;
    // The dialog may be destroyed along with its parent during the wait; the guard is then null
    // and the deleteLater below is skipped.
    QPointer<QDialog> guard(dialog);
    dialog->setWindowModality(Qt::WindowModal);
    // open() returns at once, and the signals are connected before control goes back to the event
    // loop, so no click can come in between.
    dialog->open();
    DialogAnswer answer(dialog);
    co_await answer;
    if (guard)
        guard->deleteLater();
    co_return answer.yes();
}

StatusActions::StatusActions(AppController *controller, QWidget *screen)
    : QObject(screen), _controller(controller), _screen(screen)
{
}

// All four values go into one arg() call, so a company name that contains "%2" appears as it is
// written.
QString StatusActions::confirmText(const TallyCompany &company, const QString &username)
{
    return QStringLiteral("Company: %1\nFinancial year: %2 to %3\nPellora account: %4")
        .arg(company.name, dayText(company.startingFrom), dayText(company.fyEnd()), username);
}

QString StatusActions::twoWayTitle(bool on)
{
    return QStringLiteral("Switch two-way sync %1?")
        .arg(on ? QStringLiteral("on") : QStringLiteral("off"));
}

QString StatusActions::twoWayText(bool on, const QString &firm)
{
    if (on)
        return QStringLiteral("This is for the whole firm \"%1\". Entries from Tally and from "
                              "Pellora can then be proposed, and are written after an Owner or "
                              "Partner approves them (or by auto-approve, if the firm has it on).")
            .arg(firm);
    return QStringLiteral("This is for the whole firm \"%1\". Nothing more is sent for approval "
                          "or written into Tally from Pellora. The one-way sync keeps running.")
        .arg(firm);
}

QCoro::Task<void> StatusActions::confirmAndSync()
{
    // Nothing of this object is touched after the first wait: it goes with its screen.
    AppController *controller = _controller;
    QPointer<QWidget> screen = _screen;

    // With no company to work on, the action ends here without a message of its own.
    const std::optional<TallyCompany> company = co_await controller->checkSelected();
    if (!company || !screen)
        co_return;
    const bool yes = co_await ask(confirmDialog(screen, QStringLiteral("Confirm Tally to Pellora"),
                                                confirmText(*company, controller->username()),
                                                QStringLiteral("Tally to Pellora")));
    // Tested again even after a yes: the answer arrives by way of the event loop, and the screen
    // can go away before it does.
    if (!yes || !screen)
        co_return;
    co_await controller->syncNow();
}

QCoro::Task<void> StatusActions::openApprovals()
{
    AppController *controller = _controller;
    QPointer<QWidget> screen = _screen;

    const std::optional<TallyCompany> company = co_await controller->checkSelected();
    if (!company || !screen)
        co_return;
    // The service's id belongs to the company just checked, so this step has to follow
    // checkSelected.
    const std::optional<qint64> companyId = co_await controller->companyId(*company);
    if (!companyId || !screen)
        co_return;
    // The page starts its own tasks through this function. It captures the controller alone, so it
    // does not depend on this object still being there.
    auto *page = new ApprovalsScreen(
        controller->sharedApi(), *companyId, [controller](QCoro::Task<void> task) {
            controller->startTask(std::move(task), QStringLiteral("Approvals"));
        });
    pushPage(screen, page);
    // Suspends for as long as the page is open. Decisions taken there can change the waiting
    // counts, hence the new reading afterwards.
    co_await pageClosed(page);
    if (!screen)
        co_return;
    co_await controller->readWaiting(*companyId);
}

QCoro::Task<void> StatusActions::setTwoWay(bool on)
{
    AppController *controller = _controller;
    QPointer<QWidget> screen = _screen;
    // Here the dialog is the first step, so the screen is tested before any wait.
    if (!screen)
        co_return;

    const QString state = on ? QStringLiteral("on") : QStringLiteral("off");
    const bool yes = co_await ask(confirmDialog(
        screen, twoWayTitle(on), twoWayText(on, controller->firmName().value_or(QString())),
        QStringLiteral("Switch %1").arg(state)));
    if (!yes || !screen)
        co_return;
    // The switch shows what the controller reads back, so a refused switch springs back.
    const std::optional<QString> refused = co_await controller->setTwoWay(on);
    if (refused && screen)
        showNote(screen, *refused);
}

} // namespace fenbridge
