#include "shell/gtk/dialogs.hpp"

#include <gtk/gtk.h>

#include <filesystem>

namespace shell::dialogs {

namespace {

template <class T>
struct Pending {
  std::function<void(T)> done;
};

}  // namespace

void choose_folder(GtkWindow* parent, const std::string& title, const std::optional<std::string>& default_path,
                   std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                              nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  std::error_code ec;
  if (default_path && !default_path->empty() && std::filesystem::is_directory(*default_path, ec))
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), default_path->c_str());
  auto* pending = new Pending<std::optional<std::string>>{std::move(done)};
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<Pending<std::optional<std::string>>> p(
                         static_cast<Pending<std::optional<std::string>>*>(data));
                     std::optional<std::string> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                       if (path) chosen = path;
                       g_free(path);
                     }
                     g_object_unref(dialog);
                     p->done(std::move(chosen));
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void confirm(GtkWindow* parent, const std::string& title, const std::string& message, std::function<void(bool)> done) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  auto* pending = new Pending<bool>{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Pending<bool>> p(static_cast<Pending<bool>*>(data));
                     gtk_widget_destroy(GTK_WIDGET(d));
                     p->done(response == GTK_RESPONSE_OK);
                   }),
                   pending);
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace shell::dialogs
