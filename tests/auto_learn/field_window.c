/* A window with a text entry and a password entry, for the tests that read
   or type into another application's field. Prints "ready" once the window
   is mapped.

     velto_test_field_window [TITLE [TEXT_FILE]]

   With TEXT_FILE, every change of the entry's text is written to that file
   (through a sibling temporary file and a rename, so a reader never sees a
   half-written text). */
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <stdio.h>

static const char *text_file = NULL;

static void on_map(GtkWidget *w, gpointer data) {
  (void)w;
  (void)data;
  printf("ready\n");
  fflush(stdout);
}

static void on_changed(GtkEditable *editable, gpointer data) {
  (void)data;
  gchar *tmp = g_strconcat(text_file, ".tmp", NULL);
  const gchar *text = gtk_entry_get_text(GTK_ENTRY(editable));
  if (g_file_set_contents(tmp, text, -1, NULL)) g_rename(tmp, text_file);
  g_free(tmp);
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), argc > 1 ? argv[1] : "velto-field");
  gtk_window_set_default_size(GTK_WINDOW(win), 400, 120);
  GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget *entry = gtk_entry_new();
  GtkWidget *secret = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(secret), FALSE);
  gtk_entry_set_text(GTK_ENTRY(secret), "hunter2");
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), secret, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(win), box);
  if (argc > 2) {
    text_file = argv[2];
    g_signal_connect(entry, "changed", G_CALLBACK(on_changed), NULL);
  }
  g_signal_connect(win, "map", G_CALLBACK(on_map), NULL);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(win);
  gtk_widget_grab_focus(entry);
  gtk_main();
  return 0;
}
