// A small GTK window that writes every key event it receives to a file:
// "ready" once it is mapped, then "press <keysym>" / "release <keysym>".
// Usage: shortcut_key_witness <output file>

#include <gtk/gtk.h>

#include <cstdio>

namespace {

FILE* g_out = nullptr;

gboolean on_key(GtkWidget*, GdkEventKey* ev, gpointer) {
  const char* name = gdk_keyval_name(ev->keyval);
  std::fprintf(g_out, "%s %s\n", ev->type == GDK_KEY_PRESS ? "press" : "release", name ? name : "?");
  std::fflush(g_out);
  return TRUE;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
  std::fprintf(g_out, "ready\n");
  std::fflush(g_out);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_out = std::fopen(argv[1], "w");
  if (!g_out) return 2;
  gtk_init(&argc, &argv);
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), "velto-key-witness");
  gtk_window_set_default_size(GTK_WINDOW(w), 320, 200);
  g_signal_connect(w, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(w, "key-release-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(w, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(w);
  gtk_window_present(GTK_WINDOW(w));
  gtk_main();
  return 0;
}
