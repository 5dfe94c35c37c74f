// Windows: the running copy may take the foreground when a later start asks it to.

#include "single_instance_p.h"

#include <QtGlobal>

#ifdef Q_OS_WIN

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace fenbridge::detail {

void allowComeForward()
{
    // Without it the running copy's window only flashes on the taskbar.
    AllowSetForegroundWindow(ASFW_ANY);
}

} // namespace fenbridge::detail

#endif
