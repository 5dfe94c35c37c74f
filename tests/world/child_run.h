#pragma once

// Runs one test class of this same executable as a child process, for the tests of how
// the shared main treats a test that cannot go on.

#include <QByteArray>
#include <QCoreApplication>
#include <QCoro/QCoroProcess>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <chrono>

namespace worldtest {

struct Child {
    int exitCode = -1;
    QByteArray output;
};

inline QCoro::Task<Child> runChild(QStringList arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // A Windows process without a console (as this child is) gets Qt Test's log in the
    // debugger's output, not on stdout, unless Qt is told to write it there.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    process.setProcessEnvironment(environment);
    co_await qCoro(process).start(QCoreApplication::applicationFilePath(), arguments);
    co_await qCoro(process).waitForFinished(std::chrono::minutes(2));
    co_return Child{process.exitCode(), process.readAll()};
}

// The results of one kind ("PASS", "FAIL!") for the class in a child's output, as
// "test()" or "test(row)", leaving out initTestCase and cleanupTestCase.
inline QStringList results(const QByteArray &output, const QByteArray &className,
                           const QByteArray &kind)
{
    QStringList out;
    const QByteArray prefix = kind + " : " + className + "::";
    for (QByteArray line : output.split('\n')) {
        line = line.simplified();
        if (!line.startsWith(prefix))
            continue;
        QByteArray test = line.mid(prefix.size());
        test = test.left(test.indexOf(')') + 1);
        if (test != "initTestCase()" && test != "cleanupTestCase()")
            out.append(QString::fromUtf8(test));
    }
    return out;
}

} // namespace worldtest
