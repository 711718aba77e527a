// brivane-harness: drives the launcher's command registry without a window.
//
//   brivane-harness invoke NAME ['JSON-ARGS']
//       Runs one command. Prints each event as {"event":NAME,"payload":...}, then {"ok":VALUE}
//       or {"err":"TEXT"}; exits 0 on ok, 1 on err (2 on a usage error).
//   brivane-harness serve [--setup]
//       Reads {"invoke":NAME,"args":{...}} lines on standard input (an "id" member, when
//       given, is echoed in the answer) and answers each as above until end of input, then
//       waits for the answers still due. --setup first runs the headless part of the setup
//       hook (the runtime effects of the settings, the self-update checker, the game link),
//       prints {"ready":{"game_link_port":N}} (0 when the game link could not start), then
//       starts the boot session probe and the access-token refresher.
//
// The self-update replaces the folder named by BRIVANE_HARNESS_APP_DIR (a test's stand-in
// for the installed application, whose program is "brivane-launcher"); without it an install
// is refused. The harness never updates its own folder.
//
// The refresh token is kept in an in-memory credential store, empty at every start; the
// harness_* commands (harness_commands.hpp) let tests look at it.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "sys/env_file.hpp"
#include "app/setup.hpp"
#include "app/startup.hpp"
#include "app/command_table.hpp"
#include "commands/registry.hpp"
#include "auth/credential_store.hpp"
#include "common/json.hpp"
#include "harness_commands.hpp"
#include "shell/config.hpp"
#include "headless_app.hpp"
#include "logging/logging.hpp"
#include "sys/environment.hpp"
#include "updater/self_update.hpp"

namespace {

using Json = nlohmann::ordered_json;

Json answer_line(const commands::Reply& reply, const Json* id) {
  Json line = Json::object();
  if (id) line["id"] = *id;
  if (reply)
    line["ok"] = *reply;
  else
    line["err"] = reply.error();
  return line;
}

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  logging::flush(std::chrono::seconds(2));
  std::fflush(stderr);
  // Detached tasks (a health ping, a timer) may still run: end without running destructors
  // under their feet.
  std::_Exit(status);
}

int usage() {
  std::fprintf(stderr,
               "usage: brivane-harness invoke NAME ['JSON-ARGS']\n"
               "       brivane-harness serve [--setup]\n");
  return 2;
}

// Counts the answers still due in serve mode.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  size_t due = 0;
  void add() {
    std::lock_guard l(mu);
    ++due;
  }
  void done() {
    std::lock_guard l(mu);
    --due;
    cv.notify_all();
  }
  void wait_all() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return due == 0; });
  }
};

// Requests are parsed only up to this nesting: deeper text would overflow the parser's copies.
// The command bridge's own, lower limit then applies to the arguments.
constexpr size_t kMaxRequestDepth = 4096;
bool too_deep(std::string_view text) { return common::json::find_nesting_beyond(text, kMaxRequestDepth).has_value(); }

int run_invoke(const commands::Registry& registry, const commands::Context& ctx, harness::Output& out,
               const std::string& name, const std::string& args_text) {
  Json args = Json::object();
  if (!args_text.empty()) {
    if (too_deep(args_text)) {
      std::fprintf(stderr, "brivane-harness: JSON-ARGS nests deeper than %zu levels\n", kMaxRequestDepth);
      return 2;
    }
    try {
      args = Json::parse(args_text);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "brivane-harness: JSON-ARGS is not JSON: %s\n", e.what());
      return 2;
    }
  }
  std::promise<commands::Reply> answered;
  auto fut = answered.get_future();
  bool known = registry.invoke(ctx, name, std::move(args),
                               [&answered](commands::Reply r) { answered.set_value(std::move(r)); });
  commands::Reply reply = known ? fut.get() : commands::err(commands::not_found_text(name));
  out.line(answer_line(reply, nullptr));
  return reply ? 0 : 1;
}

int run_serve(const commands::Registry& registry, const commands::Context& ctx, const app::AppState& state,
              harness::Output& out, bool setup) {
  if (setup) {
    // The setup hook without a window; the ready line reports the game link's port once its
    // start has ended, before the session's probe and refresher start.
    (void)app::run_setup(state, ctx.app, {.game_link_spawned = [&](const sys::runtime::JoinHandle<void>& link) {
                           link.join();
                           out.line(Json{{"ready", {{"game_link_port", state.game_link_port->load()}}}});
                         }});
  }
  Pending pending;
  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (too_deep(text)) {
      out.line(Json{{"err", fmt::format("harness: request nests deeper than {} levels", kMaxRequestDepth)}});
      continue;
    }
    Json req;
    try {
      req = Json::parse(text);
    } catch (const std::exception& e) {
      out.line(Json{{"err", std::string("harness: request is not JSON: ") + e.what()}});
      continue;
    }
    if (!req.is_object() || !req.contains("invoke") || !req["invoke"].is_string()) {
      out.line(Json{{"err", "harness: request needs {\"invoke\":NAME,\"args\":{...}}"}});
      continue;
    }
    std::string name = req["invoke"].get<std::string>();
    // Moved, not copied: a copy recurses through arbitrarily nested arguments.
    Json args = req.contains("args") ? std::move(req["args"]) : Json::object();
    std::shared_ptr<Json> id = req.contains("id") ? std::make_shared<Json>(req["id"]) : nullptr;
    pending.add();
    bool known = registry.invoke(ctx, name, std::move(args), [&out, &pending, id](commands::Reply r) {
      out.line(answer_line(r, id.get()));
      pending.done();
    });
    if (!known) {
      out.line(answer_line(commands::err(commands::not_found_text(name)), id.get()));
      pending.done();
    }
  }
  pending.wait_all();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string mode = argv[1];
  if (mode == "invoke" && (argc < 3 || argc > 4)) return usage();
  if (mode == "serve" && (argc > 3 || (argc == 3 && std::string(argv[2]) != "--setup"))) return usage();
  if (mode != "invoke" && mode != "serve") return usage();

  auto env = sys::env_file::load_for_process();
  updater::Config update = updater::built_in_config();
  if (auto dir = sys::environment::get("BRIVANE_HARNESS_APP_DIR"); dir && !dir->empty()) {
    update.app_dir = *dir;
    update.program_name = "brivane-launcher";
  }
  auto started = app::startup::early_start(env.notices, std::move(update),
                                           std::make_shared<auth::MemoryCredentialStore>());

  harness::Output out;
  commands::Context ctx{std::make_shared<harness::HeadlessApp>(out)};
  auto config = shell::build_config();
  if (!config) {
    std::fprintf(stderr, "brivane-harness: building the application configuration failed: %s\n",
                 config.error().chain().c_str());
    finish(101);
  }
  commands::Registry registry = app::launcher_registry(*started.state,
                                                       std::make_shared<const shell::AppConfig>(std::move(*config)));
  harness::register_test_commands(registry, *started.state);

  int status = mode == "invoke" ? run_invoke(registry, ctx, out, argv[2], argc == 4 ? argv[3] : "")
                                : run_serve(registry, ctx, *started.state, out, argc == 3);
  finish(status);
}
