// Linux and macOS: the desktop decides whether a window that asks to be raised comes forward;
// there is nothing to grant beforehand.

#include "single_instance_p.h"

#include <QtGlobal>

#ifndef Q_OS_WIN

namespace fenbridge::detail {

void allowComeForward() {}

} // namespace fenbridge::detail

#endif
