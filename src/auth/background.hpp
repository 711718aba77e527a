// The session's background work: the boot session probe, run once at start-up, and the
// access-token refresher, which keeps a signed-in player's access token fresh.
#pragma once

#include <chrono>
#include <memory>

#include "auth/session.hpp"
#include "sys/runtime.hpp"

namespace sys {
class AppHandle;
}

namespace auth {

// One silent refresh; then "auth:ready", "auth:server-down" {"source":"silent-refresh"}, or,
// without a usable refresh token, a health probe of the website: "auth:needs-login" {} when it
// answers, "auth:server-down" {"source":"health-probe"} when it does not.
void run_boot_probe(sys::AppHandle& app, const Services& s);
// run_boot_probe on a task of its own.
void spawn_boot_probe(std::shared_ptr<sys::AppHandle> app, std::shared_ptr<const Services> s);

// One pass of the refresher: acts only when a player is signed in and 300 seconds or less of
// the access token remain; logs what the refresh gave.
void refresher_tick(sys::AppHandle& app, const Services& s);
// refresher_tick every `period` (the first pass one period after the start), for the life
// of the process.
sys::runtime::Timer spawn_access_token_refresher(std::shared_ptr<sys::AppHandle> app, std::shared_ptr<const Services> s,
                                                 std::chrono::milliseconds period = std::chrono::seconds(60));

}  // namespace auth
