#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "common/workers.hpp"

#include "common/atomic_file.hpp"
#include "common/fd.hpp"
#include "common/heap.hpp"
#include "common/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace common;

namespace {

using testing_support::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(Fd, ReadsWritesAndReportsShortReads) {
  TempDir d;
  auto f = Fd::open(d.path() / "a", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_all("hello world"));
  char buf[5];
  ASSERT_TRUE(f->pread_exact(buf, 5, 6));
  EXPECT_EQ(std::string(buf, 5), "world");
  auto past = f->pread_exact(buf, 5, 8);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "unexpected end of file");
  Fd moved = std::move(*f);
  EXPECT_FALSE(f->valid());
  EXPECT_TRUE(moved.close());
}

// A size seen earlier only saves the read that finds the end: a file that grew or shrank since
// is read to its real end all the same.
TEST(Fd, PositionedReadToASizeSeenEarlierReadsToTheRealEnd) {
  TempDir d;
  auto f = Fd::open(d.path() / "a", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_all("hello world"));
  char buf[32];
  struct Case {
    uint64_t offset, seen;
    size_t want;
  };
  for (const Case& c : {Case{0, 11, 32}, Case{0, 5, 32}, Case{0, 20, 32}, Case{6, 11, 32}, Case{0, 11, 4}}) {
    auto got = f->pread_full(buf, c.want, c.offset, c.seen);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buf, *got), std::string("hello world").substr(c.offset, c.want))
        << c.offset << " " << c.seen << " " << c.want;
  }
}

TEST(Fd, ReadRegularRefusesSpecialFilesAndCaps) {
  TempDir d;
  ASSERT_EQ(::mkfifo((d.path() / "fifo").c_str(), 0600), 0);
  auto fifo = read_regular(d.path() / "fifo", 1024);  // must not block
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "not a regular file");
  EXPECT_FALSE(read_regular("/dev/zero", 1024));
  std::ofstream(d.path() / "big") << std::string(2000, 'x');
  auto big = read_regular(d.path() / "big", 1024);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "file is larger than 1024 bytes");
  fs::create_symlink(d.path() / "big", d.path() / "link");
  EXPECT_FALSE(read_regular(d.path() / "link", 4096, /*follow_links=*/false));
  EXPECT_TRUE(read_regular(d.path() / "link", 4096, /*follow_links=*/true));
}

TEST(Fd, WritesInPlaceAndAFolderReadsAsTheSystemSays) {
  TempDir d;
  ASSERT_TRUE(write_in_place(d.path() / "f", "one two"));
  ASSERT_TRUE(write_in_place(d.path() / "f", "three"));  // truncates
  EXPECT_EQ(slurp(d.path() / "f"), "three");
  auto dir = read_regular(d.path(), 1024);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "Is a directory (os error 21)");
  EXPECT_EQ(write_in_place(d.path() / "no" / "f", "x").error().message(), "No such file or directory (os error 2)");
}

TEST(AtomicFile, UncommittedLeavesTargetAndNoTemporary) {
  TempDir d;
  fs::path target = d.path() / "settings.json";
  std::ofstream(target) << "old";
  {
    auto f = AtomicFile::create(target);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write("new"));
    EXPECT_TRUE(fs::exists(d.path() / "settings.json.tmp"));
  }
  EXPECT_EQ(slurp(target), "old");
  EXPECT_FALSE(fs::exists(d.path() / "settings.json.tmp"));
  ASSERT_TRUE(write_atomic(target, "new"));
  EXPECT_EQ(slurp(target), "new");
}

TEST(AtomicFile, NeverWritesThroughAPlantedTemporaryLink) {
  TempDir d;
  fs::path victim = d.path() / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, d.path() / "out.json.tmp");
  ASSERT_TRUE(write_atomic(d.path() / "out.json", "data"));
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(slurp(d.path() / "out.json"), "data");
}

TEST(AtomicFile, LinkedTargetReplacedOrWrittenThrough) {
  TempDir d;
  fs::create_directory(d.path() / "real");
  std::ofstream(d.path() / "real" / "cache") << "old";
  fs::create_symlink("real/cache", d.path() / "cache");
  ASSERT_TRUE(write_atomic(d.path() / "cache", "through", {.links = AtomicFile::Links::WriteThrough}));
  EXPECT_TRUE(fs::is_symlink(d.path() / "cache"));
  EXPECT_EQ(slurp(d.path() / "real" / "cache"), "through");
  ASSERT_TRUE(write_atomic(d.path() / "cache", "replaced"));
  EXPECT_FALSE(fs::is_symlink(d.path() / "cache"));
  EXPECT_EQ(slurp(d.path() / "real" / "cache"), "through");
}

TEST(AtomicFile, KilledBeforeCommitLosesNothing) {
  TempDir d;
  fs::path target = d.path() / "installed.json";
  std::ofstream(target) << "old";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto f = AtomicFile::create(target);
    if (f && f->write("half of the new") && f->flush()) ::raise(SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(slurp(d.path() / "installed.json.tmp"), "half of the new");  // left by the killed writer
  // The next writer takes the stale temporary's place.
  ASSERT_TRUE(write_atomic(target, "new"));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_FALSE(fs::exists(d.path() / "installed.json.tmp"));
}

TEST(AtomicFile, FlushedBytesCanBeCheckedBeforeTheyReplaceTheTarget) {
  TempDir d;
  fs::path target = d.path() / "object";
  std::ofstream(target) << "old";
  auto f = AtomicFile::create(target, {.temp_name = ".object.scratch", .sync_folder = false});
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write("new"));
  ASSERT_TRUE(f->flush());
  EXPECT_EQ(slurp(d.path() / ".object.scratch"), "new");
  EXPECT_EQ(slurp(target), "old");
  ASSERT_TRUE(f->commit());
  EXPECT_EQ(slurp(target), "new");
  EXPECT_FALSE(f->commit());  // once only
}

