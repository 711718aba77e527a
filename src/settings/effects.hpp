// What a settings record changes outside the store: two environment variables, the launch-at-
// login entry, the game client's config-custom.xml, and the change event to the pages.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "settings/settings.hpp"

namespace app {
class AppHandle;
}
namespace platform {
class Autostart;
}

namespace settings {

// multiInstance on sets BRIVANE_MULTI_INSTANCE=1; a non-blank installLocation sets
// BRIVANE_GAME_INSTALL_DIR to it, trimmed. Nothing is ever removed.
void apply_env_effects(const LauncherSettings& s);

// Start-up only: with hardware acceleration off, sets WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS
// and logs it.
void apply_hardware_acceleration(const LauncherSettings& s);

// Brings the login entry in line with general.startWithSystem and writes the live channel's
// config-custom.xml. Failures are logged, never answered.
void apply_runtime_effects(app::AppHandle& app, const LauncherSettings& s);
void apply_runtime_effects(app::AppHandle& app, const LauncherSettings& s, platform::Autostart& autostart);

// The text of config-custom.xml for a language ("en", "es", anything else French).
std::string game_config_custom_text(std::string_view language);

// Writes config-custom.xml into the content root of `install_root` (creating it), through a
// flushed temporary and a rename, and removes a config-custom.xml left directly in the root.
// The error is the system's text ("Permission denied (os error 13)").
common::Status write_game_config_custom_at(const std::filesystem::path& install_root, std::string_view language);

// Sends "launcher://settings-changed" with the whole record; a failure is ignored.
void emit_changed(app::AppHandle& app, const LauncherSettings& s);

}  // namespace settings
