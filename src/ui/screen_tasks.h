#pragma once

// How a screen starts a controller operation from a click without waiting for it: the
// one "start without waiting" helper, with anything that escapes written to the log.

#include "app_controller.h"
#include "start_detached.h"

#include <QString>

namespace fenbridge {

template <typename T>
void startFromScreen(AppController *controller, QCoro::Task<T> task, const QString &what)
{
    startDetached(std::move(task), controller->_logEscaped(what));
}

} // namespace fenbridge
