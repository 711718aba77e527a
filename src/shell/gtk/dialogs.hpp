// Native dialogs for the pages: a folder chooser and a confirmation box, both modal to the
// window and answered asynchronously (the main loop keeps running meanwhile). Main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

typedef struct _GtkWindow GtkWindow;

namespace shell::dialogs {

// Answers the chosen folder's absolute path, or none when the player cancels.
void choose_folder(GtkWindow* parent, const std::string& title, const std::optional<std::string>& default_path,
                   std::function<void(std::optional<std::string>)> done);

// A question with accept and cancel buttons; answers true on accept.
void confirm(GtkWindow* parent, const std::string& title, const std::string& message, std::function<void(bool)> done);

}  // namespace shell::dialogs
