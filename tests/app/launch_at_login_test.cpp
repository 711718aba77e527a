// The launch-at-login effect of the settings: the login entry follows general.startWithSystem.
#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "platform/autostart.hpp"
#include "settings/settings.hpp"

using settings::LauncherSettings;

namespace {

// Stands in for the system's login entry: enable and disable flip the flag and count their calls,
// while fail_query makes only the query fail and leaves the flag as it was.
class FakeAutostart : public platform::Autostart {
 public:
  bool on = false;
  bool fail_query = false;
  int enables = 0, disables = 0;
  common::Result<bool> is_enabled() override {
    if (fail_query) return common::fail("no answer");
    return on;
  }
  common::Status enable() override {
    ++enables;
    on = true;
    return {};
  }
  common::Status disable() override {
    ++disables;
    on = false;
    return {};
  }
};

}  // namespace

TEST(LaunchAtLogin, AutostartIsCalledOnlyWhenItDiffers) {
  FakeAutostart a;
  LauncherSettings s = LauncherSettings::defaults();
  app::apply_launch_at_login(s, a);
  EXPECT_EQ(a.enables + a.disables, 0);
  s.general.start_with_system = true;
  app::apply_launch_at_login(s, a);
  // The second call finds the entry already on, so the count must stay at 1.
  app::apply_launch_at_login(s, a);
  EXPECT_EQ(a.enables, 1);
  a.fail_query = true;  // a failed query counts as off
  app::apply_launch_at_login(s, a);
  // The flag is still true here, so this second enable comes from the failed query alone.
  EXPECT_EQ(a.enables, 2);
}
