#pragma once

// One Fenbridge per settings file. Two copies on the same settings would sync the same
// company at once, send the same vouchers twice and each write its own whole file over the
// other's. The first copy holds a lock file beside the settings and listens on a local
// socket (a named pipe on Windows) whose name comes from the settings file's path; a later
// start finds the lock held, asks the running copy to bring its window forward, and ends.
//
// A copy that was killed leaves its lock and, on Unix, its socket file behind: the lock names
// a process that no longer runs, so the next start takes it over, and only the holder of the
// lock ever removes a socket file left under the name.

#include <QCoro/QCoroTask>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <chrono>

class QLocalSocket;

namespace fenbridge {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // How long a later start waits for the running copy to answer.
    static constexpr std::chrono::milliseconds answerLimit{5000};

    enum class Role {
        // This copy is the one for its settings: it goes on to open them.
        first,
        // Another copy runs on the same settings and was asked to come forward: this one ends.
        handedOver,
    };

    // The lock beside the settings file, and the socket's name: hashed from the file's path,
    // so that it is a valid name on every system and differs between settings files.
    static QString lockPath(const QString &settingsPath);
    static QString serverName(const QString &settingsPath);

    explicit SingleInstance(QString settingsPath, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock, or hands over to the copy that holds it. Throws std::runtime_error (with
    // words for the user) when the lock cannot be made, or when its holder does not answer
    // within answerLimit.
    QCoro::Task<Role> claim();

signals:
    // A later start asked this copy to bring its window forward.
    void comeForwardRequested();

private:
    enum class Asked { answered, noServer, noAnswer };

    void _serve();
    void _accept();
    void _read(QLocalSocket *peer);
    QCoro::Task<Asked> _askToComeForward(std::chrono::milliseconds limit);
    QString _notAnswering() const;

    QString _settingsPath;
    QLockFile _lock;
    QLocalServer _server;
};

} // namespace fenbridge
