// The folder chooser: the page's promise answers the chosen folder, or null on cancel.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "harness.hpp"

namespace quarvel::framework::testing {
namespace {

// Answers the first file chooser that appears with `response`.
void answer_chooser(gint response) {
  g_timeout_add(100, [](gpointer data) -> gboolean {
    auto response = GPOINTER_TO_INT(data);
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
      auto* dialog = GTK_WIDGET(item->data);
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
                            builder.setup([](const App&) { answer_chooser(GTK_RESPONSE_CANCEL); });
                          });
  ASSERT_TRUE(outcome.report);
  EXPECT_EQ(*outcome.report, (Json{{"chosen", nullptr}}));
}

TEST(Dialog, WithoutTheComponentItIsRefused) {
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
