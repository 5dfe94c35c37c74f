#include "ui/page.h"

#include <QCoreApplication>
#include <QEvent>
#include <QList>
#include <QPointer>
#include <QTimer>
#include <coroutine>
#include <memory>

namespace fenbridge {

namespace {

// Keeps the page over the whole screen, and gives the screen its widgets back once the
// page has closed (hidden on its own, not with its screen). A page that goes with its
// screen gives nothing back: the screen's widgets are being destroyed too.
class PageCover : public QObject {
public:
    PageCover(QWidget *screen, QWidget *page) : QObject(page), _screen(screen), _page(page)
    {
        for (QObject *child : screen->children()) {
            auto *widget = qobject_cast<QWidget *>(child);
            if (widget && widget != page && !widget->isWindow() && widget->isVisibleTo(screen)) {
                _hidden.append(widget);
                widget->hide();
            }
        }
        screen->installEventFilter(this);
        page->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == _screen && event->type() == QEvent::Resize && _page)
            _page->setGeometry(_screen->rect());
        else if (watched == _page && event->type() == QEvent::Hide && _screen &&
                 !_page->isVisibleTo(_screen))
            _restore();
        return false;
    }

private:
    void _restore()
    {
        if (_screen)
            _screen->removeEventFilter(this);
        for (const QPointer<QWidget> &widget : std::as_const(_hidden)) {
            if (widget)
                widget->show();
        }
        _hidden.clear();
    }

    QPointer<QWidget> _screen;
    QPointer<QWidget> _page;
    QList<QPointer<QWidget>> _hidden;
};

// Resumes the awaiting coroutine once the object is destroyed, on a later turn of the
// event loop. Awaited by name (g++ 12 may copy an awaiter temporary).
class Destroyed {
public:
    explicit Destroyed(QObject *object) : _object(object) {}

    bool await_ready() const noexcept { return !_object; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        QObject::connect(_object, &QObject::destroyed, QCoreApplication::instance(), [handle] {
            QTimer::singleShot(0, QCoreApplication::instance(), [handle] { handle.resume(); });
        });
    }
    void await_resume() const noexcept {}

private:
    QPointer<QObject> _object;
};

} // namespace

void pushPage(QWidget *screen, QWidget *page)
{
    page->setParent(screen);
    page->setAttribute(Qt::WA_DeleteOnClose);
    page->setAutoFillBackground(true);
    new PageCover(screen, page);
    page->setGeometry(screen->rect());
    page->show();
    page->raise();
    page->setFocus();
}

QCoro::Task<void> pageClosed(QWidget *page)
{
    Destroyed gone(page);
    co_await gone;
}

} // namespace fenbridge
