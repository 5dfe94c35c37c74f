#pragma once

// Several Qt Test classes share one executable per folder. Each test file registers
// its class with FENBRIDGE_TEST(ClassName); the shared main runs them all, or only the
// one named by the first argument (the rest go to QTest as usual). A class registered
// with FENBRIDGE_TEST_ON_REQUEST runs only when named (a test starts it as a child process).

#include <QObject>
#include <functional>
#include <memory>
#include <vector>

namespace fenbridge::testing {

struct TestEntry {
    const char *name;
    std::function<std::unique_ptr<QObject>()> make;
    bool onRequest = false;
};

std::vector<TestEntry> &testRegistry();

struct TestRegistrar {
    TestRegistrar(const char *name, std::function<std::unique_ptr<QObject>()> make,
                  bool onRequest = false)
    {
        testRegistry().push_back({name, std::move(make), onRequest});
    }
};

} // namespace fenbridge::testing

#define FENBRIDGE_TEST(Class)                                                                      \
    static const fenbridge::testing::TestRegistrar fenbridgeRegistrar_##Class                      \
    {                                                                                              \
#Class, [] { return std::unique_ptr<QObject>(new Class); }                                 \
    }

#define FENBRIDGE_TEST_ON_REQUEST(Class)                                                           \
    static const fenbridge::testing::TestRegistrar fenbridgeRegistrar_##Class                      \
    {                                                                                              \
#Class, [] { return std::unique_ptr<QObject>(new Class); }, true                           \
    }
