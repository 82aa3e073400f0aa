// A small GTK window that writes every key and button it receives to a file,
// one line each ("key space", "button 2"), so tests can see what reached the
// focused application. Usage: key_probe_window <log file>
#include <gtk/gtk.h>

#include <cstdio>

namespace {

FILE* probe_log = nullptr;

void note(const char* what) {
  std::fprintf(probe_log, "%s\n", what);
  std::fflush(probe_log);
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  const gchar* name = gdk_keyval_name(gdk_keyval_to_lower(event->keyval));
  gchar* line = g_strdup_printf("key %s", name ? name : "?");
  note(line);
  g_free(line);
  return TRUE;
}

gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer) {
  if (event->type != GDK_BUTTON_PRESS) return TRUE;
  gchar* line = g_strdup_printf("button %u", event->button);
  note(line);
  g_free(line);
  return TRUE;
}

gboolean on_focus(GtkWidget*, GdkEvent*, gpointer) {
  note("focus");
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  probe_log = std::fopen(argv[1], "a");
  if (!probe_log) return 2;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "velto-keys-probe");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  gtk_widget_add_events(window, GDK_KEY_PRESS_MASK | GDK_BUTTON_PRESS_MASK | GDK_FOCUS_CHANGE_MASK);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "button-press-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
