// Native file and folder choosers for the page.
#include "shared.hpp"

namespace quarvel::framework {

namespace {

// What the response handler needs after open_dialog has returned. It is allocated there and freed
// by on_response.
struct DialogCall {
  Responder responder;
  bool multiple;
};

// Takes ownership of the call, which holds because destroying the dialog here ends its signals.
// Cancelling or closing the chooser is no error: the page receives null.
void on_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  Json answer = nullptr;
  std::optional<std::string> unusable;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    Json chosen = Json::array();
    for (GSList* item = files; item; item = item->next) {
      auto* name = static_cast<char*>(item->data);
      // A file name need not be UTF-8, and JSON text cannot carry one that is not.
      if (!g_utf8_validate(name, -1, nullptr)) {
        // One unusable name rejects the whole choice, and the first such name is reported in
        // displayable form. The loop still runs on, since each name has to be freed.
        if (!unusable) {
          gchar* shown = g_filename_display_name(name);
          unusable = shown;
          g_free(shown);
        }
      } else {
        chosen.push_back(name);
      }
      g_free(name);
    }
    g_slist_free(files);
    // With multiple selection the answer is an array even for one file; otherwise it is a single
    // string.
    if (call->multiple) answer = chosen;
    else if (!chosen.empty()) answer = chosen.front();
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (unusable) call->responder.reject_text("the chosen path is no UTF-8 text: " + *unusable);
  else call->responder.resolve(answer);
}

}  // namespace

// Shows the chooser and returns at once; the responder is settled later by on_response. An unknown
// label merely leaves the dialog without a parent.
void open_dialog(AppShared& app, const std::string& label, const DialogOptions& options, bool save,
                 Responder responder) {
  bool directory = options.directory;
  // Saving yields one target, so a request for multiple selection is ignored there.
  bool multiple = !save && options.multiple;
  const auto& title = options.title;
  const auto& start = options.default_path;
  auto* parent = app.find_window(label);
  auto action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                     : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  auto* dialog = gtk_file_chooser_dialog_new(
      title.c_str(), parent ? GTK_WINDOW(parent->window) : nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
      save ? "_Save" : (directory ? "_Select" : "_Open"), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  if (!start.empty()) {
    // An existing folder is opened, whereas any other path is preselected as a file.
    if (g_file_test(start.c_str(), G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    else
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), start.c_str());
  }
  auto* call = new DialogCall{std::move(responder), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), call);
  gtk_widget_show(dialog);
}

}  // namespace quarvel::framework
