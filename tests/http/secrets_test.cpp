// A website that echoes what a request carried (the bearer token, a refresh token, a sign-in
// code and state) puts none of it in an error text or a log record, at DEBUG neither; the
// shop's checkout address stays out of the log too.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/credential_store.hpp"
#include "auth/session.hpp"
#include "auth/website.hpp"
#include "http/commands.hpp"
#include "gamelink/handler.hpp"
#include "gamelink/instances.hpp"
#include "http/client.hpp"
#include "logging/logging.hpp"
#include "support/logged_home.hpp"
#include "support/site.hpp"
#include "sys/environment.hpp"

using nlohmann::json;

namespace {

constexpr const char* kAccess = "TOK-ACCESS-0001";
constexpr const char* kRefresh = "RT-REFRESH-0002";
constexpr const char* kCode = "CODE-SIGNIN-0003";
constexpr const char* kState = "STATE-SIGNIN-0004";
constexpr const char* kPayment = "PAY-SESSION-0005";

json refused(int status, std::string body) { return {{"status", status}, {"body", std::move(body)}}; }

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new testing_support::LoggedHome);

TEST(WebsiteSecrets, WhatTheWebsiteEchoesReachesNoErrorTextAndNoLogRecord) {
  ASSERT_TRUE(logging::set_level("debug"));

  // Each reply echoes what its request carried.
  const std::string echo = fmt::format("echo {}", kAccess);
  const std::string echo_refresh = fmt::format("echo {}", kRefresh);
  const std::string echo_sign_in = fmt::format("echo code={}&state={}", kCode, kState);
  testing_support::Site site(json{
      {"POST /api/launcher/game-token", refused(401, echo)},
      {"POST /api/launcher/shop/checkout",
       {{"sequence",
         {refused(500, echo),
          {{"status", 200}, {"body", {{"checkoutUrl", fmt::format("https://pay.example/s/{}", kPayment)}}}}}}}},
      {"POST /api/launcher/refresh", refused(500, echo_refresh)},
      {"POST /api/launcher/revoke", refused(500, echo_refresh)},
      {"POST /api/launcher/exchange", refused(400, echo_sign_in)},
      {"GET /api/launcher/me", refused(403, echo)},
      {"GET /api/launcher/vote-status", refused(500, echo)},
      {"GET /api/launcher/echo", {{"status", 200}, {"body", {{"note", echo}}}}},
      {"GET /api/launcher/garbled", {{"status", 200}, {"body", std::string("[\"") + kAccess + "\" " + kAccess + "]"}}},
  });
  sys::environment::set("BRIVANE_WEBSITE_BASE", site.base());

  std::vector<std::string> errors;
  auto keep = [&](const auto& result) {
    ASSERT_FALSE(result);
    errors.push_back(result.error().display());
  };

  // The game link: a game token and two shop checkouts (refused, then granted).
  auto table = std::make_shared<gamelink::InstanceTable>();
  gamelink::Allocated instance = table->allocate({7, "zoe", "Zoé", "fr", "live"});
  gamelink::HandlerCtx ctx;
  ctx.instances = table;
  ctx.access_token_provider = [] { return auth::AccessTokenResult(std::optional<std::string>(kAccess)); };
  auto minted = ctx.fetch_or_cache_token(instance.session);
  ASSERT_FALSE(minted);
  errors.push_back(minted.error().message);
  std::vector<std::string> opened;
  for (int i = 0; i < 2; ++i)
    gamelink::handler::open_shop_checkout("gems", "7", ctx.access_token_provider,
                                          [&](const std::string& url) { opened.push_back(url); });
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(opened[0].find(kPayment), std::string::npos);

  // The session: a silent refresh (logged), the sign-in exchange, the profile, the revoke.
  auto store = std::make_shared<auth::MemoryCredentialStore>();
  ASSERT_TRUE(store->save(auth::kCredentialService, auth::kCredentialAccount, kRefresh));
  auto services = auth::make_services(std::make_shared<auth::Session>(), store, auth::website_api(), [] {});
  auth::RefreshOutcome refresh = auth::silent_refresh(*services);
  EXPECT_EQ(refresh.kind, auth::RefreshOutcome::Kind::Failed);
  errors.push_back(refresh.error);
  keep(services->website->exchange(kCode, kState));
  keep(services->website->me(kAccess));
  services->website->revoke(kRefresh);

  // The pages' pass-through, a success body that echoes the token, and one that does not parse.
  http::ApiGetDeps deps{[] { return std::optional<std::string>(kAccess); }};
  auto vote = http::api_get(deps, "/api/launcher/vote-status", true);
  ASSERT_FALSE(vote);
  errors.push_back(vote.error());
  ASSERT_TRUE(http::get_json("/api/launcher/echo", kAccess));
  keep(http::get_json("/api/launcher/garbled", kAccess));

  for (const std::string& e : errors) {
    EXPECT_NE(e.find("***"), std::string::npos) << e;  // the echo came back, hidden
    for (const char* secret : {kAccess, kRefresh, kCode, kState}) EXPECT_EQ(e.find(secret), std::string::npos) << e;
  }
  const std::string logs = testing_support::log_text();
  for (const char* record : {"auth_getGameToken mint failed", "shop checkout failed", "silent refresh network error",
                             "shop checkout url received", "api response"})
    EXPECT_NE(logs.find(record), std::string::npos) << record << "\n" << logs;
  for (const char* secret : {kAccess, kRefresh, kCode, kState, kPayment})
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret << "\n" << logs;
  EXPECT_GE(site.requests().size(), 10u);
  sys::environment::unset("BRIVANE_WEBSITE_BASE");
}

}  // namespace
