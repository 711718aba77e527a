/*
 * Answers a page's request for the website base address at once, ignoring whatever arguments the
 * call carries.
 */
#include "commands/web.hpp"

#include "commands/registry.hpp"

#include "http/client.hpp"

namespace commands {

Reply web_base_url() { return ok(http::website_base()); }

void register_web_commands(Registry& registry) {
  registry.add("web_base_url", Kind::AtOnce, [](const Context&, const Args&) { return web_base_url(); });
}

}  // namespace commands
