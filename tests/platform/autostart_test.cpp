// The XDG login entry: written where it is asked for, with its program quoted for Exec.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/fd.hpp"
#include "platform/autostart.hpp"
#include "support/temp_dir.hpp"

TEST(Autostart, XdgEntry) {
  testing_support::TempDir d;
  platform::XdgAutostart a(d.path() / "autostart" / "x.desktop", "/opt/my \"app\"/bin$1");
  EXPECT_EQ(a.is_enabled().value_or(true), false);
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(a.is_enabled().value_or(false), true);
  auto text = common::read_regular(d.path() / "autostart" / "x.desktop", SIZE_MAX);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Exec=\"/opt/my \\\\\"app\\\\\"/bin\\\\$1\"\n"), std::string::npos) << *text;
  ASSERT_TRUE(a.disable());
  EXPECT_EQ(a.is_enabled().value_or(true), false);
  ASSERT_TRUE(a.disable());
}
