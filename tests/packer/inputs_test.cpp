/*
 * Checks how source trees become a list of files, where those files are installed, and how a file
 * is opened later. collect walks the shared tree and the two overlays and returns records holding
 * the real path, a cleaned relative name and the layer. destinations works from the name and layer
 * to give platform paths and modes, and open_source uses the record to refuse a file that changed
 * after the walk. Most tests build real trees in a temporary folder, since links, FIFOs and odd
 * file names matter here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "inputs.hpp"
#include "test_tree.hpp"

using namespace trovel;

using testing_tree::TempDir;
using testing_tree::write;
namespace fs = std::filesystem;

namespace {

// Keeps the order of the list, so comparing the result checks the sorting as well as the filter.
std::vector<std::string> rels(const std::vector<inputs::SourceFile>& files, uint8_t layer) {
  std::vector<std::string> out;
  for (const auto& f : files)
    if (f.layer == layer) out.push_back(f.rel);
  return out;
}

}  // namespace

TEST(Collect, FilterOrderAndLayers) {
  TempDir t;
  // These look like dropped names but differ in case or have more after them: the filter compares
  // exact case, and ".tmp" counts just at the end of a name.
  for (const char* kept : {".gitignore", ".github/ci.yml", ".GIT", "Thumbs.db.bak", "notes.TMP", "a.txt", "a/b", "b"})
    write(t / "s" / kept, "x");
  // Filtering applies to folders too: cache.tmp/inner goes because of its parent, and x/.git/HEAD
  // shows that the rule holds below the root.
  for (const char* dropped :
       {".git/config", ".DS_Store", "Thumbs.db", "notes.tmp", ".tmp", "cache.tmp/inner", "x/.git/HEAD", "x/Thumbs.db"})
    write(t / "s" / dropped, "x");
  write(t / "w" / "Dofus.exe", "x");
  write(t / "m.tmp" / "Contents/MacOS/Dofus", "x");  // a root's own name is never filtered
  auto files = inputs::collect(t / "s", t / "w", t / "m.tmp");
  ASSERT_TRUE(files) << files.error().chain();
  // The order is by bytes: capitals come before small letters, so .GIT precedes .github, and "."
  // sorts before "/", so a.txt precedes a/b.
  EXPECT_EQ(rels(*files, inputs::kShared),
            (std::vector<std::string>{".GIT", ".github/ci.yml", ".gitignore", "Thumbs.db.bak", "a.txt", "a/b", "b",
                                      "notes.TMP"}));
  EXPECT_EQ(rels(*files, inputs::kWindowsOverlay), std::vector<std::string>{"Dofus.exe"});
  EXPECT_EQ(rels(*files, inputs::kMacosOverlay), std::vector<std::string>{"Contents/MacOS/Dofus"});
  // Groups in tree order; paths keep the root as given.
  EXPECT_EQ(files->front().layer, inputs::kShared);
  EXPECT_EQ(files->back().path, t / "m.tmp" / "Contents/MacOS/Dofus");
}

TEST(Collect, LinksBackslashesAndEmptyTrees) {
  TempDir t;
  write(t / "real" / "r.txt", "x");
  write(t / "s" / "x" / "a\\b.txt", "x");
  fs::create_directories(t / "s" / "empty");
  // Links found inside a tree are skipped, whether they lead to a folder or a file, but a root
  // that is itself a link is followed, as the macOS overlay shows.
  fs::create_directory_symlink(t / "real", t / "s" / "linked-dir");
  fs::create_symlink(t / "real" / "r.txt", t / "s" / "linked-file");
  fs::create_directory_symlink(t / "real", t / "root-link");
  fs::create_directories(t / "w");
  auto files = inputs::collect(t / "s", t / "w", t / "root-link");
  ASSERT_TRUE(files) << files.error().chain();
  // The backslash in the file's name has become a separator, giving one more level than exists on
  // disk.
  EXPECT_EQ(rels(*files, inputs::kShared), std::vector<std::string>{"x/a/b.txt"});
  EXPECT_TRUE(rels(*files, inputs::kWindowsOverlay).empty());
  EXPECT_EQ(rels(*files, inputs::kMacosOverlay), std::vector<std::string>{"r.txt"});
}

TEST(Collect, Errors) {
  TempDir t;
  fs::create_directories(t / "s");
  fs::create_directories(t / "m");
  write(t / "file-root", "x");
  struct Case {
    fs::path shared, windows;
    std::string message;
  } cases[] = {
      {t / "s", t / "missing",
       fmt::format("IO error for operation on {}: No such file or directory (os error 2)", (t / "missing").string())},
      {t / "s", t / "file-root", fmt::format("source root {} is not a folder", (t / "file-root").string())},
  };
  for (const auto& c : cases) {
    auto files = inputs::collect(c.shared, c.windows, t / "m");
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().message(), c.message);
  }
  auto missing = inputs::collect(t / "s", t / "missing", t / "m");
  // The system's text appears twice by design of the check: inside the message and again as a link
  // of its own.
  ASSERT_EQ(missing.error().links().size(), 2u);
  EXPECT_EQ(missing.error().links()[1], "No such file or directory (os error 2)");

  // Backslashes that would make an empty, "." or ".." piece are refused, naming the file.
  for (const char* name : {"..\\evil", "a\\\\b", "trailing\\", "\\lead", "x\\.\\y"}) {
    // A new folder for each name keeps a bad file from an earlier round from causing the failure.
    TempDir u;
    write(u / "s" / name, "x");
    fs::create_directories(u / "w");
    fs::create_directories(u / "m");
    auto r = inputs::collect(u / "s", u / "w", u / "m");
    ASSERT_FALSE(r) << name;
    // The error shows the name as it is on disk, with its backslashes, so that the user can find
    // the file.
    EXPECT_NE(r.error().message().find((u / "s" / name).string()), std::string::npos) << r.error().message();
  }
}

TEST(Destinations, PathsAndModes) {
  using manifest::Platform;
  // Mode 33261 is expected in two cases: on Windows for a name ending in lower-case .exe, and on
  // macOS below Contents/MacOS/. The trailing slash matters, as Contents/MacOSX/x keeps 33188. A
  // shared tool.exe therefore has different modes on the two platforms, and layer 7 is handled
  // like the macOS overlay.
  struct Case {
    uint8_t layer;
    std::string rel;
    std::vector<manifest::Destination> expected;
  } cases[] = {
      {0,
       "ui/x.xml",
       {{Platform::Windows, "app/ui/x.xml", 33188}, {Platform::Macos, "Dofus.app/Contents/Resources/ui/x.xml", 33188}}},
      {0,
       "tool.exe",
       {{Platform::Windows, "app/tool.exe", 33261}, {Platform::Macos, "Dofus.app/Contents/Resources/tool.exe", 33188}}},
      {1, "Dofus.exe", {{Platform::Windows, "app/Dofus.exe", 33261}}},
      {1, "tool.EXE", {{Platform::Windows, "app/tool.EXE", 33188}}},
      {1, "readme.exe.txt", {{Platform::Windows, "app/readme.exe.txt", 33188}}},
      {2, "Contents/MacOS/Dofus", {{Platform::Macos, "Dofus.app/Contents/MacOS/Dofus", 33261}}},
      {2, "Contents/MacOSX/x", {{Platform::Macos, "Dofus.app/Contents/MacOSX/x", 33188}}},
      {2, "Contents/Info.plist", {{Platform::Macos, "Dofus.app/Contents/Info.plist", 33188}}},
      {7, "Contents/MacOS/y", {{Platform::Macos, "Dofus.app/Contents/MacOS/y", 33261}}},
  };
  for (const auto& c : cases) EXPECT_EQ(inputs::destinations({"unused", c.rel, c.layer}), c.expected) << c.rel;
}

TEST(LossyText, ReplacesInvalidSequences) {
  EXPECT_EQ(inputs::lossy_text("plain/é"), "plain/é");
  // The literal is split because a hex escape takes as many digits as follow, so the b would
  // become part of it.
  EXPECT_EQ(inputs::lossy_text("a\xff"
                               "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated sequence counts once; a bad continuation starts over.
  EXPECT_EQ(inputs::lossy_text("\xE2\x82"), "\xEF\xBF\xBD");
  // The x ends the unfinished sequence and is kept: one replacement for the two bytes before it,
  // then x.
  EXPECT_EQ(inputs::lossy_text("\xE2\x82x"), "\xEF\xBF\xBDx");
  // 0xC0 can never start a valid sequence, and the 0x80 after it cannot stand alone, so there are
  // two replacements.
  EXPECT_EQ(inputs::lossy_text("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Collect, NonUtf8NamesKeepTheirRealPath) {
  TempDir t;
  // 0xE9 would begin a three-byte sequence, but a dot follows, so that one byte is replaced.
  write(t / "s" / "caf\xe9.txt", "x");
  fs::create_directories(t / "w");
  fs::create_directories(t / "m");
  auto files = inputs::collect(t / "s", t / "w", t / "m");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].rel, "caf\xEF\xBF\xBD.txt");
  // The cleaned name does not exist on disk; opening the file works because path keeps the
  // original bytes.
  EXPECT_TRUE(fs::exists((*files)[0].path));
}

// A file swapped after the walk (for a link to a secret, another file, a FIFO) is never read:
// packing it fails naming the file, small and large alike.
TEST(OpenSource, RefusesWhatTheWalkDidNotSee) {
  TempDir t;
  write(t / "seed.key", "secret");
  write(t / "other", "other");
  for (const char* name : {"link.txt", "replaced.txt", "fifo.txt", "kept.txt"}) write(t / "s" / name, "game bytes");
  fs::create_directories(t / "w");
  fs::create_directories(t / "m");
  auto files = inputs::collect(t / "s", t / "w", t / "m");
  ASSERT_TRUE(files) << files.error().chain();
  ASSERT_EQ(files->size(), 4u);

  fs::remove(t / "s/link.txt");
  fs::create_symlink(t / "seed.key", t / "s/link.txt");
  // The new file is also a regular one, so checking the type is not enough: it has to be
  // recognized as a different file.
  fs::rename(t / "other", t / "s/replaced.txt");
  fs::remove(t / "s/fifo.txt");
  // With no writer, a plain blocking open of this FIFO would wait forever.
  ASSERT_EQ(::mkfifo((t / "s/fifo.txt").c_str(), 0600), 0);

  struct Case {
    std::string rel, why;
  } cases[] = {{"fifo.txt", "it is no longer a regular file"},
               {"kept.txt", ""},
               {"link.txt", "it is now a symbolic link"},
               {"replaced.txt", "it is no longer the file found there"}};
  // Files and cases are paired by index, which holds because collect sorts by name: fifo, kept,
  // link, replaced.
  for (size_t i = 0; i < 4; ++i) {
    const auto& file = (*files)[i];
    ASSERT_EQ(file.rel, cases[i].rel);
    auto fd = inputs::open_source(file);
    // The untouched file is the control: it must still open, so refusing everything would not
    // pass.
    if (cases[i].why.empty()) {
      EXPECT_TRUE(fd) << fd.error().chain();
    } else {
      ASSERT_FALSE(fd) << file.rel;
      EXPECT_EQ(fd.error().message(),
                (t / "s" / file.rel).string() + " changed after it was collected: " + cases[i].why);
    }
  }
}
