// Starting the game client of a channel (the command game_play, gamelink/commands): the session must be usable,
// DofusInvoker.swf must match the installed manifest (one repair run when it does not), no
// other client of the channel may run unless multi-instance play is on, config-custom.xml is
// rewritten, an instance is allocated, and Dofus.app/Contents/MacOS/Dofus starts with the six
// arguments that lead it to the game link. A child-wait task follows the client until it
// exits, frees its instance, brings "main" back and recomputes the game status.
//
// Lives beside the game link because it allocates in the link's instance table; the install
// and verification work is the game module's.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "auth/state.hpp"
#include "common/error.hpp"
#include "game/commands.hpp"
#include "gamelink/instances.hpp"

namespace sys {
class AppHandle;
}

namespace gamelink::launch {

struct Deps {
  // Settings, install locks and the access-token source, as the game's own operations use them.
  std::shared_ptr<const game::commands::Services> game;
  std::shared_ptr<auth::Session> session;
  std::shared_ptr<InstanceTable> instances;
  std::shared_ptr<std::atomic<uint16_t>> game_link_port;
};

// The value of "--hash=", the same at every launch.
inline constexpr std::string_view kLaunchHash = "5f0c3a9e1b7d24c6a8e90f13b5d7c2e4a6f81b39";

// install_root/Dofus.app/Contents/MacOS/Dofus.
std::filesystem::path dofus_exe(const std::filesystem::path& install_root);

// Whether the installed DofusInvoker.swf is the manifest's. Error:
// "integrity_check called with no installed manifest", or the reading or hashing error.
common::Result<bool> integrity_check(const std::filesystem::path& install_root);

// The six arguments, in order.
std::vector<std::string> game_arguments(uint16_t port, uint32_t instance_id);

// True when BRIVANE_MULTI_INSTANCE is "1" or "true" in any letter case.
bool multi_instance_enabled();

// The launch; the error's outermost message is what the page shows.
common::Status play(const std::shared_ptr<sys::AppHandle>& app, const Deps& deps, sys::Channel channel);

}  // namespace gamelink::launch
