/*
 * Resolves the program's own path through /proc/self/exe and keeps the outcome in a function-local
 * static. A failed first read is kept too, so later calls answer none without trying again.
 */
#include "sys/program.hpp"

#include <system_error>

namespace sys::program {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> read_self_exe() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.is_absolute()) return std::nullopt;
  return exe;
}

}  // namespace

const std::optional<fs::path>& installed_path() {
  static const std::optional<fs::path> path = read_self_exe();
  return path;
}

std::optional<fs::path> installed_dir() {
  const auto& p = installed_path();
  if (!p) return std::nullopt;
  return p->parent_path();
}

}  // namespace sys::program
