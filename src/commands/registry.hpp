// The command registry: routes a page's call by its exact name, with its named JSON
// arguments, to the command's body, and answers it exactly once: a JSON value (null for
// actions) or an error text.
//
// A command runs either at once, on the caller's thread, with the answer sent before
// `invoke` returns, or as a task: one task per call on the runtime, answered when it ends.
// A missing or unreadable argument is answered with
// "invalid args `{key}` for command `{name}`: {reason}" and the body does not run. A body that
// throws still answers (with "command `{name}` failed: {what}").
//
// The registry knows no module: each module adds its commands with its own
// `register_commands(Registry&, ...)`, whose bodies keep what they need of the module's state;
// the launcher's composition root (app/command_table) calls them all.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/reply.hpp"
#include "common/error.hpp"

namespace sys {
class AppHandle;
}

namespace commands {

// What the window shell (or the harness) supplies with every call; never read from the
// call's JSON.
struct Context {
  std::shared_ptr<sys::AppHandle> app;
};

// The named arguments of one call: the values at the top level of its JSON object (a call
// without an object has no arguments).
class Args {
 public:
  Args(std::string command, Json object);

  const std::string& command() const { return command_; }
  // The value under `key`, or null when the key is missing.
  const Json* find(std::string_view key) const;

  // "invalid args `{key}` for command `{command}`: {reason}".
  std::string invalid(std::string_view key, std::string_view reason) const;
  // invalid() for a required key that is missing.
  std::string missing(std::string_view key) const;

  // Text, absent or null (none).
  common::Result<std::optional<std::string>> optional_text(std::string_view key) const;
  // Text that must be present.
  common::Result<std::string> required_text(std::string_view key) const;
  // true, false, absent or null (false).
  common::Result<bool> optional_bool(std::string_view key) const;

  // A required record read by `read` (Json -> Result<T>); the reader's message is the reason.
  template <class T, class Read>
  common::Result<T> record(std::string_view key, Read&& read) const {
    const Json* v = find(key);
    if (!v) return common::fail(missing(key));
    auto r = read(*v);
    if (!r) return common::fail(invalid(key, r.error().message()));
    return T(std::move(*r));
  }

 private:
  std::string command_;
  Json object_;
};

enum class Kind { AtOnce, Task };

using Body = std::function<Reply(const Context&, const Args&)>;
using Responder = std::function<void(Reply)>;

struct Command {
  std::string name;
  Kind kind;
  Body body;
};

class Registry {
 public:
  // Adds a command (replacing one of the same name).
  void add(std::string name, Kind kind, Body body);
  const Command* find(std::string_view name) const;

  // Routes one call. For a known name the call is consumed and `respond` runs exactly once
  // (before invoke returns for an at-once command, from the task otherwise); answers true.
  // For an unknown name (letter case and every byte count) nothing runs; answers false.
  bool invoke(const Context& ctx, std::string_view name, Json args, Responder respond) const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// The window shell's text for a call of an unknown command.
std::string not_found_text(std::string_view name);

}  // namespace commands
