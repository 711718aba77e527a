// The window-state file: round trip, other windows kept, bad files reported without harm.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/window_state.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using platform::WindowGeometry;

// Saves window geometry through save_window_state and reads it back with read_window_states, on
// real files in a temporary folder per test. The file holds a map from window name to geometry and
// a save names one window, so it has to carry the other entries over. A readable file is filtered
// entry by entry, while a file that is unusable as a whole gives an error. A save after such an
// error still succeeds and leaves a regular file.
TEST(WindowState, RoundTripKeepsOtherWindows) {
  testing_support::TempDir dir;
  fs::path file = dir.path() / "sub" / ".window-state.json";
  // Nothing has made "sub" yet: a missing file reads as an empty map, not as an error, and the
  // first save has to create the folder.
  auto none = platform::read_window_states(file);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // The negative x must keep its sign, and the two flags are set the opposite way round in each
  // window.
  WindowGeometry main{1200, 800, -30, 40, true, false};
  WindowGeometry other{640, 480, 0, 0, false, true};
  ASSERT_TRUE(platform::save_window_state(file, "other", other).has_value());
  ASSERT_TRUE(platform::save_window_state(file, "main", main).has_value());
  auto back = platform::read_window_states(file);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->at("main"), main);
  EXPECT_EQ(back->at("other"), other);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST(WindowState, ImpossibleEntriesAreLeftOut) {
  testing_support::TempDir dir;
  fs::path file = dir.path() / ".window-state.json";
  std::ofstream(file) << R"({"main":{"width":0,"height":700,"x":0,"y":0},)"
                         R"("wide":{"width":70000,"height":700,"x":0,"y":0},)"
                         R"("far":{"width":900,"height":700,"x":99999,"y":0},)"
                         R"("text":{"width":"900","height":700,"x":0,"y":0},)"
                         R"("flags":{"width":900,"height":700,"x":0,"y":0,"maximized":"yes"},)"
                         R"("ok":{"width":900,"height":600,"x":1,"y":2},)"
                         R"("list":[1,2]})";
  auto states = platform::read_window_states(file);
  ASSERT_TRUE(states.has_value());
  // One bad entry does not spoil its neighbours. An entry is dropped whole, whether a number is
  // out of range (width 0 or 70000, x 99999), a member has the wrong type, or the entry is a list.
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ(states->at("ok"), (WindowGeometry{900, 600, 1, 2, false, false}));
}

TEST(WindowState, BadFilesAreErrorsAndGetReplacedOnSave) {
  testing_support::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  // The last case would be valid JSON after its 102400 spaces, so only the size can make the read
  // fail.
  const Case cases[] = {
      {"not JSON", [](const fs::path& f) { std::ofstream(f) << "{\"main\":"; }},
      {"not an object", [](const fs::path& f) { std::ofstream(f) << "[1]"; }},
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"a link", [](const fs::path& f) { fs::create_symlink("/etc/hostname", f); }},
      {"too large", [](const fs::path& f) { std::ofstream(f) << std::string(100 * 1024, ' ') << "{}"; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::path file = dir.path() / std::to_string(n++) / ".window-state.json";
    fs::create_directories(file.parent_path());
    c.plant(file);
    EXPECT_FALSE(platform::read_window_states(file).has_value()) << c.name;
    ASSERT_TRUE(platform::save_window_state(file, "main", {1100, 700, 5, 6, false, false}).has_value()) << c.name;
    auto back = platform::read_window_states(file);
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(back->at("main").x, 5) << c.name;
    // symlink_status does not follow links, so a link still standing at this path fails the check
    // even if it leads to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << c.name;
  }
  EXPECT_NE(fs::file_size("/etc/hostname"), 0u);  // the link's target was not written through
}
