// The game link's start task: builds the handler from the launcher's state, starts the server
// and records its port, which the game launch passes to each game client (0 until then, and
// a launch is refused meanwhile; 0 again if the listener stops). Started once by the setup
// hook; nothing retries a failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "auth/access_token.hpp"
#include "gamelink/handler.hpp"
#include "gamelink/instances.hpp"
#include "sys/runtime.hpp"

namespace settings {
class SettingsStore;
}
namespace sys {
class AppHandle;
}

namespace gamelink {

struct LinkDeps {
  std::shared_ptr<sys::AppHandle> app;
  std::shared_ptr<InstanceTable> instances;
  std::shared_ptr<settings::SettingsStore> settings;
  auth::AccessTokenSource access_token;
  std::shared_ptr<std::atomic<uint16_t>> game_link_port;
};

// The handler's state: the table, a fresh access token through the session, the browser
// through the app handle (failures ignored), game.autoConnect from a settings snapshot.
HandlerCtx make_handler(const LinkDeps& deps);

// Spawns the start task; the handle lets a caller wait until the port is recorded (or the
// start has failed, port still 0). Logs "Game link up" or "Game link failed to start".
sys::runtime::JoinHandle<void> spawn_start_task(LinkDeps deps);

}  // namespace gamelink
