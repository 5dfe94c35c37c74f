// Linux and other XDG desktops: a desktop entry in $XDG_CONFIG_HOME/autostart, which the
// session starts at sign-in.
#include "autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace fenbridge::autostart {

namespace {

QString entryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/fenbridge.desktop");
}

// A desktop entry's Exec: the path quoted, with the characters that are special inside
// quotes escaped; "%" is doubled as field codes demand.
QString execArgument(const QString &program)
{
    QString quoted;
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    // The file format escapes backslashes once more.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

} // namespace

bool available()
{
    return true;
}

bool isSet()
{
    return QFile::exists(entryPath());
}

bool set(bool on, const QString &program, QString &error)
{
    const QString path = entryPath();
    if (!on) {
        if (QFile::exists(path) && !QFile::remove(path)) {
            error = QStringLiteral("Could not remove %1.").arg(QDir::toNativeSeparators(path));
            return false;
        }
        return true;
    }
    QSaveFile file(path);
    if (!QDir().mkpath(QFileInfo(path).path()) || !file.open(QIODevice::WriteOnly)) {
        error = QStringLiteral("Could not write %1.").arg(QDir::toNativeSeparators(path));
        return false;
    }
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=%1\n"
                                         "Comment=Keeps a company's books in Tally in step "
                                         "with Pellora\n"
                                         "Exec=%2\n"
                                         "Icon=fenbridge\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(QLatin1String(entryName), execArgument(program));
    file.write(entry.toUtf8());
    if (!file.commit()) {
        error = QStringLiteral("Could not write %1.").arg(QDir::toNativeSeparators(path));
        return false;
    }
    return true;
}

} // namespace fenbridge::autostart
