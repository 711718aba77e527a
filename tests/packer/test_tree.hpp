// A temporary folder for packer tests, removed with everything in it.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace testing_tree {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    // The process id keeps test programs running side by side apart, and the counter keeps folders
    // within one program apart: process 812 gets trovel-test-812-0, then trovel-test-812-1.
    path_ = fs::temp_directory_path() / ("trovel-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    // Process ids are reused, so a killed run may have left a folder of this name.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    // Taking an error_code keeps a failed removal from throwing out of the destructor, which would
    // end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

inline void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace testing_tree
