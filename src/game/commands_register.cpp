// The game commands' entries in the command registry: the argument "channel" (optional text;
// absent or null is none, any other type is refused) and the body.
#include "commands/registry.hpp"
#include "game/commands.hpp"

namespace game::commands {

namespace {

using ::commands::Args;
using ::commands::Kind;
using ::commands::Reply;

// Reads the optional "channel" argument and runs the body with the call's context.
template <class Body>
::commands::Body with_channel(std::shared_ptr<const Services> services, Body body) {
  return [services, body](const ::commands::Context& c, const Args& a) -> Reply {
    auto channel = a.optional_text("channel");
    if (!channel) return ::commands::err(channel.error());
    return body(Ctx{c.app, services}, std::move(*channel));
  };
}

}  // namespace

void register_commands(::commands::Registry& registry, Services services) {
  auto s = std::make_shared<const Services>(std::move(services));
  registry.add("game_install_root", Kind::AtOnce,
               with_channel(s, [](const Ctx&, std::optional<std::string> ch) { return game_install_root(std::move(ch)); }));
  registry.add("game_install", Kind::Task, with_channel(s, game_install));
  registry.add("game_status", Kind::Task, with_channel(s, game_status));
  registry.add("game_verify", Kind::Task, with_channel(s, game_verify));
  registry.add("game_uninstall", Kind::Task, with_channel(s, game_uninstall));
}

}  // namespace game::commands
