// Fixed sets of worker threads for blocking work that is split up: a pool that takes tasks in
// submission order, and work shared by a few threads started for it and joined before the call
// returns (std::thread and join: not every standard library in use has std::jthread).
//
// The launcher's task runtime (sys/runtime) is another thing: one thread per task, with no cap,
// so that a task that waits on a lock or a socket never holds up another one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace common {

// The CPUs this process may run on (its affinity mask, which a container or `taskset` narrows;
// std::thread::hardware_concurrency() counts the whole machine), at least 1. Every worker pool
// is sized from it.
unsigned usable_cpus();

// A fixed set of worker threads taking tasks in submission order; an earlier task is taken
// before a later one, so a task may wait for one submitted before it. The destructor runs what
// is queued, then joins.
class WorkerPool {
 public:
  // Starts `threads` workers (at least one), or as many as the system gives; throws
  // std::system_error when it gives none.
  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);
  size_t size() const { return threads_.size(); }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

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

// Runs `first` and `second` at the same time, one of them on the calling thread (one after the
// other when the system gives no second thread), and returns when both have. An exception
// thrown by either reaches the caller then (the first one's when both throw).
void run_both(const std::function<void()>& first, const std::function<void()>& second);

}  // namespace common
