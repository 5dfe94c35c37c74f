#include "single_instance.h"

#include "single_instance_p.h"

#include <QCoro/QCoroLocalSocket>
#include <QCoro/QCoroTimer>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QTimer>
#include <algorithm>
#include <stdexcept>
#include <utility>

namespace fenbridge {

namespace {

// Silent unless asked for (QT_LOGGING_RULES="fenbridge.instance.info=true").
Q_LOGGING_CATEGORY(lcInstance, "fenbridge.instance", QtWarningMsg)

// What a later start asks, and what the running copy answers once its window is forward.
constexpr char request[] = "show\n";
constexpr char answer[] = "shown\n";
// A request is one short line; more is not ours.
constexpr qint64 longestRequest = 64;
// Between a start's lock and its listening, or a copy's end and its lock going stale.
constexpr std::chrono::milliseconds retryPause{50};

std::chrono::milliseconds remaining(const QDeadlineTimer &deadline)
{
    return std::chrono::ceil<std::chrono::milliseconds>(deadline.remainingTimeAsDuration());
}

} // namespace

QString SingleInstance::lockPath(const QString &settingsPath)
{
    return settingsPath + QStringLiteral(".instance.lock");
}

QString SingleInstance::serverName(const QString &settingsPath)
{
    const QByteArray path = QDir::cleanPath(QFileInfo(settingsPath).absoluteFilePath()).toUtf8();
    return QStringLiteral("fenbridge-") +
           QString::fromLatin1(
               QCryptographicHash::hash(path, QCryptographicHash::Sha256).toHex().left(32));
}

SingleInstance::SingleInstance(QString settingsPath, QObject *parent)
    : QObject(parent), _settingsPath(std::move(settingsPath)), _lock(lockPath(_settingsPath))
{
    // Held for the whole life of the program: stale only when its process is gone.
    _lock.setStaleLockTime(0);
    connect(&_server, &QLocalServer::newConnection, this, &SingleInstance::_accept);
}

SingleInstance::~SingleInstance() = default;

QCoro::Task<SingleInstance::Role> SingleInstance::claim()
{
    // A first start has no settings folder yet.
    const QString folder = QFileInfo(_settingsPath).absolutePath();
    if (!QDir().mkpath(folder))
        throw std::runtime_error(QStringLiteral("its settings folder %1 could not be made")
                                     .arg(QDir::toNativeSeparators(folder))
                                     .toStdString());
    const QDeadlineTimer deadline(answerLimit);
    for (;;) {
        if (_lock.tryLock(0)) {
            _serve();
            co_return Role::first;
        }
        switch (_lock.error()) {
        case QLockFile::LockFailedError:
            break;
        case QLockFile::PermissionError:
            throw std::runtime_error(QStringLiteral("its settings folder %1 cannot be written to")
                                         .arg(QDir::toNativeSeparators(folder))
                                         .toStdString());
        case QLockFile::NoError:
        case QLockFile::UnknownError:
            throw std::runtime_error(QStringLiteral("its lock file %1 could not be made")
                                         .arg(QDir::toNativeSeparators(_lock.fileName()))
                                         .toStdString());
        }
        const Asked asked = co_await _askToComeForward(std::max(remaining(deadline), retryPause));
        if (asked == Asked::answered) {
            qCInfo(lcInstance, "handed over to the copy already running on %s",
                   qUtf8Printable(_settingsPath));
            co_return Role::handedOver;
        }
        if (deadline.hasExpired())
            throw std::runtime_error(_notAnswering().toStdString());
        // The holder is starting (not listening yet) or has just ended (its lock soon stale).
        co_await QCoro::sleepFor(retryPause);
    }
}

void SingleInstance::_serve()
{
    const QString name = serverName(_settingsPath);
    // The lock is ours, so a socket file under the name is what a killed copy left (Unix;
    // nothing to remove on Windows).
    QLocalServer::removeServer(name);
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!_server.listen(name)) {
        // Still the only copy (the lock holds); a later start just cannot bring it forward.
        qWarning("Fenbridge: later starts cannot reach this one (%s): %s", qUtf8Printable(name),
                 qUtf8Printable(_server.errorString()));
        return;
    }
    qCInfo(lcInstance, "the running copy for %s", qUtf8Printable(_settingsPath));
}

void SingleInstance::_accept()
{
    while (QLocalSocket *peer = _server.nextPendingConnection()) {
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        connect(peer, &QLocalSocket::readyRead, this, [this, peer] { _read(peer); });
        // A peer that says nothing is not kept.
        QTimer::singleShot(answerLimit, peer, [peer] { peer->abort(); });
        _read(peer);
    }
}

void SingleInstance::_read(QLocalSocket *peer)
{
    if (!peer->canReadLine()) {
        if (peer->bytesAvailable() > longestRequest)
            peer->abort();
        return;
    }
    const QByteArray line = peer->readLine(longestRequest + 1);
    if (line == request) {
        qCInfo(lcInstance, "started again on %s: the window comes forward",
               qUtf8Printable(_settingsPath));
        emit comeForwardRequested();
        peer->write(answer);
    }
    // Written out before the connection closes.
    peer->disconnectFromServer();
}

QCoro::Task<SingleInstance::Asked>
SingleInstance::_askToComeForward(std::chrono::milliseconds limit)
{
    const QDeadlineTimer deadline(limit);
    QLocalSocket socket;
    socket.connectToServer(serverName(_settingsPath));
    // Mostly decided at once (connected, or nobody listening); a busy server takes longer.
    if (socket.state() == QLocalSocket::ConnectingState)
        co_await qCoro(socket).waitForConnected(remaining(deadline));
    if (socket.state() != QLocalSocket::ConnectedState)
        co_return Asked::noServer;
    detail::allowComeForward();
    socket.write(request);
    while (!socket.canReadLine()) {
        if (socket.state() != QLocalSocket::ConnectedState)
            co_return Asked::noServer; // it ended before answering
        if (deadline.hasExpired())
            co_return Asked::noAnswer;
        co_await qCoro(socket).waitForReadyRead(remaining(deadline));
    }
    co_return Asked::answered;
}

QString SingleInstance::_notAnswering() const
{
    qint64 pid = 0;
    QString host;
    QString app;
    QString who = QStringLiteral("another Fenbridge");
    if (_lock.getLockInfo(&pid, &host, &app))
        who += QStringLiteral(" (process %1 on %2)").arg(pid).arg(host);
    return QStringLiteral("%1 is running on these settings and did not answer within %2 "
                          "seconds. Close it (from its window or its tray icon), then start "
                          "Fenbridge again.")
        .arg(who)
        .arg(answerLimit.count() / 1000);
}

} // namespace fenbridge
