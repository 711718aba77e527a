/*
 * Assembles the desktop program from its window, page bridge, tray and notifications, and controls
 * how the process ends. init_toolkit opens the display and so precedes whatever builds widgets;
 * create_main_window then makes the window and its bridge, and run enters the main loop. Page
 * calls arrive through the table built by Impl::operations, while back-end code uses DesktopApp,
 * which posts its window work to the main loop. Apart from a successful restart, the endings here
 * pass through finish, which leaves the process without unwinding.
 */
#include "shell/gtk/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/json.hpp"
#include "logging/logging.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/dialogs.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/notifications.hpp"
#include "shell/gtk/opener.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/gtk/window.hpp"
#include "sys/program.hpp"
#include "sys/runtime.hpp"

namespace shell {

namespace {

constexpr logging::Logger log{"brivane_launcher_lib::shell"};

using permissions::Operation;

// A text argument of a window operation: none when it is missing, null or not a string (the
// operation then words its own refusal, or takes its default).
std::optional<std::string> optional_text(const Json& args, std::string_view key) {
  return common::json::optional_member<std::string>(args, key).value_or(std::nullopt);
}

// The application handle of the desktop program: every window operation is a request posted
// to the main loop.
class DesktopApp final : public sys::AppHandle {
 public:
  explicit DesktopApp(std::weak_ptr<Shell> shell) : shell_(std::move(shell)) {}

  // Called once the bridge exists. The lock is needed because emit may read the pointer from
  // another thread.
  void attach(std::shared_ptr<Bridge> bridge) {
    std::lock_guard lock(mu_);
    bridge_ = std::move(bridge);
  }

  common::Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    // The pointer is copied under the lock and used after its release, so the bridge, which takes
    // a lock of its own, is not called with this one held.
    std::shared_ptr<Bridge> bridge;
    {
      std::lock_guard lock(mu_);
      bridge = bridge_;
    }
    // Before attach there is no page to tell: the event is dropped and the call still succeeds.
    if (bridge) bridge->emit(event, payload);
    return {};
  }
  common::Status open_url(std::string_view url_or_path) override { return opener::open(url_or_path); }
  void show_main_window() override {
    on_main([w = shell_] {
      if (auto s = w.lock()) s->show_unminimize_focus();
    });
  }
  void hide_main_window() override {
    on_main([w = shell_] {
      if (auto s = w.lock(); s && s->main_window()) s->main_window()->hide();
    });
  }
  void exit(int status) override {
    // While the shell lives, quit saves the window state and ends the process itself; the finish
    // after it is reached only when the shell is already gone.
    on_main([w = shell_, status] {
      if (auto s = w.lock()) s->quit(status);
      Shell::finish(status);
    });
  }
  void restart() override;

 private:
  // Weak because the shell's Impl owns this handle; a strong pointer back would keep both alive
  // for good.
  std::weak_ptr<Shell> shell_;
  std::mutex mu_;
  std::shared_ptr<Bridge> bridge_;
};

// The arguments the process was started with, for a restart.
std::vector<std::string>& start_arguments() {
  static std::vector<std::string> args;
  return args;
}

void DesktopApp::restart() {
  on_main([w = shell_] {
    log.info("restarting");
    // A successful execv replaces the process without passing through quit, so the geometry has to
    // be saved here. A failed save does not stop the restart.
    if (auto s = w.lock(); s && s->main_window())
      (void)platform::save_window_state(platform::window_state_file(), "main", s->main_window()->geometry());
    // Log records still waiting would be lost with the old process image, so they get up to two
    // seconds to be written.
    logging::flush(std::chrono::seconds(2));
    std::vector<std::string> args = start_arguments();
    if (args.empty()) args.push_back("brivane-launcher");
    // execv wants a null-terminated array of pointers. These point into the strings of `args`,
    // which must therefore stay unchanged until the call.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The program installed now: a self-update has just put the new release where the
    // program was at start-up, and /proc/self/exe names the replaced file. The lock and the
    // hand-over socket are close-on-exec: the new image claims them afresh.
    const auto& program = sys::program::installed_path();
    if (!program) {
      log.error("restart failed", {{"error", "the launcher's program was not known at start-up"}});
      Shell::finish(1);
    }
    ::execv(program->c_str(), argv.data());
    // Reached only when execv has failed, since on success it does not return.
    log.error("restart failed", {{"error", common::os_error(errno)}, {"program", program->string()}});
    Shell::finish(1);
  });
}

}  // namespace

struct Shell::Impl {
  ShellOptions options;
  std::shared_ptr<DesktopApp> app;
  std::unique_ptr<MainWindow> window;
  std::shared_ptr<Bridge> bridge;
  std::unique_ptr<Tray> tray;
  // Set by install_close_handler. Until then a close request ends the application, whatever the
  // tray setting says.
  bool close_handler = false;

  // Answers success even when there is no window; the operation is then simply skipped.
  void respond_window(const Respond& respond, const std::function<void(MainWindow&)>& op) {
    if (window) op(*window);
    respond(commands::ok());
  }

