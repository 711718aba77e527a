// The logging module's commands: the pages read the log back, change the level filter, open
// the log folder, add a page's own entry, and delete the log files. All answer at once. The
// registry logs, so these commands are a library of their own (brivane_logging_commands) that
// sits above it, while the rest of the logging module sits below it.
//
// Argument records come from the command bridge as JSON; the readers below answer the record
// or the reader's message (for "invalid args `{}` for command `{}`: {}").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/registry.hpp"
#include "commands/reply.hpp"
#include "common/error.hpp"

namespace sys {
class AppHandle;
}

namespace logging {

// Arguments of log_recent (argument key "args"): {"limit": unsigned?, "after": text?}, either
// absent or null; other keys are ignored. Also accepted as an array [limit, after] of zero to
// two values.
struct LogRecentArgs {
  std::optional<uint64_t> limit;
  std::optional<std::string> after;
};

// Arguments of log_from_webview (argument key "payload"): {"level": text, "message": text,
// "fields": any (null when absent)}. Also accepted as an array [level, message, fields?].
struct WebviewLogPayload {
  std::string level;
  std::string message;
  nlohmann::json fields;
};

common::Result<LogRecentArgs> read_log_recent_args(const commands::Json& value);
common::Result<WebviewLogPayload> read_webview_log_payload(const commands::Json& value);

// The newest records of the log files, oldest first, as
// [{"t","level","src","msg","fields"}...]: at most `limit` (default 2000, 0 counts as 1,
// at most 50,000), only those strictly later than `after`. Never fails.
commands::Reply log_recent(const LogRecentArgs& args);

// Replaces the running level filter (argument key "level"); answers the applied text or the
// error text, and logs "log level updated" on success.
commands::Reply log_set_level(std::string_view level);

// Creates the log folder if needed and asks the application to show it in the file manager;
// answers null or the opener's error text.
commands::Reply log_open_folder(sys::AppHandle& app);

// Records a page's entry at its level ("warn", "error", "debug", else INFO) with the fields
// target = "webview" and fields = the redacted "fields" as compact JSON text. Answers null.
commands::Reply log_from_webview(const WebviewLogPayload& payload);

// Deletes every "launcher.log*" file of the log folder (a file that cannot be deleted is
// emptied instead and not counted); answers the number deleted. Never fails.
commands::Reply log_wipe();

// log_recent, log_set_level, log_open_folder, log_from_webview, log_wipe.
void register_commands(commands::Registry& registry);

}  // namespace logging
