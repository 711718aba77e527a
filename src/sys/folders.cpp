/*
 * Builds the paths from HOME anew on each call; it neither creates the folders nor checks that
 * they exist.
 */
#include "sys/folders.hpp"

#include "sys/environment.hpp"

namespace sys::folders {

namespace fs = std::filesystem;

fs::path home() {
  auto home = environment::get("HOME");
  return home ? fs::path(*home) : fs::path("/tmp");
}

fs::path settings_dir() { return home() / "Library" / "Application Support" / "com.brivane.launcher"; }

}  // namespace sys::folders
