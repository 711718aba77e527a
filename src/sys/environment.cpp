/*
 * Wraps the C environment calls behind one shared mutex: lookups and the snapshot take it shared,
 * changes take it exclusive. Names are checked before the lock is taken, so an unusable name reads
 * as unset and is never written. A child's environment starts from a snapshot, which is then
 * filtered or edited as an independent copy without the lock.
 */
#include "sys/environment.hpp"

#include "common/text.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

extern char** environ;

namespace sys::environment {

namespace {

std::shared_mutex& env_lock() {
  static std::shared_mutex m;
  return m;
}

bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool valid_utf8(std::string_view s) { return common::text::is_utf8(s); }

}  // namespace

std::optional<std::string> get(std::string_view name) {
  if (!valid_name(name)) return std::nullopt;
  // getenv needs a terminated string, which a string_view does not promise.
  std::string key(name);
  std::shared_lock lock(env_lock());
  const char* v = ::getenv(key.c_str());
  if (!v) return std::nullopt;
  // Copied while the lock is held, because a later setenv or unsetenv may invalidate the pointer.
  return std::string(v);
}

std::optional<std::string> get_unicode(std::string_view name) {
  auto v = get(name);
  if (v && !valid_utf8(*v)) return std::nullopt;
  return v;
}

bool is_set(std::string_view name) { return get(name).has_value(); }

bool set(std::string_view name, std::string_view value) {
  if (!valid_name(name) || value.find('\0') != std::string_view::npos) return false;
  std::string key(name), val(value);
  std::unique_lock lock(env_lock());
  return ::setenv(key.c_str(), val.c_str(), 1) == 0;
}

bool set_if_absent(std::string_view name, std::string_view value) {
  if (!valid_name(name) || value.find('\0') != std::string_view::npos) return false;
  std::string key(name), val(value);
  std::unique_lock lock(env_lock());
  // The test and the write share one exclusive lock, so two callers cannot both find the name
  // absent.
  if (::getenv(key.c_str())) return false;
  return ::setenv(key.c_str(), val.c_str(), 1) == 0;
}

void unset(std::string_view name) {
  if (!valid_name(name)) return;
  std::string key(name);
  std::unique_lock lock(env_lock());
  ::unsetenv(key.c_str());
}

Envp::Envp(std::vector<std::string> entries) : entries_(std::move(entries)) {}
Envp::Envp(Envp&& o) noexcept : entries_(std::move(o.entries_)) {}
Envp& Envp::operator=(Envp&& o) noexcept {
  entries_ = std::move(o.entries_);
  // The old pointers refer to the replaced strings; data() builds new ones.
  ptrs_.clear();
  return *this;
}

void Envp::put(std::string_view name, std::string_view value) {
  std::string prefix(name);
  prefix += '=';
  std::string entry = prefix + std::string(value);
  ptrs_.clear();
  for (auto& e : entries_) {
    // The prefix includes "=", so putting PATH does not replace PATHS=x.
    if (e.compare(0, prefix.size(), prefix) == 0) {
      e = std::move(entry);
      return;
    }
  }
  entries_.push_back(std::move(entry));
}

char* const* Envp::data() {
  ptrs_.clear();
  ptrs_.reserve(entries_.size() + 1);
  for (auto& e : entries_) ptrs_.push_back(e.data());
  ptrs_.push_back(nullptr);
  return ptrs_.data();
}

Envp snapshot() {
  std::vector<std::string> out;
  std::shared_lock lock(env_lock());
  // environ itself may be null, for example after clearenv.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return Envp(std::move(out));
}

std::vector<std::string> for_child(std::initializer_list<std::string_view> drop) {
  std::vector<std::string> out;
  const Envp all = snapshot();
  for (const auto& e : all.entries()) {
    // An entry without "=" gives npos here, so the whole entry counts as its name.
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    bool dropped = false;
    for (std::string_view d : drop) dropped = dropped || name == d;
    if (!dropped) out.push_back(e);
  }
  return out;
}

}  // namespace sys::environment
