#include "sys/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace sys::runtime {

namespace {

// Workers wait this long for new work before they end.
constexpr auto kIdleLinger = std::chrono::seconds(10);

struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  size_t idle = 0;
  size_t alive = 0;

  void submit(std::function<void()> job) {
    std::unique_lock lk(mu);
    queue.push_back(std::move(job));
    if (idle > queue.size() - 1) {
      cv.notify_one();
      return;
    }
    ++alive;
    lk.unlock();
    std::thread([this] { work(); }).detach();
  }

  void work() {
    std::unique_lock lk(mu);
    for (;;) {
      if (queue.empty()) {
        ++idle;
        bool got = cv.wait_for(lk, kIdleLinger, [this] { return !queue.empty(); });
        --idle;
        if (!got) {
          --alive;
          return;
        }
      }
      auto job = std::move(queue.front());
      queue.pop_front();
      lk.unlock();
      try {
        job();
      } catch (...) {
        // A task's failure is its own; the worker goes on.
      }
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
        continue;
      }
      TimerEntry e = std::move(it->second);
      due.erase(it);
      if (e.cancelled->load()) continue;
      if (e.period.count() > 0) due.emplace(now + e.period, e);
      if (e.running->exchange(true)) continue;  // previous run still going: skip this tick
      auto running = e.running;
      auto job = e.job;
      lk.unlock();
      pool().submit([job, running] {
        try {
          job();
        } catch (...) {
        }
        running->store(false);
      });
      lk.lock();
    }
  }
};

Timers& timers() {
  static Timers* t = new Timers();
  return *t;
}

}  // namespace

void spawn_detached(std::function<void()> job) { pool().submit(std::move(job)); }

Timer after(std::chrono::milliseconds delay, std::function<void()> job) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  timers().add(std::chrono::steady_clock::now() + delay,
               TimerEntry{std::move(job), std::chrono::milliseconds(0), cancelled,
                          std::make_shared<std::atomic<bool>>(false)});
  return Timer(cancelled);
}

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
