// Systems without start-up programs Fenbridge joins yet (macOS: a launch agent would do).
#include "autostart.h"

namespace fenbridge::autostart {

bool available()
{
    return false;
}

bool isSet()
{
    return false;
}

bool set(bool, const QString &, QString &error)
{
    error = QStringLiteral("Fenbridge cannot start with the computer on this system.");
    return false;
}

} // namespace fenbridge::autostart
