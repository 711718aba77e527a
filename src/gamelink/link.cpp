#include "gamelink/link.hpp"

#include "gamelink/server.hpp"
#include "logging/logging.hpp"
#include "settings/store.hpp"
#include "sys/app_handle.hpp"

namespace gamelink {

namespace {
constexpr logging::Logger log{"brivane_launcher_lib::gamelink", "gamelink"};
}  // namespace

HandlerCtx make_handler(const LinkDeps& deps) {
  HandlerCtx ctx;
  ctx.instances = deps.instances;
  ctx.access_token_provider = [app = deps.app, source = deps.access_token] { return source(*app); };
  ctx.url_opener = [app = deps.app](const std::string& url) { (void)app->open_url(url); };
  ctx.auto_connect_type_provider = [store = deps.settings] {
    return handler::auto_connect_type_value(store->snapshot().game.auto_connect);
  };
  return ctx;
}

sys::runtime::JoinHandle<void> spawn_start_task(LinkDeps deps) {
  return sys::runtime::spawn([deps = std::move(deps)] {
    // A listener that stops takes the port back, so that launches are refused rather than
    // given a link nobody answers; `ended` covers a stop before the port was recorded.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    server::ServerOptions options;
    options.on_listener_end = [ended, port = deps.game_link_port] {
      ended->store(true);
      port->store(0);
    };
    auto port = server::start(make_handler(deps), std::move(options));
    if (!port) {
      log.error("Game link failed to start", {{"error", port.error().chain()}});
      return;
    }
    log.info("Game link up", {{"port", *port}});
    deps.game_link_port->store(*port);
    if (ended->load()) deps.game_link_port->store(0);
  });
}

}  // namespace gamelink
