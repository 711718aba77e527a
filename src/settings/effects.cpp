#include "common/text.hpp"
#include "settings/effects.hpp"

#include <fmt/format.h>

#include "sys/app_handle.hpp"
#include "sys/environment.hpp"
#include "logging/logging.hpp"

namespace settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "brivane_launcher_lib::settings";

}  // namespace

void apply_env_effects(const LauncherSettings& s) {
  if (s.game.multi_instance) sys::environment::set("BRIVANE_MULTI_INSTANCE", "1");
  if (s.game.install_location) {
    std::string_view trimmed = common::text::trim_unicode(*s.game.install_location);
    if (!trimmed.empty() && !sys::environment::set("BRIVANE_GAME_INSTALL_DIR", trimmed)) {
      logging::warn(kTarget, "install location cannot be passed on (it holds a NUL character)",
                    {{"target", "settings"}});
    }
  }
}

void apply_hardware_acceleration(const LauncherSettings& s) {
  if (s.general.hardware_acceleration) return;
  sys::environment::set("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
                   "--disable-gpu --disable-software-rasterizer --disable-gpu-compositing");
  // A start-up record: it carries the start-up target, not the settings module's.
  logging::info("brivane_launcher_lib", "hardware acceleration OFF — disabling GPU compositing",
                {{"target", "settings"}});
}

void emit_changed(sys::AppHandle& app, const LauncherSettings& s) {
  (void)app.emit("launcher://settings-changed", to_json(s));
}

}  // namespace settings
