// AppState: every module's state, built once.
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "sys/environment.hpp"

namespace {
std::shared_ptr<app::AppState> make_state() {
  auto store = std::make_shared<settings::SettingsStore>("/nonexistent/launcher-settings.json",
                                                         settings::LauncherSettings::defaults());
  return app::AppState::create(store);
}
}  // namespace

TEST(AppState, StartValues) {
  auto s = make_state();
  EXPECT_EQ(s->game_link_port->load(), 0);
  auto auth = s->session->copy();
  EXPECT_FALSE(auth.access_token || auth.access_expires_at || auth.user || auth.pending_login_state);
  // The whole dump is compared as text, which pins key order and nulls as well as values. A new
  // field or another reported current version needs this literal changed too.
  EXPECT_EQ(s->updater->copy().to_json().dump(),
            R"({"current_version":"1.2.0","available_version":null,"notes":null,"min_version_violation":false,)"
            R"("auto_installing":false,"installing":false,"bytes_done":0,"bytes_total":null,"finished":false,)"
            R"("error":null,"can_self_update":true})");
  // mutate answers the state after the change; the fresh copy below shows that the change was also
  // kept in the shared state, not just in the returned value.
  auto changed = s->updater->mutate([](updater::UpdaterStatus& u) { u.bytes_done = 5; });
  EXPECT_EQ(changed.bytes_done, 5u);
  EXPECT_EQ(s->updater->copy().bytes_done, 5u);
}
