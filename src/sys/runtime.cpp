/*
 * Runs tasks on detached threads that are started on demand and end after a spell without work.
 * Immediate tasks go straight into the pool's queue; timed ones wait in a map ordered by due time
 * until the single timer thread submits them to the same pool. The timer thread therefore runs no
 * job itself, and a slow job cannot delay other timers. The pool and the timers each have their
 * own mutex, and neither is held while a job runs.
 */
#include "sys/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace sys::runtime {

namespace {

// Workers wait this long for new work before they end.
constexpr auto kIdleLinger = std::chrono::seconds(10);

// The mutex guards every field. `alive` counts workers from just before their thread is made until
// they leave, and `idle` those waiting for work, including ones notified but not yet awake.
struct Pool {
  struct Job {
    uint64_t id;
    std::function<void()> run;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> queue;
  uint64_t last_id = 0;
  size_t idle = 0;
  size_t alive = 0;

  // False when no worker was free and no thread could be made; the job is then taken back
  // (unless a worker that came free meanwhile took it first) and will not run.
  bool submit(std::function<void()> job) {
    std::unique_lock lk(mu);
    const uint64_t id = ++last_id;
    queue.push_back(Job{id, std::move(job)});
    // The queue already holds this job, so size - 1 is the number of jobs ahead of it. With 2 idle
    // workers and 1 job ahead, 2 > 1 and a wake-up is enough; with 2 ahead, 2 > 2 fails and a new
    // thread is started.
    if (idle > queue.size() - 1) {
      cv.notify_one();
      return true;
    }
    ++alive;
    lk.unlock();
    try {
      std::thread([this] { work(); }).detach();
      return true;
    } catch (const std::system_error&) {
      lk.lock();
      --alive;
      // Looked up by id, since other threads may have changed the queue while the lock was
      // released.
      auto it = std::find_if(queue.begin(), queue.end(), [id](const Job& j) { return j.id == id; });
      if (it == queue.end()) return true;
      queue.erase(it);
      return false;
    }
  }

  void work() {
    std::unique_lock lk(mu);
    for (;;) {
      if (queue.empty()) {
        ++idle;
        bool got = cv.wait_for(lk, kIdleLinger, [this] { return !queue.empty(); });
        --idle;
        // Still under the lock from the last queue check, so no job can arrive between the timeout
        // and this worker leaving the count.
        if (!got) {
          --alive;
          return;
        }
      }
      auto job = std::move(queue.front().run);
      queue.pop_front();
      lk.unlock();
      try {
        job();
      } catch (...) {
        // A task's failure is its own; the worker goes on.
      }
      // Destroys the job's captures before locking again; a destructor that submits a task would
      // otherwise deadlock.
      job = nullptr;
      lk.lock();
    }
  }
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: detached workers may outlive main
  return *p;
}

struct TimerEntry {
  std::function<void()> job;
  std::chrono::milliseconds period{0};
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::shared_ptr<std::atomic<bool>> running;
};

struct Timers {
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<std::chrono::steady_clock::time_point, TimerEntry> due;
  bool started = false;

  void add(std::chrono::steady_clock::time_point at, TimerEntry e) {
    std::lock_guard lk(mu);
    due.emplace(at, std::move(e));
    if (!started) {
      started = true;
      std::thread([this] { loop(); }).detach();
    }
    // The new entry may be due before the one the loop is sleeping on, so the loop must look
    // again.
    cv.notify_one();
  }

  void loop() {
    std::unique_lock lk(mu);
    for (;;) {
      if (due.empty()) {
        cv.wait(lk, [this] { return !due.empty(); });
        continue;
      }
      auto it = due.begin();
      auto now = std::chrono::steady_clock::now();
      if (it->first > now) {
        cv.wait_until(lk, it->first);
        // Either the time came or an entry was added; starting over picks the earliest entry in
        // both cases.
        continue;
      }
      TimerEntry e = std::move(it->second);
      due.erase(it);
      // Cancelling only sets a flag, so the entry and its captures stay in the map until they come
      // due.
      if (e.cancelled->load()) continue;
      // Counted from now, not from the due time, so late ticks do not pile up: due at 100 ms,
      // handled at 130 ms with a period of 50 ms, the next is at 180 ms. It comes before the
      // running check so that a skipped tick does not end the series.
      if (e.period.count() > 0) due.emplace(now + e.period, e);
      if (e.running->exchange(true)) continue;  // previous run still going: skip this tick
      auto running = e.running;
      auto job = e.job;
      lk.unlock();
      bool submitted = pool().submit([job, running] {
        try {
          job();
        } catch (...) {
        }
        // Reached after a throw as well; otherwise one failed run would block all later ones.
        running->store(false);
      });
      if (!submitted) running->store(false);  // this tick is lost; the next one tries again
      lk.lock();
    }
  }
};

Timers& timers() {
  static Timers* t = new Timers();
  return *t;
}

}  // namespace

bool try_spawn_detached(std::function<void()> job) { return pool().submit(std::move(job)); }

void spawn_detached(std::function<void()> job) {
  if (!pool().submit(std::move(job)))
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "starting a task");
}

Timer after(std::chrono::milliseconds delay, std::function<void()> job) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  timers().add(std::chrono::steady_clock::now() + delay,
               TimerEntry{std::move(job), std::chrono::milliseconds(0), cancelled,
                          std::make_shared<std::atomic<bool>>(false)});
  return Timer(cancelled);
}

// A zero period gives a single run, as after() does. Dropping the returned Timer does not cancel
// anything.
Timer every(std::chrono::milliseconds first, std::chrono::milliseconds period, std::function<void()> job) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  timers().add(std::chrono::steady_clock::now() + first,
               TimerEntry{std::move(job), period, cancelled, std::make_shared<std::atomic<bool>>(false)});
  return Timer(cancelled);
}

size_t worker_count() {
  std::lock_guard lk(pool().mu);
  return pool().alive;
}

}  // namespace sys::runtime
