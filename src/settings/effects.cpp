/*
 * Turns a settings record into environment variables and a change event, through three independent
 * functions that read only the record they are given and hold no state between calls.
 */
#include "common/text.hpp"
#include "settings/effects.hpp"

#include <fmt/format.h>

#include "sys/app_handle.hpp"
#include "sys/environment.hpp"
#include "logging/logging.hpp"

namespace settings {

namespace fs = std::filesystem;

namespace {

constexpr logging::Logger log{"brivane_launcher_lib::settings", "settings"};
// Start-up records: they carry the start-up target, not the settings module's.
constexpr logging::Logger startup_log{"brivane_launcher_lib", "settings"};

}  // namespace

void apply_env_effects(const LauncherSettings& s) {
  if (s.game.multi_instance) sys::environment::set("BRIVANE_MULTI_INSTANCE", "1");
  if (s.game.install_location) {
    // A location of spaces only trims to nothing: no variable is set and no warning is logged,
    // since the set call is tried only for a non-empty text.
    std::string_view trimmed = common::text::trim_unicode(*s.game.install_location);
    if (!trimmed.empty() && !sys::environment::set("BRIVANE_GAME_INSTALL_DIR", trimmed)) {
      log.warn("install location cannot be passed on (it holds a NUL character)");
    }
  }
}

void apply_hardware_acceleration(const LauncherSettings& s) {
  // On is the record's default and needs no browser argument.
  if (s.general.hardware_acceleration) return;
  sys::environment::set("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
                        "--disable-gpu --disable-software-rasterizer --disable-gpu-compositing");
  startup_log.info("hardware acceleration OFF — disabling GPU compositing");
}

void emit_changed(sys::AppHandle& app, const LauncherSettings& s) {
  (void)app.emit("launcher://settings-changed", to_json(s));
}

}  // namespace settings
