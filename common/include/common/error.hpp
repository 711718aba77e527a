// Errors as values: an Error holds a chain of context messages, outermost first, and the
// system's error code when an OS call failed at its root.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace common {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { links_.push_back(std::move(message)); }

  template <class... Args>
  static Error fmt(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // An error from a system or library error code, in the system's text for errno values; it
  // keeps the code.
  static Error from(const std::error_code& ec);

  // Appends the chain of the error that caused this one after this error's own links; the
  // cause's code becomes this error's when it has none.
  Error&& caused_by(Error inner) && {
    for (auto& l : inner.links_) links_.push_back(std::move(l));
    if (!code_) code_ = inner.code_;
    return std::move(*this);
  }

  // Gives the error a system error code (decisions are made on it, never on the text).
  Error&& with_code(std::error_code code) && {
    code_ = code;
    return std::move(*this);
  }
  // The code of the OS call that failed at the root of the chain; false when none did.
  const std::error_code& code() const { return code_; }

  // For a message that is spelled with its cause ("beta token fetch failed: network error:
  // ..."): the chain holds `message`, then the cause's links, and message() shows `message`
  // and the cause's own message joined by ": ".
  static Error with_cause_shown(std::string message, Error cause) {
    std::string shown = message + ": " + cause.message();
    Error e = Error(std::move(message)).caused_by(std::move(cause));
    e.shown_ = std::move(shown);
    return e;
  }

  // Adds an outer link ("reading {}", path) in front of the chain.
  Error& context(std::string message) & {
    prepend(std::move(message));
    return *this;
  }
  Error&& context(std::string message) && {
    prepend(std::move(message));
    return std::move(*this);
  }
  template <class... Args>
  Error&& context(fmt::format_string<Args...> f, Args&&... args) && {
    return std::move(*this).context(fmt::format(f, std::forward<Args>(args)...));
  }

  // The outermost message: what a page or a caller shows.
  const std::string& message() const {
    static const std::string empty;
    if (!shown_.empty()) return shown_;
    return links_.empty() ? empty : links_.front();
  }
  // The whole chain joined by ": ", as log records carry it.
  std::string chain() const {
    std::string out;
    for (size_t i = 0; i < links_.size(); ++i) {
      if (i) out += ": ";
      out += links_[i];
    }
    return out;
  }
  const std::vector<std::string>& links() const { return links_; }

 private:
  // Out of line: inlined into a caller that builds the message, GCC 12 sees the moved string's
  // buffer through the vector's insert and reports a bounds fault that is not there
  // (-Warray-bounds).
  void prepend(std::string message);

  std::vector<std::string> links_;
  std::string shown_;  // message() when it spans the first link and its cause
  std::error_code code_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// The system's text for errno values ("No such file or directory (os error 2)").
std::string os_error(int err);
// The error `err` (by default errno, read at the call) as an Error in the system's text, with
// `err` as its code.
inline Error last_os_error(int err = errno) {
  return Error(os_error(err)).with_code(std::error_code(err, std::system_category()));
}

}  // namespace common

// Early return on a failed result: TRY(auto x, expr); or TRY_STATUS(expr);
#define BRV_CONCAT_(a, b) a##b
#define BRV_CONCAT(a, b) BRV_CONCAT_(a, b)
// Each expansion names its result after its own counter, so a TRY_STATUS written inside
// another's expression (a lambda) does not shadow it.
#define TRY_STATUS_IMPL(tmp, expr)                                             \
  do {                                                                         \
    auto&& tmp = (expr);                                                       \
    if (!tmp) return std::unexpected<::common::Error>(std::move(tmp.error())); \
  } while (0)
#define TRY_STATUS(expr) TRY_STATUS_IMPL(BRV_CONCAT(brv_status_, __COUNTER__), expr)
#define TRY_ASSIGN_IMPL(tmp, decl, expr)                                     \
  auto tmp = (expr);                                                         \
  if (!tmp) return std::unexpected<::common::Error>(std::move(tmp.error())); \
  decl = std::move(*tmp)
#define TRY(decl, expr) TRY_ASSIGN_IMPL(BRV_CONCAT(brv_try_, __COUNTER__), decl, expr)
