#pragma once

// Settings saves that fail as a user's machine makes them fail, through the store's device:
//
//     store.setDeviceMaker(failingSave(SaveFault::diskFull));
//
// A full disk behaves as Qt 6.4's QSaveFile does on one (measured on a full tmpfs): a small
// write is taken into the buffer and answered as taken; the flush that follows gets only
// `room` bytes onto the disk and says "No space left on device"; commit() flushes again,
// ignores that failure, puts the cut-off file in place and answers true. A read-only folder
// refuses to open, with the system's words.

#include "app/settings_store.h"

#include <QByteArray>
#include <QString>
#include <memory>

namespace fenbridge::testing {

enum class SaveFault { diskFull, readOnly };

class FailingSaveDevice : public SaveFileDevice {
public:
    FailingSaveDevice(const QString &path, SaveFault fault, qint64 room)
        : SaveFileDevice(path), _fault(fault), _room(room)
    {
    }

    bool open() override
    {
        if (_fault == SaveFault::readOnly) {
            _words = QStringLiteral("Permission denied");
            return false;
        }
        return SaveFileDevice::open();
    }
    qint64 write(const char *data, qint64 size) override
    {
        _buffer.append(data, size);
        return size;
    }
    bool flush() override
    {
        _toDisk();
        if (_buffer.isEmpty())
            return SaveFileDevice::flush();
        _words = QStringLiteral("No space left on device");
        return false;
    }
    bool commit() override
    {
        _toDisk();
        return SaveFileDevice::commit();
    }
    QString errorString() const override
    {
        return _words.isEmpty() ? SaveFileDevice::errorString() : _words;
    }

private:
    // What the disk still has room for goes on to the file; the rest stays in the buffer.
    void _toDisk()
    {
        const qint64 taken = qMin(_room, qint64(_buffer.size()));
        if (taken > 0)
            SaveFileDevice::write(_buffer.constData(), taken);
        _room -= taken;
        _buffer.remove(0, taken);
    }

    SaveFault _fault;
    qint64 _room;
    QByteArray _buffer;
    QString _words;
};

// A device maker for SettingsStore::setDeviceMaker: every save fails with `fault`; a full disk
// has room for `room` bytes of each save.
inline SettingsStore::DeviceMaker failingSave(SaveFault fault, qint64 room = 0)
{
    return [fault, room](const QString &path) -> std::unique_ptr<SaveDevice> {
        return std::make_unique<FailingSaveDevice>(path, fault, room);
    };
}

} // namespace fenbridge::testing
