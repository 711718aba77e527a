// What the archive fuzz targets share: a scratch folder of their own, the input written as a
// file, and a walk that reports anything an unpack must never leave behind.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace fuzz_files {

namespace fs = std::filesystem;

// A folder for this process's runs, under its canonical path, removed at exit.
inline const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "brv-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    fs::path p = fs::canonical(tmpl);
    static struct Remove {
      fs::path p;
      ~Remove() {
        std::error_code ec;
        fs::remove_all(p, ec);
      }
    } remove{p};
    return p;
  }();
  return dir;
}

inline void write(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

inline std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Stops the run with a message naming what was found and where.
[[noreturn]] inline void found(std::string_view what, const fs::path& where) {
  std::fprintf(stderr, "fuzz: %.*s: %s\n", int(what.size()), what.data(), where.c_str());
  std::abort();
}

// Every entry below `top`, links not followed, each given to `look` with its metadata.
template <class Look>
void walk(const fs::path& top, Look look) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(top, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) found("cannot inspect", it->path());
    look(it->path(), st);
  }
  if (ec) found("cannot list", top);
}

// No set-id mode, no device, fifo or socket.
inline void plain_entry(const fs::path& p, const struct stat& st) {
  if (st.st_mode & (S_ISUID | S_ISGID)) found("a set-id mode", p);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) found("a device, fifo or socket", p);
}

// True when `inner` is `top` or lies below it (both canonical or lexically normal).
inline bool within(const fs::path& inner, const fs::path& top) {
  auto rel = inner.lexically_relative(top);
  return !rel.empty() && *rel.begin() != "..";
}

// Where a link leads: followed through every link that exists, the rest taken as written.
inline fs::path landing(const fs::path& link) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(link, ec);
  return ec ? link : p.lexically_normal();
}

}  // namespace fuzz_files
