#include "auth/website.hpp"

namespace auth {

namespace {

http::ApiResult<TokenBundle> post_for_bundle(std::string_view path, const http::Json& body) {
  auto reply = http::request("POST", path).json_body(body).send();
  if (!reply) return std::unexpected(std::move(reply.error()));
  return token_bundle_from_reply(*reply);
}

class WebsiteApi final : public Website {
 public:
  http::ApiResult<TokenBundle> exchange(std::string_view code, std::string_view state) override {
    http::Json body = http::Json::object();
    body["code"] = code;
    body["state"] = state;
    return post_for_bundle("/api/launcher/exchange", body);
  }

  http::ApiResult<TokenBundle> refresh(std::string_view refresh_token) override {
    return post_for_bundle("/api/launcher/refresh", http::Json{{"refresh_token", refresh_token}});
  }

  void revoke(std::string_view refresh_token) override {
    (void)http::post_json("/api/launcher/revoke", http::Json{{"refresh_token", refresh_token}});
  }

  http::ApiResult<http::Json> me(std::string_view access_token) override {
    return http::get_json("/api/launcher/me", access_token);
  }

  http::ApiResult<http::Json> health_probe() override { return http::get_json("/api/launcher/min-version"); }
};

}  // namespace

std::shared_ptr<Website> website_api() { return std::make_shared<WebsiteApi>(); }

}  // namespace auth
