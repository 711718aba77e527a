#include "common/workers.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>

#include <sched.h>

namespace common {

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

WorkerPool::WorkerPool(size_t threads) {
  threads_.reserve(threads);
  try {
    for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) threads_.emplace_back([this] { run(); });
  } catch (const std::system_error&) {
    // No more threads to be had: the ones started share the work.
    if (threads_.empty()) throw;
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping, and everything queued is done
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void run_on_threads(size_t threads, const std::function<void()>& work) {
  std::optional<WorkerPool> others;  // joined on every way out, a throwing `work` here included
  if (threads > 1) {
    try {
      others.emplace(threads - 1);
    } catch (const std::system_error&) {
      // No thread to be had: this one does the work alone.
    }
  }
  for (size_t t = 0; others && t < others->size(); ++t) others->submit([&work] { work(); });
  work();
}

void run_both(const std::function<void()>& first, const std::function<void()>& second) {
  std::exception_ptr thrown[2];
  for_each_index(2, 2, [&](size_t i) {
    try {
      (i == 0 ? first : second)();
    } catch (...) {
      thrown[i] = std::current_exception();
    }
  });
  for (const auto& e : thrown)
    if (e) std::rethrow_exception(e);
}

}  // namespace common
