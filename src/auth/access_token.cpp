#include "auth/access_token.hpp"

#include <memory>
#include <mutex>

namespace auth {

namespace {

std::mutex g_mu;
std::shared_ptr<const AccessTokenProvider> g_provider;

}  // namespace

void set_access_token_provider(AccessTokenProvider provider) {
  auto next = provider ? std::make_shared<const AccessTokenProvider>(std::move(provider)) : nullptr;
  std::lock_guard lock(g_mu);
  g_provider = std::move(next);
}

AccessTokenResult ensure_fresh_access_token(app::AppHandle& app, app::AppState& state) {
  std::shared_ptr<const AccessTokenProvider> provider;
  {
    std::lock_guard lock(g_mu);
    provider = g_provider;
  }
  if (!provider) return std::optional<std::string>{};
  return (*provider)(app, state);
}

}  // namespace auth
