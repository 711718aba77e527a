// Handing the heap's free memory back to the system after a large step. The C library keeps
// what a thread freed in that thread's own pool, where the next step's threads cannot reuse
// it: without this a long run's peak is the sum of its steps' leftovers, not its largest step.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace common {

inline void give_back_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace common
