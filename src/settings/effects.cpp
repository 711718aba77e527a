#include "common/text.hpp"
#include "settings/effects.hpp"

#include <fmt/format.h>

#include "app/app_handle.hpp"
#include "app/environment.hpp"
#include "common/files.hpp"
#include "game/paths.hpp"
#include "logging/logging.hpp"
#include "platform/autostart.hpp"

namespace settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "brivane_launcher_lib::settings";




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

void apply_env_effects(const LauncherSettings& s) {
  if (s.game.multi_instance) environment::set("BRIVANE_MULTI_INSTANCE", "1");
  if (s.game.install_location) {
    std::string_view trimmed = common::text::trim_unicode(*s.game.install_location);
    if (!trimmed.empty() && !environment::set("BRIVANE_GAME_INSTALL_DIR", trimmed)) {
      logging::warn(kTarget, "install location cannot be passed on (it holds a NUL character)",
                    {{"target", "settings"}});
    }
  }
}

void apply_hardware_acceleration(const LauncherSettings& s) {
  if (s.general.hardware_acceleration) return;
  environment::set("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
                   "--disable-gpu --disable-software-rasterizer --disable-gpu-compositing");
  logging::info(kTarget, "hardware acceleration OFF — disabling GPU compositing", {{"target", "settings"}});
}

void apply_runtime_effects(app::AppHandle& app, const LauncherSettings& s) {
  apply_runtime_effects(app, s, platform::autostart());
}

void apply_runtime_effects(app::AppHandle&, const LauncherSettings& s, platform::Autostart& autostart) {
  auto enabled = autostart.is_enabled();
  bool is_on = enabled && *enabled;
  bool want = s.general.start_with_system;
  if (is_on != want) {
    auto r = want ? autostart.enable() : autostart.disable();
    if (r)
      logging::info(kTarget, "autostart updated", {{"target", "settings"}, {"start_with_system", want}});
    else
      logging::warn(kTarget, "autostart update failed", {{"target", "settings"}, {"error", r.error().chain()}});
  }

  auto root = game::paths::install_root_for(game::Channel::Live);
  if (!root) {
    logging::warn(kTarget, "config-custom.xml write failed",
                  {{"target", "settings"}, {"error", root.error().message()}});
    return;
  }
  if (auto w = write_game_config_custom_at(*root, s.general.language); !w) {
    logging::warn(kTarget, "config-custom.xml write failed", {{"target", "settings"}, {"error", w.error().chain()}});
  }
}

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
  fs::path content = game::paths::content_root(install_root);
  std::error_code ec;
  fs::create_directories(content, ec);
  if (ec) return common::fail(common::os_error(ec.value()));
  fs::path target = content / "config-custom.xml";
  if (auto w = common::files::write_replace(target, content / "config-custom.xml.tmp", game_config_custom_text(language));
      !w) {
    // The system's own text, as callers answer it.
    return common::fail(w.error().links().empty() ? std::string("I/O error") : w.error().links().back());
  }
  fs::remove(install_root / "config-custom.xml", ec);  // its former place; any failure is ignored
  Codes c = codes_for(language);
  logging::info(kTarget, "config-custom.xml written",
                {{"target", "settings"}, {"lang", c.lang}, {"binds", c.binds}, {"path", target.string()}});
  return {};
}

void emit_changed(app::AppHandle& app, const LauncherSettings& s) {
  (void)app.emit("launcher://settings-changed", to_json(s));
}

}  // namespace settings
