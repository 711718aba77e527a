// What a settings record changes outside the store that the settings module can reach itself:
// two environment variables and the change event to the pages. The effects on modules above
// it (the launch-at-login entry, the game's config) are the composition root's
// (app::apply_runtime_effects).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "settings/settings.hpp"

namespace sys {
class AppHandle;
}

namespace settings {

// multiInstance on sets BRIVANE_MULTI_INSTANCE=1; a non-blank installLocation sets
// BRIVANE_GAME_INSTALL_DIR to it, trimmed. Nothing is ever removed.
void apply_env_effects(const LauncherSettings& s);

// Start-up only: with hardware acceleration off, sets WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS
// and logs it.
void apply_hardware_acceleration(const LauncherSettings& s);

// Sends "launcher://settings-changed" with the whole record; a failure is ignored.
void emit_changed(sys::AppHandle& app, const LauncherSettings& s);

}  // namespace settings
