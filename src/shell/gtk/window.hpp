// The window "main": a GTK window without decorations holding one webview that shows the
// embedded pages from the launcher's own scheme.
//
// The webview stays on the launcher's pages: a navigation to any other address is cancelled
// (http, https and mailto addresses go to the URL opener instead) and new windows are
// refused. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/window_state.hpp"
#include "shell/config.hpp"
#include "shell/pages/pages.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace shell {

class MainWindow {
 public:
  struct Options {
    const AppConfig* config = nullptr;
    std::span<const pages::Entry> pages;
    // The window's geometry as saved by the last run, if any.
    std::optional<platform::WindowGeometry> restored;
    // general.hardwareAcceleration of the settings at start-up.
    bool hardware_acceleration = true;
    // Where an outside address that a page tried to navigate to goes.
    std::function<void(const std::string& url)> open_outside;
    // The close request (a close from the page or the window system). Answers true when the
    // window may close, false to keep it (hidden, for instance).
    std::function<bool()> on_close_request;
    // Focus changes of the window.
    std::function<void(bool focused)> on_focus_changed;
  };

  // Makes the window hidden, with its page loading.
  static std::unique_ptr<MainWindow> create(Options options);
  ~MainWindow();

  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const;
  const std::string& label() const;

  // Window operations; each is a request to the window system and may do nothing.
  void show();
  void hide();
  void focus();
  void unminimize();
  void minimize();
  void toggle_maximize();
  void request_close();
  // Sizes the window to `width` x `height`, or to its monitor's work area where that is
  // smaller (never below the window's minimum size).
  void set_size(int width, int height);
  // Centres the window in its monitor's work area; a window larger than the area keeps its
  // top-left corner (and so its title bar) inside it.
  void center();
  // Starts moving the window with the primary-button press that is still held on the page;
  // false when there is none.
  bool start_dragging();

  bool visible() const;
  // The geometry to save: the normal size and position, and the maximized and full-screen
  // states.
  platform::WindowGeometry geometry() const;

 private:
  struct Impl;
  explicit MainWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
