// Launch at login. The launcher's login entry is an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart) named com.brivane.launcher.desktop
// that starts this executable without extra arguments.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual common::Result<bool> is_enabled() = 0;
  virtual common::Status enable() = 0;
  virtual common::Status disable() = 0;
};

// The XDG implementation. `entry_path` and `exec` default to the standard entry and to the
// launcher's installed program (sys::program).
class XdgAutostart final : public Autostart {
 public:
  XdgAutostart();
  XdgAutostart(std::filesystem::path entry_path, std::filesystem::path exec);

  common::Result<bool> is_enabled() override;
  common::Status enable() override;
  common::Status disable() override;

  // The entry's path for the current environment (read at every call).
  static common::Result<std::filesystem::path> default_entry_path();
  // The text of the entry for `exec`.
  static std::string entry_text(const std::filesystem::path& exec);

 private:
  common::Result<std::filesystem::path> entry_path() const;
  common::Result<std::filesystem::path> exec_path() const;
  std::optional<std::filesystem::path> entry_path_;
  std::optional<std::filesystem::path> exec_;
};

// The process-wide login entry used by the settings effects.
Autostart& autostart();

}  // namespace platform
