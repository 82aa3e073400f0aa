/* A window that files can be dragged from, as from a file manager: the
   whole window is a drag source offering "text/uri-list" with the files
   given on the command line (in that order), copy or move. Prints "ready"
   once the window is mapped, and "dragged" when a drag of it ends.

     velto_test_drag_source_window X Y FILE...

   The window is 160 x 160 at X, Y (undecorated, so the window manager
   keeps it there); a test presses in it and moves the pointer away with
   the button held to start the drag. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static gchar **uris = NULL;

static void on_map(GtkWidget *w, gpointer data) {
  (void)w;
  (void)data;
  printf("ready\n");
  fflush(stdout);
}

static void on_get(GtkWidget *w, GdkDragContext *context, GtkSelectionData *selection, guint info, guint time,
                   gpointer data) {
  (void)w;
  (void)context;
  (void)info;
  (void)time;
  (void)data;
  gtk_selection_data_set_uris(selection, uris);
}

static void on_end(GtkWidget *w, GdkDragContext *context, gpointer data) {
  (void)w;
  (void)context;
  (void)data;
  printf("dragged\n");
  fflush(stdout);
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) {
    fprintf(stderr, "usage: %s X Y FILE...\n", argv[0]);
    return 2;
  }
  uris = g_new0(gchar *, (gsize)argc - 2);
  for (int i = 3; i < argc; ++i) {
    GFile *f = g_file_new_for_commandline_arg(argv[i]);
    uris[i - 3] = g_file_get_uri(f);
    g_object_unref(f);
  }

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag-source");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 160);
  gtk_window_move(GTK_WINDOW(window), atoi(argv[1]), atoi(argv[2]));
  GtkWidget *box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("files"));
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry targets[] = {{(gchar *)"text/uri-list", 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY | GDK_ACTION_MOVE);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), NULL);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_end), NULL);
  g_signal_connect(window, "map", G_CALLBACK(on_map), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  g_strfreev(uris);
  return 0;
}
