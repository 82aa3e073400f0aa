#include "platform/shell/gtk/gtk_shell.hpp"

// Before the X11 headers, whose macros clash with its names.
#include "data_folder/data_folder.hpp"
#include "json/json.hpp"

#include <algorithm>
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
#include <gio/gdesktopappinfo.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <tuple>

#include "logging/log.hpp"
#include "platform/shell/byte_ranges.hpp"
#include "platform/shell/gtk/file_range_stream.hpp"
#include "platform/shell/linux/headless_shell.hpp"
#include "platform/shell/paths.hpp"

namespace velto::platform::shell {

namespace {

constexpr std::string_view kTarget = "velto_app_lib::shell";
constexpr const char* kAppScheme = "velto";
constexpr const char* kAssetScheme = "asset";
constexpr const char* kHandler = "velto";

// The script world the command channel lives in. Scripts of the pages (and
// of any frame inside them) run in the page's own world and cannot reach
// it: only the bridge below, injected into the top frame, can.
constexpr const char* kBridgeWorld = "velto";

// The page's side, in the page's world: window.__VELTO__ (invoke, listen,
// once, emit). Calls and events travel as DOM events with JSON text to and
// from the bridge. Runs before the page's own scripts, outside the page's
// content security policy.
//
// An event sent to one window carries that window's label: a listener hears
// the events sent to every window and those sent to its own window (the
// page's, or with listen(event, fn, {target}) the window it names; the page
// hears another window's events only while it watches them, see
// Shell::watch_events).
constexpr const char* kPageScript = R"JS((() => {
  if (window.__VELTO__) return;
  const label = @LABEL@;
  const listeners = new Map();
  const pending = new Map();
  let nextId = 1;
  let nextCall = 1;
  const hear = (event, payload, target) => {
    const list = listeners.get(event);
    if (!list) return;
    for (const [id, l] of Array.from(list.entries())) {
      if (target != null && target !== (l.target == null ? label : l.target)) continue;
      try { l.fn({ event, id, payload }); } catch (e) { console.error(e); }
    }
  };
  // The program may hand over events once the page has loaded but before
  // its module scripts have run and listen. Until the page's load event, an
  // event nobody listens to yet waits, and so does every one after it, in
  // their order; at the load event they are heard by whoever listens then.
  let early = [];
  const deliver = (event, payload, target) => {
    if (early !== null && (early.length > 0 || !listeners.has(event))) {
      if (early.length === 512) early.shift();
      early.push([event, payload, target]);
      return;
    }
    hear(event, payload, target);
  };
  window.addEventListener('load', () => {
    const waiting = early;
    early = null;
    for (const [event, payload, target] of waiting) hear(event, payload, target);
  }, { once: true });
  document.addEventListener('velto-bridge-reply', (e) => {
    let r;
    try { r = JSON.parse(e.detail); } catch (err) { return; }
    const p = pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    if (!r.ok) { p.reject(r.value); return; }
    try { p.resolve(JSON.parse(r.value)); } catch (err) { p.reject(String(err)); }
  });
  document.addEventListener('velto-bridge-event', (e) => {
    let m;
    try { m = JSON.parse(e.detail); } catch (err) { return; }
    deliver(m.event, m.payload, m.target);
  });
  let taken = 0;
  document.addEventListener('velto-bridge-taken', (e) => { taken = Number(e.detail); });
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextCall++;
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent('velto-bridge-invoke', {
      detail: JSON.stringify({ id, cmd, args: args === undefined ? {} : args }),
    }));
    // The bridge takes a call at once, while it is dispatched.
    if (taken !== id) {
      pending.delete(id);
      reject('the command channel is not available');
    }
  });
  const listen = (event, fn, options) => {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, { fn, target: options && options.target != null ? String(options.target) : null });
    return Promise.resolve(() => { const l = listeners.get(event); if (l) l.delete(id); });
  };
  const once = (event, fn, options) => {
    let off = null;
    return listen(event, (e) => { if (off) off(); fn(e); }, options).then((u) => (off = u));
  };
  Object.defineProperty(window, '__VELTO__', {
    value: Object.freeze({ invoke, listen, once, emit: (event, payload) => deliver(event, payload, null) }),
    writable: false, configurable: false,
  });
})();)JS";

// The bridge, in its own world of the top frame only: it alone holds the
// command channel. Each message carries the address of the frame it runs
// in, which the page cannot change; events reach the page only while that
// frame shows one of the program's pages.
constexpr const char* kBridgeScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velto;
  if (!handler || window.__veltoDeliver) return;
  const ours = () => location.protocol === 'velto:';
  const answer = (id, ok, value) => document.dispatchEvent(new CustomEvent('velto-bridge-reply', {
    detail: JSON.stringify({ id, ok, value }),
  }));
  document.addEventListener('velto-bridge-invoke', (e) => {
    let m;
    try { m = JSON.parse(e.detail); } catch (err) { return; }
    if (!m || typeof m.cmd !== 'string') return;
    document.dispatchEvent(new CustomEvent('velto-bridge-taken', { detail: String(m.id) }));
    handler.postMessage(JSON.stringify({ cmd: m.cmd, frame: location.href, args: m.args }))
      .then((text) => answer(m.id, true, text), (err) => answer(m.id, false,
        typeof err === 'string' ? err : (err && err.message !== undefined ? err.message : String(err))));
  });
  // Takes the events the program sends together, in order, as [name,
  // payload JSON text] pairs, or triples with the label of the one window an
  // event was sent to; each reaches the page as a DOM event of its own, so
  // that a payload the page cannot read costs only that event.
  Object.defineProperty(window, '__veltoDeliver', {
    value: (list) => {
      if (!ours() || !Array.isArray(list)) return;
      for (const [event, payloadJson, target] of list) {
        document.dispatchEvent(new CustomEvent('velto-bridge-event', {
          detail: '{"event":' + JSON.stringify(String(event)) + ',"payload":' + payloadJson +
            (target === undefined ? '' : ',"target":' + JSON.stringify(String(target))) + '}',
        }));
      }
    },
    writable: false, configurable: false,
  });
})();)JS";

struct EventMessage {
  std::string event;
  std::string payload_json;  // "null" when the event has no payload
  std::string target;        // the one window it was sent to; empty: every window
};

// Text handed to the page is UTF-8; a stray byte becomes U+FFFD.
std::string valid_utf8(std::string_view s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return std::string(s);
  gchar* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

EventMessage event_message(std::string_view event, std::string_view payload_json, std::string_view target = {}) {
  return {valid_utf8(event), payload_json.empty() ? std::string("null") : valid_utf8(payload_json), std::string(target)};
}

// The page's script of the window `label`.
std::string page_script_for(std::string_view label) {
  std::string script = kPageScript;
  constexpr std::string_view kMarker = "@LABEL@";
  script.replace(script.find(kMarker), kMarker.size(), json::escape_string(label));
  return script;
}

// The script that hands events to the page, run in the bridge's world: one
// call of the bridge's function with the events as [name, payload JSON
// text] pairs (with the target window's label as a third member for an
// event sent to one window), all written as string literals, so that no
// text of an event is ever read as code. No result is asked for: the engine then neither
// converts one nor waits on a promise, which the overlay's levels would pay
// up to 31 times a second.
std::string deliver_script(const std::vector<EventMessage>& events) {
  std::size_t size = 32;
  for (const auto& m : events) size += m.event.size() + m.payload_json.size() + 16;
  std::string script;
  script.reserve(size);
  script += "self.__veltoDeliver&&__veltoDeliver([";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) script += ',';
    script += '[';
    json::append_escaped_string(script, events[i].event);
    script += ',';
    json::append_escaped_string(script, events[i].payload_json);
    if (!events[i].target.empty()) {
      script += ',';
      json::append_escaped_string(script, events[i].target);
    }
    script += ']';
  }
  script += "])";
  return script;
}

