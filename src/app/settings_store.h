#pragma once

#include <QCoro/QCoroTask>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <QSaveFile>

namespace fenbridge {

// Where a save writes: a new file that takes the old one's place only at commit. The
// store's own is a QSaveFile (SaveFileDevice); tests hand in one that fails as a full disk
// or a read-only folder does.
class SaveDevice {
public:
    virtual ~SaveDevice() = default;
    virtual bool open() = 0;
    // As QIODevice::write: how many bytes it took (perhaps fewer, perhaps only into a
    // buffer), -1 when it took none.
    virtual qint64 write(const char *data, qint64 size) = 0;
    // Everything written has reached the system; false when some of it did not.
    virtual bool flush() = 0;
    // Puts the new file in place.
    virtual bool commit() = 0;
    // Drops the new file; the old one stays as it was.
    virtual void cancel() = 0;
    // The system's words for the last failure.
    virtual QString errorString() const = 0;
};

class SaveFileDevice : public SaveDevice {
public:
    explicit SaveFileDevice(const QString &path) : _file(path) {}
    bool open() override;
    qint64 write(const char *data, qint64 size) override;
    bool flush() override;
    bool commit() override;
    void cancel() override;
    QString errorString() const override;

private:
    QSaveFile _file;
};

// The application's only persistent state: one JSON file of typed values (string,
// integer, boolean). Opening loads everything; reads are synchronous and answer
// nullopt for a key never written (or holding another type than the one asked for);
// a write changes memory at once and then persists the whole file atomically, so a
// crash or a full disk mid-write leaves the previous file whole. A write that changes
// nothing (and follows no failed save) leaves the file alone; after a failed save every
// write saves the whole of memory again.
//
// The file is written on Qt's thread pool (with large memories a save takes tens of
// milliseconds), one save at a time and in order: writes that come while a save is under
// way go together in the next one. A write's task ends when a save holding it has ended.
class SettingsStore {
public:
    using Value = std::variant<QString, qint64, bool>;
    // Values to set together (see setValues).
    using Writes = QList<std::pair<QString, Value>>;

    // The file under the per-user config location ("settings.json").
    static QString defaultPath();

    explicit SettingsStore(QString path = defaultPath());
    // Values that no save has taken up yet go to the thread pool after the save under way;
    // the writes still waiting never end (their callers go with the store).
    ~SettingsStore();
    SettingsStore(const SettingsStore &) = delete;
    SettingsStore &operator=(const SettingsStore &) = delete;

    // Loads the file. A missing file is a first start. A file that is not a JSON object
    // is kept beside the original (".unreadable-<time>") and the store starts empty, so
    // nothing is silently overwritten.
    QCoro::Task<void> open();

    std::optional<QString> getString(const QString &key) const;
    std::optional<qint64> getInt(const QString &key) const;
    std::optional<bool> getBool(const QString &key) const;

    // Persisting failures never throw into callers: they go to the error handler (the
    // controller's log) and are answered false.
    QCoro::Task<bool> setString(QString key, QString value);
    QCoro::Task<bool> setInt(QString key, qint64 value);
    QCoro::Task<bool> setBool(QString key, bool value);
    // Several values with one save of the file, none when no value changed.
    QCoro::Task<bool> setValues(Writes values);

    // How many times the file has been saved since the store was made.
    int saves() const { return _saves; }
    // A save is under way: some write has not been answered yet.
    bool saving() const { return _underWay.has_value(); }

    // Every problem as one line for the log.
    void setErrorHandler(std::function<void(const QString &)> handler);
    // Told after every save that failed, with the system's words for why ("No space left on
    // device"), and once with null when a save succeeds after one that failed.
    void setSaveHandler(std::function<void(const std::optional<QString> &failure)> handler);
    // Why the last save that ended failed; null when it succeeded (or none has ended).
    std::optional<QString> saveFailure() const { return _saveFailure; }
    // Memory holds for `key` what the file does not: a save of it failed or is under way.
    bool unsaved(const QString &key) const;
    // The string that the file holds for `key` (null when it holds none, or another type).
    std::optional<QString> savedString(const QString &key) const;

