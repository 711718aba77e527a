#include "game/config_custom.hpp"

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "game/paths.hpp"
#include "logging/logging.hpp"

namespace game {

namespace fs = std::filesystem;

namespace {

// Written on behalf of the settings, so its records keep the settings' target.
constexpr logging::Logger log{"brivane_launcher_lib::settings", "settings"};

struct Codes {
  const char* lang;
  const char* binds;
};

Codes codes_for(std::string_view language) {
  if (language == "en") return {"en", "enUS"};
  if (language == "es") return {"es", "esES"};
  return {"fr", "frFR"};
}

}  // namespace

std::string game_config_custom_text(std::string_view language) {
  Codes c = codes_for(language);
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<LangFile>\n"
      "    <entry key=\"lang.current\">{}</entry>\n"
      "    <entry key=\"binds.current\">{}</entry>\n"
      "</LangFile>\n",
      c.lang, c.binds);
}

common::Status write_game_config_custom_at(const fs::path& install_root, std::string_view language) {
  // Every folder on the way is made or checked piece by piece: a content root that is a link out
  // of the install root is refused, never written through.
  TRY(fs::path target, paths::resolve_parent_within(install_root, paths::kConfigCustom, /*create=*/true));
  // The system's own text, as callers answer it.
  TRY_STATUS(common::write_atomic(target, game_config_custom_text(language), {.bare_errors = true}));
  std::error_code ec;
  fs::remove(install_root / "config-custom.xml", ec);  // its former place; any failure is ignored
  Codes c = codes_for(language);
  log.info("config-custom.xml written", {{"lang", c.lang}, {"binds", c.binds}, {"path", target.string()}});
  return {};
}

void write_live_config_custom(std::string_view language) {
  auto root = paths::install_root_for(Channel::Live);
  if (!root) {
    log.warn("config-custom.xml write failed", {{"error", root.error().message()}});
    return;
  }
  if (auto w = write_game_config_custom_at(*root, language); !w) {
    log.warn("config-custom.xml write failed", {{"error", w.error().chain()}});
  }
}

}  // namespace game
