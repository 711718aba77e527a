/*
 * Shows two modal GTK 3 dialogs and returns at once, with the answer arriving later through the
 * dialog's "response" signal. Each call moves its callback into a heap box that travels as the
 * signal's data. The response handler takes the box back, destroys the dialog and only then runs
 * the callback.
 */
#include "shell/gtk/dialogs.hpp"

#include <gtk/gtk.h>

#include <filesystem>

namespace shell::dialogs {

namespace {

// Carries a typed callback through GTK's untyped data pointer. The function that shows the dialog
// allocates it, and the response handler takes ownership and frees it.
template <class T>
struct Pending {
  std::function<void(T)> done;
};

}  // namespace

void choose_folder(GtkWindow* parent, const std::string& title, const std::optional<std::string>& default_path,
                   std::function<void(std::optional<std::string>)> done) {
  // GTK's own chooser (not the desktop portal's): it behaves the same on every desktop. The
  // button labels come from GTK's translations, in the player's language.
  GtkWidget* chooser = gtk_file_chooser_dialog_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                   g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL,
                                                   g_dgettext("gtk30", "_Select"), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  std::error_code ec;
  // With the error code passed in, a missing or unreadable folder makes this test false instead of
  // throwing, and GTK then picks the starting folder itself.
  if (default_path && !default_path->empty() && std::filesystem::is_directory(*default_path, ec))
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), default_path->c_str());
  auto* pending = new Pending<std::optional<std::string>>{std::move(done)};
  // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<Pending<std::optional<std::string>>> p(
                         static_cast<Pending<std::optional<std::string>>*>(data));
                     std::optional<std::string> chosen;
                     // Cancel, Escape and closing the window arrive as other responses, so
                     // `chosen` stays empty for them.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       g_autofree gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                       if (path) chosen = path;
                     }
                     // The file name has been read by now; after this call the chooser can no
                     // longer be asked for it.
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                     p->done(std::move(chosen));
                   }),
                   pending);
  gtk_widget_show(chooser);
  gtk_window_present(GTK_WINDOW(chooser));
}

void confirm(GtkWindow* parent, const std::string& title, const std::string& message, std::function<void(bool)> done) {
  // The message is passed as an argument to "%s", so a percent sign in it is shown as text and not
  // read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent,
                                             static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL |
                                                                         GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  auto* pending = new Pending<bool>{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Pending<bool>> p(static_cast<Pending<bool>*>(data));
                     gtk_widget_destroy(GTK_WIDGET(d));
                     // Only the OK button yields true; Cancel and closing the box both answer
                     // false.
                     p->done(response == GTK_RESPONSE_OK);
                   }),
                   pending);
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace shell::dialogs
