// The window shell: GTK and its main loop, the window "main" with its bridge, the tray, and
// the application handle that the back end acts through. Everything here runs on the main
// thread unless it says otherwise; the application handle may be used from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "commands/registry.hpp"
#include "common/error.hpp"
#include "platform/window_state.hpp"
#include "shell/config.hpp"
#include "shell/pages/pages.hpp"
#include "sys/app_handle.hpp"

namespace shell {

class MainWindow;

struct ShellOptions {
  std::shared_ptr<const AppConfig> config;
  std::span<const pages::Entry> pages;
  // Where the window's geometry is restored from and saved to.
  std::filesystem::path window_state_file;
  // general.hardwareAcceleration at start-up.
  bool hardware_acceleration = true;
  // general.minimizeToTray, read afresh at every close request.
  std::function<bool()> minimize_to_tray;
};

class Shell : public std::enable_shared_from_this<Shell> {
 public:
  // Starts GTK; fails when there is no display to show a window on.
  static common::Status init_toolkit();

  static std::shared_ptr<Shell> create(ShellOptions options);

  // The handle the back end uses (any thread). Events sent before the window exists are
  // dropped: no page listens yet.
  std::shared_ptr<sys::AppHandle> app_handle();

  // Creates "main", hidden, its page loading, with the bridge routing the page's calls to
  // `registry`. Its geometry is restored from the window-state file.
  void create_main_window(std::shared_ptr<const commands::Registry> registry);
  // Null until create_main_window.
  MainWindow* main_window();

  // Publishes the tray icon with its menu ("tray-open" "Ouvrir", "tray-quit" "Quitter").
  common::Status build_tray();
  // From here on a close request of "main" hides it while general.minimizeToTray is on;
  // before, and while the setting is off, closing "main" ends the launcher with status 0.
  void install_close_handler();

  // The window operations of the handlers; nothing happens while "main" does not exist. The
  // same three steps in two orders, each as its caller is defined to take them: the tray and
  // the app handle unminimize before they focus; a second start of the program hands over to
  // this one, which focuses before it unminimizes.
  void show_unminimize_focus();
  void show_focus_unminimize();

  // Ends the process: the window state is saved, the log queue flushed, and the process ends
  // without running static destructors under the worker threads' feet.
  [[noreturn]] void quit(int status);

  // Runs the main loop; never returns (the process ends inside it).
  [[noreturn]] void run();

  // Ends the process with `status` after flushing the log queue (no window state).
  [[noreturn]] static void finish(int status);

  // The program's arguments, for a restart after a self-update.
  static void remember_arguments(int argc, char** argv);

  ~Shell();

 private:
  explicit Shell(ShellOptions options);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
