#include "settings_store.h"

#include "tally/tally_client.h"

#include <QCoro/QCoroFuture>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>
#include <coroutine>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <tuple>

using nlohmann::ordered_json;

namespace fenbridge {

QString SettingsStore::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) +
           QStringLiteral("/settings.json");
}

bool SaveFileDevice::open()
{
    return _file.open(QIODevice::WriteOnly);
}

qint64 SaveFileDevice::write(const char *data, qint64 size)
{
    return _file.write(data, size);
}

bool SaveFileDevice::flush()
{
    // Qt 6.4's commit() flushes what its buffer still holds, ignores a failure there (a full
    // disk), puts the cut-off file in place and answers true. So the buffer is flushed
    // before commit, and the device's own error decides: after a refused write the flush
    // has nothing left to fail on and answers true.
    return _file.flush() && _file.error() == QFileDevice::NoError;
}

bool SaveFileDevice::commit()
{
    return _file.commit();
}

void SaveFileDevice::cancel()
{
    _file.cancelWriting();
}

QString SaveFileDevice::errorString() const
{
    return _file.errorString();
}

SettingsStore::SettingsStore(QString path) : _path(std::move(path)) {}

SettingsStore::~SettingsStore()
{
    *_alive = false;
    if (_taken >= _wanted)
        return;
    // Changes that no save has taken up yet (the window's place at quit, say) go after the
    // save under way, so that the file never steps back; Qt waits for the pool at exit.
    const auto write = [path = _path, values = _values, generation = _wanted,
                        makeDevice = _makeDevice] {
        const Outcome outcome = _write(path, values, generation, makeDevice);
        if (!outcome.ok)
            qWarning("%s", qPrintable(outcome.error));
    };
    if (_underWay)
        std::ignore = _underWay->then(QtFuture::Launch::Async, [write](Outcome) { write(); });
    else
        std::ignore = QtConcurrent::run(write);
}

void SettingsStore::setErrorHandler(std::function<void(const QString &)> handler)
{
    _onError = std::move(handler);
}

void SettingsStore::setSaveHandler(std::function<void(const std::optional<QString> &)> handler)
{
    _onSave = std::move(handler);
}

bool SettingsStore::unsaved(const QString &key) const
{
    const auto mine = _values.constFind(key);
    const auto theirs = _saved.constFind(key);
    if (mine == _values.constEnd() || theirs == _saved.constEnd())
        return (mine == _values.constEnd()) != (theirs == _saved.constEnd());
    return *mine != *theirs;
}

std::optional<QString> SettingsStore::savedString(const QString &key) const
{
    const auto it = _saved.constFind(key);
    if (it == _saved.constEnd() || !std::holds_alternative<QString>(*it))
        return std::nullopt;
    return std::get<QString>(*it);
}

void SettingsStore::_error(const QString &text) const
{
    if (_onError)
        _onError(text);
    else
        qWarning("%s", qPrintable(text));
}

QCoro::Task<void> SettingsStore::open()
{
    _values.clear();
    _saved.clear();
    _unreadableCopy.clear();
    QFile file(_path);
    if (!file.exists())
        co_return;
    if (!file.open(QIODevice::ReadOnly)) {
        // Unreadable for now (permissions, a lock): start empty in memory but do not
        // copy or replace the file on a guess; the first write will report if it fails.
        _error(QStringLiteral("Settings: could not read %1: %2").arg(_path, file.errorString()));
        co_return;
    }
    const QByteArray bytes = file.readAll();
    file.close();

    ordered_json doc;
    bool readable = true;
    try {
        doc = ordered_json::parse(bytes.constBegin(), bytes.constEnd());
        readable = doc.is_object();
    } catch (const ordered_json::exception &) {
        readable = false;
    }
    if (!readable) {
        const QString copy =
            _path + QStringLiteral(".unreadable-") +
            QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        QFile::remove(copy);
        if (QFile::copy(_path, copy))
            _unreadableCopy = copy;
        _error(QStringLiteral("Settings: %1 could not be read; a copy is kept as %2 and the "
                              "settings start afresh")
                   .arg(_path, _unreadableCopy.isEmpty() ? QStringLiteral("(copy failed)")
                                                         : _unreadableCopy));
        co_return;
    }
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const QString key = QString::fromStdString(it.key());
        const auto &v = it.value();
        if (v.is_string())
            _values.insert(key, QString::fromStdString(v.get<std::string>()));
        else if (v.is_boolean())
            _values.insert(key, v.get<bool>());
        else if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
            continue;
        else if (v.is_number_integer())
            _values.insert(key, qint64(v.get<std::int64_t>()));
        // Any other type was not written by us: it reads as absent.
    }
    _saved = _values;
}

