// One launcher per user: the first start holds the lock, a later one hands over and ends;
// what a dead launcher leaves behind is taken over; planted files and other users are refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/fd.hpp"

#include "platform/single_instance.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::claim_or_hand_over;

TEST(SingleInstance, SecondStartHandsOverToTheFirst) {
  testing_support::TempDir dir;
  // The result has two layers: the outer one is empty on an error, the inner one is empty when the
  // start was handed over. Both must be filled for this start to hold the lock.
  auto first = claim_or_hand_over(dir.path(), 2s);
  ASSERT_TRUE(first.has_value()) << first.error().chain();
  ASSERT_TRUE(first->has_value());
  std::atomic<int> asked{0};
  (*first)->serve([&] { ++asked; });

  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "launcher.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (int i = 1; i <= 2; ++i) {
    auto second = claim_or_hand_over(dir.path(), 2s);
    ASSERT_TRUE(second.has_value()) << second.error().chain();
    EXPECT_FALSE(second->has_value());
    // Nothing waits here, so the handler has to have run by the time the second start returns: one
    // call after the first round, two after the second.
    EXPECT_EQ(asked.load(), i);
  }
}

TEST(SingleInstance, SilentConnectionsDoNotHoldBackASecondStart) {
  testing_support::TempDir dir;
  auto first = claim_or_hand_over(dir.path(), 2s);
  ASSERT_TRUE(first && first->has_value());
  std::atomic<int> asked{0};
  (*first)->serve([&] { ++asked; });

  // A dozen connections that never say anything, each waiting out its time-out.
  std::vector<common::Fd> silent;
  // If these were waited out one after another, the second start would queue behind twelve
  // time-outs.
  for (int i = 0; i < 12; ++i) {
    common::Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (dir.path() / "launcher.sock").c_str());
    ASSERT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Keeping the descriptors open is what makes the connections silent; closing one would give
    // the server an end of file at once.
    silent.push_back(std::move(s));
  }
  const auto start = std::chrono::steady_clock::now();
  auto second = claim_or_hand_over(dir.path(), 3s);
  ASSERT_TRUE(second.has_value()) << second.error().chain();
  EXPECT_FALSE(second->has_value()) << "handed over";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(asked.load(), 1);
}

TEST(SingleInstance, LockOfADeadLauncherIsTakenOver) {
  testing_support::TempDir dir;
  // The claim needs a process of its own, because the kernel drops a lock only when its holder is
  // really gone.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = claim_or_hand_over(dir.path(), 1s);
    ::_exit(held && held->has_value() ? 0 : 3);  // no clean-up: the socket file stays
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Without the leftover socket file the takeover below would prove nothing.
  ASSERT_TRUE(fs::exists(dir.path() / "launcher.sock"));

  auto next = claim_or_hand_over(dir.path(), 1s);
  ASSERT_TRUE(next.has_value()) << next.error().chain();
  EXPECT_TRUE(next->has_value());
}

