/*
 * Runs the language file writer against temporary install roots and reads the results back from
 * disk. The first case checks the exact text and its place inside the app folder; the other two
 * block that folder with a plain file and with a link, and expect an error naming the obstacle.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "game/config_custom.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {
// A file that cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST(ConfigCustom, IsWrittenIntoTheContentRoot) {
  TempDir d;
  std::ofstream(d.path() / "config-custom.xml") << "old";
  ASSERT_TRUE(game::write_game_config_custom_at(d.path(), "es"));
  EXPECT_EQ(read(d.path() / "Dofus.app/Contents/Resources/config-custom.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LangFile>\n"
            "    <entry key=\"lang.current\">es</entry>\n    <entry key=\"binds.current\">esES</entry>\n"
            "</LangFile>\n");
  // The old copy directly below the install root is removed by the write.
  EXPECT_FALSE(fs::exists(d.path() / "config-custom.xml"));
  // A file where the content root's folder must go.
  TempDir e;
  std::ofstream(e.path() / "Dofus.app") << "x";
  auto r = game::write_game_config_custom_at(e.path(), "en");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find((e.path() / "Dofus.app").string() + " is not a folder"), std::string::npos)
      << r.error().message();

  // A content root that is a link out of the install root is never written through.
  TempDir out;
  // The link's target has the complete folder layout, so a write that followed the link would
  // succeed and leave a file here.
  fs::create_directories(out.path() / "Contents/Resources");
  TempDir f;
  fs::create_directory_symlink(out.path(), f.path() / "Dofus.app");
  auto linked = game::write_game_config_custom_at(f.path(), "en");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message().find((f.path() / "Dofus.app").string() + " is a link"), std::string::npos)
      << linked.error().message();
  EXPECT_TRUE(fs::is_empty(out.path() / "Contents/Resources"));
}