TEST(AtomicFile, FailuresNameTheirStepUnlessBare) {
  TempDir d;
  fs::path target = d.path() / "missing" / "f";
  auto plain = write_atomic(target, "x");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().chain(),
            fmt::format("writing {}.tmp: No such file or directory (os error 2)", target.string()));
  auto bare = write_atomic(target, "x", {.bare_errors = true});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().chain(), "No such file or directory (os error 2)");
  EXPECT_EQ(bare.error().code().value(), ENOENT);

  // A folder where the target is: the rename fails, and its text names both paths.
  const fs::path dir = d.path() / "dir";
  fs::create_directories(dir / "inside");
  auto renamed = write_atomic(dir, "x");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().chain(),
            fmt::format("renaming {0}.tmp to {0}: Is a directory (os error 21)", dir.string()));
  EXPECT_FALSE(fs::exists(d.path() / "dir.tmp"));

  // Bare, closed first: the rename's failure stands apart from the flush's, for the caller's
  // own words.
  auto f = AtomicFile::create(dir, {.bare_errors = true});
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write("x"));
  ASSERT_TRUE(f->close());
  EXPECT_TRUE(f->close());  // closed once; nothing more to do
  auto committed = f->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().chain(), "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(d.path() / "dir.tmp"));
  EXPECT_FALSE(f->close());  // finished
}

TEST(Process, RunsWithoutShellCapturesAndClosesDescriptors) {
  // No O_CLOEXEC: it must still not reach the child. Far above the descriptors the child opens
  // itself (ls lists the folder it reads through one of them).
  int opened = ::open("/dev/null", O_RDONLY);
  int leaked = ::fcntl(opened, F_DUPFD, 100);
  ::close(opened);
  auto r = process::run({.program = "/bin/sh",
                         .args = {"-c", "echo \"$1 $X\"; ls /proc/self/fd >&2", "sh", "a b;c"},
                         .env = {"X=y"},
                         .out = process::Stream::Capture,
                         .err = process::Stream::Capture});
  ::close(leaked);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->exit.success());
  EXPECT_EQ(r->out, "a b;c y\n");
  EXPECT_EQ(r->err.find(std::to_string(leaked) + "\n"), std::string::npos) << r->err;

  auto missing = process::run({.program = "/nonexistent/tool"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "spawn /nonexistent/tool");

  auto killed = process::run({.program = "/bin/sh", .args = {"-c", "kill -9 $$"}});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit.describe(), "signal: 9 (SIGKILL)");
}

// Every index is handed out exactly once, whatever the number of threads asked for, and the
// threads run at the same time (the calling one among them).
TEST(Workers, EveryIndexOnceOnTheThreadsAsked) {
  for (size_t threads : {0, 1, 3, 40}) {
    for (size_t count : {0, 1, 7, 1000}) {
      SCOPED_TRACE(fmt::format("{} threads, {} indices", threads, count));
      std::vector<std::atomic<int>> seen(count);
      common::for_each_index(count, threads, [&](size_t i) { seen[i].fetch_add(1); });
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
    }
  }
  std::atomic<int> arrived{0};
  std::set<std::thread::id> ids;
  std::mutex mu;
  common::run_on_threads(3, [&] {
    arrived.fetch_add(1);
    while (arrived.load() < 3) std::this_thread::yield();  // all three at once, or this hangs
    std::lock_guard lock(mu);
    ids.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_TRUE(ids.contains(std::this_thread::get_id()));
}

// Both run at once (each waits for the other to start), and what either throws reaches the
// caller once both are done.
TEST(Workers, RunBothRunsAtOnceAndPassesOnWhatIsThrown) {
  std::atomic<int> started{0};
  auto meet = [&] {
    started.fetch_add(1);
    while (started.load() < 2) std::this_thread::yield();  // both at once, or this hangs
  };
  common::run_both(meet, meet);
  EXPECT_EQ(started.load(), 2);

  std::atomic<bool> other_done{false};
  try {
    common::run_both([] { throw std::runtime_error("first"); }, [&] { other_done = true; });
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_TRUE(other_done.load());
  try {
    common::run_both([] {}, [] { throw std::runtime_error("second"); });
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "second");
  }
}

// Tasks are taken in submission order, so a task may wait for one submitted before it, even on
// one thread; what is queued when the pool goes still runs.
TEST(Workers, PoolTakesTasksInOrderAndRunsWhatIsQueued) {
  for (size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> order;
    {
      common::WorkerPool pool(threads);
      EXPECT_EQ(pool.size(), threads);
      for (int i = 0; i < 200; ++i) {
        pool.submit([&, i] {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return order.size() == static_cast<size_t>(i); });  // hangs if taken out of order
          order.push_back(i);
          cv.notify_all();
        });
      }
    }
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  }
}

// Assigning {} to a container keeps what it holds; release must give the memory back.
TEST(Heap, ReleaseFreesWhatAContainerHeld) {
  std::vector<int> numbers(4096);
  std::string text(4096, 'x');
  std::unordered_map<int, int> index;
  for (int i = 0; i < 4096; ++i) index[i] = i;
  common::release(numbers);
  common::release(text);
  common::release(index);
  EXPECT_EQ(numbers.capacity(), 0u);
  EXPECT_LT(text.capacity(), 16u);  // back to the inline buffer
  EXPECT_LT(index.bucket_count(), 16u);
  EXPECT_TRUE(numbers.empty() && text.empty() && index.empty());
}
