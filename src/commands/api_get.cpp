#include "commands/api_get.hpp"

#include "commands/registry.hpp"
#include "http/client.hpp"
#include "http/transfer.hpp"

namespace commands {

namespace {

// Whether `path` below the website base still names the website's own scheme, host and port:
// the only place the player's access token may go.
bool stays_on_website(std::string_view path) {
  std::string base = http::website_base();
  auto from = http::url_origin(base), to = http::url_origin(http::join_url(base, path));
  return from && to && from->scheme == to->scheme && from->host == to->host && from->port == to->port;
}

}  // namespace

Reply api_get(const ApiGetDeps& deps, std::string_view path, bool require_auth) {
  std::optional<std::string> token;
  if (require_auth && deps.access_token) token = deps.access_token();
  if (token && !stays_on_website(path)) token.reset();
  auto reply = http::get_json(path, token ? std::optional<std::string_view>(*token) : std::nullopt);
  if (!reply) return err(reply.error().display());
  return ok(std::move(*reply));
}

void register_api_commands(Registry& registry, ApiGetDeps deps) {
  auto d = std::make_shared<const ApiGetDeps>(std::move(deps));
  registry.add("api_get", Kind::Task, [d](const Context&, const Args& a) -> Reply {
    auto path = a.required_text("path");
    if (!path) return err(path.error());
    auto require_auth = a.optional_bool("requireAuth");
    if (!require_auth) return err(require_auth.error());
    return api_get(*d, *path, *require_auth);
  });
}

}  // namespace commands
