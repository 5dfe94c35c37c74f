#include "test_main.h"

#include <QApplication>
#include <QByteArray>
#include <QTest>
#include <cstring>

namespace fenbridge::testing {
std::vector<TestEntry> &testRegistry()
{
    static std::vector<TestEntry> registry;
    return registry;
}
} // namespace fenbridge::testing

int main(int argc, char **argv)
{
    // Widgets need a QApplication; the rest is content with it too.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    const char *only = nullptr;
    std::vector<char *> args{argv[0]};
    int first = 1;
    if (argc > 1 && argv[1][0] != '-') {
        only = argv[1];
        first = 2;
    }
    for (int i = first; i < argc; ++i)
        args.push_back(argv[i]);

    int failures = 0;
    bool ran = false;
    for (auto &entry : fenbridge::testing::testRegistry()) {
        if (only && std::strcmp(only, entry.name) != 0)
            continue;
        ran = true;
        auto test = entry.make();
        failures += QTest::qExec(test.get(), int(args.size()), args.data());
    }
    if (only && !ran) {
        qCritical("No test class named %s", only);
        return 2;
    }
    return failures == 0 ? 0 : 1;
}
