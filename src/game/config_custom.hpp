// The game client's config-custom.xml: its language and key-binding set, written into the
// content root of an install root whenever the settings change, after an install, and before
// a launch.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace game {

// The text of config-custom.xml for a language ("en", "es", anything else French).
std::string game_config_custom_text(std::string_view language);

// Writes config-custom.xml into the content root of `install_root` (creating it), through a
// flushed temporary and a rename, and removes a config-custom.xml left directly in the root.
// The error is the system's text ("Permission denied (os error 13)").
common::Status write_game_config_custom_at(const std::filesystem::path& install_root, std::string_view language);

// Writes it into the live channel's install root; failures are logged, never answered.
void write_live_config_custom(std::string_view language);

}  // namespace game