// An address of the program's own pages.
bool is_app_page(const char* uri) {
  const std::string_view u(uri ? uri : "");
  return u.starts_with(std::string(kAppScheme) + "://");
}

// The path part of "<scheme>://localhost/..." (still percent-encoded).
std::string request_path(const char* uri, std::string_view scheme) {
  std::string_view u(uri ? uri : "");
  const std::string prefix = std::string(scheme) + "://";
  if (!u.starts_with(prefix)) return "/";
  u.remove_prefix(prefix.size());
  const auto slash = u.find('/');
  if (slash == std::string_view::npos) return "/";
  return std::string(u.substr(slash));
}

// Answers with `length` bytes read from `in` (the answer holds its own
// reference).
void finish_with_stream(WebKitURISchemeRequest* request, int status, const std::string& mime, GInputStream* in,
                        std::uint64_t length, const std::vector<std::pair<std::string, std::string>>& headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(in, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_with(WebKitURISchemeRequest* request, int status, const std::string& mime, std::string body,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
  auto* holder = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      holder->data(), holder->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  finish_with_stream(request, status, mime, in, g_bytes_get_size(bytes), headers);
  g_bytes_unref(bytes);
  g_object_unref(in);
}

// Whether the GTK settings ask for a dark theme.
bool prefers_dark(GtkSettings* settings) {
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  const bool dark = prefer_dark || (theme != nullptr && g_str_has_suffix(theme, "-dark"));
  g_free(theme);
  return dark;
}

}  // namespace

struct GtkShell::Impl {
  GtkShell* self = nullptr;
  Options options;
  GMainLoop* loop = nullptr;
  std::atomic<int> exit_status{0};
  std::atomic<bool> exit_requested{false};
  // The message box of show_error_dialog while it is up (main thread), and
  // whether one is (any thread).
  GtkWidget* error_dialog = nullptr;
  std::atomic<bool> error_dialog_up{false};

  // Main-thread hand-over.
  std::mutex mu;
  std::deque<std::function<void()>> tasks;
  bool drain_scheduled = false;
  int draining = 0;  // main thread: tasks of the queue are running

  // The theme the windows show: -1 unknown, 0 light, 1 dark. Written on the
  // main thread, read anywhere.
  std::atomic<int> theme_dark{-1};

  std::vector<std::string> services;  // main thread
  std::vector<std::string> init_scripts;  // main thread, before windows
  std::unique_ptr<SingleInstance> instance;

  // Files dragged from another program over a window's view. Their paths
  // are read once, when the drag enters, and reach the page as
  // "drag-drop-event" (enter and drop with the paths, over, leave).
  struct FileDrag {
    GdkDragContext* context = nullptr;  // referenced while tracked
    std::vector<std::string> paths;
    bool requested = false;      // the paths were asked for
    bool have_paths = false;     // and have arrived
    bool dropped = false;        // dropped before they arrived
    bool leave_pending = false;  // left, unless a drop follows at once
    guint drop_time = 0;
    int x = 0, y = 0;  // last position, physical pixels in the view
  };

  struct Window {
    WindowSpec spec;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* ucm = nullptr;
    bool accelerators_disabled = false;
    FileDrag drag;
    // Events for a page that has not finished loading wait here: its
    // scripts (and their listeners) are not running yet.
    bool page_loaded = false;
    std::deque<EventMessage> held;
    // Events for the loaded page not yet handed over: the events of one
    // turn of the task queue go to the page in one call.
    std::vector<EventMessage> outbox;
    // A pending fresh drawing of a see-through view (a timeout source).
    guint redraw_source = 0;
    bool widened = false;
    // Its first page load: waiting for the views before it, then started.
    std::string first_url;
    bool first_load_started = false;
    bool first_load_done = false;
    // When its web process last ended unexpectedly and the page was loaded
    // anew (monotonic microseconds; 0: never).
    gint64 reloaded_at = 0;
  };
  static constexpr std::size_t kMaxHeldEvents = 256;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;  // main thread
  // (watching window, watched window, event) -> number of subscriptions:
  // the events sent to the watched window that the watching page hears too.
  std::map<std::tuple<std::string, std::string, std::string>, int> watches;  // main thread
  std::map<std::string, WebKitWebContext*> contexts;                    // data folder -> context

  Window* find(std::string_view label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // The toplevel of a window: its own, or for a view made by create_view
  // the window the caller put it in (null while it is in none).
  static GtkWidget* toplevel(const Window& w) {
    if (w.window) return w.window;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(w.view));
    return gtk_widget_is_toplevel(top) ? top : nullptr;
  }

  std::expected<Window*, std::string> make_view(const WindowSpec& spec);
  void load_later(const WindowSpec& spec);
  // The labels of views whose first load waits, in creation order, and the
  // pending start of the next one.
  std::deque<std::string> first_loads;
  guint first_load_source = 0;
  // How long after a view's page has loaded the next view's first load
  // starts: the page goes on starting (its scripts, its first drawing)
  // after it has loaded.
  static constexpr guint kNextFirstLoadMs = 1500;
  void schedule_first_load(guint delay_ms);
  void start_first_load(Window& w);

  static gboolean drain(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> lk(impl->mu);
      batch.swap(impl->tasks);
      impl->drain_scheduled = false;
    }
    ++impl->draining;
    for (auto& t : batch)
      if (t) t();
    --impl->draining;
    for (auto& [l, w] : impl->windows) impl->send_events(*w);
    return G_SOURCE_REMOVE;
  }

  void post(std::function<void()> task) {
    bool schedule = false;
    {
      std::lock_guard<std::mutex> lk(mu);
      tasks.push_back(std::move(task));
      if (!drain_scheduled) drain_scheduled = schedule = true;
    }
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
  }

  // The web views keep their storage (the pages' local storage, cookies,
  // caches) in `data_dir`, or, when that is empty, in "webview" under the
  // program's own data folder, never under WebKit's default folder named
  // after the executable.
  WebKitWebContext* context_for(std::filesystem::path data_dir) {
    if (data_dir.empty())
      if (auto own = user_data_dir()) data_dir = *own / data_folder::kWebview;
    const std::string key = data_dir.string();
    if (auto it = contexts.find(key); it != contexts.end()) return it->second;
    WebKitWebContext* ctx = nullptr;
    if (data_dir.empty()) {
      ctx = webkit_web_context_get_default();
    } else {
      const std::string cache = (data_dir / "cache").string();
      WebKitWebsiteDataManager* mgr = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
          WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", key.c_str(), "base-cache-directory",
          cache.c_str(), nullptr));
      ctx = webkit_web_context_new_with_website_data_manager(mgr);
      g_object_unref(mgr);
    }
    webkit_web_context_register_uri_scheme(ctx, kAppScheme, &Impl::serve_app, this, nullptr);
    webkit_web_context_register_uri_scheme(ctx, kAssetScheme, &Impl::serve_asset, this, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    for (const char* s : {kAppScheme, kAssetScheme}) {
      webkit_security_manager_register_uri_scheme_as_secure(sm, s);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, s);
    }
    contexts.emplace(key, ctx);
    return ctx;
  }

  static void serve_app(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const std::string path = request_path(webkit_uri_scheme_request_get_uri(request), kAppScheme);
    const auto& assets = impl->self->asset_server();
    if (!assets) {
      finish_with(request, 404, "text/plain", "", {});
      return;
    }
    AssetResponse r = assets->serve(path);
    finish_with(request, r.status, r.mime, std::move(r.body), r.headers);
  }

  // A file of the asset scope, or the byte range of it the request asks for
  // (media elements read that way). Only the checks and the opening happen
  // here; WebKit reads the answer's stream on GIO's worker threads.
  static void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const std::string path = request_path(webkit_uri_scheme_request_get_uri(request), kAssetScheme);
    auto file = impl->self->asset_scope().open(path);
    if (!file) {
      log::debug(kTarget, "asset request refused: {}", path);
      finish_with(request, 404, "text/plain", "", {});
      return;
    }
    SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
    const char* range = asked ? soup_message_headers_get_one(asked, "Range") : nullptr;
    const RangeAnswer answer =
        answer_range(range ? std::optional<std::string_view>(range) : std::nullopt, file->size());
    // The program's pages read these files too (CORS), and see the range
    // headers and the content type (a blob made from the answer takes it).
    const std::string mime(mime_type_of(percent_decode(path).value_or(path)));
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Access-Control-Allow-Origin", std::string(kAppScheme) + "://localhost"},
        {"Access-Control-Expose-Headers", "Accept-Ranges, Content-Range"},
        {"Accept-Ranges", "bytes"},
        {"Content-Type", mime}};
    if (!answer.content_range.empty()) headers.emplace_back("Content-Range", answer.content_range);
    if (answer.status == 416) {
      finish_with(request, 416, mime, "", headers);
      return;
    }
    GInputStream* in = file_range_stream_new(file->release(), answer.offset, answer.length);
    finish_with_stream(request, answer.status, mime, in, answer.length, headers);
    g_object_unref(in);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(w->view), "velto-impl"));
    CommandCall call;
    call.window = w->spec.label;
    // The message is {"cmd": name, "frame": address, "args": {...}} as text;
    // the call is judged by the address of the frame that sent it.
    gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    std::string message = text ? text : "";
    g_free(text);
    if (!parse_message(message, call)) {
      webkit_script_message_reply_return_error_message(reply, "malformed command message");
      return TRUE;
    }
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    CommandReply send = [impl, reply, js, answered](CommandOutcome outcome) {
      if (answered->exchange(true)) return;
      auto deliver = [reply, js, outcome = std::move(outcome)] {
        if (outcome) {
          JSCValue* v = jsc_value_new_string(js, outcome->c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
        } else {
          webkit_script_message_reply_return_error_message(reply, outcome.error().c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      };
      impl->post(std::move(deliver));
    };
    if (const auto& router = impl->self->command_router())
      router->route(call, send);
    else
      send(std::unexpected(CommandRouter::not_found_text(call.command)));
    return TRUE;
  }

  // Reads a JSON string of plain text starting at `i` (at its opening
  // quote); `i` ends after the closing quote. Escapes other than \", \\ and
  // \/ are refused: names and addresses never need them.
  static bool read_plain_string(std::string_view message, std::size_t& i, std::string& out) {
    if (i >= message.size() || message[i] != '"') return false;
    for (++i; i < message.size(); ++i) {
      const char c = message[i];
      if (c == '\\') {
        if (i + 1 >= message.size()) return false;
        const char n = message[++i];
        if (n != '"' && n != '\\' && n != '/') return false;
        out.push_back(n);
      } else if (c == '"') {
        ++i;
        return true;
      } else {
        out.push_back(c);
      }
    }
    return false;
  }

  // Reads {"cmd": text, "frame": text, "args": value} without a JSON library
  // of our own at this layer: the arguments are passed on as the JSON text
  // they were.
  static bool parse_message(const std::string& text, CommandCall& call) {
    // The bridge script always writes exactly this shape.
    const std::string_view message(text);
    auto expect = [&](std::size_t& i, std::string_view literal) {
      if (message.substr(i, literal.size()) != literal) return false;
      i += literal.size();
      return true;
    };
    std::size_t i = 0;
    std::string name, frame;
    if (!expect(i, "{\"cmd\":") || !read_plain_string(message, i, name)) return false;
    if (!expect(i, ",\"frame\":") || !read_plain_string(message, i, frame)) return false;
    if (!expect(i, ",\"args\":")) return false;
    std::string args(message.substr(i));
    if (args.empty() || args.back() != '}') return false;
    args.pop_back();
    call.command = std::move(name);
    call.page_url = std::move(frame);
    call.args_json = std::move(args);
    return true;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(w->view), "velto-impl"));
    WindowEvent e;
    e.kind = WindowEvent::Kind::CloseRequested;
    if (impl->self->deliver_window_event(w->spec.label, e)) return TRUE;
    return FALSE;  // the window is destroyed
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(w->view), "velto-impl"));
    const std::string label = w->spec.label;
    if (w->ucm) g_object_unref(w->ucm);
    w->ucm = nullptr;
    if (w->redraw_source) g_source_remove(w->redraw_source);
    end_drag(*w);
    const bool loading_first = w->first_load_started && !w->first_load_done;
    impl->windows.erase(label);
    if (loading_first) impl->schedule_first_load(0);
  }

  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->accelerators_disabled) return FALSE;
    const guint key = gdk_keyval_to_lower(event->keyval);
    const bool ctrl = (event->state & GDK_CONTROL_MASK) != 0;
    if (key == GDK_KEY_F5 || key == GDK_KEY_F3 || key == GDK_KEY_F7 || key == GDK_KEY_F12) return TRUE;
    if (ctrl && (key == GDK_KEY_r || key == GDK_KEY_f || key == GDK_KEY_p || key == GDK_KEY_u || key == GDK_KEY_g ||
                 key == GDK_KEY_plus || key == GDK_KEY_minus || key == GDK_KEY_0))
      return TRUE;
    return FALSE;
  }

  static void on_theme(GtkSettings* settings, GParamSpec*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const bool dark = prefers_dark(settings);
    // Two notifications of one change (the preference and the theme name)
    // make one event.
    if (impl->theme_dark.exchange(dark ? 1 : 0) == (dark ? 1 : 0)) return;
    std::vector<std::string> labels;
    for (const auto& [l, w] : impl->windows) labels.push_back(l);
    for (const auto& l : labels) {
      WindowEvent e;
      e.kind = WindowEvent::Kind::ThemeChanged;
      e.dark = dark;
      impl->self->deliver_window_event(l, e);
    }
  }

  // Hands an event to the bridge of a view that shows one of the program's
  // pages; any other page gets nothing. Inside a turn of the task queue the
  // event waits in the outbox until the turn ends (or the page is called
  // otherwise), so that events emitted together reach the page in one call.
  void deliver_event(Window& w, const EventMessage& m) {
    if (!w.page_loaded) {
      // A page that has not begun to load is wanted now.
      if (!w.first_load_started && !w.first_url.empty()) start_first_load(w);
      if (std::ranges::find(w.spec.state_events, m.event) != w.spec.state_events.end())
        std::erase_if(w.held, [&](const EventMessage& h) { return h.event == m.event; });
      if (w.held.size() == kMaxHeldEvents) w.held.pop_front();
      w.held.push_back(m);
      return;
    }
    w.outbox.push_back(m);
    if (draining == 0) send_events(w);
  }

  // Sends the window's outbox to its page, in order, in one call.
  static void send_events(Window& w) {
    if (w.outbox.empty()) return;
    std::vector<EventMessage> events;
    events.swap(w.outbox);
    if (!w.page_loaded || !is_app_page(webkit_web_view_get_uri(w.view))) return;
    const std::string script = deliver_script(events);
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld,
                                        nullptr, nullptr, nullptr, nullptr);
    if (w.spec.transparent && std::ranges::any_of(events, [&](const EventMessage& m) {
          return std::ranges::find(w.spec.layout_keeping_events, m.event) == w.spec.layout_keeping_events.end();
        }))
      redraw_when_settled(w);
  }

  // Drawn without compositing (as where there is no GPU), WebKit lays each
  // update of a view over the drawing it keeps, so where a see-through page
  // turns transparent (a card that narrows or fades) the old colour stays.
  // Once the page has settled after an event that may change its layout
  // (its transitions last under half a second; the view's layout-keeping
  // events, such as the overlay's levels, do not count),
  // the view is made one pixel wider for a moment: WebKit then draws the
  // whole page anew into a fresh drawing, once at each size.
  // The pending step is removed with the window, so it may hold the window.
  static constexpr guint kSettleMs = 600, kWiderMs = 100;
  static void redraw_when_settled(Window& w) {
    if (w.redraw_source) g_source_remove(w.redraw_source);
    set_widened(w, false);
    w.redraw_source = g_timeout_add(kSettleMs, &Impl::redraw_step, &w);
  }
  static void set_widened(Window& w, bool wider) {
    if (w.widened == wider) return;
    w.widened = wider;
    GtkWidget* view = GTK_WIDGET(w.view);
    gtk_widget_set_size_request(view, wider ? gtk_widget_get_allocated_width(view) + 1 : -1, -1);
  }
  static gboolean redraw_step(gpointer data) {
    Window& w = *static_cast<Window*>(data);
    const bool widen = !w.widened;
    set_widened(w, widen);
    w.redraw_source = widen ? g_timeout_add(kWiderMs, &Impl::redraw_step, &w) : 0;
    return G_SOURCE_REMOVE;
  }

  // Navigation stays on the program's own pages. A link the user follows to
  // an http(s) address opens in the system's browser instead; everything
  // else (script-driven navigation, new windows, other schemes) is refused.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* w = static_cast<Window*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_page(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    const std::string_view u(uri ? uri : "");
    const bool web = u.starts_with("https://") || u.starts_with("http://");
    if (web && webkit_navigation_action_is_user_gesture(action)) {
      GError* error = nullptr;
      if (g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        log::info(kTarget, "Opened a link of window '{}' in the system's browser", w->spec.label);
      } else {
        log::warn(kTarget, "Could not open a link of window '{}' in the system's browser: {}", w->spec.label,
                  error ? error->message : "no handler");
      }
      if (error) g_error_free(error);
      return TRUE;
    }
    log::warn(kTarget, "Refused a navigation of window '{}' away from the program's pages", w->spec.label);
    return TRUE;
  }

  // ---- Files dropped on a window --------------------------------------------------------
  //
  // A drag that offers "text/uri-list" and comes from another program is
  // the shell's own: the page hears of it as "drag-drop-event" and the web
  // view never sees it (it would try to open the file). Drags that start
  // inside the program, and drags of anything else, stay the web view's.

  static Window* window_of(gpointer data) { return static_cast<Window*>(data); }

  // A page's events wait while it loads and reach it, in order, once it has
  // loaded (its scripts have run and listen).
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    Window& w = *window_of(data);
    if (event == WEBKIT_LOAD_STARTED) {
      send_events(w);  // what was sent to the page it leaves
      w.page_loaded = false;
    } else if (event == WEBKIT_LOAD_FINISHED) {
      if (!w.first_load_done) {
        w.first_load_done = true;
        impl_of(w)->schedule_first_load(kNextFirstLoadMs);
      }
      w.page_loaded = true;
      for (auto& m : w.held) w.outbox.push_back(std::move(m));
      w.held.clear();
      if (impl_of(w)->draining == 0) send_events(w);
    }
  }
  // The view's web process went away (it crashed or was ended), and its page
  // with it. The page is loaded anew, unless the process ended again within
  // 10 s of the last time, which would only repeat.
  static void on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    Window& w = *window_of(data);
    if (impl_of(w)->exit_requested) return;  // the program is ending, and its pages with it
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "was ended";
    const gint64 now = g_get_monotonic_time();
    if (w.reloaded_at != 0 && now - w.reloaded_at < 10 * G_USEC_PER_SEC) {
      log::error(kTarget, "The web process of window '{}' {} again; its page is not loaded anew", w.spec.label, why);
      return;
    }
    w.reloaded_at = now;
    log::warn(kTarget, "The web process of window '{}' {}; loading its page anew", w.spec.label, why);
    w.page_loaded = false;
    if (w.first_load_started) webkit_web_view_load_uri(view, w.first_url.c_str());
  }

  static Impl* impl_of(Window& w) { return static_cast<Impl*>(g_object_get_data(G_OBJECT(w.view), "velto-impl")); }

  static GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

  static bool offers_files(GdkDragContext* context) {
    if (gtk_drag_get_source_widget(context) != nullptr) return false;  // from inside the program
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next)
      if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
    return false;
  }

  static void end_drag(Window& w) {
    if (w.drag.context) g_object_unref(w.drag.context);
    w.drag = FileDrag{};
  }

  static void begin_drag(Window& w, GtkWidget* view, GdkDragContext* context, guint time) {
    end_drag(w);
    w.drag.context = GDK_DRAG_CONTEXT(g_object_ref(context));
    w.drag.requested = true;
    gtk_drag_get_data(view, context, uri_list_atom(), time);
  }

  // The drag the window follows, begun here when it is new and of files
  // from elsewhere (false: not the shell's, the web view's own), with the
  // pointer at x, y; a leave just before this is void.
  static bool track(Window& w, GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time) {
    if (w.drag.context != context) {
      if (!offers_files(context)) return false;
      begin_drag(w, view, context, time);
    }
    w.drag.leave_pending = false;
    const int scale = gtk_widget_get_scale_factor(view);
    w.drag.x = x * scale;
    w.drag.y = y * scale;
    return true;
  }

  // Sends one "drag-drop-event" to the window's page.
  static void send_drag_event(Window& w, std::string_view type, bool with_paths, bool with_position) {
    json::Object payload{{"type", json::Value(type)}};
    if (with_paths) {
      json::Array paths;
      for (const auto& p : w.drag.paths) paths.emplace_back(p);
      payload.emplace("paths", json::Value(std::move(paths)));
    }
    if (with_position)
      payload.emplace("position", json::Value(json::Object{{"x", json::Value(w.drag.x)}, {"y", json::Value(w.drag.y)}}));
    impl_of(w)->deliver_event(w, event_message("drag-drop-event", json::Value(std::move(payload)).to_string(), w.spec.label));
  }

  static void finish_drop(Window& w) {
    send_drag_event(w, "drop", true, true);
    gtk_drag_finish(w.drag.context, !w.drag.paths.empty(), FALSE, w.drag.drop_time);
    end_drag(w);
  }

  // The action asked of the source: a copy where it offers one (the
  // files stay where they are).
  static GdkDragAction drop_action(GdkDragContext* context) {
    const GdkDragAction offered = gdk_drag_context_get_actions(context);
    if (offered & GDK_ACTION_COPY) return GDK_ACTION_COPY;
    return gdk_drag_context_get_suggested_action(context);
  }

  static gboolean on_drag_motion(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time,
                                 gpointer data) {
    Window& w = *window_of(data);
    if (!track(w, view, context, x, y, time)) return FALSE;
    if (w.drag.have_paths) send_drag_event(w, "over", false, true);
    gdk_drag_status(context, drop_action(context), time);
    return TRUE;
  }

  static void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
    Window& w = *window_of(data);
    if (w.drag.context != context) return;
    // GTK also sends a leave right before a drop: the leave counts only
    // when no drop follows it in the same turn.
    w.drag.leave_pending = true;
    struct Later {
      Impl* impl;
      std::string label;
      GdkDragContext* context;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* l = static_cast<Later*>(p);
          Window* w = l->impl->find(l->label);
          if (w && w->drag.context == l->context && w->drag.leave_pending && !w->drag.dropped) {
            if (w->drag.have_paths) send_drag_event(*w, "leave", false, false);
            end_drag(*w);
          }
          return G_SOURCE_REMOVE;
        },
        new Later{impl_of(w), w.spec.label, context}, [](gpointer p) { delete static_cast<Later*>(p); });
  }

  static gboolean on_drag_drop(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time,
                               gpointer data) {
    Window& w = *window_of(data);
    if (!track(w, view, context, x, y, time)) return FALSE;
    w.drag.dropped = true;
    w.drag.drop_time = time;
    if (w.drag.have_paths) finish_drop(w);
    return TRUE;
  }

  static void on_drag_data(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint, gpointer data) {
    Window& w = *window_of(data);
    if (w.drag.context != context || w.drag.have_paths) return;
    g_signal_stop_emission_by_name(view, "drag-data-received");
    // Local files only, as the paths they are on this computer.
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
      for (gchar** u = uris; *u != nullptr; ++u)
        if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
          w.drag.paths.emplace_back(path);
          g_free(path);
        }
      g_strfreev(uris);
    }
    w.drag.have_paths = true;
    if (w.drag.dropped) {
      finish_drop(w);
      return;
    }
    send_drag_event(w, "enter", true, true);
  }

  static std::optional<MonitorInfo> describe(GdkMonitor* m) {
    if (m == nullptr) return std::nullopt;
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    const int scale = gdk_monitor_get_scale_factor(m);
    MonitorInfo info;
    info.x = g.x * scale;
    info.y = g.y * scale;
    info.width = g.width * scale;
    info.height = g.height * scale;
    info.scale = scale;
    return info;
  }
};