std::optional<QString> SettingsStore::getString(const QString &key) const
{
    const auto it = _values.constFind(key);
    if (it == _values.constEnd() || !std::holds_alternative<QString>(*it))
        return std::nullopt;
    return std::get<QString>(*it);
}

std::optional<qint64> SettingsStore::getInt(const QString &key) const
{
    const auto it = _values.constFind(key);
    if (it == _values.constEnd() || !std::holds_alternative<qint64>(*it))
        return std::nullopt;
    return std::get<qint64>(*it);
}

std::optional<bool> SettingsStore::getBool(const QString &key) const
{
    const auto it = _values.constFind(key);
    if (it == _values.constEnd() || !std::holds_alternative<bool>(*it))
        return std::nullopt;
    return std::get<bool>(*it);
}

QCoro::Task<bool> SettingsStore::setString(QString key, QString value)
{
    return _set(key, std::move(value));
}

QCoro::Task<bool> SettingsStore::setInt(QString key, qint64 value)
{
    return _set(key, value);
}

QCoro::Task<bool> SettingsStore::setBool(QString key, bool value)
{
    return _set(key, value);
}

QCoro::Task<bool> SettingsStore::setValues(Writes values)
{
    // Changed is judged on the end state: a key set twice, back to what it held, is not.
    QHash<QString, std::optional<Value>> before;
    for (auto &[key, value] : values) {
        if (!before.contains(key)) {
            const auto it = _values.constFind(key);
            before.insert(key, it == _values.constEnd() ? std::nullopt : std::optional(*it));
        }
        _values.insert(key, std::move(value));
    }
    bool changed = false;
    for (auto it = before.cbegin(); it != before.cend() && !changed; ++it)
        changed = it.value() != std::optional(_values.value(it.key()));
    return _persist(changed);
}

bool SettingsStore::_change(const QString &key, Value value)
{
    const auto it = _values.constFind(key);
    if (it != _values.constEnd() && *it == value)
        return false;
    _values.insert(key, std::move(value));
    return true;
}

QCoro::Task<bool> SettingsStore::_set(QString key, Value value)
{
    return _persist(_change(key, std::move(value)));
}

QCoro::Task<bool> SettingsStore::_persist(bool changed)
{
    // The generation of memory that this write needs on disk.
    if (changed) {
        ++_wanted;
    } else if (_good >= _wanted) {
        // Rewriting the same content would only cost time and wear.
        co_return true;
    } else if (_done >= _wanted) {
        // The file lags behind memory (the last save failed): save it again.
        ++_wanted;
    }
    // Otherwise a save under way, or the next one, holds it already.
    const quint64 mine = _wanted;
    const std::shared_ptr<bool> alive = _alive;
    while (_done < mine) {
        if (!_underWay) {
            // Everything memory holds now; the copy of the values is shared, not deep.
            _taken = _wanted;
            _saving = _values;
            _underWay =
                QtConcurrent::run(&SettingsStore::_write, _path, _values, _taken, _makeDevice);
        }
        const QFuture<Outcome> saving = *_underWay;
        const Outcome outcome = co_await saving;
        if (!*alive) {
            // The store has gone, and with it whoever awaits this write (the controller, the
            // screens): the write never ends, rather than resume them into deleted objects.
            co_await std::suspend_always{};
        }
        _settle(outcome);
    }
    co_return _good >= mine;
}