TEST(SingleInstance, HeldLockWithoutAnAnswerIsAnError) {
  testing_support::TempDir dir;
  auto first = claim_or_hand_over(dir.path(), 1s);
  ASSERT_TRUE(first && first->has_value());
  // Never serving: a hung launcher. The socket accepts (backlog) but nobody answers.
  auto start = std::chrono::steady_clock::now();
  auto second = claim_or_hand_over(dir.path(), 500ms);
  // The outer layer is empty: a start that gets no answer must neither claim the lock nor report
  // that it handed over.
  EXPECT_FALSE(second.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(SingleInstance, PlantedFilesAreRefused) {
  testing_support::TempDir dir;
  // Opening a FIFO can block until its other end is opened, so this also shows that the claim
  // comes back.
  ASSERT_EQ(::mkfifo((dir.path() / "launcher.lock").c_str(), 0600), 0);
  auto fifo = claim_or_hand_over(dir.path(), 200ms);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_NE(fifo.error().chain().find("not a regular file"), std::string::npos) << fifo.error().chain();

  testing_support::TempDir dir2;
  // The link's target is a regular file, so a check that followed the link would let it pass.
  fs::create_symlink("/etc/passwd", dir2.path() / "launcher.lock");
  EXPECT_FALSE(claim_or_hand_over(dir2.path(), 200ms).has_value());

  testing_support::TempDir dir3;
  fs::create_directory(dir3.path() / "launcher.sock");
  auto folder = claim_or_hand_over(dir3.path(), 200ms);
  ASSERT_FALSE(folder.has_value());
  EXPECT_NE(folder.error().chain().find("is a folder"), std::string::npos);

  // A regular file where the socket goes is what a crash might leave: it is replaced.
  testing_support::TempDir dir4;
  // The unnamed stream is closed at the end of this statement, so the file is complete before the
  // claim looks at it.
  std::ofstream(dir4.path() / "launcher.sock") << "junk";
  auto replaced = claim_or_hand_over(dir4.path(), 200ms);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().chain();
  EXPECT_TRUE(replaced->has_value());
}

TEST(SingleInstance, LongFolderPathsStillWork) {
  testing_support::TempDir dir;
  // A Unix socket address on Linux has room for 108 bytes of path, which this folder alone
  // exceeds. Each step adds 26 characters, so a start of 30 ends at 160. The folders are not
  // created here; the claim has to do that.
  fs::path deep = dir.path();
  while (deep.string().size() < 150) deep /= "a-rather-long-folder-name";
  auto first = claim_or_hand_over(deep, 1s);
  ASSERT_TRUE(first.has_value()) << first.error().chain();
  ASSERT_TRUE(first->has_value());
  std::atomic<int> asked{0};
  (*first)->serve([&] { ++asked; });
  auto second = claim_or_hand_over(deep, 2s);
  ASSERT_TRUE(second.has_value()) << second.error().chain();
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(asked.load(), 1);
}

// Needs root to act as another user.
class OtherUser : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running. The folder is opened to everyone because
  // the child, once it is no longer root, has to reach and create files in it.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
    ::chmod(dir_.path().c_str(), 0777);
  }
  testing_support::TempDir dir_;
};

TEST_F(OtherUser, RunningLauncherIgnoresAnotherUsersStart) {
  auto first = claim_or_hand_over(dir_.path(), 1s);
  ASSERT_TRUE(first && first->has_value());
  std::atomic<int> asked{0};
  (*first)->serve([&] { ++asked; });
  // Even when the socket file lets others in, the peer's uid decides.
  ASSERT_EQ(::chmod((dir_.path() / "launcher.sock").c_str(), 0666), 0);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child gives up root for good, which the test process must not do. It reports through its
  // exit status, since a failed expectation here would not reach the parent, and leaves by _exit
  // so that it neither runs further tests nor destroys its copies of the parent's objects.
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(4);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (dir_.path() / "launcher.sock").c_str());
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(5);
    // The time limit keeps the child, and the parent waiting for it, from hanging if the
    // connection stays open.
    timeval tv{2, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)!::write(s, "show\n", 5);
    char buf[8];
    ssize_t n = ::read(s, buf, sizeof buf);
    ::_exit(n > 0 ? 6 : 0);  // 0: closed without an answer
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(asked.load(), 0);
}

TEST_F(OtherUser, NewStartDoesNotHandOverToAnotherUsersLauncher) {
  // The pipe tells the parent when the child is serving, so the claim below cannot come too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The user changes before the claim, so the lock and socket are created by the other user.
    if (::setuid(65534) != 0) ::_exit(4);
    auto held = claim_or_hand_over(dir_.path(), 1s);
    if (!held || !held->has_value()) ::_exit(5);
    ::chmod((dir_.path() / "launcher.sock").c_str(), 0666);
    (*held)->serve([] {});
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  // The parent has closed its own writing end, so a child that exits early makes this read return
  // 0 and the test fails instead of waiting forever.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto mine = claim_or_hand_over(dir_.path(), 1s);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The checks wait until the child is killed and reaped, because a failed assertion returns at
  // once and would leave it paused.
  ASSERT_FALSE(mine.has_value());
  EXPECT_NE(mine.error().chain().find("another user"), std::string::npos) << mine.error().chain();
}