std::shared_ptr<GtkShell> GtkShell::create(Options options) {
  // Only whether the display answers is decided here; GTK itself starts in
  // run(), so that a launch that is only forwarded to the running instance
  // ends without paying for it.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  XCloseDisplay(display);
  return std::shared_ptr<GtkShell>(new GtkShell(std::move(options)));
}

GtkShell::GtkShell(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->options = std::move(options);
  impl_->loop = g_main_loop_new(nullptr, FALSE);
}

GtkShell::~GtkShell() {
  impl_->instance.reset();
  if (impl_->first_load_source != 0) g_source_remove(impl_->first_load_source);
  if (gdk_display_get_default() != nullptr)
    if (GtkSettings* settings = gtk_settings_get_default()) g_signal_handlers_disconnect_by_data(settings, impl_.get());
  std::vector<GtkWidget*> toplevels;
  // A view made by create_view is destroyed on its own; its window
  // belongs to whoever made it.
  for (auto& [l, w] : impl_->windows) toplevels.push_back(w->window ? w->window : GTK_WIDGET(w->view));
  for (auto* t : toplevels) gtk_widget_destroy(t);
  g_main_loop_unref(impl_->loop);
}

void GtkShell::register_service(std::string_view name) { impl_->services.emplace_back(name); }
std::vector<std::string> GtkShell::services() const { return impl_->services; }

