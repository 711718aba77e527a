/*
 * Turns a target into a URI and has GIO open it with the default program. The check in to_uri
 * comes first, on the calling thread, so a refused target never reaches the main loop.
 */
#include "shell/gtk/opener.hpp"

#include <gio/gio.h>

#include <future>

#include "logging/logging.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/permissions.hpp"

namespace shell::opener {

namespace {

constexpr logging::Logger log{"brivane_launcher_lib::shell::opener"};

common::Status launch(const std::string& uri) {
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string why = error ? error->message : "unknown error";
    log.warn("opening failed", {{"error", why}});
    return common::failf("cannot open the address: {}", why);
  }
  return {};
}

// The address to hand to GIO: the URL itself within the opener's scope, or a file: address
// for an absolute folder path.
common::Result<std::string> to_uri(std::string_view target) {
  if (permissions::opener_scope_allows(target)) return std::string(target);
  if (target.starts_with("/")) {
    g_autofree gchar* uri = g_filename_to_uri(std::string(target).c_str(), nullptr, nullptr);
    if (!uri) return common::fail("refused to open a path that is not a valid absolute path");
    return std::string(uri);
  }
  return common::fail("refused to open an address that is not http, https, mailto or tel");
}

}  // namespace

common::Status open(std::string_view url_or_path) {
  TRY(std::string uri, to_uri(url_or_path));
  // Waiting here for a posted job would block the very loop that has to run it.
  if (is_main_thread()) return launch(uri);
  // Shared with the job, so the promise outlives this call when the wait gives up after 10
  // seconds; the launch may still happen later, and its result is then dropped.
  auto done = std::make_shared<std::promise<common::Status>>();
  auto answer = done->get_future();
  on_main([done, uri] { done->set_value(launch(uri)); });
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return common::fail("cannot open the address: the window is not answering");
  return answer.get();
}

}  // namespace shell::opener
