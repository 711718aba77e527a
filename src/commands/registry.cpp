#include "commands/registry.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sys/app_handle.hpp"
#include "sys/runtime.hpp"
#include "logging/logging.hpp"
#include "common/json.hpp"

namespace commands {

namespace {

constexpr logging::Logger log{"brivane_launcher_lib::commands"};

// Nothing a body does with its arguments (copying, converting, printing) may recurse without
// bound, so the bridge refuses values nested deeper than this before any body sees them.
constexpr size_t kMaxArgsDepth = 512;

// True when `v` has containers nested more than `limit` levels deep; walks without recursing.
bool nested_deeper_than(const Json& v, size_t limit) {
  std::vector<std::pair<const Json*, size_t>> todo{{&v, 1}};
  while (!todo.empty()) {
    auto [j, depth] = todo.back();
    todo.pop_back();
    if (!j->is_structured()) continue;
    if (depth > limit) return true;
    for (const auto& child : *j) todo.emplace_back(&child, depth + 1);
  }
  return false;
}

// The top-level argument whose value is nested too deep, if any.
std::optional<std::string> first_key_nested_too_deep(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  for (auto it = args.begin(); it != args.end(); ++it)
    if (nested_deeper_than(it.value(), kMaxArgsDepth)) return it.key();
  return std::nullopt;
}

// Runs a body so that it answers whatever happens inside it.
Reply run_body(const Command& cmd, const Context& ctx, const Args& args) {
  try {
    return cmd.body(ctx, args);
  } catch (const std::exception& e) {
    log.error("command failed unexpectedly", {{"command", cmd.name}, {"error", e.what()}});
    return err(fmt::format("command `{}` failed: {}", cmd.name, e.what()));
  } catch (...) {
    log.error("command failed unexpectedly", {{"command", cmd.name}});
    return err(fmt::format("command `{}` failed", cmd.name));
  }
}

void answer(const Responder& respond, Reply reply) {
  try {
    respond(std::move(reply));
  } catch (...) {
    // The responder's own failure ends this call; it was answered once.
  }
}

}  // namespace

// ---- arguments -----------------------------------------------------------------------------

Args::Args(std::string command, Json object) : command_(std::move(command)), object_(std::move(object)) {}

namespace {

// An argument that is missing or of another type, in the registry's words.
std::string unreadable(const Args& args, const common::json::MemberError& e) {
  return e.missing() ? args.missing(e.key) : args.invalid(e.key, e.mismatch->text);
}

}  // namespace

const Json* Args::find(std::string_view key) const { return common::json::find_member(object_, key); }

std::string Args::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

std::string Args::missing(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

common::Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  return common::json::worded(common::json::optional_member<std::string>(object_, key),
                              [this](const auto& e) { return unreadable(*this, e); });
}

common::Result<std::string> Args::required_text(std::string_view key) const {
  return common::json::worded(common::json::member<std::string>(object_, key),
                              [this](const auto& e) { return unreadable(*this, e); });
}

common::Result<bool> Args::optional_bool(std::string_view key) const {
  TRY(std::optional<bool> v, common::json::worded(common::json::optional_member<bool>(object_, key),
                                                  [this](const auto& e) { return unreadable(*this, e); }));
  return v.value_or(false);
}

// ---- registry ------------------------------------------------------------------------------

void Registry::add(std::string name, Kind kind, Body body) {
  Command c{name, kind, std::move(body)};
  commands_.insert_or_assign(std::move(name), std::move(c));
}

const Command* Registry::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

bool Registry::invoke(const Context& ctx, std::string_view name, Json args, Responder respond) const {
  const Command* cmd = find(name);
  if (!cmd) return false;
  if (auto too_deep = first_key_nested_too_deep(args)) {
    Args a(cmd->name, Json::object());
    answer(respond, err(a.invalid(*too_deep, fmt::format("nested deeper than {} levels", kMaxArgsDepth))));
    return true;
  }
  if (cmd->kind == Kind::AtOnce) {
    Args a(cmd->name, std::move(args));
    answer(respond, run_body(*cmd, ctx, a));
    return true;
  }
  sys::runtime::spawn_detached([cmd = *cmd, ctx, args = std::move(args), respond = std::move(respond)]() mutable {
    Args a(cmd.name, std::move(args));
    answer(respond, run_body(cmd, ctx, a));
  });
  return true;
}

std::string not_found_text(std::string_view name) { return fmt::format("command {} not found", name); }

}  // namespace commands
