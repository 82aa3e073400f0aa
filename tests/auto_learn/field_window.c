/* A window with a text entry and a password entry, for the tests that read
   or type into another application's field. Prints "ready" once the window
   is mapped.

     velto_test_field_window [TITLE [slow | TEXT_FILE]]

   With "slow" it is an application that answers the accessibility bus
   slowly and has a large tree: a list of 3000 rows comes before the entry,
   and its main loop is busy most of the time. With TEXT_FILE, every change
   of the entry's text is written to that file (through a sibling temporary
   file and a rename, so a reader never sees a half-written text). */
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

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

static gboolean busy(gpointer data) {
  (void)data;
  g_usleep(15000);
  return G_SOURCE_CONTINUE;
}

static GtkWidget *long_list(void) {
  GtkListStore *store = gtk_list_store_new(1, G_TYPE_STRING);
  for (int i = 0; i < 3000; ++i) {
    char text[32];
    snprintf(text, sizeof text, "row %d", i);
    GtkTreeIter it;
    gtk_list_store_append(store, &it);
    gtk_list_store_set(store, &it, 0, text, -1);
  }
  GtkWidget *view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  g_object_unref(store);
  gtk_tree_view_append_column(GTK_TREE_VIEW(view),
                              gtk_tree_view_column_new_with_attributes("Row", gtk_cell_renderer_text_new(), "text", 0,
                                                                       NULL));
  GtkWidget *scroll = gtk_scrolled_window_new(NULL, NULL);
  gtk_widget_set_size_request(scroll, -1, 60);
  gtk_container_add(GTK_CONTAINER(scroll), view);
  return scroll;
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  const int slow = argc > 2 && strcmp(argv[2], "slow") == 0;
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), argc > 1 ? argv[1] : "velto-field");
  gtk_window_set_default_size(GTK_WINDOW(win), 400, slow ? 200 : 120);
  GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget *entry = gtk_entry_new();
  GtkWidget *secret = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(secret), FALSE);
  gtk_entry_set_text(GTK_ENTRY(secret), "hunter2");
  if (slow) gtk_box_pack_start(GTK_BOX(box), long_list(), TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), secret, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(win), box);
  if (argc > 2 && !slow) {
    text_file = argv[2];
    g_signal_connect(entry, "changed", G_CALLBACK(on_changed), NULL);
  }
  g_signal_connect(win, "map", G_CALLBACK(on_map), NULL);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(win);
  gtk_widget_grab_focus(entry);
  if (slow) g_timeout_add(20, busy, NULL);
  gtk_main();
  return 0;
}
