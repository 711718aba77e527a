// The window-state file: the size, position, maximized and full-screen state of each window,
// saved when the launcher ends and restored when the window is made. It is
// ".window-state.json" in the launcher's data folder:
//   {"main":{"width":1100,"height":700,"x":410,"y":190,"maximized":false,"fullscreen":false}}
// Sizes and positions are logical pixels of the window's normal (not maximized) geometry.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "common/error.hpp"

namespace platform {

struct WindowGeometry {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool maximized = false;
  bool fullscreen = false;

  bool operator==(const WindowGeometry&) const = default;
};

using WindowStates = std::map<std::string, WindowGeometry, std::less<>>;

// sys::folders::settings_dir() / ".window-state.json".
std::filesystem::path window_state_file();

// Reads the file. A missing file is an empty map; a file that is not a regular file, is too
// large, is not JSON of this shape is an error. Entries with impossible values (sizes below 1
// or above 65535, positions beyond +-65535) are left out.
common::Result<WindowStates> read_window_states(const std::filesystem::path& file);

// Replaces one window's entry, keeping the others that the file holds (a damaged file is
// replaced whole). The file is written atomically.
common::Status save_window_state(const std::filesystem::path& file, std::string_view label, const WindowGeometry& g);

}  // namespace platform
