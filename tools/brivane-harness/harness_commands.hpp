// Commands only brivane-harness has, for tests to look at and prepare what the pages cannot:
//   harness_stored_refresh_token      the refresh token in the (in-memory) credential store, or null
//   harness_store_refresh_token       {"token": text} puts one there
//   harness_fresh_access_token        auth::ensure_fresh_access_token, as game code asks for it:
//                                     the token, null (session ended) or the error text
#pragma once

#include "app/app_state.hpp"
#include "commands/registry.hpp"

namespace harness {

void register_test_commands(commands::Registry& registry, const app::AppState& state);

}  // namespace harness
