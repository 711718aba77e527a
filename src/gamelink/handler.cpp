/*
 * Answers the game client's calls by finding its instance in the shared table, by id when it
 * connects and by session text afterwards. Lookups hand back copies, so a newly minted token must
 * be written back through the table for the next call to find it. Token calls wait for the
 * website, while a shop query is answered at once and its checkout goes on in a detached task that
 * reports to the log.
 */
#include "gamelink/handler.hpp"

#include <charconv>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/numeric.hpp"
#include "logging/logging.hpp"
#include "sys/runtime.hpp"

namespace gamelink::handler {

namespace {

constexpr logging::Logger log{"brivane_launcher_lib::gamelink::handler", "gamelink"};
constexpr std::string_view kShopPrefix = "[SHOP]|";

// The game's own text as a log value: whatever looks like a secret is hidden.
nlohmann::json outside(std::string_view text) { return logging::redact_value(nlohmann::json(std::string(text))); }

// A signed 64-bit decimal: an optional "+" or "-", at least one digit, nothing else.
std::optional<int64_t> parse_user_id(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Ends "", "+", "--5" and "12a" here, so that from_chars below has only the range left to
  // refuse.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Parsed with its sign so that the most negative value fits.
  std::string signed_text = (negative ? "-" : "") + std::string(digits);
  // The sign is rebuilt because from_chars takes a minus but no plus: "+42" is parsed as "42".
  int64_t v = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
  // 9223372036854775808 is one too large and sets ec, while -9223372036854775808 passes.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string auto_connect_type_value(std::string_view setting) { return setting == "lastCharacter" ? "2" : "1"; }

// ---- handler operations ---------------------------------------------------------------------

std::string HandlerCtx::connect(std::string_view, std::string_view, int32_t instance_id, std::string_view) const {
  // Ids are handed out from 0 upwards, so a negative one such as -1 wraps to 4294967295 and in
  // practice finds no instance.
  const uint32_t id = static_cast<uint32_t>(instance_id);
  if (auto inst = instances->by_id(id)) {
    log.info("connect ok", {{"instance_id", id}});
    return inst->session;
  }
  log.warn("connect: unknown instance", {{"instance_id", id}});
  return "no-account";
}

std::string HandlerCtx::settings_get(std::string_view session, std::string_view key) const {
  if (key.starts_with(kShopPrefix)) {
    std::string_view rest = key.substr(kShopPrefix.size());
    size_t bar = rest.find('|');
    // "[SHOP]|abc|42" gives product "abc" and user "42". Without a second bar the whole rest is
    // the product and the user stays empty, so no task starts.
    std::string product(rest.substr(0, bar));
    std::string user = bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1));
    if (!product.empty() && !user.empty()) {
      // The task owns its strings and copies of both providers, because `key` is only a view and
      // the call returns before the checkout is done.
      sys::runtime::spawn_detached(
          [product = std::move(product), user = std::move(user), tokens = access_token_provider,
           opener = url_opener]() mutable { open_shop_checkout(std::move(product), std::move(user), tokens, opener); });
    }
    return "ignore";
  }
  if (key == "language") {
    auto inst = instances->by_session(session);
    // An unknown session still gets a usable language here, not "no-account".
    return inst ? inst->language : "fr";
  }
  if (key == "connectionPort") return "448";
  if (key == "autoConnectType") return auto_connect_type_provider();
  return "ignore";
}

std::string HandlerCtx::user_info_get(std::string_view session) const {
  auto inst = instances->by_session(session);
  return inst ? inst->login : "no-account";
}

void HandlerCtx::release_exit_and_repair(std::string_view session) const {
  // The session is the client's credential on the link: the log names the instance instead.
  auto inst = instances->by_session(session);
  nlohmann::json id = inst ? nlohmann::json(inst->id) : nlohmann::json(nullptr);
  log.info("release_exitAndRepair requested", {{"instance_id", id}});
}

std::expected<std::string, GameTokenError> HandlerCtx::fetch_or_cache_token(std::string_view session) const {
  auto inst = instances->by_session(session);
  if (!inst) {
    log.warn("auth_getGameToken: unknown session");
    return std::unexpected(GameTokenError{kUnknownSession, "unknown game session"});
  }

  if (inst->game_token) {
    // With an expiry of 1000, the token is reused at 939 (61 s left) and replaced at 940 (60 s
    // left).
    if (common::saturating_sub(inst->game_token_expiry, common::now_unix()) > kTokenReuseMargin)
      return *inst->game_token;
    log.info("cached game token stale; re-minting", {{"instance_id", inst->id}});
  }

  auth::AccessTokenResult access = access_token_provider();
  if (!access) {
    log.warn("auth_getGameToken: session refresh failed", {{"error", access.error().chain()}});
    return std::unexpected(GameTokenError{kMintFailed, access.error().message()});
  }
  // The outer result tells a failed refresh (1001), the inner optional a missing session (2001),
  // so the game client can tell them apart.
  if (!*access) {
    log.warn("auth_getGameToken: launcher session expired");
    return std::unexpected(GameTokenError{kLauncherSessionExpired, "launcher session expired"});
  }

  auto minted = mint_game_token(**access);
  if (!minted) {
    log.warn("auth_getGameToken mint failed", {{"error", minted.error().chain()}});
    return std::unexpected(GameTokenError{kMintFailed, minted.error().message()});
  }
  // The lifetime comes from the reply and may be huge or negative, so the sum is clamped instead
  // of overflowing. A lifetime of 60 or less still serves this call, but the next one mints again.
  int64_t expiry = common::saturating_add(common::now_unix(), minted->lifetime);
  // `inst` is a copy made before the website call. If the instance was released meanwhile, this
  // stores nothing and the caller still gets its token.
  instances->set_game_token(session, minted->token, expiry);
  log.info("minted game token", {{"instance_id", inst->id}});
  return std::move(minted->token);
}

// ---- shop checkout --------------------------------------------------------------------------

void open_shop_checkout(std::string product_key, std::string user_id_text, const AccessTokenProvider& tokens,
                        const UrlOpener& opener) {
  auth::AccessTokenResult access = tokens();
  if (!access || !*access) {
    log.warn("shop checkout: no fresh session");
    return;
  }
  auto failed = [&](const std::string& error) {
    log.warn("shop checkout failed", {{"error", error}, {"product_key", outside(product_key)}});
  };
  // Checked before the website call, so text that is no number never becomes part of a request.
  std::optional<int64_t> user_id = parse_user_id(user_id_text);
  if (!user_id) return failed("non-numeric userId from game");
  auto url = request_shop_checkout(**access, product_key, *user_id);
  if (!url) return failed(url.error().chain());
  log.info("shop checkout url received", {{"product_key", outside(product_key)}});
  opener(*url);
}

}  // namespace gamelink::handler
