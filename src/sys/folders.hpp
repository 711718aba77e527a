// The launcher's own folders under the user's home, named in one place so that every module
// that keeps a file there (the settings, the window state, the instance socket, the log) agrees
// on them without reaching into the others.
#pragma once

#include <filesystem>

namespace sys::folders {

// HOME, or "/tmp" when it is unset.
std::filesystem::path home();

// The settings folder: home() / Library / Application Support / com.brivane.launcher.
std::filesystem::path settings_dir();

}  // namespace sys::folders
