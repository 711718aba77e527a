#include "auth/sign_in.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "auth/callback.hpp"
#include "logging/logging.hpp"
#include "sys/app_handle.hpp"
#include "sys/runtime.hpp"

namespace auth {

namespace {

constexpr logging::Logger log{"brivane_launcher_lib::auth"};
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

bool same_state(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The end of a sign-in clears the pending state only while it is that sign-in's own: a sign-in
// started since (the player's retry after an error, while the ended one was still closing its
// connections) keeps its own, or its callback would be refused.
void clear_pending(const Services& s, std::string_view own) {
  s.session->with([&](AuthState& a) {
    if (a.pending_login_state && same_state(*a.pending_login_state, own)) a.pending_login_state.reset();
  });
}

// What the callback's state says about the pending sign-in: the generation to apply the
// tokens with, or the page the browser gets and the outcome.
struct StateCheck {
  std::optional<uint64_t> generation;
  std::string_view page_text;
  std::string_view error;
};

StateCheck check_state(const Services& s, std::string_view state) {
  return s.session->with([&](AuthState& a) -> StateCheck {
    if (!a.pending_login_state)
      return {std::nullopt, "Aucune connexion en cours. Réessaie depuis le launcher.", "no pending state"};
    if (!same_state(*a.pending_login_state, state))
      return {std::nullopt, "État non vérifié. Réessaie la connexion depuis le launcher.", "state mismatch"};
    return {a.generation, {}, {}};
  });
}

using Outcome = common::Result<LauncherUser>;

// Waits in slices until the first complete request or the deadline.
Outcome wait_for_callback(const Services& s, loopback::Server& server, Clock::time_point deadline,
                          std::chrono::milliseconds slice) {
  for (;;) {
    if (Clock::now() >= deadline) return common::fail("login timed out");
    auto got = server.recv_timeout(slice);
    if (!got) return common::failf("loopback recv error: {}", got.error().chain());
    if (*got) return process_loopback_request(s, ***got);
  }
}

void report_failure(sys::AppHandle& app, std::string_view log_message, const common::Error& error) {
  log.warn(log_message, {{"error", error.chain()}});
  (void)app.emit("auth:error", Json{{"message", error.message()}});
}

}  // namespace

common::Result<LauncherUser> process_loopback_request(const Services& s, loopback::Exchange& exchange) {
  const std::string method = exchange.request().method;
  const std::string target = exchange.request().target;
  if (!exchange.discard_body()) {
    // A body still arriving at the deadline: the sign-in ends there, as with no request.
    exchange.drop();
    return common::fail("login timed out");
  }

  if (method != "GET") {
    exchange.respond({404, "text/plain; charset=UTF-8", "Not found"});
    return common::fail("non-GET callback");
  }
  auto params = parse_callback_query(target);
  if (!params) {
    exchange.drop();
    return common::fail(std::move(params.error()));
  }
  StateCheck checked = check_state(s, params->state);
  if (!checked.generation) {
    exchange.respond(error_page(400, checked.page_text));
    return common::fail(std::string(checked.error));
  }

  auto bundle = s.website->exchange(params->code, params->state);
  if (!bundle) {
    exchange.drop();
    return common::failf("exchange failed: {}", bundle.error().display());
  }
  // Applied under the refresh lock, so that a refresh already on its way lands first and
  // cannot replace this player afterwards.
  common::Result<LauncherUser> user;
  {
    RefreshLock::Guard guard = s.refresh_lock->acquire();
    user = apply_token_bundle(s, *bundle, checked.generation);
  }
  if (!user) {
    exchange.drop();
    return common::fail(std::move(user.error()));
  }
  exchange.respond(success_page(user->nickname));
  return user;
}

void run_loopback(sys::AppHandle& app, const Services& s, common::TcpListener listener, const SignInOptions& options,
                  const std::string& state) {
  // One deadline for the whole wait: no read of any connection goes past it.
  loopback::ServerOptions server_options = options.server;
  server_options.deadline = Clock::now() + options.deadline;
  auto server = loopback::Server::start(std::move(listener), server_options);
  if (!server) {
    common::Error error = common::Error::fmt("loopback server build failed: {}", server.error().chain());
    report_failure(app, "loopback flow ended with error", error);
    clear_pending(s, state);
    return;
  }

  Outcome outcome = wait_for_callback(s, **server, server_options.deadline, options.slice);
  clear_pending(s, state);
  if (outcome) {
    log.info("auth complete", {{"account_id", outcome->id}});
    app.show_main_window();
    (void)app.emit("auth:ready", Json{{"user", outcome->to_json()}});
  } else {
    report_failure(app, "auth flow ended with error", outcome.error());
  }
  (*server)->close();
  if (!outcome) {
    report_failure(app, "loopback flow ended with error", outcome.error());
    clear_pending(s, state);
  }
}

common::Result<std::string> start_login(std::shared_ptr<sys::AppHandle> app, std::shared_ptr<const Services> s,
                                        SignInOptions options) {
  auto listener = common::TcpListener::bind_loopback(0);
  if (!listener) return common::failf("failed to bind loopback port: {}", listener.error().chain());
  auto port = listener->local_port();
  if (!port) return common::failf("failed to read loopback port: {}", port.error().chain());

  std::string state = generate_state_token();
  std::string url = build_launcher_auth_url(state, *port);
  s->session->with([&](AuthState& a) { a.pending_login_state = state; });

  auto owned = std::make_shared<common::TcpListener>(std::move(*listener));
  sys::runtime::spawn_detached([app = std::move(app), s = std::move(s), owned, options, state] {
    run_loopback(*app, *s, std::move(*owned), options, state);
  });
  return url;
}

}  // namespace auth
