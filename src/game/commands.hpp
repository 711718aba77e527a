// The game's commands: status events on "game://status", the status computation and refresh
// with the automatic update, and the bodies of game_install, game_status, game_verify,
// game_uninstall and game_install_root. The install run they start is in game/install_run.hpp.
//
// Every operation but game_install_root and emit_status blocks (network and file work) and
// runs on a task of its own.
#pragma once

#include <optional>
#include <string>

#include <memory>

#include "auth/access_token.hpp"
#include "commands/reply.hpp"
#include "commands/registry.hpp"
#include "common/error.hpp"
#include "game/install_lock.hpp"
#include "game/paths.hpp"
#include "game/state.hpp"

namespace settings {
class SettingsStore;
}
namespace sys {
class AppHandle;
}

namespace game::commands {

// What the game's operations need from the rest of the launcher.
struct Services {
  std::shared_ptr<settings::SettingsStore> settings;
  std::shared_ptr<InstallLocks> install_locks;
  // A fresh access token for the beta CDN token (none: nobody signed in).
  auth::AccessTokenSource access_token;
};

// One operation's context: the app handle of the call and the game's services.
struct Ctx {
  std::shared_ptr<sys::AppHandle> app;
  std::shared_ptr<const Services> services;
};

// Sends the record on "game://status"; a failure is only logged (WARN "failed to emit status").
void emit_status(sys::AppHandle& app, const GameStatusEvent& event);

// The channel's status: installed release against the published one. No lock taken.
common::Result<GameStatusEvent> compute_status(const Ctx& ctx, Channel channel);

// compute_status (an error becomes an error record), sent on "game://status"; then, when the
// install lock is free, the state is update and updates.autoUpdateGame is on, starts the
// automatic update as a detached task. Answers the record sent.
GameStatusEvent refresh_status(const Ctx& ctx, Channel channel);

::commands::Reply game_install(const Ctx& ctx, std::optional<std::string> channel);
::commands::Reply game_status(const Ctx& ctx, std::optional<std::string> channel);
// {"checked", "mismatches"}; waits for a run of this or another launcher process.
::commands::Reply game_verify(const Ctx& ctx, std::optional<std::string> channel);
// Waits for the channel's install lock and the root's lock file, then removes what the launcher
// placed (a root it created, whole).
::commands::Reply game_uninstall(const Ctx& ctx, std::optional<std::string> channel);
// {"root", "installed"}; answered at once.
::commands::Reply game_install_root(std::optional<std::string> channel);

// Adds the five game commands to a registry.
void register_commands(::commands::Registry& registry, Services services);

}  // namespace game::commands
