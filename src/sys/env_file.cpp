#include "sys/env_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/text.hpp"
#include "sys/environment.hpp"
#include "sys/program.hpp"

namespace sys::env_file {

namespace fs = std::filesystem;

namespace {

using common::text::trim_ascii;

// A .env file is a few lines; anything past this is not one.
constexpr size_t kMaxEnvFileBytes = 1 << 20;

bool owned_by_user_or_root(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

// Reads the whole file when it is a regular file that only its owner (the user or root) can
// write, reached through no link that someone else owns. `refusal` gets the reason when the
// file exists but is refused.
std::optional<std::string> read_trusted(const fs::path& file, std::string& refusal) {
  // The name itself first: a link planted by another user in a folder on the search path is
  // refused like a file of theirs, whoever owns what it points to.
  struct stat link;
  if (::lstat(file.c_str(), &link) != 0) return std::nullopt;
  if (S_ISLNK(link.st_mode) && !owned_by_user_or_root(link)) {
    refusal = "not owned by the current user or root";
    return std::nullopt;
  }
  // Non-blocking: a FIFO named .env must not hang the start.
  auto f = common::Fd::open(file, O_RDONLY | O_NONBLOCK);
  if (!f) return std::nullopt;
  auto stat = f->stat();
  if (!stat || !S_ISREG(stat->st_mode)) return std::nullopt;
  const struct stat& st = *stat;
  if (!owned_by_user_or_root(st)) {
    refusal = "not owned by the current user or root";
    return std::nullopt;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    refusal = "writable by group or others";
    return std::nullopt;
  }
  auto text = f->read_all(kMaxEnvFileBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<fs::path> working_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec || cwd.empty()) return std::nullopt;
  return cwd;
}

}  // namespace

ApplyResult apply(const fs::path& file) {
  ApplyResult result;
  std::string refusal;
  auto content = read_trusted(file, refusal);
  if (!content) {
    if (!refusal.empty()) result.notices.push_back(Notice{"ignoring .env file", file.string(), refusal});
    return result;
  }
  if (!common::text::is_utf8(*content)) return result;
  result.read = true;

  size_t line_no = 0;
  for (std::string_view line : common::text::lines(*content, common::text::Cr::Keep)) {
    ++line_no;

    line = trim_ascii(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.find('\0') != std::string_view::npos) {
      // The environment cannot hold it; cutting it at the NUL would set a different value.
      result.notices.push_back(
          Notice{"skipping .env line", file.string(), fmt::format("line {} holds a NUL byte", line_no)});
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim_ascii(line.substr(0, eq));
    std::string_view value = trim_ascii(line.substr(eq + 1));
    if (name.empty() || value.empty()) continue;
    sys::environment::set_if_absent(name, value);
  }
  return result;
}

LoadResult load(const std::optional<fs::path>& exe_dir, const std::optional<fs::path>& cwd) {
  LoadResult out;
  auto try_dir = [&](const fs::path& dir) {
    fs::path file = dir / kFileName;
    ApplyResult r = apply(file);
    for (auto& n : r.notices) out.notices.push_back(std::move(n));
    if (r.read) out.applied = file;
    return r.read;
  };
  if (exe_dir && try_dir(*exe_dir)) return out;
  if (!cwd) return out;
  fs::path dir = *cwd;
  for (;;) {
    if (try_dir(dir)) return out;
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) break;
    dir = parent;
  }
  return out;
}

LoadResult load_for_process() { return load(program::installed_dir(), working_dir()); }

}  // namespace sys::env_file
