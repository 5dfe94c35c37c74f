// Every C library but glibc (Windows, macOS, musl): their allocators are left as they are.

#include "process_tuning.h"

#include <cstdlib>

#if !defined(__GLIBC__)

namespace fenbridge {

void tuneAllocator() {}

} // namespace fenbridge

#endif
