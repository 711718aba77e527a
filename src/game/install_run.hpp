// The install run that brings a channel to its published release.
#pragma once

#include "common/error.hpp"
#include "game/commands.hpp"
#include "game/paths.hpp"

namespace game::commands {

// The install run: holds the channel's install lock throughout; token, signed manifest, the
// judgement of its every destination, then, holding the root's lock file against other
// launcher processes, the sweep of what earlier runs left, plan, disk gate, downloads, the
// pending list, assembly, installed-manifest.json, store cleanup, config-custom.xml and the UI
// cache, with the events downloading (initial, then one per stored object), verifying, ready.
// A root without a lock file yet is planned and gated before it is made, so that a run refused
// for want of room leaves nothing. A failed download or assembly removes the run's
// temporaries; on a full disk also the store objects only the new release needed, and the
// error then names the disk. Sends an error event itself only for the disk gate; other
// failures are the caller's to report.
common::Status run_install(const Ctx& ctx, Channel channel);

}  // namespace game::commands