InstanceOutcome GtkShell::register_single_instance(const ForwardedLaunch& self,
                                                   std::function<void(ForwardedLaunch)> on_forward) {
  auto [outcome, inst] = acquire_single_instance(
      impl_->options.instance_dir, impl_->options.warn, nullptr, self,
      [this](std::function<void()> t) { post(std::move(t)); }, std::move(on_forward), impl_->options.claim);
  if (inst) impl_->instance = std::move(inst);
  return outcome;
}

int GtkShell::run(std::function<void()> on_start) {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  if (const WindowIcon& icon = default_window_icon();
      icon.width > 0 && icon.height > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
    GdkPixbuf* view = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                               icon.height, icon.width * 4, nullptr, nullptr);
    GdkPixbuf* pixbuf = gdk_pixbuf_copy(view);  // GTK keeps pixels of its own
    g_object_unref(view);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
  if (GtkSettings* settings = gtk_settings_get_default()) {
    impl_->theme_dark.store(prefers_dark(settings) ? 1 : 0);
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(&Impl::on_theme), impl_.get());
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(&Impl::on_theme), impl_.get());
  }
  if (on_start) post(std::move(on_start));
  if (!impl_->exit_requested) g_main_loop_run(impl_->loop);
  impl_->instance.reset();
  return impl_->exit_status;
}

