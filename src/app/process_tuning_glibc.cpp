// glibc (Linux): the allocator's settings.

#include "process_tuning.h"

#include <cstdlib>

#if defined(__GLIBC__)

#include <malloc.h>

namespace fenbridge {

// glibc, set once for the whole process before the first reply is read:
// - Blocks of a MB and more (a month's reply, its text) go straight to the system and back.
//   glibc would otherwise raise its threshold past them after the first such block is freed,
//   and keep each month's buffers in its heap: a third more memory at the peak of a large
//   sync, never returned.
// - No fast bins: a small block is merged with its free neighbours when it is freed, not
//   later. A month's records are a million small strings made on the pool and freed on the
//   event loop as the month is sent; in fast bins they piled up until one ordinary free on
//   the event loop merged them all at once, 30-70 ms at a million vouchers (more when the
//   machine is busy), once or twice a run in whichever month it fell.
void tuneAllocator()
{
    static const bool done = [] {
        const bool threshold = mallopt(M_MMAP_THRESHOLD, 1024 * 1024) == 1;
        const bool noFastBins = mallopt(M_MXFAST, 0) == 1;
        return threshold && noFastBins;
    }();
    static_cast<void>(done);
}

} // namespace fenbridge

#endif