  // Maps each shell operation to its handler. The handlers capture this Impl, so it must outlive
  // the bridge's use of them. Each handler has to answer its responder, at once or later, because
  // the page's promise waits for it.
  std::map<Operation, OperationHandler> operations() {
    std::map<Operation, OperationHandler> ops;
    ops[Operation::WindowMinimize] = [this](const Json&, Respond r) {
      respond_window(r, [](MainWindow& w) { w.minimize(); });
    };
    ops[Operation::WindowToggleMaximize] = [this](const Json&, Respond r) {
      respond_window(r, [](MainWindow& w) { w.toggle_maximize(); });
    };
    ops[Operation::WindowHide] = [this](const Json&, Respond r) { respond_window(r, [](MainWindow& w) { w.hide(); }); };
    // A close request: the close handling decides (hide to the tray, or end).
    ops[Operation::WindowClose] = [this](const Json&, Respond r) {
      // The answer goes first and the close is posted after it, because closing may end the
      // process. The responder posts its answer to the same main loop, where jobs run in order, so
      // the page's reply is sent before the close is handled.
      r(commands::ok());
      on_main([this] {
        if (window) window->request_close();
      });
    };
    ops[Operation::WindowStartDragging] = [this](const Json&, Respond r) {
      // start_dragging reports false when it has no button press to work from, and the page then
      // gets an error instead of a silent no-op.
      if (!window || !window->start_dragging())
        return r(commands::err("no primary-button press to move the window with"));
      r(commands::ok());
    };
    ops[Operation::OpenUrl] = [](const Json& args, Respond r) {
      auto url = optional_text(args, "url");
      if (!url) return r(commands::err("url must be a string"));
      // Narrower than opener::open, which also takes absolute folder paths: "/home" passes there
      // but is refused here, so pages can open addresses only.
      if (!permissions::opener_scope_allows(*url))
        return r(commands::err("refused to open an address that is not http, https, mailto or tel"));
      auto opened = opener::open(*url);
      r(opened ? commands::ok() : commands::err(opened.error().message()));
    };
    ops[Operation::ChooseFolder] = [this](const Json& args, Respond r) {
      // The responder is kept in the callback, so the page's call stays pending until the player
      // answers. Cancelling is a success with null, not an error.
      dialogs::choose_folder(window ? window->gtk_window() : nullptr, optional_text(args, "title").value_or(""),
                             optional_text(args, "defaultPath"), [r](std::optional<std::string> chosen) {
                               r(commands::ok(chosen ? Json(*chosen) : Json(nullptr)));
                             });
    };
    ops[Operation::Confirm] = [this](const Json& args, Respond r) {
      auto message = optional_text(args, "message");
      if (!message) return r(commands::err("message must be a string"));
      // A missing title falls back to the product name, while a missing message is refused above.
      std::string title = optional_text(args, "title").value_or(options.config->product_name);
      dialogs::confirm(window ? window->gtk_window() : nullptr, title, *message,
                       [r](bool accepted) { r(commands::ok(accepted)); });
    };
    ops[Operation::NotificationIsPermissionGranted] = [](const Json&, Respond r) {
      r(commands::ok(notifications::permission_granted()));
    };
    ops[Operation::NotificationRequestPermission] = [](const Json&, Respond r) {
      // No prompt is shown: the answer is the state found at start-up, put as a word instead of a
      // boolean.
      r(commands::ok(notifications::permission_granted() ? "granted" : "denied"));
    };
    ops[Operation::NotificationSend] = [](const Json& args, Respond r) {
      auto title = optional_text(args, "title");
      if (!title) return r(commands::err("title must be a string"));
      std::string body = optional_text(args, "body").value_or("");
      // The notification service is reached over the session bus: off the main loop.
      sys::runtime::spawn_detached([r, t = *title, body] {
        // The task owns copies of title and body, since `args` is only borrowed for the handler's
        // run. Answering from this thread is fine because the responder posts the reply to the
        // main loop.
        auto sent = notifications::send(t, body);
        r(sent ? commands::ok() : commands::err(sent.error().message()));
      });
    };
    return ops;
  }
};

Shell::Shell(ShellOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }
// Defaulted here, where Impl is a complete type, as destroying the unique_ptr to it requires.
Shell::~Shell() = default;

common::Status Shell::init_toolkit() {
  // Comes first so that is_main_thread is right from here on; the calling thread must be the one
  // that later calls run.
  mark_main_thread();
  // Unlike gtk_init, this variant returns false when no display can be opened instead of ending
  // the process.
  if (!gtk_init_check(nullptr, nullptr)) return common::fail("cannot open the display");
  return {};
}

std::shared_ptr<Shell> Shell::create(ShellOptions options) {
  auto shell = std::shared_ptr<Shell>(new Shell(std::move(options)));
  // Made after the shared pointer, because the handle needs a weak_ptr to the shell and none can
  // be had inside the constructor.
  shell->impl_->app = std::make_shared<DesktopApp>(shell);
  notifications::init(shell->impl_->options.config->product_name, shell->impl_->options.config->default_window_icon);
  // A terminal's interrupt or a session's termination ends the launcher like "Quitter".
  for (int sig : {SIGTERM, SIGINT})
    g_unix_signal_add(
        sig, [](gpointer data) -> gboolean { static_cast<Shell*>(data)->quit(0); }, shell.get());
  return shell;
}

