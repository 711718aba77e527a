/*
 * Gives the pages their website commands and a connection test. api_get goes from the argument
 * checks through the origin check to get_json, and a failure there becomes the command's error
 * text. The connection test builds its own transfers in probe, and a failed probe becomes an entry
 * of the answer, so the command still answers ok when nothing is reachable. The handlers share the
 * two dependency structs through pointers to const, which keep them alive after register_commands
 * returns.
 */
#include "http/commands.hpp"

#include <fmt/format.h>

#include "http/client.hpp"
#include "http/updater_feed_url.hpp"
#include "sys/environment.hpp"

namespace http {

namespace {

// Whether `path` below the website base still names the website's own scheme, host and port:
// the only place the player's access token may go.
bool stays_on_website(std::string_view path) {
  std::string base = website_base();
  // Default ports are filled in before the comparison, so an https base without a port matches one
  // with :443. If either address does not parse, the answer is false and the token stays behind.
  auto from = url_origin(base), to = url_origin(join_url(base, path));
  return from && to && from->scheme == to->scheme && from->host == to->host && from->port == to->port;
}

std::string trimmed_base() {
  // The callers append paths that begin with "/", so a trailing slash left here would double it.
  std::string base = website_base();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

commands::Reply web_base_url() { return commands::ok(website_base()); }

commands::Reply api_get(const ApiGetDeps& deps, std::string_view path, bool require_auth) {
  std::optional<std::string> token;
  // An unset callback counts as having no session.
  if (require_auth && deps.access_token) token = deps.access_token();
  if (token && !stays_on_website(path)) token.reset();
  auto reply = get_json(path, token ? std::optional<std::string_view>(*token) : std::nullopt);
  if (!reply) return commands::err(reply.error().display());
  return commands::ok(std::move(*reply));
}

Json TestConnResult::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["url"] = url;
  j["reachable"] = reachable;
  // Absent values are written as null, so an entry has the same six keys whether the probe
  // succeeded or failed.
  j["latency_ms"] = latency_ms ? Json(*latency_ms) : Json(nullptr);
  j["status"] = status ? Json(*status) : Json(nullptr);
  j["error"] = error ? Json(*error) : Json(nullptr);
  return j;
}

ProxyChoice test_proxy(const ProxySettings& settings) {
  ProxyChoice p;
  if (settings.mode == "none") {
    p.kind = ProxyChoice::Kind::None;
  } else if (settings.mode == "manual" && !settings.host.empty() && settings.port != 0) {
    // A host the client cannot take as a proxy address falls back to the default choice.
    if (!check_url(fmt::format("http://{}:{}", settings.host, settings.port))) {
      // check_url answers the reason for a bad address, so an empty answer means that this one
      // parsed.
      p.kind = ProxyChoice::Kind::Manual;
      p.host = settings.host;
      p.port = settings.port;
    }
  }
  return p;
}

TestConnResult probe(std::string name, std::string url, const ProxyChoice& proxy, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // url is moved from here on; later steps must read r.url.
  TestConnResult r{std::move(name), std::move(url)};
  // Started before the transfer, so the latency includes name lookup, connecting and any redirects
  // followed.
  const auto started = Clock::now();
  TransferOptions o;
  o.url = r.url;
  o.connect_timeout = timeout;
  o.total_timeout = timeout;
  o.proxy = proxy;
  // The answer's head is all the test waits for.
  o.on_reply = [](uint16_t, const std::vector<Header>&) { return false; };
  // Refusing the body in on_reply is no failure: perform still answers with the final status, so a
  // 500 counts as reachable.
  auto reply = perform(o);
  if (!reply) {
    r.error = reply.error().message;
    return r;
  }
  r.reachable = true;
  r.status = reply->status;
  r.latency_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  return r;
}

commands::Reply network_test_connection(const NetworkTestDeps& deps) {
  ProxyChoice proxy = test_proxy(deps.proxy_settings ? deps.proxy_settings() : ProxySettings{});
  std::string base = trimmed_base();
  std::optional<std::string> override_url = sys::environment::get_unicode("BRIVANE_UPDATER_URL");
  std::string feed = updater_feed_url(override_url, deps.configured_feed_endpoint, base);
  std::string manifest = deps.live_manifest_url ? deps.live_manifest_url() : std::string();

  // The probes run one after another; at 5 s each, the whole test can take about 20 s.
  Json out = Json::array();
  out.push_back(probe("Site web", base + "/api/launcher/min-version", proxy, deps.probe_timeout).to_json());
  out.push_back(probe("État du serveur", base + "/api/server-status", proxy, deps.probe_timeout).to_json());
  out.push_back(probe("CDN des mises à jour", feed, proxy, deps.probe_timeout).to_json());
  out.push_back(probe("CDN du jeu", manifest, proxy, deps.probe_timeout).to_json());
  return commands::ok(std::move(out));
}

void register_commands(commands::Registry& registry, ApiGetDeps api, NetworkTestDeps network) {
  using commands::Args;
  using commands::Context;
  using commands::Kind;
  registry.add("web_base_url", Kind::AtOnce, [](const Context&, const Args&) { return web_base_url(); });
  auto d = std::make_shared<const ApiGetDeps>(std::move(api));
  registry.add("api_get", Kind::Task, [d](const Context&, const Args& a) -> commands::Reply {
    auto path = a.required_text("path");
    if (!path) return commands::err(path.error());
    auto require_auth = a.optional_bool("requireAuth");
    if (!require_auth) return commands::err(require_auth.error());
    return api_get(*d, *path, *require_auth);
  });
  auto n = std::make_shared<const NetworkTestDeps>(std::move(network));
  registry.add("network_test_connection", Kind::Task,
               [n](const Context&, const Args&) { return network_test_connection(*n); });
}

}  // namespace http
