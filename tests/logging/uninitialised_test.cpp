// Logging before (and without) logging::init, and a start whose log file cannot be opened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/environment.hpp"
#include "common/atomic_file.hpp"
#include "common/fd.hpp"
#include "logging/logging.hpp"
#include "logging/writer.hpp"

namespace fs = std::filesystem;

// Needs a process in which logging has not started, so it must run before the Init test below. The
// death tests start logging only in child processes and do not disturb it.
TEST(Uninitialised, EventsAreDroppedAndSetLevelSaysSo) {
  EXPECT_FALSE(logging::enabled(logging::Level::Error, "brivane_launcher_lib"));
  logging::Logger{"brivane_launcher_lib"}.error("nobody listens", {{"n", 1}});
  EXPECT_FALSE(logging::flush(std::chrono::milliseconds(10)));
  // Text checks come first, then the missing initialisation.
  EXPECT_EQ(logging::set_level("  ").error().message(), "empty level");
  EXPECT_TRUE(logging::set_level("nope").error().message().starts_with("invalid filter `nope`: "));
  EXPECT_EQ(logging::set_level("debug").error().message(), "logging is not initialised");
}

TEST(LogDir, FollowsHomeOrTmp) {
  // The folder is worked out from HOME at each call, so the change shows at once, and neither path
  // has to exist.
  sys::environment::set("HOME", "/home/someone");
  EXPECT_EQ(logging::log_dir(), fs::path("/home/someone/Library/Logs/Brivane"));
  sys::environment::unset("HOME");
  EXPECT_EQ(logging::log_dir(), fs::path("/tmp/Library/Logs/Brivane"));
}

TEST(InitDeathTest, UnopenableFileEndsTheProcessWith101) {
  // In this style the child runs the test binary afresh, repeating this body up to EXPECT_EXIT,
  // and so starts without any logging state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char tmpl[] = "/tmp/brv-logging-init-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // With a regular file as HOME no log folder can be created beneath it, even by root, whom
  // permissions would not stop.
  fs::path blocker = fs::path(tmpl) / "home-is-a-file";
  ASSERT_TRUE(common::write_in_place(blocker, "x").has_value());
  EXPECT_EXIT(
      {
        sys::environment::set("HOME", blocker.string());
        logging::init();
      },
      ::testing::ExitedWithCode(101), "initializing rolling file appender failed: opening ");
  fs::remove_all(tmpl);
}

TEST(Init, FilterFromTheEnvironmentAndSecondInitKeepsTheFirst) {
  char tmpl[] = "/tmp/brv-logging-init-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  sys::environment::set("HOME", tmpl);
  sys::environment::set("BRIVANE_LAUNCHER_LOG", "warn,brivane_launcher_lib::game=trace");
  auto g = logging::try_init();
  ASSERT_TRUE(g.has_value()) << g.error().chain();
  // The variable's default of warn hides info, while its game directive lets trace through.
  EXPECT_FALSE(logging::enabled(logging::Level::Info, "brivane_launcher_lib"));
  EXPECT_TRUE(logging::enabled(logging::Level::Trace, "brivane_launcher_lib::game"));

  sys::environment::set("BRIVANE_LAUNCHER_LOG", "trace");
  auto again = logging::try_init();
  ASSERT_TRUE(again.has_value());
  // The second start reports success but leaves the filter alone. Had "trace" been taken over,
  // info would now be enabled.
  EXPECT_FALSE(logging::enabled(logging::Level::Info, "brivane_launcher_lib"));
  fs::remove_all(tmpl);
}

TEST(InitDeathTest, UnparsableVariableFallsBackToInfo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char tmpl[] = "/tmp/brv-logging-init-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // In a child process, so that this start is the first one.
  EXPECT_EXIT(
      {
        sys::environment::set("HOME", tmpl);
        sys::environment::set("BRIVANE_LAUNCHER_LOG", "chatty");
        auto g = logging::try_init();
        bool ok = g && logging::enabled(logging::Level::Info, "x") && !logging::enabled(logging::Level::Debug, "x");
        std::_Exit(ok ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
  fs::remove_all(tmpl);
}

// A FIFO as today's file fails the start at once, whether a reader holds it open or not.
TEST(FileWriter, FifoAsTodaysFileIsAnOpenError) {
  char tmpl[] = "/tmp/brv-logging-fifo-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path fifo = fs::path(tmpl) / "launcher.log.2026-01-02";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Ten characters with no terminator, matching the date in the name of the FIFO.
  const logging::Date day{'2', '0', '2', '6', '-', '0', '1', '-', '0', '2'};
  for (bool with_reader : {false, true}) {
    // Without a reader, a non-blocking open for writing fails by itself. With one it would
    // succeed, so the writer has to notice the file type. O_NONBLOCK lets this read end open
    // without waiting for a writer, and /dev/null merely provides a valid descriptor for the other
    // round.
    auto reader = with_reader ? common::Fd::open(fifo, O_RDONLY | O_NONBLOCK) : common::Fd::open("/dev/null", O_RDONLY);
    ASSERT_TRUE(reader);
    auto w = logging::FileWriter::start(tmpl, "launcher.log", day);
    ASSERT_FALSE(w) << with_reader;
    EXPECT_TRUE(w.error().chain().starts_with("opening " + fifo.string() + ": ")) << w.error().chain();
  }
  fs::remove_all(tmpl);
}