void GtkShell::request_exit(int status) {
  if (impl_->exit_requested.exchange(true)) return;
  impl_->exit_status = status;
  g_main_loop_quit(impl_->loop);
  // A message box holds the main thread in a loop of its own: it closes, so
  // that the code that showed it goes on to its end.
  if (impl_->error_dialog_up) {
    impl_->post([impl = impl_.get()] {
      if (impl->error_dialog) gtk_dialog_response(GTK_DIALOG(impl->error_dialog), GTK_RESPONSE_DELETE_EVENT);
    });
  }
}

void GtkShell::post(std::function<void()> task) { impl_->post(std::move(task)); }

void GtkShell::exit_when_readable(int fd, int status) {
  struct Watch {
    GtkShell* shell;
    int status;
  };
  g_unix_fd_add_full(
      G_PRIORITY_HIGH, fd, G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        // What the program has taken before the signal is acted on before
        // the loop ends: the tasks posted so far (a forwarded "--cancel",
        // say) run first, then, on a later turn, every source already due
        // at the default priority (a tray click the menu server has
        // answered and activates on its next turn; input events read from
        // the display). Only then does the loop end.
        GtkShell* shell = w->shell;
        const int status = w->status;
        shell->post([shell, status] {
          struct Exit {
            GtkShell* shell;
            int status;
          };
          g_timeout_add_full(
              G_PRIORITY_DEFAULT, 0,
              [](gpointer data) -> gboolean {
                auto* e = static_cast<Exit*>(data);
                e->shell->request_exit(e->status);
                return G_SOURCE_REMOVE;
              },
              new Exit{shell, status}, [](gpointer p) { delete static_cast<Exit*>(p); });
        });
        return G_SOURCE_REMOVE;
      },
      new Watch{this, status}, [](gpointer p) { delete static_cast<Watch*>(p); });
}

