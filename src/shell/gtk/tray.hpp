// The tray icon: a StatusNotifierItem on the D-Bus session bus with its menu served over the
// com.canonical.dbusmenu interface, both written here over GIO.
//
// Why not libayatana-appindicator: it cannot report a left click (its hosts open the menu on
// any click, and it has no activate signal), while the launcher shows its window on a left
// click and keeps the menu for the right one; it also wants icons as theme names or files,
// where ours is a built-in pixel image. A StatusNotifierItem does both directly: hosts call
// Activate on a left click and read the pixels from IconPixmap.
//
// The item registers with the org.kde.StatusNotifierWatcher of the session, now or whenever
// one appears. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "shell/config.hpp"

namespace shell {

struct TrayMenuItem {
  std::string id;     // "tray-open"
  std::string label;  // "Ouvrir"
};

struct TrayOptions {
  std::string id;       // "brivane-tray"
  std::string tooltip;  // "Lunvar"
  Icon icon;
  std::vector<TrayMenuItem> menu;
  // A menu item was chosen (its id).
  std::function<void(const std::string& item_id)> on_menu;
  // The icon was clicked with the primary button.
  std::function<void()> on_activate;
};

class Tray {
 public:
  // Publishes the item and its menu on the session bus. Fails when there is no session bus
  // or the objects cannot be published.
  static common::Result<std::unique_ptr<Tray>> create(TrayOptions options);
  ~Tray();

  // The bus name the item is published under ("org.kde.StatusNotifierItem-PID-1").
  const std::string& bus_name() const;

  // Sends what is queued on the bus (the answer to "Quitter" before the process ends).
  void flush();

 private:
  struct Impl;
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
