#include "commands/api_get.hpp"

#include <fmt/format.h>

#include "commands/registry.hpp"
#include "common/hex.hpp"
#include "http/client.hpp"
#include "http/transfer.hpp"

namespace commands {

namespace {

// Decodes %XX escapes; none when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = common::hex::digit_value(s[i + 1]), lo = common::hex::digit_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> refuse_api_path(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (!path.starts_with("api/")) return "the path must start with \"api/\"";
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return "control character";
    if (c == ' ') return "space";
    if (c == '\\') return "backslash";
    if (c == '#') return "\"#\"";
  }
  std::string_view route = path.substr(0, path.find('?'));
  auto decoded = percent_decode(route);
  if (!decoded) return "malformed percent escape";
  for (unsigned char c : *decoded)
    if (c < 0x20 || c == 0x7f || c == '\\') return "encoded control character or backslash";
  std::string_view rest = *decoded;
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") return "\".\" or \"..\" segment";
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::nullopt;
}

Reply api_get(const ApiGetDeps& deps, std::string_view path, bool require_auth) {
  if (auto why = refuse_api_path(path)) return err(fmt::format("invalid API path: {}", *why));
  std::optional<std::string> token;
  if (require_auth && deps.access_token) token = deps.access_token();
  if (token) {
    // The token goes to the website's own host only.
    std::string base = http::website_base();
    auto from = http::url_origin(base), to = http::url_origin(http::join_url(base, path));
    if (!from || !to || from->host != to->host || from->port != to->port || from->scheme != to->scheme)
      token.reset();
  }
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