void GtkShell::emit(std::string_view event, std::string_view payload_json) {
  post([impl = impl_.get(), m = event_message(event, payload_json)] {
    for (auto& [l, w] : impl->windows) impl->deliver_event(*w, m);
  });
}

void GtkShell::emit_to(std::string_view label, std::string_view event, std::string_view payload_json) {
  post([impl = impl_.get(), m = event_message(event, payload_json, label)] {
    if (auto* w = impl->find(m.target)) impl->deliver_event(*w, m);
    // The pages that listen for this window's events.
    for (const auto& [key, count] : impl->watches) {
      const auto& [watcher, target, name] = key;
      if (target != m.target || name != m.event || watcher == m.target) continue;
      if (auto* w = impl->find(watcher)) impl->deliver_event(*w, m);
    }
  });
}

void GtkShell::watch_events(std::string_view watcher, std::string_view target, std::string_view event, bool on) {
  auto key = std::make_tuple(std::string(watcher), std::string(target), std::string(event));
  auto it = impl_->watches.find(key);
  if (on) {
    ++impl_->watches[key];
  } else if (it != impl_->watches.end() && --it->second == 0) {
    impl_->watches.erase(it);
  }
}

void GtkShell::add_init_script(std::string script) { impl_->init_scripts.push_back(std::move(script)); }

std::expected<GtkShell::Impl::Window*, std::string> GtkShell::Impl::make_view(const WindowSpec& spec) {
  if (find(spec.label)) return std::unexpected("a window with label `" + spec.label + "` already exists");
  auto w = std::make_unique<Window>();
  w->spec = spec;
  Window* wp = w.get();

  WebKitWebContext* ctx = context_for(spec.data_directory);
  w->ucm = webkit_user_content_manager_new();
  WebKitUserScript* page = webkit_user_script_new(page_script_for(spec.label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm, page);
  webkit_user_script_unref(page);
  WebKitUserScript* bridge =
      webkit_user_script_new_for_world(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm, bridge);
  webkit_user_script_unref(bridge);
  for (const auto& text : init_scripts) {
    WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->ucm, script);
    webkit_user_script_unref(script);
  }
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, kHandler, kBridgeWorld)) {
    g_object_unref(w->ucm);
    return std::unexpected(std::string("cannot register the command channel"));
  }
  g_signal_connect(w->ucm, "script-message-with-reply-received::velto", G_CALLBACK(&Impl::on_message), wp);

  // Each view has a web process of its own. Pages of views related to one
  // another share a process, but then a page shown in a window while the
  // other's window is hidden at times never draws (a recording overlay
  // started with the main window hidden stayed blank).
  // Its settings are made before the view, so that the web process draws
  // as they say from its first page on. The pages are drawn by the web
  // process into memory, only where they changed, never through OpenGL: a
  // small interface costs less that way than a GL context per view, its
  // buffers and, without a GPU, a software GL renderer redrawing whole
  // windows.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE, nullptr);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", w->ucm,
                                         "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_set_data(G_OBJECT(w->view), "velto-impl", this);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), wp);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), wp);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_ended), wp);
  g_signal_connect(w->view, "drag-motion", G_CALLBACK(&Impl::on_drag_motion), wp);
  g_signal_connect(w->view, "drag-leave", G_CALLBACK(&Impl::on_drag_leave), wp);
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), wp);
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(&Impl::on_drag_data), wp);
  if (spec.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  if (!spec.focusable) gtk_widget_set_can_focus(GTK_WIDGET(w->view), FALSE);
  windows.emplace(spec.label, std::move(w));
  return wp;
}

void GtkShell::Impl::load_later(const WindowSpec& spec) {
  // Starting the first load starts the web process, which takes long; it
  // runs once the current task and the pending redraws are done, so that
  // creating and showing windows is not held up by it. The views' first
  // loads run one after the other, in the order the views were made, each
  // kNextFirstLoadMs after the one before has loaded: the first window's
  // page, which the user waits for, has the machine to itself while it
  // starts. An event for a view that waits starts its load at once.
  Window* w = find(spec.label);
  if (w == nullptr) return;
  w->first_url = std::string(kAppScheme) + "://localhost";
  if (spec.url.empty() || spec.url.front() != '/') w->first_url += "/";
  w->first_url += spec.url;
  first_loads.push_back(spec.label);
  if (first_load_source != 0) return;  // the next start is set already
  for (const auto& [l, other] : windows)
    if (other->first_load_started && !other->first_load_done) return;
  schedule_first_load(0);
}

void GtkShell::Impl::schedule_first_load(guint delay_ms) {
  if (first_load_source != 0) g_source_remove(first_load_source);
  auto start = [](gpointer data) -> gboolean {
    auto* impl = static_cast<Impl*>(data);
    impl->first_load_source = 0;
    while (!impl->first_loads.empty()) {
      Window* w = impl->find(impl->first_loads.front());
      impl->first_loads.pop_front();
      if (w != nullptr && !w->first_load_started) {
        impl->start_first_load(*w);
        break;
      }
    }
    return G_SOURCE_REMOVE;
  };
  first_load_source = delay_ms == 0 ? g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, start, this, nullptr)
                                    : g_timeout_add_full(G_PRIORITY_DEFAULT_IDLE, delay_ms, start, this, nullptr);
}

void GtkShell::Impl::start_first_load(Window& w) {
  w.first_load_started = true;
  webkit_web_view_load_uri(w.view, w.first_url.c_str());
}

std::expected<void, std::string> GtkShell::create_window(const WindowSpec& spec) {
  auto made = impl_->make_view(spec);
  if (!made) return std::unexpected(made.error());
  Impl::Window* wp = *made;

  wp->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(wp->window);
  gtk_window_set_title(win, spec.title.c_str());
  set_window_class(wp->window, spec.label, "velto");
  if (spec.width > 0 && spec.height > 0) gtk_window_set_default_size(win, spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(win, spec.resizable);
  gtk_window_set_decorated(win, spec.decorations);
  gtk_window_set_keep_above(win, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, spec.skip_taskbar);
  if (!spec.maximizable) gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
  if (!spec.focusable) {
    gtk_window_set_accept_focus(win, FALSE);
    gtk_window_set_focus_on_map(win, FALSE);
  }
  if (spec.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(wp->window);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(wp->window, rgba);
    gtk_widget_set_app_paintable(wp->window, TRUE);
  }
  gtk_container_add(GTK_CONTAINER(wp->window), GTK_WIDGET(wp->view));
  g_signal_connect(wp->window, "delete-event", G_CALLBACK(&Impl::on_delete), wp);
  g_signal_connect(wp->window, "destroy", G_CALLBACK(&Impl::on_destroy), wp);
  g_signal_connect(wp->window, "key-press-event", G_CALLBACK(&Impl::on_key), wp);
  gtk_widget_show(GTK_WIDGET(wp->view));
  gtk_widget_realize(wp->window);

  if (spec.visible) gtk_widget_show(wp->window);
  impl_->load_later(spec);
  return {};
}

std::expected<GtkWidget*, std::string> GtkShell::create_view(const WindowSpec& spec) {
  auto made = impl_->make_view(spec);
  if (!made) return std::unexpected(made.error());
  Impl::Window* wp = *made;
  // The record lives as long as the view, wherever the caller puts it.
  g_signal_connect(wp->view, "destroy", G_CALLBACK(&Impl::on_destroy), wp);
  g_signal_connect(wp->view, "key-press-event", G_CALLBACK(&Impl::on_key), wp);
  impl_->load_later(spec);
  return GTK_WIDGET(wp->view);
}

bool GtkShell::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

std::vector<std::string> GtkShell::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [l, w] : impl_->windows) out.push_back(l);
  return out;
}

