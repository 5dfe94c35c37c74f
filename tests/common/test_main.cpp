#include "test_main.h"
#include "run_task.h"

#include <QApplication>
#include <QByteArray>
#include <QByteArrayList>
#include <QCoro/QCoroProcess>
#include <QProcess>
#include <QTest>
#include <cstdio>
#include <cstring>

namespace fenbridge::testing {
std::vector<TestEntry> &testRegistry()
{
    static std::vector<TestEntry> registry;
    return registry;
}
} // namespace fenbridge::testing

namespace {

using fenbridge::testing::TestAbandoned;
using fenbridge::testing::TestEntry;

// QTest's options that take a value; every other argument not starting with '-' selects
// a test function (or "function:row").
bool takesValue(const char *option)
{
    static const char *const withValue[] = {
        "-o",          "-maxwarnings", "-eventdelay",   "-keydelay",     "-mousedelay", "-seed",
        "-iterations", "-median",      "-minimumvalue", "-minimumtotal", "-perfcounter"};
    for (const char *name : withValue)
        if (std::strcmp(option, name) == 0)
            return true;
    return false;
}

struct Row {
    QByteArray function;
    QByteArray tag; // empty: a function without rows
    QByteArray selector() const { return tag.isEmpty() ? function : function + ':' + tag; }
};

QCoro::Task<QByteArray> childOutput(QString program, QStringList arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    co_await qCoro(process).start(program, arguments);
    co_await qCoro(process).waitForFinished(std::chrono::minutes(2));
    co_return process.readAllStandardOutput();
}

// Every row of the class in the order QTest runs them, as "-datatags" lists them (it
// exits when done, hence a child process of this same executable).
QList<Row> rowsOf(const TestEntry &entry)
{
    const QByteArray listing = fenbridge::testing::runTask(
        childOutput(QCoreApplication::applicationFilePath(),
                    {QString::fromLatin1(entry.name), QStringLiteral("-datatags")}),
        std::chrono::minutes(3));
    QList<Row> rows;
    for (const QByteArray &line : listing.split('\n')) {
        // "Class function" or "Class function tag" (a tag may hold spaces).
        const int afterClass = line.indexOf(' ');
        if (afterClass < 0)
            continue;
        const QByteArray rest = line.mid(afterClass + 1).trimmed();
        const int afterFunction = rest.indexOf(' ');
        if (rest.isEmpty())
            continue;
        rows.append(afterFunction < 0 ? Row{rest, {}}
                                      : Row{rest.left(afterFunction), rest.mid(afterFunction + 1)});
    }
    return rows;
}

bool selects(const QByteArray &selector, const Row &row)
{
    const int colon = selector.indexOf(':');
    if (colon < 0)
        return selector == row.function;
    return selector.left(colon) == row.function && selector.mid(colon + 1) == row.tag;
}

// The selectors of the rows that the run would have reached after the one that left.
QByteArrayList rowsAfter(const TestEntry &entry, const QByteArrayList &selected,
                         const TestAbandoned &left)
{
    const QList<Row> all = rowsOf(entry);
    QList<Row> order;
    if (selected.isEmpty())
        order = all;
    else
        for (const QByteArray &selector : selected)
            for (const Row &row : all)
                if (selects(selector, row))
                    order.append(row);
    // A test left outside any row (in a _data function) takes the whole function with it.
    qsizetype last = -1;
    for (qsizetype i = 0; i < order.size(); ++i)
        if (order[i].function == left.function &&
            (left.dataTag.isEmpty() || order[i].tag == left.dataTag))
            last = i;
    QByteArrayList rest;
    for (qsizetype i = last + 1; last >= 0 && i < order.size(); ++i)
        rest.append(order[i].selector());
    return rest;
}

// Runs one class. When a test of it cannot go on (it hangs, or its fixture cannot be set
// up), TestAbandoned leaves QTest, which then stops the class; this runs the class again
// from the row after that one, so that the rest still runs.
int runClass(const TestEntry &entry, const QByteArrayList &arguments, const char *program)
{
    QByteArrayList options;
    QByteArrayList selected;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        if (arguments[i].startsWith('-')) {
            options.append(arguments[i]);
            if (takesValue(arguments[i].constData()) && i + 1 < arguments.size())
                options.append(arguments[++i]);
        } else {
            selected.append(arguments[i]);
        }
    }
    int failures = 0;
    QByteArrayList pending = selected;
    for (;;) {
        QByteArrayList args = options + pending;
        std::vector<char *> argv{const_cast<char *>(program)};
        for (QByteArray &arg : args)
            argv.push_back(arg.data());
        auto test = entry.make();
        try {
            return failures + QTest::qExec(test.get(), int(argv.size()), argv.data());
        } catch (const TestAbandoned &left) {
            ++failures;
            if (left.function == "initTestCase" || left.function == "cleanupTestCase")
                return failures;
            pending = rowsAfter(entry, pending, left);
            if (pending.isEmpty())
                return failures;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Widgets need a QApplication; the rest is content with it too.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#ifdef Q_OS_WIN
    // The offscreen platform on Windows reads its fonts from a folder (Qt's own lib/fonts
    // unless told), not from Windows' list of fonts: Windows' folder gives it Windows' faces.
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen" && qEnvironmentVariableIsEmpty("QT_QPA_FONTDIR"))
        qputenv("QT_QPA_FONTDIR", qgetenv("WINDIR") + "\\Fonts");
#endif
    QApplication app(argc, argv);

    // The classes a whole run runs, one a line: for a runner that starts each on its own (as
    // under Wine, where each gets a bound and a log file of its own).
    if (argc == 2 && std::strcmp(argv[1], "--list-classes") == 0) {
        for (const TestEntry &entry : fenbridge::testing::testRegistry())
            if (!entry.onRequest)
                std::printf("%s\n", entry.name);
        return 0;
    }

    const char *only = nullptr;
    int first = 1;
    if (argc > 1 && argv[1][0] != '-') {
        only = argv[1];
        first = 2;
    }
    QByteArrayList arguments;
    for (int i = first; i < argc; ++i)
        arguments.append(QByteArray(argv[i]));

    int failures = 0;
    bool ran = false;
    for (const TestEntry &entry : fenbridge::testing::testRegistry()) {
        if (only ? std::strcmp(only, entry.name) != 0 : entry.onRequest)
            continue;
        ran = true;
        failures += runClass(entry, arguments, argv[0]);
    }
    if (only && !ran) {
        qCritical("No test class named %s", only);
        return 2;
    }
    return failures == 0 ? 0 : 1;
}
