// The default window icon: 32 x 32, 8-bit RGBA (4,096 bytes), built into the launcher from
// icons/window-icon.rgba. The tray shows it too.
#pragma once

#include "shell/config.hpp"

namespace shell {

Icon default_window_icon();

}  // namespace shell