std::shared_ptr<sys::AppHandle> Shell::app_handle() { return impl_->app; }

void Shell::create_main_window(std::shared_ptr<const commands::Registry> registry) {
  std::optional<platform::WindowGeometry> restored;
  auto states = platform::read_window_states(impl_->options.window_state_file);
  // An unreadable state file is only logged. As with a file that has no entry for this label,
  // `restored` stays empty and the window opens without a saved geometry.
  if (!states) {
    log.warn("window state not restored", {{"error", states.error().chain()}});
  } else if (auto it = states->find(impl_->options.config->main_window.label); it != states->end()) {
    restored = it->second;
  }

  MainWindow::Options w;
  w.config = impl_->options.config.get();
  w.pages = impl_->options.pages;
  w.restored = restored;
  w.hardware_acceleration = impl_->options.hardware_acceleration;
  w.open_outside = [](const std::string& url) {
    if (auto opened = opener::open(url); !opened)
      log.warn("outside address not opened", {{"error", opened.error().chain()}});
  };
  w.on_close_request = [this]() -> bool {
    // Hiding needs all three: the close handler is installed, the option callback is set, and it
    // returns true now. It is asked at every close, so a changed answer counts from the next one.
    if (impl_->close_handler && impl_->options.minimize_to_tray && impl_->options.minimize_to_tray()) {
      if (impl_->window) impl_->window->hide();
      return false;
    }
    // The last window closing ends the application.
    quit(0);
  };
  w.on_focus_changed = [this](bool focused) {
    // The window is created before the bridge, so a focus change in between finds none and is
    // dropped.
    if (impl_->bridge) impl_->bridge->emit(kFocusEvent, focused);
  };
  impl_->window = MainWindow::create(std::move(w));

  Bridge::Options b;
  b.window_label = impl_->options.config->main_window.label;
  b.registry = std::move(registry);
  // Commands reach the window and the event channel through this handle, not through the shell
  // itself.
  b.context = commands::Context{impl_->app};
  b.operations = impl_->operations();
  // Needs the window's web view, hence the order. Once the handle is given the bridge, on the next
  // line, events from the back end start to reach the page.
  impl_->bridge = Bridge::attach(impl_->window->web_view(), std::move(b));
  impl_->app->attach(impl_->bridge);
}

MainWindow* Shell::main_window() { return impl_->window.get(); }

common::Status Shell::build_tray() {
  TrayOptions t;
  t.id = "brivane-tray";
  t.tooltip = "Lunvar";
  t.icon = impl_->options.config->default_window_icon;
  // The ids must match the ones compared in on_menu below; the second text of each pair is the
  // label.
  t.menu = {{"tray-open", "Ouvrir"}, {"tray-quit", "Quitter"}};
  t.on_menu = [this](const std::string& id) {
    if (id == "tray-open") show_unminimize_focus();
    if (id == "tray-quit") quit(0);
  };
  t.on_activate = [this] { show_unminimize_focus(); };
  // On failure TRY returns the error and the tray pointer stays empty, which quit checks for.
  TRY(impl_->tray, Tray::create(std::move(t)));
  return {};
}

void Shell::install_close_handler() { impl_->close_handler = true; }

void Shell::show_unminimize_focus() {
  if (!impl_->window) return;
  impl_->window->show();
  impl_->window->unminimize();
  impl_->window->focus();
}

// The same steps as show_unminimize_focus with the last two swapped: focus is requested while the
// window may still be minimised.
void Shell::show_focus_unminimize() {
  if (!impl_->window) return;
  impl_->window->show();
  impl_->window->focus();
  impl_->window->unminimize();
}

// Does not return, as finish ends the process. It reads the window's geometry and so belongs on
// the main thread. A failed save is logged and does not hold up the exit.
void Shell::quit(int status) {
  if (impl_->window) {
    auto saved = platform::save_window_state(impl_->options.window_state_file, impl_->options.config->main_window.label,
                                             impl_->window->geometry());
    if (!saved) log.warn("window state not saved", {{"error", saved.error().chain()}});
  }
  log.info("brivane-launcher exiting", {{"status", status}});
  // Done by hand because finish runs no destructors, so the tray's own would never get the chance.
  if (impl_->tray) impl_->tray->flush();
  finish(status);
}

void Shell::run() {
  gtk_main();
  // The loop ends only through quit(); should it return anyway, end like a close.
  quit(0);
}

// Keeps copies, program name included, for restart to pass on. If this was never called, restart
// passes "brivane-launcher" as the only argument.
void Shell::remember_arguments(int argc, char** argv) { start_arguments().assign(argv, argv + argc); }

void Shell::finish(int status) {
  logging::flush(std::chrono::seconds(2));
  // _Exit does not flush the C streams, so buffered output would be lost without these two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads may still run (a health ping, a download): end without running static
  // destructors under them.
  std::_Exit(status);
}

}  // namespace shell
