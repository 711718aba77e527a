// The self-update's commands:
//   updater_status       at once: the current UpdaterStatus
//   updater_check        task: one check (not the start-up one); null, or the error's text
//   updater_install_now  task: installs the offered release and restarts; null, or the text
#pragma once

#include <memory>

#include "commands/reply.hpp"
#include "updater/self_update.hpp"

namespace commands {
class Registry;
}

namespace updater {

commands::Reply updater_status(const SelfUpdate& self);
commands::Reply updater_check(SelfUpdate& self, const std::shared_ptr<sys::AppHandle>& app);
commands::Reply updater_install_now(SelfUpdate& self, sys::AppHandle& app);

void register_commands(commands::Registry& registry, std::shared_ptr<SelfUpdate> self);

}  // namespace updater
