/*
 * Registers the game_play command and turns the outcome of a launch into a command reply.
 */
#include "gamelink/commands.hpp"

namespace gamelink {

commands::Reply game_play(const std::shared_ptr<sys::AppHandle>& app, const launch::Deps& deps,
                          std::optional<std::string> channel) {
  if (auto r = launch::play(app, deps, sys::Channel::parse(channel)); !r) return commands::err(r.error().message());
  return commands::ok();
}

void register_commands(commands::Registry& registry, launch::Deps deps) {
  // The handler outlives this call, so it owns a share of one constant Deps instead of referring
  // to the parameter; copying the handler then copies a pointer, not the dependencies.
  auto shared = std::make_shared<const launch::Deps>(std::move(deps));
  registry.add("game_play", commands::Kind::Task,
               [shared](const commands::Context& c, const commands::Args& a) -> commands::Reply {
                 auto channel = a.optional_text("channel");
                 if (!channel) return commands::err(channel.error());
                 return game_play(c.app, *shared, std::move(*channel));
               });
}

}  // namespace gamelink
