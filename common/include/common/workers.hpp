// Blocking work shared by a few threads started for it and joined before the call returns
// (std::thread and join: not every standard library in use has std::jthread).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

namespace common {

// Runs `work` on up to `threads` threads at once, the calling one among them; fewer when the
// system gives no more. Returns when every one of them has returned.
void run_on_threads(size_t threads, const std::function<void()>& work);

// Calls work(i) once for every i below `count`, the indices handed out in order to up to
// `threads` threads (the calling one among them).
template <class F>
void for_each_index(size_t count, size_t threads, F&& work) {
  if (count == 0) return;
  std::atomic<size_t> next{0};
  run_on_threads(threads < count ? threads : count, [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) work(i);
  });
}

}  // namespace common