    // How a save makes the device it writes (a SaveFileDevice on the path, by default). It
    // is called on the thread pool.
    using DeviceMaker = std::function<std::unique_ptr<SaveDevice>(const QString &path)>;
    void setDeviceMaker(DeviceMaker maker) { _makeDevice = std::move(maker); }

    QString path() const { return _path; }
    // The copy made of an unreadable file at open, or "" when there was none.
    QString unreadableCopy() const { return _unreadableCopy; }

private:
    // What one save on the pool made of the file.
    struct Outcome {
        quint64 generation = 0;
        bool ok = false;
        QString error;  // the log line
        QString reason; // the system's words
    };
    // The whole file written from `values`; runs on the pool and touches nothing else.
    static Outcome _write(QString path, QHash<QString, Value> values, quint64 generation,
                          DeviceMaker makeDevice);

    QCoro::Task<bool> _set(QString key, Value value);
    // Sets the value in memory; true when that changed it.
    bool _change(const QString &key, Value value);
    // Saves what memory holds; `changed`: memory has changed since the last save began.
    QCoro::Task<bool> _persist(bool changed);
    // Books the outcome of the save under way, once, whichever waiting write sees it first.
    void _settle(const Outcome &outcome);
    void _error(const QString &text) const;

    QString _path;
    QHash<QString, Value> _values;
    QString _unreadableCopy;
    std::function<void(const QString &)> _onError;
    std::function<void(const std::optional<QString> &)> _onSave;
    DeviceMaker _makeDevice;
    std::optional<QString> _saveFailure;
    // What the file holds (as opened, or as the last good save wrote it), and what the save
    // under way writes.
    QHash<QString, Value> _saved;
    QHash<QString, Value> _saving;
    // Generations of memory: the newest that must reach the file, the newest that a save has
    // taken up, the newest whose save has ended, and the newest on disk.
    quint64 _wanted = 0;
    quint64 _taken = 0;
    quint64 _done = 0;
    quint64 _good = 0;
    std::optional<QFuture<Outcome>> _underWay;
    // Cleared when the store goes, so that a write resumed after it touches nothing of it.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    int _saves = 0;
};

// The keys and their defaults, so every reader applies the same rules.
namespace Settings {
inline constexpr auto apiUrlKey = "apiUrl";
inline constexpr auto tallyUrlKey = "tallyUrl";
inline constexpr auto usernameKey = "username";
inline constexpr auto intervalKey = "interval";
inline constexpr auto companyKey = "company";
inline constexpr auto companyNameKey = "companyName";
// The last runs, newest first, as JSON text (AppController::RunRecord).
inline constexpr auto historyKey = "history";
// Closing the window keeps the agent running in the tray (false: closing quits).
inline constexpr auto runInTrayKey = "runInTray";
// The user chose to have Fenbridge start when they sign in to the computer (the system's
// start-up programs hold it; ui/autostart.h).
inline constexpr auto startWithComputerKey = "startWithComputer";
// The window's place and size, as QWidget::saveGeometry gives them (base64).
inline constexpr auto windowGeometryKey = "windowGeometry";

// Pellora's address as fixed at build time (FENBRIDGE_DEFAULT_API_URL), and Tally's
// (TallyClient::defaultUrl).
QString defaultApiUrl();
QString defaultTallyUrl();

QString apiUrl(const SettingsStore &store);
QString tallyUrl(const SettingsStore &store);
QString username(const SettingsStore &store);
// Only 0, 2, 5, 10 and 30 are intervals; anything else stored reads as 30.
int interval(const SettingsStore &store);
bool isInterval(qint64 minutes);

// "{prefix}_{guid}", such as "branch_{guid}" or "receipts_{guid}".
QString perCompany(const QString &prefix, const QString &guid);
} // namespace Settings

} // namespace fenbridge
