// The wall clock as the stored files and the website count it.
#pragma once

#include <chrono>
#include <cstdint>

namespace common {

// Whole seconds since the Unix epoch; 0 when the clock is set before it.
inline int64_t now_unix() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return secs.count() < 0 ? 0 : static_cast<int64_t>(secs.count());
}

}  // namespace common
