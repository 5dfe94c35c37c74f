#pragma once

// How a screen starts a controller operation from a click without waiting for it: the
// one "start without waiting" helper, with anything that escapes written to the log.

#include "app_controller.h"
#include "start_detached.h"

#include <QPointer>
#include <QString>

namespace fenbridge {

template <typename T>
void startFromScreen(AppController *controller, QCoro::Task<T> task, const QString &what)
{
    QPointer<AppController> guard(controller);
    startDetached(std::move(task), [guard, what](const QString &error) {
        if (guard)
            guard->_addLog(QStringLiteral("%1: stopped (%2)").arg(what, error));
    });
}

} // namespace fenbridge
