// quarvel-sample-game TITLE: reads the session file named by QUARVEL_SESSION and shows who
// plays; without a display it prints the same and ends.
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

std::string who_plays() {
  const char* path = std::getenv("QUARVEL_SESSION");
  // An empty variable is treated like one that is not set.
  if (!path || !*path) return "Playing without a session (the launcher was offline)";
  std::ifstream in(path);
  // With exceptions switched off, bad JSON gives a discarded value. That is no object, so the next
  // check covers it together with a file that cannot be opened.
  const auto session = nlohmann::json::parse(in, nullptr, false);
  if (!session.is_object()) return std::string("The session file cannot be read: ") + path;
  const auto& user = session.value("user", nlohmann::json::object());
  std::string text = "Playing as " + user.value("username", std::string("nobody"));
  text += "\nGame: " + session.value("game", std::string("?"));
  text += "\nService: " + session.value("service", std::string("?"));
  // A missing ticket and an empty one read the same.
  text += session.value("ticket", std::string()).empty() ? "\nNo ticket (offline start)" : "\nTicket issued";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string title = argc > 1 ? argv[1] : "Sample game";
  const std::string text = who_plays();
  // Printed before GTK starts, so the text appears even where there is no display.
  std::cout << title << ": " << text << std::endl;
  // Unlike gtk_init, this returns false instead of ending the program, so a run without a display
  // still succeeds.
  if (!gtk_init_check(&argc, &argv)) return 0;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 200);
  // Closing the window and pressing the button both destroy it, and this signal then ends
  // gtk_main.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(box), 24);
  GtkWidget* heading = gtk_label_new(nullptr);
  // Escapes the title, so that one like "A & B" does not break the markup. The returned string
  // belongs to the caller and must be freed.
  gchar* markup = g_markup_printf_escaped("<big><b>%s</b></big>", title.c_str());
  gtk_label_set_markup(GTK_LABEL(heading), markup);
  g_free(markup);
  GtkWidget* label = gtk_label_new(text.c_str());
  GtkWidget* quit = gtk_button_new_with_label("Quit game");
  // The swapped form passes the window as the first argument, so the click destroys the window and
  // not the button.
  g_signal_connect_swapped(quit, "clicked", G_CALLBACK(gtk_widget_destroy), window);
  gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), quit, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
