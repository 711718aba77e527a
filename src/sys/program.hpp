// The launcher's installed program: the path that /proc/self/exe names when the process starts.
//
// A self-update swaps the application folder while the launcher runs; from then on
// /proc/self/exe names the old, deleted file. Everything that needs the program's place (the
// restart, the ".env" beside the executable, the launch-at-login entry, the application folder
// an update replaces) asks here instead: the path is read once, on the first call, which main
// makes before anything else runs, and answered unchanged for the life of the process.
#pragma once

#include <filesystem>
#include <optional>

namespace sys::program {

// The program's absolute path, or none when /proc/self/exe could not be read at start-up.
const std::optional<std::filesystem::path>& installed_path();

// The folder holding it.
std::optional<std::filesystem::path> installed_dir();

}  // namespace sys::program
