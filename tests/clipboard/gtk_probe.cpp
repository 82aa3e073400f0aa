// A small GTK client for desktop tests of text delivery.
//
//   gtk_probe view
//       A window with a focused GtkTextView. Prints "READY" once the view has
//       the keyboard focus. Commands on stdin, one a line:
//         dump  -> "TEXT <hex of the buffer's UTF-8>"
//         clear -> empties the buffer, "OK"
//       Ctrl+Shift+V pastes as well (as in terminals).
//   gtk_probe own <text> <image-file>
//       Owns the CLIPBOARD with the text (UTF8_STRING, STRING, TEXT,
//       text/plain;charset=utf-8) and the file's bytes as image/png. Prints
//       "OWNED", and "LOST" when another client takes the clipboard.

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

GtkTextBuffer* buffer = nullptr;
bool ready_sent = false;
std::string own_text, own_image;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer) {
  if (!ready_sent) {
    ready_sent = true;
    say("READY");
  }
  return FALSE;
}

gboolean on_stdin(GIOChannel* ch, GIOCondition cond, gpointer) {
  if (cond & (G_IO_HUP | G_IO_ERR)) {
    gtk_main_quit();
    return FALSE;
  }
  gchar* line = nullptr;
  gsize len = 0;
  if (g_io_channel_read_line(ch, &line, &len, nullptr, nullptr) != G_IO_STATUS_NORMAL || !line) {
    gtk_main_quit();
    return FALSE;
  }
  std::string cmd(line);
  g_free(line);
  while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
  if (!buffer) return TRUE;
  if (cmd == "dump") {
    GtkTextIter a, b;
    gtk_text_buffer_get_bounds(buffer, &a, &b);
    gchar* text = gtk_text_buffer_get_text(buffer, &a, &b, TRUE);
    std::string hex;
    static const char* digits = "0123456789abcdef";
    for (const char* p = text; *p; ++p) {
      hex += digits[(static_cast<unsigned char>(*p) >> 4) & 0xF];
      hex += digits[static_cast<unsigned char>(*p) & 0xF];
    }
    g_free(text);
    say("TEXT " + hex);
  } else if (cmd == "clear") {
    gtk_text_buffer_set_text(buffer, "", 0);
    say("OK");
  }
  return TRUE;
}

void get_func(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
  if (info == 1) {
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(own_image.data()), static_cast<gint>(own_image.size()));
  } else {
    gtk_selection_data_set_text(data, own_text.c_str(), static_cast<gint>(own_text.size()));
  }
}

void clear_func(GtkClipboard*, gpointer) { say("LOST"); }

int view() {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "velto-probe");
  gtk_window_set_default_size(GTK_WINDOW(win), 600, 400);
  GtkWidget* tv = gtk_text_view_new();
  buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(tv));
  // Bindings are kept by lower-case key value, so this covers Shift+V too.
  gtk_binding_entry_add_signal(gtk_binding_set_by_class(GTK_TEXT_VIEW_GET_CLASS(tv)), GDK_KEY_v,
                               GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), "paste-clipboard", 0);
  gtk_container_add(GTK_CONTAINER(win), tv);
  g_signal_connect(tv, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_widget_grab_focus(tv);
  gtk_window_present(GTK_WINDOW(win));
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
  gtk_main();
  return 0;
}

int own(const char* text, const char* image_path) {
  own_text = text;
  std::ifstream f(image_path, std::ios::binary);
  own_image.assign(std::istreambuf_iterator<char>(f), {});
  GtkTargetEntry targets[] = {
      {const_cast<gchar*>("UTF8_STRING"), 0, 0}, {const_cast<gchar*>("STRING"), 0, 0},
      {const_cast<gchar*>("TEXT"), 0, 0},        {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 0},
      {const_cast<gchar*>("image/png"), 0, 1},
  };
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!gtk_clipboard_set_with_data(cb, targets, G_N_ELEMENTS(targets), get_func, clear_func, nullptr)) {
    say("FAILED");
    return 1;
  }
  say("OWNED");
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc >= 2 && std::strcmp(argv[1], "view") == 0) return view();
  if (argc >= 4 && std::strcmp(argv[1], "own") == 0) return own(argv[2], argv[3]);
  std::fputs("usage: gtk_probe view | own <text> <image-file>\n", stderr);
  return 2;
}
