// The folder chooser: the page's promise answers the chosen folder, or null on cancel.
#include <gtest/gtest.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include "harness.hpp"

namespace quarvel::framework::testing {
namespace {

// Answers the first file chooser that appears with `response`.
void answer_chooser(gint response) {
  // The dialog opens only once the page has made its call, so a timer looks for it every 100 ms
  // from the main loop, where GTK may be called. The response number travels inside the pointer
  // itself, so there is nothing to free afterwards.
  g_timeout_add(100, [](gpointer data) -> gboolean {
    auto response = GPOINTER_TO_INT(data);
    // The caller owns the list but not the widgets in it, so each way out of the callback frees
    // just the list.
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
      auto* dialog = GTK_WIDGET(item->data);
      // A chooser that exists but is not yet shown is passed over, and a later tick finds it
      // again.
      if (!GTK_IS_FILE_CHOOSER_DIALOG(dialog) || !gtk_widget_get_visible(dialog)) continue;
      g_list_free(windows);
      gtk_dialog_response(GTK_DIALOG(dialog), response);
      return G_SOURCE_REMOVE;
    }
    g_list_free(windows);
    return G_SOURCE_CONTINUE;
  }, GINT_TO_POINTER(response));
}

TEST(Dialog, CancelAnswersNull) {
  auto outcome = run_page(test_context(R"JS(
(async () => {
  const chosen = await q.invoke('plugin:dialog|open', { options: { directory: true, title: 'Library folder' } });
  await report({ chosen });
})().catch((e) => report({ error: String(e) }));
)JS"),
                          [](Builder& builder) {
                            builder.dialog();
                            // Setup only starts the timer. The chooser appears later, while the
                            // loop runs.
                            builder.setup([](const App&) { answer_chooser(GTK_RESPONSE_CANCEL); });
                          });
  ASSERT_TRUE(outcome.report);
  EXPECT_EQ(*outcome.report, (Json{{"chosen", nullptr}}));
}

// Accepts the first file chooser that appears with `folder` as its choice.
void choose_folder(std::string folder) {
  // The full variant takes a destroy notify, which frees the string whenever the source goes away,
  // whether the callback removed it or the main context did.
  g_timeout_add_full(G_PRIORITY_DEFAULT, 100, [](gpointer data) -> gboolean {
    const auto* folder = static_cast<std::string*>(data);
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
      auto* dialog = GTK_WIDGET(item->data);
      if (!GTK_IS_FILE_CHOOSER_DIALOG(dialog) || !gtk_widget_get_visible(dialog)) continue;
      g_list_free(windows);
      // The chooser loads the folder before the choice shows in it.
      if (!gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), folder->c_str())) return G_SOURCE_CONTINUE;
      // A successful select does not mean the chooser already returns that folder. The choice is
      // read back and compared byte for byte, and on a mismatch the next tick selects again.
      // Accepting too early could answer with another folder or none.
      gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      bool ready = chosen && *folder == chosen;
      g_free(chosen);
      if (!ready) return G_SOURCE_CONTINUE;
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
      return G_SOURCE_REMOVE;
    }
    g_list_free(windows);
    return G_SOURCE_CONTINUE;
  }, new std::string(std::move(folder)), [](gpointer data) { delete static_cast<std::string*>(data); });
}

// The chosen folder is the answer; one whose name is no UTF-8 cannot travel as JSON text
// and the call is refused.
TEST(Dialog, ChosenFolderAnswersItsPath) {
  gchar* base = g_dir_make_tmp("quarvel-dialog-XXXXXX", nullptr);
  ASSERT_TRUE(base);
  const std::string root = base;
  g_free(base);
  // The same word in two encodings: c3 a9 is a valid UTF-8 pair, while a lone e9 is Latin-1 and
  // not valid UTF-8. Linux file names are plain bytes, so both folders can be created.
  for (const char* name : {"caf\xc3\xa9", "caf\xe9"}) {
    const std::string folder = root + "/" + name;
    ASSERT_EQ(g_mkdir(folder.c_str(), 0700), 0);
    auto outcome = run_page(test_context(R"JS(
(async () => {
  try {
    await report({ chosen: await q.invoke('plugin:dialog|open', { options: { directory: true } }) });
  } catch (e) {
    await report({ refused: e });
  }
})();
)JS"),
                            [&](Builder& builder) {
                              builder.dialog();
                              builder.setup([&](const App&) { choose_folder(folder); });
                            });
    // Removed before the assertions, which may leave the test early. The parent folder can only be
    // removed at the end once it is empty.
    g_rmdir(folder.c_str());
    ASSERT_FALSE(outcome.timed_out) << name;
    ASSERT_TRUE(outcome.report) << name;
    const auto& r = *outcome.report;
    // The name itself decides which answer is expected, so both cases share one loop body.
    if (g_utf8_validate(name, -1, nullptr)) {
      EXPECT_EQ(r, (Json{{"chosen", folder}}));
    } else {
      ASSERT_TRUE(r.contains("refused")) << r.dump();
      // The message must itself be text, so the stray byte e9 appears as the replacement character
      // U+FFFD, which is ef bf bd in UTF-8.
      EXPECT_EQ(r["refused"], "the chosen path is no UTF-8 text: " + root + "/caf\xef\xbf\xbd");
    }
  }
  g_rmdir(root.c_str());
}

TEST(Dialog, WithoutTheComponentItIsRefused) {
  // No adjust function is passed, so nothing registers the dialog component. The prelude's
  // refusal() turns the rejection into a value the page can report.
  auto outcome = run_page(test_context(R"JS(
(async () => {
  await report({ answer: await refusal(q.invoke('plugin:dialog|open', { options: {} })) });
})();
)JS"));
  ASSERT_TRUE(outcome.report);
  EXPECT_EQ((*outcome.report)["answer"], "the dialog component is not registered");
}

}  // namespace
}  // namespace quarvel::framework::testing
