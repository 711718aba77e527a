// The process environment behind one process-wide lock.
//
// glibc's setenv/getenv are not safe against each other on different threads, so after
// start-up every read and write of the process environment goes through this module, and a
// child process gets its environment from `snapshot()` (taken under the same lock) instead of
// reading `environ` itself.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sys::environment {

// The raw value of a variable, or none when it is unset.
std::optional<std::string> get(std::string_view name);
// The value when the variable is set and holds valid UTF-8 text; none otherwise.
std::optional<std::string> get_unicode(std::string_view name);
// True when the variable exists (even with an empty value).
bool is_set(std::string_view name);

// Sets a variable. Answers false (and changes nothing) when the environment cannot hold the
// pair: an empty name, a name with "=" or a NUL, or a value with a NUL.
bool set(std::string_view name, std::string_view value);
// Sets a variable only when it does not exist yet; answers true when it was set.
bool set_if_absent(std::string_view name, std::string_view value);
void unset(std::string_view name);

// A copy of the whole environment as "NAME=value" entries, taken under the lock.
class Envp {
 public:
  explicit Envp(std::vector<std::string> entries);
  Envp(const Envp&) = delete;
  Envp& operator=(const Envp&) = delete;
  Envp(Envp&&) noexcept;
  Envp& operator=(Envp&&) noexcept;

  const std::vector<std::string>& entries() const { return entries_; }
  // Adds or replaces one entry in this copy (not in the process).
  void put(std::string_view name, std::string_view value);
  // A NULL-terminated array for posix_spawn / execve; valid while this object lives and is
  // not changed.
  char* const* data();

 private:
  std::vector<std::string> entries_;
  std::vector<char*> ptrs_;
};

Envp snapshot();

// The snapshot's entries less the variables named in `drop`: the environment of a child
// process (common::process::Spec::env).
std::vector<std::string> for_child(std::initializer_list<std::string_view> drop);

}  // namespace sys::environment
