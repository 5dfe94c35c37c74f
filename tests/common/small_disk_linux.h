#pragma once

// Linux only: a small tmpfs mounted on a folder of the test's own, to fill up as a user's disk
// fills up. Mounting needs root (CI runs as root); `why` says what stood in the way.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <cerrno>
#include <cstring>
#include <sys/mount.h>

namespace fenbridge::testing {

class SmallDisk {
public:
    SmallDisk(const QString &folder, qint64 bytes) : _folder(folder)
    {
        QDir().mkpath(folder);
        const QByteArray options = "size=" + QByteArray::number(bytes);
        if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                    options.constData()) == 0)
            _mounted = true;
        else
            why = QStringLiteral("a tmpfs could not be mounted on %1: %2")
                      .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
    }
    ~SmallDisk()
    {
        if (_mounted)
            ::umount2(QFile::encodeName(_folder).constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    bool mounted() const { return _mounted; }
    QString why;

    // Takes what room is left, in a file of its own; false when that file cannot be made.
    bool fill()
    {
        QFile filler(_folder + QStringLiteral("/filler"));
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return false;
        const QByteArray block(4096, 'f');
        while (filler.write(block) > 0) {
        }
        // The last partial block: byte by byte.
        while (filler.write("f", 1) > 0) {
        }
        return true;
    }
    void makeRoom() { QFile::remove(_folder + QStringLiteral("/filler")); }

private:
    QString _folder;
    bool _mounted = false;
};

} // namespace fenbridge::testing
