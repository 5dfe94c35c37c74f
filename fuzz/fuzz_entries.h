#pragma once

// The entry functions of the fuzz targets: each takes one input of raw bytes, runs it through
// the code that reads that kind of outside input, and checks what must hold for any input.
// The same functions serve the libFuzzer executables (./run fuzz) and the replay of the saved
// inputs in the tests, so a kept input means the same thing in both.

#include <QByteArrayView>
#include <QList>
#include <stdexcept>

namespace fenbridge::fuzz {

// Something that must hold for every input did not. The libFuzzer executables abort on it,
// so the input is kept; the replay test fails with its text.
class FuzzFinding : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

struct FuzzEntry {
    const char *name; // the folder of its inputs: fuzz/corpus/<name>, fuzz/cases/<name>
    void (*run)(QByteArrayView input);
};

// Every target, in the order ./run fuzz runs them.
const QList<FuzzEntry> &fuzzEntries();
const FuzzEntry *fuzzEntry(const char *name);

} // namespace fenbridge::fuzz
