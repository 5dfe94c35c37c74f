// What Fenbridge keeps on disk: the settings file, and the screen memories' JSON form that
// it holds as text.

#include "fuzz_support.h"

#include "app/settings_store.h"
#include "sync/screen_sync.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QFile>
#include <QTemporaryDir>
#include <QThreadPool>
#include <nlohmann/json.hpp>

namespace fenbridge::fuzz {

namespace {

// The store writes the file on Qt's thread pool: each turn waits for the pool, then hands
// the write's task the answer (and lets it start the next save, if one is owed).
// The answer reaches the task through an event: the fuzz executable has no application of
// its own.
void ensureApplication()
{
    if (QCoreApplication::instance())
        return;
    static int argc = 1;
    static char name[] = "fenbridge-fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

template <typename T> void finish(QCoro::Task<T> task)
{
    ensureApplication();
    for (int turn = 0; turn < 8 && !task.isReady(); ++turn) {
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents();
    }
    check(task.isReady(), "a settings task ended once its save had");
}

struct Stored {
    std::optional<QString> text;
    std::optional<qint64> number;
    std::optional<bool> flag;

    bool operator==(const Stored &) const = default;
};

Stored read(const SettingsStore &store, const QString &key)
{
    return {store.getString(key), store.getInt(key), store.getBool(key)};
}

} // namespace

// Open a file of any bytes, write a value, open it again: every key reads as before (or as
// written), whatever the file held.
void settingsFile(QByteArrayView input)
{
    QTemporaryDir dir;
    check(dir.isValid(), "a temporary folder");
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    {
        QFile file(path);
        check(file.open(QIODevice::WriteOnly) &&
                  file.write(input.data(), input.size()) == input.size(),
              "the input written");
    }

    // The keys the file names, as the store would see them.
    QStringList keys;
    try {
        const auto doc = nlohmann::ordered_json::parse(input.begin(), input.end());
        if (doc.is_object())
            for (auto it = doc.begin(); it != doc.end(); ++it)
                keys.append(QString::fromStdString(it.key()));
    } catch (const nlohmann::ordered_json::exception &) {
    }
    keys.append(QStringLiteral("interval"));

    SettingsStore first(path);
    first.setErrorHandler([](const QString &) {});
    finish(first.open());
    const bool unreadable = !first.unreadableCopy().isEmpty();
    if (unreadable)
        for (const QString &key : keys)
            check(read(first, key) == Stored{}, "an unreadable file starts empty");
    Settings::interval(first); // the one read with a rule of its own

    // Overwrite the first key with another type, and add one.
    const QString changed = keys.front();
    finish(first.setBool(changed, true));
    finish(first.setString(QStringLiteral("fuzz"),
                           QString::fromUtf8(input.first(std::min<qsizetype>(input.size(), 32)))));

    SettingsStore second(path);
    second.setErrorHandler([](const QString &) {});
    finish(second.open());
    check(second.unreadableCopy().isEmpty(), "a file the store wrote reads back");
    keys.append(QStringLiteral("fuzz"));
    for (const QString &key : keys)
        check(read(second, key) == read(first, key), "every key reads back as it was");
    check(second.getBool(changed) == true, "the written value reads back");
}

// A stored memory that reads, written again, reads as the same memory and the same text.
void screenMemory(QByteArrayView input)
{
    ScreenMemory memory;
    try {
        memory = ScreenMemory::fromJson(QString::fromUtf8(input));
    } catch (const ScreenMemoryError &) {
        return;
    }
    const QString text = memory.toJson();
    ScreenMemory again;
    try {
        again = ScreenMemory::fromJson(text);
    } catch (const ScreenMemoryError &error) {
        finding(QStringLiteral("a memory's own form does not read: %1")
                    .arg(QString::fromUtf8(error.what())));
    }
    check(again == memory, "a memory reads back equal");
    check(again.toJson() == text, "a memory's form is stable");
}

} // namespace fenbridge::fuzz
