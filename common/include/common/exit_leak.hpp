// Memory a program keeps on purpose until it exits (freeing a large structure at the end of a
// short-lived command only costs time): marked so that the leak checker of a sanitizer build
// does not report it, together with everything reachable from it.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace common {

inline void keep_until_exit([[maybe_unused]] const void* p) {
#if defined(__SANITIZE_ADDRESS__)
  if (p) __lsan_ignore_object(p);
#endif
}

}  // namespace common
