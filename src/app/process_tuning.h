#pragma once

// Settings made once for the whole process, at its start, before the first reply is read:
// the program's entry and the benchmark call them. What they set is system-specific
// (process_tuning_glibc.cpp; elsewhere process_tuning_other.cpp, which sets nothing).

namespace fenbridge {

// Fits the C library's allocator to the sync's pattern of memory use. Only the first call
// does anything.
void tuneAllocator();

} // namespace fenbridge
