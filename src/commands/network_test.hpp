// network_test_connection: can the launcher reach the website's API, the server-status
// endpoint, the update feed and the live channel's release manifest? One GET each, in that
// order, on a client of the test's own: 5 s for each whole request, no headers of its own
// (no user agent), redirects followed, certificates verified against the built-in roots, and
// the only proxy choice of the launcher that follows the settings:
//   network.proxyMode "manual" with a host and a port other than 0: http://{host}:{port}
//   "none": no proxy at all
//   anything else: the standard proxy variables
// Each probe answers {"name","url","reachable","latency_ms","status","error"}; any HTTP answer
// counts as reachable. Nothing is logged or retried.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/reply.hpp"
#include "http/transfer.hpp"
#include "settings/settings.hpp"

namespace settings {
class SettingsStore;
}

namespace commands {

class Registry;

struct NetworkTestDeps {
  std::shared_ptr<settings::SettingsStore> settings;
  // The first address of the self-update's configured endpoints, when there is one.
  std::optional<std::string> configured_feed_endpoint;
  // The live channel's release manifest address.
  std::function<std::string()> live_manifest_url;
};

struct TestConnResult {
  std::string name;
  std::string url;
  bool reachable = false;
  std::optional<uint64_t> latency_ms;
  std::optional<uint16_t> status;
  std::optional<std::string> error;

  Json to_json() const;
};

// The proxy the test uses for these settings.
http::ProxyChoice test_proxy(const settings::Network& network);

// One probe: a GET of `url` ended as soon as the reply's head is in.
TestConnResult probe(std::string name, std::string url, const http::ProxyChoice& proxy,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

Reply network_test_connection(const NetworkTestDeps& deps);

void register_network_commands(Registry& registry, NetworkTestDeps deps);

}  // namespace commands