namespace {
std::unexpected<std::string> no_window(std::string_view label) {
  return std::unexpected("window not found: " + std::string(label));
}
}  // namespace

std::expected<void, std::string> GtkShell::unminimize_window(std::string_view label) {
  auto* w = impl_->find(label);
  if (!w) return no_window(label);
  if (GtkWidget* top = Impl::toplevel(*w)) gtk_window_deiconify(GTK_WINDOW(top));
  return {};
}

std::expected<void, std::string> GtkShell::show_window(std::string_view label) {
  auto* w = impl_->find(label);
  if (!w) return no_window(label);
  if (GtkWidget* top = Impl::toplevel(*w)) gtk_widget_show(top);
  return {};
}

std::expected<void, std::string> GtkShell::focus_window(std::string_view label) {
  auto* w = impl_->find(label);
  if (!w) return no_window(label);
  GtkWidget* top = Impl::toplevel(*w);
  if (!w->spec.focusable || top == nullptr) return {};
  GdkWindow* gw = gtk_widget_get_window(top);
  guint32 stamp = GDK_CURRENT_TIME;
  if (gw != nullptr && GDK_IS_X11_WINDOW(gw)) stamp = gdk_x11_get_server_time(gw);
  gtk_window_present_with_time(GTK_WINDOW(top), stamp);
  return {};
}

std::expected<void, std::string> GtkShell::hide_window(std::string_view label) {
  auto* w = impl_->find(label);
  if (!w) return no_window(label);
  if (GtkWidget* top = Impl::toplevel(*w)) gtk_widget_hide(top);
  return {};
}

std::expected<void, std::string> GtkShell::destroy_window(std::string_view label) {
  auto* w = impl_->find(label);
  if (!w) return no_window(label);
  // The "destroy" handler forgets the window (and starts the next page's
  // first load when this one was loading). A view placed in a window of
  // someone else's goes alone.
  gtk_widget_destroy(w->window != nullptr ? w->window : GTK_WIDGET(w->view));
  return {};
}

std::optional<MonitorInfo> GtkShell::window_monitor(std::string_view label) const {
  auto* w = impl_->find(label);
  GtkWidget* top = w ? Impl::toplevel(*w) : nullptr;
  if (!top) return std::nullopt;
  GdkWindow* gw = gtk_widget_get_window(top);
  if (gw == nullptr) return std::nullopt;
  return Impl::describe(gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw));
}

std::optional<MonitorInfo> GtkShell::primary_monitor() const {
  GdkDisplay* d = gdk_display_get_default();
  if (d == nullptr) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  if (m == nullptr && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  return Impl::describe(m);
}

std::expected<void, std::string> GtkShell::set_window_size(std::string_view label, double width, double height) {
  auto* w = impl_->find(label);
  if (!w) return no_window(label);
  GtkWidget* top = Impl::toplevel(*w);
  if (!top) return no_window(label);
  const int wi = static_cast<int>(width + 0.5), hi = static_cast<int>(height + 0.5);
  gtk_window_set_default_size(GTK_WINDOW(top), wi, hi);
  gtk_window_resize(GTK_WINDOW(top), wi, hi);
  return {};
}

std::expected<void, std::string> GtkShell::center_window(std::string_view label) {
  auto* w = impl_->find(label);
  GtkWidget* top = w ? Impl::toplevel(*w) : nullptr;
  if (!top) return no_window(label);
  auto m = window_monitor(label);
  if (!m) m = primary_monitor();
  if (!m) return std::unexpected(std::string("no monitor"));
  int ww = 0, wh = 0;
  gtk_window_get_default_size(GTK_WINDOW(top), &ww, &wh);
  if (ww <= 0 || wh <= 0) gtk_window_get_size(GTK_WINDOW(top), &ww, &wh);
  const double scale = m->scale > 0 ? m->scale : 1.0;
  const int mx = static_cast<int>(m->x / scale), my = static_cast<int>(m->y / scale);
  const int mw = static_cast<int>(m->width / scale), mh = static_cast<int>(m->height / scale);
  gtk_window_move(GTK_WINDOW(top), mx + (mw - ww) / 2, my + (mh - wh) / 2);
  return {};
}

std::expected<void, std::string> GtkShell::disable_browser_accelerators(std::string_view label) {
  auto* w = impl_->find(label);
  if (!w) return std::unexpected(std::string("no web view for window ") + std::string(label));
  w->accelerators_disabled = true;
  return {};
}

std::expected<void, std::string> GtkShell::set_window_theme(std::string_view label, std::optional<bool> dark) {
  if (!impl_->find(label)) return std::unexpected("no window with label `" + std::string(label) + "`");
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return std::unexpected(std::string("GTK has no settings for this display"));
  if (dark) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", *dark ? TRUE : FALSE, nullptr);
  } else {
    // Back to what the desktop (XSETTINGS, settings.ini) says.
    gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
  }
  return {};
}

std::optional<bool> GtkShell::window_theme_dark(std::string_view) const {
  const int dark = impl_->theme_dark.load();
  if (dark < 0) return std::nullopt;
  return dark == 1;
}

std::expected<void, std::string> GtkShell::open_path(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::unexpected(path.string() + ": No such file or directory");
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return std::unexpected("cannot form a URI for " + path.string());
  GError* error = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!ok) {
    std::string message = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  return {};
}

std::expected<void, LaunchError> GtkShell::launch_application(std::string_view desktop_id) {
  const std::string id(desktop_id);
  GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str());
  if (info == nullptr) return std::unexpected(LaunchError{LaunchError::Kind::NotInstalled, id + ": not installed"});
  GError* error = nullptr;
  // GLib starts the program detached and reaps it; nothing waits for it.
  const gboolean ok = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
  g_object_unref(info);
  if (!ok) {
    std::string message = error ? error->message : "cannot start " + id;
    if (error) g_error_free(error);
    return std::unexpected(LaunchError{LaunchError::Kind::Failed, message});
  }
  return {};
}

void GtkShell::call_page_function(std::string_view label, std::string body,
                                  std::function<void(std::expected<std::string, std::string>)> done) {
  post([impl = impl_.get(), label = std::string(label), body = std::move(body), done = std::move(done)]() mutable {
    auto* w = impl->find(label);
    if (!w) {
      done(std::unexpected("window not found: " + label));
      return;
    }
    // Events sent before this call reach the page before it.
    Impl::send_events(*w);
    using Done = std::function<void(std::expected<std::string, std::string>)>;
    auto* cb = new Done(std::move(done));
    const std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
    webkit_web_view_call_async_javascript_function(
        w->view, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done> cb(static_cast<Done*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            std::string message = error ? error->message : "script failed";
            if (error) g_error_free(error);
            (*cb)(std::unexpected(message));
            return;
          }
          gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
          std::string out = text ? text : "null";
          g_free(text);
          g_object_unref(value);
          (*cb)(std::move(out));
        },
        cb);
  });
}

