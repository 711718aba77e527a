// The launcher's task runtime: an elastic pool of worker threads and one timer thread.
//
// Every task gets a worker of its own (idle workers are reused, there is no cap), so a task
// that blocks on a lock or a socket never starves another one.
//
// This is not common::WorkerPool, the fixed set of threads for work split up over the cores
// (hashing, packing): tasks here are long-lived and wait on the network, locks and timers, and a
// fixed set would let the waiting ones hold up the rest.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace sys::runtime {

// Runs `job` on a worker thread. Throws std::system_error when no worker is free and no
// thread can be made.
void spawn_detached(std::function<void()> job);
// As spawn_detached, but answers false instead of throwing; the job is then dropped.
bool try_spawn_detached(std::function<void()> job);

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_future<T> f) : f_(std::move(f)) {}
  // Waits for the task and answers its result (rethrows what the task threw).
  decltype(auto) join() const { return f_.get(); }
  bool finished() const { return f_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  bool valid() const { return f_.valid(); }

 private:
  std::shared_future<T> f_;
};

// Runs `fn` as a task and answers a handle to its result.
template <class F>
auto spawn(F&& fn) -> JoinHandle<std::invoke_result_t<std::decay_t<F>>> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  std::shared_future<R> fut = task->get_future().share();
  spawn_detached([task] { (*task)(); });
  return JoinHandle<R>(std::move(fut));
}

// A timer registration; cancel() stops further runs (a run in progress finishes).
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
  void cancel() const {
    if (cancelled_) cancelled_->store(true);
  }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// Spawns `job` once after `delay`.
Timer after(std::chrono::milliseconds delay, std::function<void()> job);
// Spawns `job` after `first`, then every `period` (the next run is counted from the start of
// the previous one, and never starts while the previous one still runs).
Timer every(std::chrono::milliseconds first, std::chrono::milliseconds period, std::function<void()> job);

// Number of worker threads currently alive (for tests and diagnostics).
size_t worker_count();

}  // namespace sys::runtime
