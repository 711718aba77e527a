// The HTTP module's commands.
//
// web_base_url: the website base address the pages build their links from.
//
// api_get: the pages read the website's API through the launcher, which adds the player's
// access token when asked and answers the parsed JSON reply unchanged.
//
// Arguments: "path" (text: below the website base, with its query) and "requireAuth"
// (boolean, absent or null = false). The path is joined to the base as it is (one leading "/"
// removed); an address that does not parse is the client's network error. The token goes only
// with requireAuth, and only when the joined address keeps the website's own scheme, host and
// port; otherwise the request goes out without it.
//
// network_test_connection: can the launcher reach the website's API, the server-status
// endpoint, the update feed and the live channel's release manifest? One GET each, in that
// order, on a client of the test's own: 5 s for each whole request, no headers of its own
// (no user agent), redirects followed, certificates verified against the built-in roots, and
// the only proxy choice of the launcher that follows the settings (the network settings'
// proxy fields, which the composition root hands over, since the settings module sits beside
// this one):
//   network.proxyMode "manual" with a host and a port other than 0: http://{host}:{port}
//   "none": no proxy at all
//   anything else: the standard proxy variables
// Each probe answers {"name","url","reachable","latency_ms","status","error"}; any HTTP answer
// counts as reachable. Nothing is logged or retried.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "commands/reply.hpp"
#include "http/transfer.hpp"
namespace http {

commands::Reply web_base_url();

struct ApiGetDeps {
  // The session's access token as it is right now (no refresh), or none.
  std::function<std::optional<std::string>()> access_token;
};

commands::Reply api_get(const ApiGetDeps& deps, std::string_view path, bool require_auth);

// The proxy fields of the launcher's network settings ("network.proxyMode", "proxyHost",
// "proxyPort").
struct ProxySettings {
  std::string mode;
  std::string host;
  uint16_t port = 0;
};

struct NetworkTestDeps {
  // The proxy settings as they are now; read once, at the start of each test.
  std::function<ProxySettings()> proxy_settings;
  // The first address of the self-update's configured endpoints, when there is one.
  std::optional<std::string> configured_feed_endpoint;
  // The live channel's release manifest address.
  std::function<std::string()> live_manifest_url;
  // How long each probe may take, connecting included.
  std::chrono::milliseconds probe_timeout = std::chrono::seconds(5);
};

struct TestConnResult {
  std::string name;
  std::string url;
  bool reachable = false;
  std::optional<uint64_t> latency_ms;
  std::optional<uint16_t> status;
  std::optional<std::string> error;

  commands::Json to_json() const;
};

// The proxy the test uses for these settings.
ProxyChoice test_proxy(const ProxySettings& settings);

// One probe: a GET of `url` ended as soon as the reply's head is in.
TestConnResult probe(std::string name, std::string url, const ProxyChoice& proxy,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

commands::Reply network_test_connection(const NetworkTestDeps& deps);

// web_base_url, api_get and network_test_connection.
void register_commands(commands::Registry& registry, ApiGetDeps api, NetworkTestDeps network);

}  // namespace http
