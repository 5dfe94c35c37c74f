// The libFuzzer executable of every target; FENBRIDGE_FUZZ_TARGET names the one to run
// ("list" prints their names).

#include "fuzz_entries.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Set once before the first input; initialization exits when it would stay null, so the run below
// uses it unchecked.
const fenbridge::fuzz::FuzzEntry *chosen = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *name = std::getenv("FENBRIDGE_FUZZ_TARGET");
    if (name && std::string_view(name) == "list") {
        for (const auto &entry : fenbridge::fuzz::fuzzEntries())
            std::printf("%s\n", entry.name);
        std::exit(0);
    }
    chosen = name ? fenbridge::fuzz::fuzzEntry(name) : nullptr;
    // An unset variable and an unknown name both end here.
    if (!chosen) {
        std::fprintf(stderr, "FENBRIDGE_FUZZ_TARGET names no target (\"list\" lists them)\n");
        std::exit(2);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    try {
        chosen->run(QByteArrayView(data, qsizetype(size)));
    } catch (const fenbridge::fuzz::FuzzFinding &finding) {
        std::fprintf(stderr, "==fenbridge== %s: %s\n", chosen->name, finding.what());
        // Aborting is what libFuzzer sees as a crash, and it makes it save the input. The message
        // goes out first because nothing runs afterwards.
        std::abort();
    }
    return 0;
}
