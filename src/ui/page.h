#pragma once

// A page pushed over a screen: a child that covers the whole screen until it closes. The
// screen's own widgets are hidden meanwhile, so that neither the mouse nor Tab reaches
// them, and shown again when the page goes. The screen keeps living (and refreshing)
// underneath; a page goes with its screen.

#include <QCoro/QCoroTask>
#include <QWidget>

namespace fenbridge {

// Shows `page` over `screen` and gives it the focus. The page ends with QWidget::close,
// which gives the screen its widgets back and deletes the page.
void pushPage(QWidget *screen, QWidget *page);

// Waits until `page` is gone: closed, or destroyed with its screen. Resumes on a later
// turn of the event loop, never inside the page's destruction.
QCoro::Task<void> pageClosed(QWidget *page);

} // namespace fenbridge
