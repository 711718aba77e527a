// Desktop notifications through libnotify (the freedesktop notification service).
//
// A desktop notification needs no per-application permission here: it is granted once the
// notification service could be set up at start-up.
#pragma once

#include <string>

#include "common/error.hpp"
#include "shell/config.hpp"

namespace shell::notifications {

// Sets up libnotify under the application's name, with its icon. Start-up, main thread.
void init(const std::string& app_name, const Icon& icon);

bool permission_granted();

// Shows one notification. Blocks on the session bus: call it from a task. Calls are
// serialised.
common::Status send(const std::string& title, const std::string& body);

}  // namespace shell::notifications
