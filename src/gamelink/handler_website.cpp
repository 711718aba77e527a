// The handler's two website calls, apart so that the handler can be built without a network
// client (the fuzz target does).
#include <limits>

#include <nlohmann/json.hpp>

#include "gamelink/handler.hpp"
#include "http/client.hpp"
#include "http/transfer.hpp"

namespace gamelink::handler {

namespace {

using Json = nlohmann::ordered_json;
using common::Result;

// The lifetime a mint reply names: any JSON integer in the signed 64-bit range, else 600.
int64_t lifetime_of(const Json& reply) {
  auto it = reply.find("expiresInSeconds");
  if (it == reply.end()) return kDefaultTokenLifetime;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  return kDefaultTokenLifetime;
}

}  // namespace

Result<MintedToken> mint_game_token(std::string_view access_token) {
  auto value =
      http::request("POST", "/api/launcher/game-token").json_body(Json(nullptr)).bearer(access_token).send_json();
  if (!value) return common::fail(value.error().display());
  auto it = value->is_object() ? value->find("token") : value->end();
  if (it == value->end() || !it->is_string()) return common::fail("game-token response missing 'token'");
  return MintedToken{it->get<std::string>(), lifetime_of(*value)};
}

Result<std::string> request_shop_checkout(std::string_view access_token, const std::string& product_key,
                                          int64_t user_id) {
  Json body = Json::object();
  body["productKey"] = product_key;
  body["userId"] = user_id;
  // The checkout address opens a payment session: it stays out of the reply's log record.
  auto value = http::request("POST", "/api/launcher/shop/checkout")
                   .json_body(body)
                   .bearer(access_token)
                   .private_reply_field("checkoutUrl")
                   .send_json();
  if (!value) return common::fail(value.error().display());
  auto it = value->is_object() ? value->find("checkoutUrl") : value->end();
  if (it == value->end() || !it->is_string()) return common::fail("checkout response missing 'checkoutUrl'");
  std::string url = it->get<std::string>();
  // The browser is sent only to an absolute http or https address.
  if (auto bad = http::check_url(url))
    return common::fail(
        common::Error("checkout address is not an absolute http or https address").caused_by(common::Error(*bad)));
  return url;
}

}  // namespace gamelink::handler
