// The game link module's command: game_play (argument "channel": optional text), one task per
// call, which starts the channel's game client (gamelink/launch).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "commands/registry.hpp"
#include "gamelink/launch.hpp"

namespace sys {
class AppHandle;
}

namespace gamelink {

// null, or the launch error's outermost message.
commands::Reply game_play(const std::shared_ptr<sys::AppHandle>& app, const launch::Deps& deps,
                          std::optional<std::string> channel);

void register_commands(commands::Registry& registry, launch::Deps deps);

}  // namespace gamelink
