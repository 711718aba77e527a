/*
 * Turns the self-update's results into command replies: a success without a value becomes a bare
 * ok, and a failure carries its error's text.
 */
#include "updater/commands.hpp"

#include "commands/registry.hpp"

namespace updater {

commands::Reply updater_status(const SelfUpdate& self) { return commands::ok(self.state()->copy().to_json()); }

commands::Reply updater_check(SelfUpdate& self, const std::shared_ptr<sys::AppHandle>& app) {
  if (auto r = self.check_once(app, false); !r) return commands::err(r.error().message());
  return commands::ok();
}

commands::Reply updater_install_now(SelfUpdate& self, sys::AppHandle& app) {
  if (auto r = self.install_now(app); !r) return commands::err(r.error().message());
  return commands::ok();
}

// Each handler holds its own shared pointer, so the SelfUpdate outlives the registered commands.
// Only the status is answered at once, since it merely copies state; checking and installing run
// as tasks.
void register_commands(commands::Registry& registry, std::shared_ptr<SelfUpdate> self) {
  using commands::Args;
  using commands::Context;
  using commands::Kind;
  registry.add("updater_status", Kind::AtOnce, [self](const Context&, const Args&) { return updater_status(*self); });
  registry.add("updater_check", Kind::Task,
               [self](const Context& c, const Args&) { return updater_check(*self, c.app); });
  registry.add("updater_install_now", Kind::Task,
               [self](const Context& c, const Args&) { return updater_install_now(*self, *c.app); });
}

}  // namespace updater
