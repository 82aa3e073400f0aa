/* The least a WebKitGTK program costs: one GTK 3 window holding one
 * WebKitGTK 4.1 web view of a tiny page, nothing else. The benchmarks
 * measure the program against it in the same run.
 *
 * Usage: velto_anchor_window [--paint] [--idle] [--bars]
 *   --paint  once the page has painted, prints one line
 *              "paint first_paint_ms A first_contentful_paint_ms B dom_content_loaded_ms C
 *               time_origin_ms D"
 *            (ms from navigation start, -1 where the engine reports
 *            nothing; D the navigation start in ms since the epoch) and
 *            ends;
 *   --idle   stays; a close request hides the window instead of ending
 *            the program (as a program with a tray icon does);
 *   --bars   a 400 x 120 see-through window whose page animates 16 bars,
 *            each taking a new height every 32 ms, until it is ended.
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

#include "page_probes.h"

static const char* kTinyPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Anchor</title></head>"
    "<body><p>Hello.</p></body></html>";

static const char* kBarsPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Bars</title><style>"
    "html,body{margin:0;height:100%;background:transparent;overflow:hidden}"
    "#m{position:fixed;left:50%;bottom:0;transform:translateX(-50%);display:flex;align-items:center;gap:3px;"
    "height:40px;padding:0 10px;background:#fafafa;border:1px solid #ccc;border-radius:10px}"
    "#m span{width:4px;height:3px;border-radius:2px;background:#e0457b}"
    "</style></head><body><div id=\"m\"></div><script>"
    "const m=document.getElementById('m');const bars=[];"
    "for(let i=0;i<16;i++){const b=document.createElement('span');m.appendChild(b);bars.push(b);}"
    "let t=0;setInterval(()=>{t++;for(let i=0;i<16;i++)"
    "bars[i].style.height=(3+Math.round(15*(0.5+0.45*Math.sin(t*0.3+i*0.7))))+'px';},32);"
    "</script></body></html>";

static const char* kPaintQuery = VELTO_PAINT_QUERY;

static gboolean bars = FALSE;

/* The page comes from a URI scheme of the program, as the program's own do. */
static void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* page = bars ? kBarsPage : kTinyPage;
  GInputStream* in = g_memory_input_stream_new_from_data(page, (gssize)strlen(page), NULL);
  webkit_uri_scheme_request_finish(request, in, (gint64)strlen(page), "text/html");
  g_object_unref(in);
}

static gboolean poll_paint(gpointer data);

static void on_paint_answer(GObject* source, GAsyncResult* result, gpointer data) {
  (void)data;
  GError* error = NULL;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != NULL && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    double fp = -1, fcp = -1, dcl = -1, origin = -1;
    if (sscanf(text, "%lf %lf %lf %lf", &fp, &fcp, &dcl, &origin) == 4) {
      printf("paint first_paint_ms %.1f first_contentful_paint_ms %.1f dom_content_loaded_ms %.1f time_origin_ms %.3f\n",
             fp, fcp, dcl, origin);
      fflush(stdout);
      g_free(text);
      g_object_unref(value);
      gtk_main_quit();
      return;
    }
    g_free(text);
  }
  if (value != NULL) g_object_unref(value);
  if (error != NULL) g_error_free(error);
  g_timeout_add(20, poll_paint, source);
}

static gboolean poll_paint(gpointer data) {
  webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(data), kPaintQuery, -1, NULL, NULL, NULL, NULL,
                                                 on_paint_answer, NULL);
  return G_SOURCE_REMOVE;
}

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event == WEBKIT_LOAD_FINISHED) poll_paint(view);
}

static gboolean hide_on_close(GtkWidget* window, GdkEvent* event, gpointer data) {
  (void)event;
  (void)data;
  gtk_widget_hide(window);
  return TRUE;
}

int main(int argc, char** argv) {
  gboolean paint = FALSE, idle = FALSE;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--paint") == 0) paint = TRUE;
    if (strcmp(argv[i], "--idle") == 0) idle = TRUE;
    if (strcmp(argv[i], "--bars") == 0) bars = TRUE;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), bars ? "Bars" : "Anchor");
  gtk_window_set_default_size(GTK_WINDOW(window), bars ? 400 : 720, bars ? 120 : 600);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  /* (the scheme is registered before the first load starts the web process) */
  if (bars) {
    GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
    if (rgba != NULL) gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  if (idle)
    g_signal_connect(window, "delete-event", G_CALLBACK(hide_on_close), NULL);
  else
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  if (paint) g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "anchor", serve_page, NULL, NULL);
  webkit_web_view_load_uri(view, "anchor://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
