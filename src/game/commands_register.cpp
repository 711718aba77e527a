// The game commands' entries in the command registry: the argument "channel" (optional text;
// absent or null is none, any other type is refused) and the body.
#include "commands/registry.hpp"
#include "game/commands.hpp"

namespace game::commands {

namespace {

using ::commands::Args;
using ::commands::Context;
using ::commands::Kind;
using ::commands::Reply;

template <class Body>
::commands::Body with_channel(Body body) {
  return [body](const Context& c, const Args& a) -> Reply {
    auto channel = a.optional_text("channel");
    if (!channel) return ::commands::err(channel.error());
    return body(c, std::move(*channel));
  };
}

}  // namespace

void register_commands(::commands::Registry& registry) {
  registry.add("game_install_root", Kind::AtOnce,
               with_channel([](const Context&, std::optional<std::string> ch) { return game_install_root(std::move(ch)); }));
  registry.add("game_install", Kind::Task, with_channel(game_install));
  registry.add("game_status", Kind::Task, with_channel(game_status));
  registry.add("game_verify", Kind::Task, with_channel(game_verify));
  registry.add("game_uninstall", Kind::Task, with_channel(game_uninstall));
}

}  // namespace game::commands
