#include "common/workers.hpp"

#include <system_error>
#include <thread>
#include <vector>

namespace common {

void run_on_threads(size_t threads, const std::function<void()>& work) {
  // Joined on every way out, a throwing `work` on this thread included.
  struct Joined {
    std::vector<std::thread> threads;
    ~Joined() {
      for (auto& t : threads) t.join();
    }
  } pool;
  if (threads > 1) {
    pool.threads.reserve(threads - 1);
    try {
      for (size_t t = 1; t < threads; ++t) pool.threads.emplace_back(work);
    } catch (const std::system_error&) {
      // No more threads to be had: the ones started (and this one) share the work.
    }
  }
  work();
}

}  // namespace common