void SettingsStore::_settle(const Outcome &outcome)
{
    if (!_underWay || outcome.generation != _taken)
        return;
    _underWay.reset();
    _done = outcome.generation;
    if (outcome.ok) {
        _good = outcome.generation;
        ++_saves;
        _saved = std::exchange(_saving, {});
        if (_saveFailure) {
            _saveFailure.reset();
            if (_onSave)
                _onSave(std::nullopt);
        }
    } else {
        _saving = {};
        _saveFailure = outcome.reason;
        _error(outcome.error);
        if (_onSave)
            _onSave(_saveFailure);
    }
}

SettingsStore::Outcome SettingsStore::_write(QString path, QHash<QString, Value> values,
                                             quint64 generation, DeviceMaker makeDevice)
{
    Outcome outcome{generation, false, QString(), QString()};
    // Keys in a stable order, so the file diffs well and tests can read it.
    QStringList keys = values.keys();
    keys.sort();
    ordered_json doc = ordered_json::object();
    for (const QString &key : keys) {
        const Value &v = values.value(key);
        const std::string k = key.toStdString();
        if (const auto *s = std::get_if<QString>(&v))
            doc[k] = s->toStdString();
        else if (const auto *i = std::get_if<qint64>(&v))
            doc[k] = std::int64_t(*i);
        else
            doc[k] = std::get<bool>(v);
    }
    values = {};
    std::string text = doc.dump(2) + "\n";
    doc = nullptr;

    QDir().mkpath(QFileInfo(path).absolutePath());
    const std::unique_ptr<SaveDevice> file =
        makeDevice ? makeDevice(path) : std::make_unique<SaveFileDevice>(path);
    // The previous file stays as it is unless every byte of the new one is on its way to
    // the disk: cancelWriting drops the new one, whatever step failed.
    const auto failed = [&](const QString &words) {
        outcome.reason = words.isEmpty() ? QStringLiteral("unknown error") : words;
        outcome.error = QStringLiteral("Settings: could not save %1: %2").arg(path, outcome.reason);
        file->cancel();
        return outcome;
    };
    if (!file->open())
        return failed(file->errorString());
    // A short write says why only when asked again: write until it is all taken or refused.
    const char *next = text.data();
    qint64 left = qint64(text.size());
    while (left > 0) {
        const qint64 written = file->write(next, left);
        if (written <= 0)
            break;
        next += written;
        left -= written;
    }
    // Only a new file that the system took whole may replace the old one.
    if (left > 0 || !file->flush())
        return failed(file->errorString());
    if (!file->commit())
        return failed(file->errorString());
    outcome.ok = true;
    return outcome;
}

namespace Settings {

QString defaultApiUrl()
{
    return QStringLiteral(FENBRIDGE_DEFAULT_API_URL);
}

QString defaultTallyUrl()
{
    return TallyClient::defaultUrl;
}

QString apiUrl(const SettingsStore &store)
{
    return store.getString(apiUrlKey).value_or(defaultApiUrl());
}

QString tallyUrl(const SettingsStore &store)
{
    return store.getString(tallyUrlKey).value_or(defaultTallyUrl());
}

QString username(const SettingsStore &store)
{
    return store.getString(usernameKey).value_or(QString());
}

bool isInterval(qint64 minutes)
{
    return minutes == 0 || minutes == 2 || minutes == 5 || minutes == 10 || minutes == 30;
}

int interval(const SettingsStore &store)
{
    const auto stored = store.getInt(intervalKey);
    return stored && isInterval(*stored) ? int(*stored) : 30;
}

QString perCompany(const QString &prefix, const QString &guid)
{
    return prefix + QLatin1Char('_') + guid;
}

} // namespace Settings

} // namespace fenbridge
