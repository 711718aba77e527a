// Helpers shared by the game-content tests: a temporary folder, files, store objects and
// small manifests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "game/paths.hpp"
#include "manifest/manifest.hpp"

namespace content_test {

namespace fs = std::filesystem;
using manifest::Blob;
using manifest::Bundle;
using manifest::BundleMember;
using manifest::ContentHash;
using manifest::Destination;
using manifest::Manifest;
using manifest::Platform;

// A folder of its own for each object, removed with its contents at the end of its life. The
// process id, a counter and a random number make up the name, so parallel test programs and
// several folders in one test do not collide.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> seq{0};
    path_ = fs::temp_directory_path() / ("brivane-content-" + std::to_string(::getpid()) + "-" + std::to_string(seq++) +
                                         "-" + std::to_string(std::random_device{}()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates missing parent folders first and replaces any previous content.
inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline unsigned mode_of(const fs::path& p) {
  // Zeroed first, so a failed stat yields mode 0.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type bits: 0100644 becomes 0644.
  return st.st_mode & 07777;
}

// Puts bytes into the store below `root` and answers their hash.
inline ContentHash put_object(const fs::path& root, std::string_view bytes) {
  ContentHash h = ContentHash::of(bytes);
  // The object's path comes from the hash of the same bytes, so name and content agree.
  write_file(game::paths::cas_object_path(root, h), bytes);
  return h;
}

// A blob cut into chunks of at most `chunk` bytes, each stored below `root`.
inline Blob chunked_blob(const fs::path& root, std::string_view bytes, size_t chunk, std::string path,
                         uint32_t mode = 0100644) {
  Blob b;
  b.hash = ContentHash::of(bytes);
  b.size = bytes.size();
  // Makes the chunk list present even for empty input, which then has a list with no entries.
  b.chunks.emplace();
  // Ten bytes with a chunk of 4 give pieces of 4, 4 and 2, as substr shortens the last one. The
  // chunk size must be above zero for the offset to advance.
  for (size_t off = 0; off < bytes.size(); off += chunk)
    b.chunks->push_back(put_object(root, bytes.substr(off, chunk)));
  b.destinations.push_back({Platform::Macos, std::move(path), mode});
  return b;
}

// Fills the header with fixed values and leaves the totals at their defaults; they are not
// computed from the blobs.
inline Manifest manifest_of(std::vector<Blob> blobs, std::vector<Bundle> bundles = {}) {
  Manifest m;
  m.version = "1.0.0";
  m.created_at = "2024-01-01T00:00:00Z";
  m.platforms = {Platform::Windows, Platform::Macos};
  m.chunk_store_base = "https://cdn.invalid/store/";
  m.blobs = std::move(blobs);
  m.bundles = std::move(bundles);
  return m;
}

// Builds a recognisable hash by repeating one hex digit 64 times, without any content behind it.
inline ContentHash hx(char digit) { return ContentHash::parse("b3:" + std::string(64, digit)).value(); }

}  // namespace content_test
