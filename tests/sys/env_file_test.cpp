/*
 * Runs the .env loader on real files in a fresh folder and checks what reaches the process
 * environment. apply takes one given file, while load searches: first the executable's folder,
 * then the working folder and upwards from there. Their results tell whether a file was read or
 * which one was applied, with a notice for what was refused. The environment is shared by the
 * whole process, so the tests take their variable names from var(), and TearDown unsets those
 * again.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "sys/env_file.hpp"
#include "sys/environment.hpp"
#include "common/atomic_file.hpp"
#include "common/fd.hpp"

namespace fs = std::filesystem;
using sys::env_file::apply;
using sys::env_file::load;

namespace {

class EnvFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/brv-envfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
    for (const auto& n : names_) sys::environment::unset(n);
  }
  // Writes a file below root_, making its folders as needed. The chmod sets the mode exactly,
  // because a mode given at creation is cut by the umask: under 022, 0620 would become 0600, and
  // the tests of refused files would have nothing to refuse.
  fs::path put(const fs::path& rel, std::string_view content, unsigned mode = 0600) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    EXPECT_TRUE(common::write_in_place(p, content, mode).has_value());
    ::chmod(p.c_str(), mode);
    return p;
  }
  // A variable name private to this test, unset at the end.
  std::string var(const std::string& n) {
    // The variable is unset at once too, so a value inherited from outside cannot decide a test.
    std::string full = "BRV_ENVTEST_" + n;
    sys::environment::unset(full);
    names_.push_back(full);
    return full;
  }

  fs::path root_;
  std::vector<std::string> names_;
};

// All cases become lines of one file, applied in one go, so their order matters: FIRST=2 comes
// after FIRST=1 and the first value stays. A name in braces stands for the full variable name.
TEST_F(EnvFile, LinesTable) {
  struct Case {
    std::string line;
    std::string name;
    std::optional<std::string> expected;
  };
  // Set but empty still counts as set, so the file's "new" must not replace it.
  std::string pre = var("EXISTING");
  sys::environment::set(pre, "");
  // No expected value means the variable stays unset, which is also the outcome of an empty or
  // blank value. Quotes and a later # are part of the value.
  std::vector<Case> cases = {
      {"{A}=B=C", "A", "B=C"},
      {"   {Q}   =   \"quoted value\" # remark   ", "Q", "\"quoted value\" # remark"},
      {"{SINGLE}='x'", "SINGLE", "'x'"},
      {"=orphan", "ORPHAN", std::nullopt},
      {"{EMPTY}=", "EMPTY", std::nullopt},
      {"{BLANKV}=    ", "BLANKV", std::nullopt},
      {"  # {COMMENT}=1", "COMMENT", std::nullopt},
      {"#{COMMENT2}=1", "COMMENT2", std::nullopt},
      {"{NOEQ}", "NOEQ", std::nullopt},
      {"export {EXP}=1", "EXP", std::nullopt},  // no "export" prefix: the name is "export ..."
      {"{FIRST}=1", "FIRST", "1"},
      {"{FIRST}=2", "FIRST", "1"},
      {"{EXISTING}=new", "EXISTING", ""},
      {"{CRLF}=v\r", "CRLF", "v"},
      {std::string("{NUL}=a\0b", 9), "NUL", std::nullopt},
      {"\t{TABS}\t=\tt\t", "TABS", "t"},
      {"{LAST}=z", "LAST", "z"},  // final line without a line end
  };
  std::string content;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string l = cases[i].line;
    // EXISTING must not go through var() again, as that would unset the value prepared above.
    std::string full = cases[i].name == "EXISTING" ? pre : var(cases[i].name);
    // The two extra characters are the braces: "{A}=B=C" becomes "BRV_ENVTEST_A=B=C". The orphan
    // line has no placeholder and goes in as it is.
    if (auto at = l.find("{" + cases[i].name + "}"); at != std::string::npos)
      l.replace(at, cases[i].name.size() + 2, full);
    content += l;
    if (i + 1 < cases.size()) content += "\n";
  }
  auto r = apply(put(".env", content));
  EXPECT_TRUE(r.read);
  for (const auto& c : cases) {
    std::string full = "BRV_ENVTEST_" + c.name;
    EXPECT_EQ(sys::environment::get(full), c.expected) << c.line;
  }
  // This name did not come from var(), so TearDown does not know it and it is unset by hand.
  EXPECT_EQ(sys::environment::get("export BRV_ENVTEST_EXP"), "1");
  sys::environment::unset("export BRV_ENVTEST_EXP");
  // The NUL line is reported (without its value), never cut.
  ASSERT_EQ(r.notices.size(), 1u);
  EXPECT_EQ(r.notices[0].message, "skipping .env line");
  // Lines count from one, comments and skipped lines included. The NUL case is the fifteenth in
  // the table, so a case added before it changes this number.
  EXPECT_EQ(r.notices[0].reason, "line 15 holds a NUL byte");
}

// `read` speaks of the file and not of variables: an empty file or one with just comments is read,
// while a missing file, bytes that are not UTF-8 or a folder are not.
TEST_F(EnvFile, WhatCountsAsRead) {
  EXPECT_FALSE(apply(root_ / "missing.env").read);
  EXPECT_FALSE(apply(put("bad.env", "A=\xff\xfe")).read);
  fs::create_directories(root_ / "dir.env");
  EXPECT_FALSE(apply(root_ / "dir.env").read);
  EXPECT_TRUE(apply(put("empty.env", "")).read);
  EXPECT_TRUE(apply(put("comments.env", "# nothing\n\n")).read);
}

// The search ends at the first file it can read; files are not merged, so Y stays unset.
TEST_F(EnvFile, ExecutableFolderComesFirst) {
  std::string x = var("X"), y = var("Y");
  put("exe/.env", x + "=from-exe\n");
  put("work/.env", y + "=from-cwd\n");
  auto r = load(root_ / "exe", root_ / "work");
  EXPECT_EQ(r.applied, root_ / "exe/.env");
  EXPECT_EQ(sys::environment::get(x), "from-exe");
  EXPECT_FALSE(sys::environment::is_set(y));
}

TEST_F(EnvFile, SearchGoesUpFromTheWorkingFolder) {
  std::string v = var("UP");
  put("exe/.env", "A=\xff");  // not UTF-8: counts as absent
  put("top/.env", v + "=two-up\n");
  // The name has to match exactly, so this file does not stop the climb from work through mid to
  // top.
  put("top/mid/.env.other", "unrelated");
  fs::create_directories(root_ / "top/mid/work");
  auto r = load(root_ / "exe", root_ / "top/mid/work");
  EXPECT_EQ(r.applied, root_ / "top/.env");
  EXPECT_EQ(sys::environment::get(v), "two-up");

  // Without an executable folder the search starts at the working folder.
  std::string w = var("CWD");
  put("solo/.env", w + "=cwd\n");
  EXPECT_EQ(load(std::nullopt, root_ / "solo").applied, root_ / "solo/.env");
  EXPECT_EQ(sys::environment::get(w), "cwd");
  // Without a working folder only the executable folder is tried.
  EXPECT_FALSE(load(root_ / "nowhere", std::nullopt).applied.has_value());
}

// The modes 0620 and 0602 add write permission for the group and for others. Either is enough for
// a refusal, and the search then moves on: from exe to a/b, and from there up to a.
TEST_F(EnvFile, UnsafeFilesAreRefusedAndTheSearchGoesOn) {
  std::string bad = var("BAD"), good = var("GOOD");
  put("a/.env", good + "=parent\n");
  put("a/b/.env", bad + "=group-writable\n", 0620);
  put("exe/.env", bad + "=world-writable\n", 0602);
  auto r = load(root_ / "exe", root_ / "a/b");
  EXPECT_EQ(r.applied, root_ / "a/.env");
  EXPECT_FALSE(sys::environment::is_set(bad));
  EXPECT_EQ(sys::environment::get(good), "parent");
  // The notices come in search order, the executable's folder first.
  ASSERT_EQ(r.notices.size(), 2u);
  EXPECT_EQ(r.notices[0].message, "ignoring .env file");
  EXPECT_EQ(r.notices[0].path, (root_ / "exe/.env").string());
  EXPECT_EQ(r.notices[0].reason, "writable by group or others");
  EXPECT_EQ(r.notices[1].path, (root_ / "a/b/.env").string());
}

TEST_F(EnvFile, FileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  std::string v = var("FOREIGN");
  fs::path p = put(".env", v + "=x\n");
  // As root, the current user and root are the same, so the file needs a third owner to be
  // refused.
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  auto r = apply(p);
  EXPECT_FALSE(r.read);
  EXPECT_FALSE(sys::environment::is_set(v));
  ASSERT_EQ(r.notices.size(), 1u);
  EXPECT_EQ(r.notices[0].reason, "not owned by the current user or root");
}

TEST_F(EnvFile, LinkOfAnotherUserIsRefusedWhateverItNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  std::string v = var("VIA_LINK");
  // The target is ours with mode 0600, which leaves the link's own owner as the one ground for
  // refusal.
  fs::path mine = put("mine.env", v + "=x\n");  // a file of ours, safe in itself
  fs::create_directories(root_ / "shared");
  fs::path link = root_ / "shared/.env";
  fs::create_symlink(mine, link);
  // lchown changes the link itself; chown would follow it and give away the target.
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  auto r = apply(link);
  EXPECT_FALSE(r.read);
  EXPECT_FALSE(sys::environment::is_set(v));
  ASSERT_EQ(r.notices.size(), 1u);
  EXPECT_EQ(r.notices[0].reason, "not owned by the current user or root");

  ASSERT_EQ(::lchown(link.c_str(), 0, 0), 0);  // our own link to our own file is fine
  // With the owner put back the same link is read, so nothing else about it caused the refusal.
  EXPECT_TRUE(apply(link).read);
  sys::environment::unset(v);
}

}  // namespace
