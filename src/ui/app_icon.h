#pragma once

// The product's own icon, for the window, the tray and the desktop entry: an arrow each way
// on the accent square (host/fenbridge.svg is the same drawing for the desktop). Painted
// here, so that no image plugin is needed at run time.

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace fenbridge {

// One size of the icon; with a valid `badge`, a dot of that colour at the lower right (the
// tray shows the agent's state with it).
QPixmap appIconPixmap(int size, QColor badge = QColor());

// The icon at the usual sizes from 16 to 256 pixels.
QIcon appIcon(QColor badge = QColor());

} // namespace fenbridge