std::expected<std::filesystem::path, std::string> GtkShell::app_data_dir() const { return user_data_dir(); }
std::expected<std::filesystem::path, std::string> GtkShell::app_log_dir() const { return user_log_dir(); }
std::expected<std::filesystem::path, std::string> GtkShell::app_config_dir() const { return user_config_dir(); }

// ---- Opener, dialogs and window queries ------------------------------------------------

std::expected<void, std::string> GtkShell::open_url(std::string_view url) {
  GError* error = nullptr;
  const std::string u(url);
  if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  return {};
}

namespace {

// "*.[mM][pP]3": GTK's patterns compare letters with their case.
std::string any_case_pattern(std::string_view extension) {
  std::string out = "*.";
  for (char c : extension) {
    const char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
    if (lower != upper) {
      out += '[';
      out += lower;
      out += upper;
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

struct DialogJob {
  GtkFileChooserNative* chooser = nullptr;
  std::function<void(FileDialogResult)> done;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(data));
  FileDialogResult result = std::optional<std::vector<std::filesystem::path>>{};
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::filesystem::path> paths;
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) {
      gchar* path = g_file_get_path(G_FILE(f->data));
      if (path != nullptr) paths.emplace_back(path);
      g_free(path);
    }
    g_slist_free_full(files, g_object_unref);
    result = std::optional<std::vector<std::filesystem::path>>(std::move(paths));
  }
  g_object_unref(job->chooser);
  job->done(std::move(result));
}

}  // namespace

void GtkShell::show_file_dialog(std::string_view parent, FileDialogRequest request,
                                std::function<void(FileDialogResult)> done) {
  auto* w = impl_->find(parent);
  GtkWidget* top = w ? Impl::toplevel(*w) : nullptr;
  const GtkFileChooserAction action =
      request.save ? GTK_FILE_CHOOSER_ACTION_SAVE
                   : (request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  // Without a title of its own the chooser takes its window's (the
  // program's name), not the name of the executable.
  std::string title = request.title;
  const char* window_title = top ? gtk_window_get_title(GTK_WINDOW(top)) : nullptr;
  if (title.empty() && window_title) title = window_title;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(),
                                                              top ? GTK_WINDOW(top) : nullptr, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, request.multiple && !request.save);
  gtk_file_chooser_set_local_only(fc, TRUE);
  if (request.save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  for (const auto& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& e : f.extensions) {
      if (e == "*")
        gtk_file_filter_add_pattern(filter, "*");
      else
        gtk_file_filter_add_pattern(filter, any_case_pattern(e).c_str());
    }
    gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
  }
  if (!request.default_path.empty()) {
    std::error_code ec;
    if (std::filesystem::is_directory(request.default_path, ec)) {
      gtk_file_chooser_set_current_folder(fc, request.default_path.c_str());
    } else if (request.save) {
      if (request.default_path.has_parent_path())
        gtk_file_chooser_set_current_folder(fc, request.default_path.parent_path().c_str());
      gtk_file_chooser_set_current_name(fc, request.default_path.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(fc, request.default_path.c_str());
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), top != nullptr);
  auto* job = new DialogJob{chooser, std::move(done)};
  g_signal_connect(chooser, "response", G_CALLBACK(&on_dialog_response), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkShell::show_error_dialog(std::string text, std::string detail, std::chrono::seconds bound) {
  impl_->error_dialog_up = true;
  if (impl_->exit_requested) {
    // The program is ending already (a termination signal): no box.
    impl_->error_dialog_up = false;
    return;
  }
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", text.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  if (!program_name().empty()) gtk_window_set_title(GTK_WINDOW(dialog), program_name().c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // Nobody at the screen: the box closes itself after the bound.
  const guint timer = g_timeout_add_seconds(
      static_cast<guint>(std::max<std::chrono::seconds::rep>(bound.count(), 1)),
      +[](gpointer d) -> gboolean {
        gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_DELETE_EVENT);
        return G_SOURCE_REMOVE;
      },
      dialog);
  impl_->error_dialog = dialog;
  gtk_dialog_run(GTK_DIALOG(dialog));
  impl_->error_dialog = nullptr;
  impl_->error_dialog_up = false;
  if (GSource* source = g_main_context_find_source_by_id(nullptr, timer)) g_source_destroy(source);
  gtk_widget_destroy(dialog);
}

std::optional<WindowInfo> GtkShell::window_info(std::string_view label) const {
  auto* w = impl_->find(label);
  GtkWidget* top = w ? Impl::toplevel(*w) : nullptr;
  if (top == nullptr) return std::nullopt;
  GtkWindow* win = GTK_WINDOW(top);
  WindowInfo i;
  const gchar* title = gtk_window_get_title(win);
  i.title = title ? title : "";
  i.visible = gtk_widget_get_visible(top);
  i.focused = gtk_window_is_active(win);
  i.decorated = gtk_window_get_decorated(win);
  i.resizable = gtk_window_get_resizable(win);
  i.maximizable = w->spec.maximizable;
  i.always_on_top = w->spec.always_on_top;
  i.closable = gtk_window_get_deletable(win);
  const int scale = gtk_widget_get_scale_factor(top);
  i.scale = scale;
  int width = 0, height = 0;
  gtk_window_get_size(win, &width, &height);
  i.inner_width = i.outer_width = width * scale;
  i.inner_height = i.outer_height = height * scale;
  if (GdkWindow* gw = gtk_widget_get_window(top)) {
    const GdkWindowState state = gdk_window_get_state(gw);
    i.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    i.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    i.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    i.always_on_top = i.always_on_top || (state & GDK_WINDOW_STATE_ABOVE) != 0;
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    i.inner_x = x * scale;
    i.inner_y = y * scale;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gw, &frame);
    i.outer_x = frame.x * scale;
    i.outer_y = frame.y * scale;
    i.outer_width = frame.width * scale;
    i.outer_height = frame.height * scale;
  }
  if (GtkSettings* settings = gtk_widget_get_settings(top)) i.dark = prefers_dark(settings);
  return i;
}

void set_window_class(GtkWidget* window, const std::string& name, const std::string& class_name) {
  struct Names {
    std::string name;
    std::string class_name;
  };
  auto apply = +[](GtkWidget* w, gpointer data) {
    auto* names = static_cast<Names*>(data);
    GdkWindow* gdk_window = gtk_widget_get_window(w);
    if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return;
    XClassHint hint{const_cast<char*>(names->name.c_str()), const_cast<char*>(names->class_name.c_str())};
    XSetClassHint(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window), &hint);
  };
  auto* names = new Names{name, class_name};
  if (gtk_widget_get_realized(window)) apply(window, names);
  g_signal_connect_data(window, "realize", G_CALLBACK(apply), names,
                        [](gpointer data, GClosure*) { delete static_cast<Names*>(data); }, G_CONNECT_AFTER);
}

}  // namespace velto::platform::shell
