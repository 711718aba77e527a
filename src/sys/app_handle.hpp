// What command bodies and background work may ask of the application: send events to the
// pages, open an address or a folder, and act on the main window. The desktop program
// implements it over the window shell; brivane-harness records events and fakes the rest.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace sys {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends a named event with a JSON payload to the pages.
  virtual common::Status emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Opens an address in the default browser, or a folder (absolute path) in the file manager.
  virtual common::Status open_url(std::string_view url_or_path) = 0;
  // Shows, unminimizes and focuses the main window.
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  // Ends the process from inside the event loop.
  virtual void exit(int status) = 0;
  // Restarts the application (after a self-update).
  virtual void restart() = 0;
};

}  // namespace sys
