// Windows: the per-user Run key, which Explorer reads at sign-in.
#include "autostart.h"

#include <QDir>
#include <QSettings>

namespace fenbridge::autostart {

namespace {

QSettings runKey()
{
    return QSettings(
        QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
        QSettings::NativeFormat);
}

} // namespace

bool available()
{
    return true;
}

bool isSet()
{
    return runKey().contains(QLatin1String(entryName));
}

bool set(bool on, const QString &program, QString &error)
{
    QSettings run = runKey();
    if (on)
        // Quoted: Program Files has a space in it.
        run.setValue(QLatin1String(entryName),
                     QLatin1Char('"') + QDir::toNativeSeparators(program) + QLatin1Char('"'));
    else
        run.remove(QLatin1String(entryName));
    run.sync();
    if (run.status() != QSettings::NoError) {
        error = QStringLiteral("Windows did not let Fenbridge change the start-up programs.");
        return false;
    }
    return true;
}

} // namespace fenbridge::autostart
