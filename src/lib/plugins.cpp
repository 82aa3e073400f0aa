/*
 * Answers the pages' calls named `plugin:<plugin>|<command>`: application facts, events, files,
 * paths, key-value stores, dialogs, windows and updates. install_plugins() makes one PluginHost,
 * whose constructor fills the command table. handle() finds the entry, parses the arguments into a
 * Call and runs the body on the thread its Mode names. Open stores, found updates and downloaded
 * packages stay in a registry, and pages refer to them by number together with their window's
 * label. A page's restart request only sets a flag and asks for an exit; restart_program() then
 * replaces the process.
 */
#include "lib/plugins.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "commands/dispatch/command_args.hpp"
#include "commands/dispatch/dispatcher.hpp"
#include "json/json.hpp"
#include "lib/lazy.hpp"
#include "platform/http/http.hpp"
#include "platform/shell/linux/autostart.hpp"
#include "plugins/events.hpp"
#include "plugins/files.hpp"
#include "plugins/page_script.hpp"
#include "plugins/paths.hpp"
#include "plugins/resources.hpp"
#include "plugins/scope.hpp"
#include "plugins/stores.hpp"
#include "portable/portable.hpp"
#include "system_languages/system_languages.hpp"
#include "updater/updater.hpp"
#include "utils/env.hpp"
#include "utils/in_flight.hpp"
#include "utils/quote.hpp"

namespace velto::app {

namespace {

namespace sh = platform::shell;
namespace cargs = commands::command_args;
namespace fs = std::filesystem;
using sh::CommandOutcome;
using Reply = std::expected<std::string, std::string>;

// A reason, or a value: the first failure of a command body ends it.
#define PLUGIN_TAKE(name, expr)                                  \
  auto name##_taken = (expr);                                    \
  if (!name##_taken) return std::unexpected(name##_taken.error()); \
  auto& name = *name##_taken

// Set by the process restart command and not reset in this code. Atomic, so that
// restart_requested() may be called from another thread than the one that set it.
std::atomic<bool> g_restart_requested{false};

// JSON text, not a C++ null. Commands with no result to give answer with it too, since a reply has
// to be valid JSON.
const std::string kNull = "null";

std::string json_text(std::string_view s) { return json::escape_string(s); }
std::string json_bool(bool b) { return b ? "true" : "false"; }
// A Linux path is a string of bytes and need not be UTF-8, so it is made valid before it is quoted
// as JSON.
std::string json_path(const fs::path& p) { return json::escape_string(utils::to_valid_utf8(p.string())); }

// One call as a body sees it.
struct Call {
  sh::AppHandle app;
  sh::CommandCall call;
  std::string name;  // the command after '|', as the argument errors name it
  json::Value args;

  const std::string& window() const { return call.window; }

  template <class T>
  std::expected<T, std::string> get(std::string_view key) const {
    return cargs::read<T>(name, key, cargs::Payload::json(args));
  }
  template <class T>
  std::expected<std::optional<T>, std::string> opt(std::string_view key) const {
    const json::Value* v = args.find(key);
    // Absent and null count as not given, but a value of the wrong type is still an error. For a
    // number named `timeout`, null gives none, while the text "soon" refuses the call.
    if (v == nullptr || v->is_null()) return std::optional<T>{};
    auto r = get<T>(key);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }
  // A member of the object argument `object` ("options": {"baseDir": 14}).
  template <class T>
  std::expected<std::optional<T>, std::string> member(std::string_view object, std::string_view key) const {
    const json::Value* o = args.find(object);
    // A missing object is treated like an object without the member, so a page may leave out
    // `options` altogether.
    if (o == nullptr || o->is_null()) return std::optional<T>{};
    if (!o->is_object())
      return std::unexpected(
          cargs::invalid_args(object, name, json::Error::invalid_type(o->describe(), json::expected::kMap).message));
    const json::Value* v = o->find(key);
    if (v == nullptr || v->is_null()) return std::optional<T>{};
    auto r = cargs::decode<T>(*v);
    // The error is filed under the outer argument and names the inner key in its text: a bad
    // `baseDir` is reported against `options` as "field `baseDir`: ...".
    if (!r) return std::unexpected(cargs::invalid_args(object, name, "field `" + std::string(key) + "`: " + r.error()));
    return std::optional<T>(std::move(*r));
  }
};

using Body = std::function<Reply(const Call&)>;
using DeferredBody = std::function<void(const Call&, sh::CommandReply)>;

enum class Mode {
  Main,      // answered on the routing (main) thread
  Pool,      // answered from the plugins' pool (short blocking work: files)
  Network,   // answered from a thread of its own (bounded network exchanges
             // that may last minutes, so they never hold the pool)
  Deferred,  // the body answers when it is done (dialogs)
};

// A Deferred entry fills only `deferred`, the others only `body`. add() and add_deferred() keep to
// this, and handle() relies on it, because calling the empty one would throw.
struct Entry {
  Mode mode = Mode::Main;
  Body body;
  DeferredBody deferred;
};

// A page's headers argument: {"name": "value", ...}.
std::expected<platform::http::Headers, std::string> headers_of(const Call& c, std::string_view key) {
  // PLUGIN_TAKE makes `v` a reference into a hidden local, so it may be moved from but does not
  // outlive the function. On failure it returns the error from the enclosing function. It expands
  // to several statements and therefore needs a braced block of its own after an `if`.
  PLUGIN_TAKE(v, c.opt<json::Value>(key));
  platform::http::Headers out;
  if (!v) return out;
  const json::Object* o = v->as_object();
  if (o == nullptr)
    return std::unexpected(
        cargs::invalid_args(key, c.name, json::Error::invalid_type(v->describe(), json::expected::kMap).message));
  for (const auto& [name, value] : *o) {
    // One bad header refuses the whole argument, so no request goes out with only part of the
    // headers the page asked for.
    if (!value.is_string())
      return std::unexpected(
          cargs::invalid_args(key, c.name, "header `" + utils::quote_bounded(name) + "` is not a string"));
    out.push_back({name, *value.as_string()});
  }
  return out;
}

// A channel argument: "__CHANNEL__:<id>" or the id itself.
std::expected<std::optional<std::uint64_t>, std::string> channel_of(const Call& c, std::string_view key) {
  const json::Value* v = c.args.find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
  if (const std::string* s = v->as_string()) {
    constexpr std::string_view kPrefix = "__CHANNEL__:";
    std::string_view text(*s);
    if (text.starts_with(kPrefix)) {
      // The text after the prefix has to decode as an unsigned number: "__CHANNEL__:7" gives 7. A
      // text that does not parse is replaced by an empty value and ends in the error below, as
      // does a text without the prefix.
      auto id = cargs::decode<std::uint64_t>(json::Value::parse(text.substr(kPrefix.size())).value_or(json::Value()));
      if (id) return std::optional<std::uint64_t>(*id);
    }
    return std::unexpected(cargs::invalid_args(key, c.name, "not a channel: " + v->describe()));
  }
  // What is not a string is read as the bare id, so the number 7 means the same channel as
  // "__CHANNEL__:7".
  PLUGIN_TAKE(id, c.get<std::uint64_t>(key));
  return std::optional<std::uint64_t>(id);
}

// The window an event target names; none for every page, "" for none.
std::expected<std::optional<std::string>, std::string> target_label(const Call& c, std::string_view key) {
  const json::Value* v = c.args.find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (const std::string* s = v->as_string()) return std::optional<std::string>(*s);
  // Only `Any` and `App` are told apart by kind. With another kind the label alone decides, so
  // {"kind":"Window","label":"main"} gives "main", and one without a text label is refused.
  if (const json::Value* kind = v->find("kind"); kind != nullptr && kind->is_string()) {
    const std::string& k = *kind->as_string();
    if (k == "Any") return std::optional<std::string>{};
    if (k == "App") return std::optional<std::string>(std::string());
    if (const json::Value* label = v->find("label"); label != nullptr && label->is_string())
      return std::optional<std::string>(*label->as_string());
  }
  return std::unexpected(cargs::invalid_args(key, c.name, "not an event target: " + v->describe()));
}

// Keys without a value are left out, not written as null. event_json("ready", 3, 12) gives
// {"event":"ready","id":3,"handler":12}, and unlisten passes no handler, which leaves just the
// event and the id.
std::string event_json(std::string_view event, std::uint64_t id, std::optional<std::uint64_t> handler,
                       std::string_view target = {}) {
  json::Writer w;
  w.begin_object();
  w.key("event");
  w.write_string(event);
  w.key("id");
  w.write_unsigned(id);
  if (handler) {
    w.key("handler");
    w.write_unsigned(*handler);
  }
  if (!target.empty()) {
    w.key("target");
    w.write_string(target);
  }
  w.end_object();
  return w.take();
}

// A subscription bound to another window than the listening page's hears
// that window's events through the shell's watch.
bool watches_other_window(const plugins::Subscription& s) { return !s.target.empty() && s.target != s.window; }

std::string size_json(int width, int height) {
  return "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) + "}";
}
std::string position_json(int x, int y) { return "{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}"; }
std::string monitor_json(const std::optional<sh::MonitorInfo>& m) {
  // Null in place of the object means that there is no such monitor. When there is one, its `name`
  // key is present but null.
  if (!m) return kNull;
  json::Writer w;
  w.begin_object();
  w.key("name");
  w.write_null();
  w.key("size");
  w.write_raw_json(size_json(m->width, m->height));
  w.key("position");
  w.write_raw_json(position_json(m->x, m->y));
  w.key("scaleFactor");
  w.write_f64(m->scale);
  w.end_object();
  return w.take();
}

// The process-wide HTTP client of the updater, made on first use.
std::expected<std::shared_ptr<platform::http::Client>, std::string> updater_client() {
  static std::mutex mu;
  static std::shared_ptr<platform::http::Client> client;
  // Update checks and downloads run on threads of their own, so the lock is held while the client
  // is made and two first calls end up with the same one. A failure stores nothing, which lets the
  // next call try again.
  std::lock_guard lock(mu);
  if (client) return client;
  auto made = platform::http::make_client({});
  if (!made) return std::unexpected(made.error().description);
  client = *made;
  return client;
}

// Keeps a found update between the page's calls. The page holds only its number and hands that to
// the download and install commands.
struct UpdateResource final : plugins::Resource {
  explicit UpdateResource(updater::Update u) : update(std::move(u)) {}
  updater::Update update;
};
// `update_rid` lets the install command find the package when the page names only the update.
struct PackageResource final : plugins::Resource {
  PackageResource(updater::Package p, plugins::ResourceId from) : package(std::move(p)), update_rid(from) {}
  updater::Package package;
  plugins::ResourceId update_rid;  // the update it was downloaded for
};

// Has to be owned by a shared_ptr, because handle() calls shared_from_this() to keep the host
// alive while a pool task or a network thread uses it. The table is filled in the constructor and
// only read afterwards, so looking up a command takes no lock.
class PluginHost : public std::enable_shared_from_this<PluginHost> {
 public:
  PluginHost(std::weak_ptr<sh::Shell> shell, const app_context::Context& context, plugins::OsValues os)
      : shell_(std::move(shell)),
        identifier_(context.identifier),
        scopes_(context.plugin_scopes),
        os_(std::move(os)),
        updater_(context.updater, updater::Updater::Environment{context.version, os_.type, os_.arch, updater_client}) {
    register_app();
    register_events();
    register_files();
    register_paths();
    register_stores();
    register_opener_dialogs_process();
    register_windows();
    register_updater();
  }

  // True means that the command was taken over, even if the answer is an error or comes later.
  // False leaves `reply` unused: the command is not in the table, or the shell is gone.
  bool handle(const sh::CommandCall& call, sh::CommandReply& reply) {
    auto it = table_.find(call.command);
    if (it == table_.end()) return false;
    auto shell = shell_.lock();
    if (!shell) return false;
    Call c;
    c.app = sh::AppHandle(shell);
    c.call = call;
    // "plugin:fs|read_file" becomes "read_file". The search cannot miss, because every key in the
    // table was built with a '|'.
    c.name = call.command.substr(call.command.find('|') + 1);
    // A call without any argument text is read as an empty object, so commands without required
    // arguments still work.
    auto parsed = json::Value::parse(call.args_json.empty() ? std::string_view("{}") : std::string_view(call.args_json));
    if (!parsed) {
      reply(std::unexpected(cargs::malformed_args(call.command, parsed.error().to_string())));
      return true;
    }
    // A payload that is not an object (`5`, `null`, ...) is refused: read as
    // the empty object it would be a call without its arguments.
    if (!parsed->is_object()) {
      reply(std::unexpected(cargs::not_an_object(call.command, *parsed)));
      return true;
    }
    c.args = std::move(*parsed);
    const Entry& e = it->second;
    switch (e.mode) {
      case Mode::Main:
        // The reply is given before handle() returns, so a Main body has to be quick: the routing
        // thread waits for it.
        reply(e.body(c));
        break;
      case Mode::Pool:
        // File work (the pages' key-value files among it): an orderly end
        // waits for it.
        pool().spawn([self = shared_from_this(), body = e.body, c = std::move(c), reply,
                      hold = utils::in_flight::hold("the page's call " + call.command)]() mutable {
          // The reply comes before the release, so an orderly end waits for the answer to be
          // handed over as well as for the file work.
          reply(body(c));
          hold.release();
        });
        break;
      case Mode::Network:
        // The thread is detached and owns all it needs: a reference to the host, a copy of the
        // body, the call and the reply. Unlike the pool's work it takes no in-flight hold, so an
        // orderly end does not wait for an exchange that may last minutes.
        std::thread([self = shared_from_this(), body = e.body, c = std::move(c), reply]() {
          // Linux allows thread names of at most 15 characters plus the terminator. This one has
          // 13; with a longer one the call fails and the thread keeps its inherited name.
          pthread_setname_np(pthread_self(), "velto-updater");
          reply(body(c));
        }).detach();
        break;
      case Mode::Deferred:
        // Returns at once. The body keeps the reply and uses it when the user has finished with
        // the dialog.
        e.deferred(c, reply);
        break;
    }
    return true;
  }

 private:
  // Started on first use: most runs never read a file or look for updates.
  commands::TaskPool& pool() {
    std::call_once(pool_once_, [this] { pool_ = std::make_unique<commands::TaskPool>(2); });
    return *pool_;
  }

  void add(std::string plugin, std::string command, Mode mode, Body body) {
    // add("fs", "exists", ...) is stored as "plugin:fs|exists", which is the exact text a page has
    // to send. Adding the same name twice keeps the later entry.
    table_["plugin:" + plugin + "|" + command] = Entry{mode, std::move(body), {}};
  }
  void add_deferred(std::string plugin, std::string command, DeferredBody body) {
    table_["plugin:" + plugin + "|" + command] = Entry{Mode::Deferred, {}, std::move(body)};
  }

  std::expected<fs::path, std::string> data_dir(const Call& c) const {
    auto d = portable::app_data_dir(c.app);
    if (!d) return std::unexpected("no application data folder: " + d.error());
    return *d;
  }

  plugins::FsScope fs_scope(const Call& c) const {
    plugins::FsScope::Variables vars;
    // Worked out again for each file call. Without a data folder the variable stays undefined and
    // is not set to an empty path.
    if (auto d = data_dir(c)) vars["$APPDATA"] = *d;
    return plugins::FsScope(scopes_.fs, std::move(vars));
  }

  plugins::Folders folders(const Call& c) const {
    // Each folder is filled in only if it can be found, so one missing folder does not stop
    // commands that need another. Data and logs come through the portable lookup, the
    // configuration folder from the shell.
    plugins::Folders::Own own;
    if (auto d = data_dir(c)) own.app_data = *d;
    if (auto d = c.app.shell().app_config_dir()) own.app_config = *d;
    if (auto d = portable::app_log_dir(c.app)) own.app_log = *d;
    std::error_code ec;
    // The link names the running executable, and the folder it lies in serves as the resource
    // folder. With the error code given, a failed read leaves the folder unset instead of
    // throwing.
    if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec) own.resource = exe.parent_path();
    return plugins::Folders::from_environment(own, sh::kAppIdentifier);
  }

  std::expected<fs::path, std::string> file_arg(const Call& c) const {
    PLUGIN_TAKE(path, c.get<std::string>("path"));
    PLUGIN_TAKE(base, c.member<std::uint64_t>("options", "baseDir"));
    // Only builds the path. The scope is not looked at here: the callers pass the result to the
    // file operation together with fs_scope().
    return plugins::files::full_path(path, base, folders(c));
  }

  template <class T>
  std::expected<std::shared_ptr<T>, std::string> resource(const Call& c, std::string_view key) const {
    PLUGIN_TAKE(rid, c.get<std::uint32_t>(key));
    // Looked up by the calling window's label and the wanted type as well as by number. The shared
    // pointer keeps the object alive for the caller even if the page closes the resource
    // meanwhile.
    auto r = resources_.get<T>(c.window(), rid);
    if (!r) return std::unexpected("resource id " + std::to_string(rid) + " is invalid");
    return r;
  }

  // ---- app, autostart, os ------------------------------------------------------------
  void register_app() {
    add("app", "identifier", Mode::Main, [this](const Call&) -> Reply { return json_text(identifier_); });
    add("app", "supports_multiple_windows", Mode::Main, [](const Call&) -> Reply { return json_bool(true); });
    add("app", "bundle_type", Mode::Main, [](const Call&) -> Reply {
      // An AppImage is the one package this program knows it runs from.
      return utils::env_raw("APPIMAGE") ? json_text("appimage") : kNull;
    });
    auto autostart = [](const Call& c) -> std::expected<std::shared_ptr<sh::Autostart>, std::string> {
      auto a = c.app.try_state<sh::Autostart>();
      if (!a) return std::unexpected(std::string("autostart is not available"));
      return a;
    };
    add("autostart", "enable", Mode::Main, [autostart](const Call& c) -> Reply {
      PLUGIN_TAKE(a, autostart(c));
      if (auto r = a->enable(); !r) return std::unexpected(r.error());
      return kNull;
    });
    add("autostart", "disable", Mode::Main, [autostart](const Call& c) -> Reply {
      PLUGIN_TAKE(a, autostart(c));
      if (auto r = a->disable(); !r) return std::unexpected(r.error());
      return kNull;
    });
    add("autostart", "is_enabled", Mode::Main, [autostart](const Call& c) -> Reply {
      PLUGIN_TAKE(a, autostart(c));
      PLUGIN_TAKE(on, a->is_enabled());
      return json_bool(on);
    });
    add("os", "locale", Mode::Main, [](const Call&) -> Reply {
      // The first language of the list stands for the locale; an empty list answers null.
      const auto& langs = system_languages::system_language_list().languages;
      return langs.empty() ? kNull : json_text(langs.front());
    });
  }

  // ---- event ---------------------------------------------------------------------------
  void register_events() {
    add("event", "listen", Mode::Main, [this](const Call& c) -> Reply {
      PLUGIN_TAKE(event, c.get<std::string>("event"));
      PLUGIN_TAKE(handler, c.get<std::uint64_t>("handler"));
      PLUGIN_TAKE(target, target_label(c, "target"));
      // Both "every page" (no target) and "none" (empty text) become an empty target here, which
      // watches_other_window() takes as not bound to another window.
      PLUGIN_TAKE(sub, events_.listen(c.window(), event, handler, target.value_or(std::string())));
      if (watches_other_window(sub)) c.app.shell().watch_events(sub.window, sub.target, sub.event, true);
      // The page's half attaches the callback before any later delivery.
      c.app.shell().emit_to(c.window(), plugins::kListenControlEvent,
                            event_json(sub.event, sub.id, sub.handler, sub.target));
      return std::to_string(sub.id);
    });
    add("event", "unlisten", Mode::Main, [this](const Call& c) -> Reply {
      PLUGIN_TAKE(event, c.get<std::string>("event"));
      PLUGIN_TAKE(id, c.get<std::uint32_t>("eventId"));
      // An id that is not found still answers null, so a page may unlisten twice without getting
      // an error.
      if (auto sub = events_.unlisten(c.window(), event, id)) {
        if (watches_other_window(*sub)) c.app.shell().watch_events(sub->window, sub->target, sub->event, false);
        c.app.shell().emit_to(c.window(), plugins::kUnlistenControlEvent, event_json(sub->event, sub->id, std::nullopt));
      }
      return kNull;
    });
    // A missing payload is sent as null, so listeners get valid JSON in either case.
    auto payload_of = [](const Call& c) { return c.args.find("payload") ? c.args.find("payload")->to_string() : kNull; };
    add("event", "emit", Mode::Main, [payload_of](const Call& c) -> Reply {
      PLUGIN_TAKE(event, c.get<std::string>("event"));
      if (auto bad = plugins::invalid_page_event_name(event)) return std::unexpected(*bad);
      c.app.emit(event, payload_of(c));
      return kNull;
    });
    add("event", "emit_to", Mode::Main, [payload_of](const Call& c) -> Reply {
      PLUGIN_TAKE(event, c.get<std::string>("event"));
      if (auto bad = plugins::invalid_page_event_name(event)) return std::unexpected(*bad);
      PLUGIN_TAKE(target, target_label(c, "target"));
      // Three outcomes: no target goes to every page, a label goes to that window, and the empty
      // text that the kind `App` yields sends nothing and still counts as success.
      if (!target)
        c.app.emit(event, payload_of(c));
      else if (!target->empty())
        c.app.shell().emit_to(*target, event, payload_of(c));
      return kNull;
    });
  }

  // ---- fs ----------------------------------------------------------------------------------
  void register_files() {
    namespace files = plugins::files;
    // Bodies capture a bare `this`. The host owns the table that holds them, so a shared pointer
    // here would be a cycle that is never freed; handle() takes the owning reference for work on
    // other threads.
    auto with_path = [this](Reply (*op)(const plugins::FsScope&, const fs::path&)) {
      return [this, op](const Call& c) -> Reply {
        PLUGIN_TAKE(path, file_arg(c));
        return op(fs_scope(c), path);
      };
    };
    add("fs", "exists", Mode::Pool, with_path(&files::exists));
    add("fs", "read_file", Mode::Pool, with_path(&files::read_file));
    add("fs", "read_text_file", Mode::Pool, with_path(&files::read_text_file));
    add("fs", "read_dir", Mode::Pool, with_path(&files::read_dir));
    add("fs", "stat", Mode::Pool, [this](const Call& c) -> Reply {
      PLUGIN_TAKE(path, file_arg(c));
      return files::stat(fs_scope(c), path, true);
    });
    add("fs", "lstat", Mode::Pool, [this](const Call& c) -> Reply {
      PLUGIN_TAKE(path, file_arg(c));
      return files::stat(fs_scope(c), path, false);
    });
  }

  // ---- path ---------------------------------------------------------------------------------
  void register_paths() {
    add("path", "resolve_directory", Mode::Main, [this](const Call& c) -> Reply {
      PLUGIN_TAKE(directory, c.get<std::uint64_t>("directory"));
      PLUGIN_TAKE(path, c.opt<std::string>("path"));
      PLUGIN_TAKE(folder, folders(c).get(directory));
      // An absent or empty `path` answers the folder itself.
      return json_path(path && !path->empty() ? fs::path(plugins::join_paths({folder.string(), *path})) : folder);
    });
    add("path", "resolve", Mode::Main, [](const Call& c) -> Reply {
      PLUGIN_TAKE(paths, c.get<std::vector<std::string>>("paths"));
      std::error_code ec;
      // The current folder cannot be read, for example, after it was deleted. The root then takes
      // its place, so the command still answers.
      const fs::path cwd = fs::current_path(ec);
      return json_text(plugins::resolve_paths(ec ? fs::path("/") : cwd, paths));
    });
    add("path", "normalize", Mode::Main, [](const Call& c) -> Reply {
      PLUGIN_TAKE(path, c.get<std::string>("path"));
      return json_text(plugins::normalize_path(path));
    });
    add("path", "join", Mode::Main, [](const Call& c) -> Reply {
      PLUGIN_TAKE(paths, c.get<std::vector<std::string>>("paths"));
      return json_text(plugins::join_paths(paths));
    });
    add("path", "dirname", Mode::Main, [](const Call& c) -> Reply {
      PLUGIN_TAKE(path, c.get<std::string>("path"));
      PLUGIN_TAKE(dir, plugins::dirname_of(path));
      return json_text(dir);
    });
    add("path", "extname", Mode::Main, [](const Call& c) -> Reply {
      PLUGIN_TAKE(path, c.get<std::string>("path"));
      PLUGIN_TAKE(ext, plugins::extname_of(path));
      return json_text(ext);
    });
    add("path", "basename", Mode::Main, [](const Call& c) -> Reply {
      PLUGIN_TAKE(path, c.get<std::string>("path"));
      PLUGIN_TAKE(ext, c.opt<std::string>("ext"));
      PLUGIN_TAKE(name, plugins::basename_of(path, ext));
      return json_text(name);
    });
    add("path", "is_absolute", Mode::Main, [](const Call& c) -> Reply {
      PLUGIN_TAKE(path, c.get<std::string>("path"));
      return json_bool(plugins::is_absolute_path(path));
    });
  }

  // ---- store and resources ---------------------------------------------------------------------
  void register_stores() {
    using plugins::stores::StoreResource;
    add("store", "load", Mode::Pool, [this](const Call& c) -> Reply {
      PLUGIN_TAKE(path, c.get<std::string>("path"));
      PLUGIN_TAKE(defaults, c.member<json::Value>("options", "defaults"));
      // Checked before the file is looked at, so a call with unusable defaults opens no store.
      if (defaults && !defaults->is_object())
        return std::unexpected(cargs::invalid_args("options", c.name, "field `defaults`: not an object"));
      PLUGIN_TAKE(folder, data_dir(c));
      PLUGIN_TAKE(file, plugins::stores::page_store_path(folder, path));
      // A store this page has open already is handed out again.
      auto [rid, open] = resources_.find_if<StoreResource>(
          c.window(), [&](const StoreResource& s) { return s.page_path() == path; });
      // The match is on the path as the page wrote it. The defaults of this second call are not
      // used, since the store is already open with its own.
      if (open) return std::to_string(rid);
      PLUGIN_TAKE(store, StoreResource::open(file, path, defaults ? *defaults->as_object() : json::Object{}));
      return std::to_string(resources_.add(c.window(), store));
    });
    // Unlike `load` this opens nothing and answers null for a store the window does not have open.
    // Without file work it can be answered on the routing thread.
    add("store", "get_store", Mode::Main, [this](const Call& c) -> Reply {
      PLUGIN_TAKE(path, c.get<std::string>("path"));
      auto [rid, open] = resources_.find_if<StoreResource>(
          c.window(), [&](const StoreResource& s) { return s.page_path() == path; });
      return open ? std::to_string(rid) : kNull;
    });
    // Builds the commands that work on an open store. They run in the pool, and a bad `rid` is
    // answered before the operation is reached.
    auto on_store = [this](std::string command, std::function<Reply(StoreResource&, const Call&)> op) {
      add("store", std::move(command), Mode::Pool, [this, op = std::move(op)](const Call& c) -> Reply {
        PLUGIN_TAKE(store, resource<StoreResource>(c, "rid"));
        return op(*store, c);
      });
    };
    on_store("set", [](StoreResource& s, const Call& c) -> Reply {
      PLUGIN_TAKE(key, c.get<std::string>("key"));
      PLUGIN_TAKE(value, c.get<json::Value>("value"));
      return s.set(key, value);
    });
    on_store("get", [](StoreResource& s, const Call& c) -> Reply {
      PLUGIN_TAKE(key, c.get<std::string>("key"));
      return s.get(key);
    });
    on_store("has", [](StoreResource& s, const Call& c) -> Reply {
      PLUGIN_TAKE(key, c.get<std::string>("key"));
      return s.has(key);
    });
    on_store("delete", [](StoreResource& s, const Call& c) -> Reply {
      PLUGIN_TAKE(key, c.get<std::string>("key"));
      return s.remove(key);
    });
    on_store("clear", [](StoreResource& s, const Call&) { return s.clear(); });
    on_store("reset", [](StoreResource& s, const Call&) { return s.reset(); });
    on_store("keys", [](StoreResource& s, const Call&) { return s.keys(); });
    on_store("values", [](StoreResource& s, const Call&) { return s.values(); });
    on_store("entries", [](StoreResource& s, const Call&) { return s.entries(); });
    on_store("length", [](StoreResource& s, const Call&) { return s.length(); });
    on_store("reload", [](StoreResource& s, const Call&) { return s.reload(); });
    on_store("save", [](StoreResource& s, const Call&) { return s.save(); });
    add("resources", "close", Mode::Main, [this](const Call& c) -> Reply {
      PLUGIN_TAKE(rid, c.get<std::uint32_t>("rid"));
      // Here an unknown number is an error, unlike in unlisten, so closing twice is reported to
      // the page.
      if (!resources_.close(c.window(), rid)) return std::unexpected("resource id " + std::to_string(rid) + " is invalid");
      return kNull;
    });
  }

  // ---- opener, dialog, process -------------------------------------------------------------
  void register_opener_dialogs_process() {
    add("opener", "open_url", Mode::Main, [this](const Call& c) -> Reply {
      PLUGIN_TAKE(url, c.get<std::string>("url"));
      PLUGIN_TAKE(with, c.opt<std::string>("with"));
      // Refused instead of ignored, so a page is not led to think that its chosen program was
      // used.
      if (with) return std::unexpected(std::string("opening with a chosen program is not supported"));
      const bool plain = std::none_of(url.begin(), url.end(), [](char ch) {
        // Refuses control characters, the space (0x20) and DEL. The cast matters where char is
        // signed: byte 0xC3 would be -61 and count as below 0x20, while as unsigned it is 195 and
        // passes.
        return static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7F;
      });
      if (!plain || !plugins::UrlScope(scopes_.opener).admits(url))
        return std::unexpected("Not allowed to open url " + utils::quote_bounded(url));
      if (auto r = c.app.shell().open_url(url); !r) return std::unexpected(r.error());
      return kNull;
    });
    auto dialog = [](bool save) {
      return [save](const Call& c, sh::CommandReply reply) {
        auto request = dialog_request(c, save);
        if (!request) {
          reply(std::unexpected(request.error()));
          return;
        }
        // Has to be read before the request is moved into the call below. Saving yields one path
        // whatever the page asked for.
        const bool many = request->multiple && !save;
        c.app.shell().show_file_dialog(c.window(), std::move(*request),
                                       [reply, many](sh::FileDialogResult r) {
                                         if (!r) return reply(std::unexpected(r.error()));
                                         // No choice or an empty list answers null and not an
                                         // error, so a page can tell it from a failure.
                                         if (!*r || (*r)->empty()) return reply(kNull);
                                         // The shape follows the request, not the number of files
                                         // picked: with `multiple` a single file still comes back
                                         // as a list of one.
                                         if (!many) return reply(json_path((*r)->front()));
                                         std::string out = "[";
                                         // The text is longer than the opening bracket once a path
                                         // has been added, so the comma is put before the second
                                         // and later ones: ["/a","/b"].
                                         for (const auto& p : **r) out += (out.size() > 1 ? "," : "") + json_path(p);
                                         reply(out + "]");
                                       });
      };
    };
    add_deferred("dialog", "open", dialog(false));
    add_deferred("dialog", "save", dialog(true));
    add("process", "exit", Mode::Main, [](const Call& c) -> Reply {
      PLUGIN_TAKE(code, c.opt<std::int32_t>("code"));
      c.app.shell().request_exit(code.value_or(0));
      return kNull;
    });
    add("process", "restart", Mode::Main, [](const Call& c) -> Reply {
      // Set before the exit is asked for, so that code run by the exit already finds
      // restart_requested() true.
      g_restart_requested = true;
      c.app.shell().request_exit(0);
      return kNull;
    });
  }

  static std::expected<sh::FileDialogRequest, std::string> dialog_request(const Call& c, bool save) {
    sh::FileDialogRequest r;
    r.save = save;
    PLUGIN_TAKE(title, c.member<std::string>("options", "title"));
    PLUGIN_TAKE(multiple, c.member<bool>("options", "multiple"));
    PLUGIN_TAKE(directory, c.member<bool>("options", "directory"));
    PLUGIN_TAKE(default_path, c.member<std::string>("options", "defaultPath"));
    PLUGIN_TAKE(filters, c.member<json::Value>("options", "filters"));
    r.title = title.value_or("");
    r.multiple = multiple.value_or(false);
    // Choosing a folder makes sense only when opening, so the option is dropped for a save dialog.
    r.directory = directory.value_or(false) && !save;
    if (default_path) r.default_path = *default_path;
    if (filters) {
      const json::Array* list = filters->as_array();
      if (list == nullptr) return std::unexpected(cargs::invalid_args("options", c.name, "field `filters`: not a list"));
      for (const auto& f : *list) {
        const json::Value* name = f.find("name");
        const json::Value* exts = f.find("extensions");
        // A missing list is turned into an error value, so the test below covers an absent list
        // and one of the wrong type alike. A single bad filter refuses the dialog.
        auto extensions = exts ? cargs::decode<std::vector<std::string>>(*exts)
                               : std::expected<std::vector<std::string>, std::string>(std::unexpected("missing"));
        if (name == nullptr || !name->is_string() || !extensions)
          return std::unexpected(
              cargs::invalid_args("options", c.name, "field `filters`: each filter needs a name and extensions"));
        r.filters.push_back({*name->as_string(), std::move(*extensions)});
      }
    }
    return r;
  }

  // ---- window -------------------------------------------------------------------------------
  void register_windows() {
    using Info = sh::WindowInfo;
    // Makes a command that answers from one snapshot of a window. The window is the caller's own
    // unless `label` names another, and a label without a window is an error.
    auto query = [this](std::string command, std::function<std::string(const Info&)> answer) {
      add("window", std::move(command), Mode::Main, [answer = std::move(answer)](const Call& c) -> Reply {
        PLUGIN_TAKE(label, c.opt<std::string>("label"));
        const std::string l = label.value_or(c.window());
        auto info = c.app.shell().window_info(l);
        if (!info) return std::unexpected("window not found: " + utils::quote_bounded(l));
        return answer(*info);
      });
    };
    query("title", [](const Info& i) { return json_text(i.title); });
    query("is_visible", [](const Info& i) { return json_bool(i.visible); });
    query("is_focused", [](const Info& i) { return json_bool(i.focused); });
    query("is_minimized", [](const Info& i) { return json_bool(i.minimized); });
    query("is_maximized", [](const Info& i) { return json_bool(i.maximized); });
    query("is_fullscreen", [](const Info& i) { return json_bool(i.fullscreen); });
    query("is_decorated", [](const Info& i) { return json_bool(i.decorated); });
    query("is_resizable", [](const Info& i) { return json_bool(i.resizable); });
    query("is_maximizable", [](const Info& i) { return json_bool(i.maximizable); });
    query("is_minimizable", [](const Info& i) { return json_bool(i.minimizable); });
    query("is_closable", [](const Info& i) { return json_bool(i.closable); });
    query("is_enabled", [](const Info& i) { return json_bool(i.enabled); });
    query("is_always_on_top", [](const Info& i) { return json_bool(i.always_on_top); });
    query("inner_size", [](const Info& i) { return size_json(i.inner_width, i.inner_height); });
    query("outer_size", [](const Info& i) { return size_json(i.outer_width, i.outer_height); });
    query("inner_position", [](const Info& i) { return position_json(i.inner_x, i.inner_y); });
    query("outer_position", [](const Info& i) { return position_json(i.outer_x, i.outer_y); });
    // Written by the JSON writer because std::to_string follows the C locale, whose decimal sign
    // may be a comma.
    query("scale_factor", [](const Info& i) { return json::Value(i.scale).to_string(); });
    // Null means that the shell does not know whether the window is dark or light.
    query("theme", [](const Info& i) { return i.dark ? json_text(*i.dark ? "dark" : "light") : kNull; });
    add("window", "current_monitor", Mode::Main, [](const Call& c) -> Reply {
      PLUGIN_TAKE(label, c.opt<std::string>("label"));
      // No monitor answers null, whereas the queries above answer an unknown window with an error.
      return monitor_json(c.app.shell().window_monitor(label.value_or(c.window())));
    });
    add("window", "primary_monitor", Mode::Main,
        [](const Call& c) -> Reply { return monitor_json(c.app.shell().primary_monitor()); });
    add("window", "get_all_windows", Mode::Main, [](const Call& c) -> Reply {
      auto labels = c.app.shell().window_labels();
      // Sorted so that the answer does not depend on the order in which the shell lists its
      // windows.
      std::sort(labels.begin(), labels.end());
      json::Array out;
      for (auto& l : labels) out.emplace_back(std::move(l));
      return json::Value(std::move(out)).to_string();
    });
  }

  // ---- updater ------------------------------------------------------------------------------
  void register_updater() {
    add("updater", "check", Mode::Network, [this](const Call& c) -> Reply {
      // Tested before the arguments are read and before the network is used. Only this command
      // registers updates, so with checks disabled the download commands have none to work on.
      if (updater_disabled_by_env())
        return std::unexpected(std::string("Update checks are disabled by system configuration (VELTO_DISABLE_UPDATER)"));
      updater::CheckOptions o;
      PLUGIN_TAKE(headers, headers_of(c, "headers"));
      PLUGIN_TAKE(timeout, c.opt<std::uint64_t>("timeout"));
      PLUGIN_TAKE(target, c.opt<std::string>("target"));
      PLUGIN_TAKE(downgrades, c.opt<bool>("allowDowngrades"));
      o.headers = std::move(headers);
      if (timeout) o.timeout = std::chrono::milliseconds(*timeout);
      o.target = target;
      o.allow_downgrades = downgrades.value_or(false);
      PLUGIN_TAKE(found, updater_.check(o));
      // Null tells the page that there is no update; a check that failed has already returned its
      // error above.
      if (!found) return kNull;
      const updater::Update& u = *found;
      json::Writer w;
      w.begin_object();
      w.key("rid");
      // The registry keeps a copy of the update for this window. The page gets its number, to be
      // passed back as `rid`, and the facts to show.
      w.write_unsigned(resources_.add(c.window(), std::make_shared<UpdateResource>(u)));
      w.key("currentVersion");
      w.write_string(u.current_version);
      w.key("version");
      w.write_string(u.version);
      w.key("date");
      u.date ? w.write_string(*u.date) : w.write_null();
      w.key("body");
      u.body ? w.write_string(*u.body) : w.write_null();
      w.key("rawJson");
      w.write_raw_value(u.raw_json);
      w.end_object();
      return w.take();
    });
    add("updater", "download", Mode::Network, [this](const Call& c) -> Reply {
      PLUGIN_TAKE(package, download(c, "rid"));
      // Read again because download() returns only the package. The number is stored with it so
      // that install can find the package later.
      PLUGIN_TAKE(update_rid, c.get<std::uint32_t>("rid"));
      return std::to_string(
          resources_.add(c.window(), std::make_shared<PackageResource>(std::move(package), update_rid)));
    });
    // {updateRid, bytesRid}, or {rid}: the update, whose package this page
    // downloaded before.
    add("updater", "install", Mode::Network, [this](const Call& c) -> Reply {
      const std::string_view update_key = c.args.find("updateRid") ? "updateRid" : "rid";
      // Only checks that the number still stands for an update of this window. The update itself
      // is not needed to install the package.
      PLUGIN_TAKE(update, resource<UpdateResource>(c, update_key));
      (void)update;
      PLUGIN_TAKE(update_rid, c.get<std::uint32_t>(update_key));
      PLUGIN_TAKE(bytes_rid, c.opt<std::uint32_t>("bytesRid"));
      std::shared_ptr<PackageResource> package;
      plugins::ResourceId package_rid = 0;
      // Say update 4 was downloaded as package 5. With updateRid 4 and bytesRid 5 the package is
      // taken directly; with rid 4 alone the search finds package 5, because its update_rid is 4.
      if (bytes_rid) {
        PLUGIN_TAKE(p, resource<PackageResource>(c, "bytesRid"));
        package = p;
        package_rid = *bytes_rid;
      } else {
        std::tie(package_rid, package) = resources_.find_if<PackageResource>(
            c.window(), [&](const PackageResource& p) { return p.update_rid == update_rid; });
        if (!package) return std::unexpected(std::string("the update has not been downloaded"));
      }
      if (auto r = install(package->package); !r) return std::unexpected(r.error());
      // Closed only after the installation succeeded, so after a failure the page can try again
      // without a new download.
      resources_.close(c.window(), package_rid);
      return kNull;
    });
    add("updater", "download_and_install", Mode::Network, [this](const Call& c) -> Reply {
      // The package is not registered here, so after a failed installation it is gone and has to
      // be downloaded again.
      PLUGIN_TAKE(package, download(c, "rid"));
      if (auto r = install(package); !r) return std::unexpected(r.error());
      return kNull;
    });
  }

  std::expected<updater::Package, std::string> download(const Call& c, std::string_view rid_key) const {
    // Holds a shared reference for the whole download, so the update stays valid even if the page
    // closes it while the transfer runs.
    PLUGIN_TAKE(update, resource<UpdateResource>(c, rid_key));
    PLUGIN_TAKE(channel, channel_of(c, "onEvent"));
    PLUGIN_TAKE(headers, headers_of(c, "headers"));
    PLUGIN_TAKE(timeout, c.opt<std::uint64_t>("timeout"));
    updater::DownloadOptions o;
    o.headers = std::move(headers);
    if (timeout) o.timeout = std::chrono::milliseconds(*timeout);
    updater::DownloadProgress progress;
    // Without a channel the three callbacks stay unset and the download reports nothing to the
    // page.
    if (channel) {
      // Each report reaches the calling page's channel callback.
      auto send = [app = c.app, window = c.window(), id = *channel](std::string message) {
        // The message is inserted as it stands, so `send` has to be given finished JSON. For
        // channel 7 a report looks like {"id":7,"message":{"event":"Finished"}}.
        app.shell().emit_to(window, plugins::kChannelEvent,
                            "{\"id\":" + std::to_string(id) + ",\"message\":" + message + "}");
      };
      progress.started = [send](std::optional<std::uint64_t> length) {
        // A length the server did not state is reported as null, so the page has to manage without
        // a total.
        send("{\"event\":\"Started\",\"data\":{\"contentLength\":" + (length ? std::to_string(*length) : kNull) + "}}");
      };
      progress.chunk = [send](std::uint64_t n) {
        send("{\"event\":\"Progress\",\"data\":{\"chunkLength\":" + std::to_string(n) + "}}");
      };
      progress.finished = [send] { send("{\"event\":\"Finished\"}"); };
    }
    return updater_.download(update->update, o, progress);
  }

  static std::expected<void, std::string> install(const updater::Package& package) {
    // Only an AppImage can be replaced in place.
    auto appimage = utils::env_raw("APPIMAGE");
    // An empty variable counts as unset. The AppImage runtime puts the path of the image file
    // there, and that file is the one to replace, not the executable inside the mounted image.
    if (!appimage || appimage->empty())
      return std::unexpected(
          std::string("this installation cannot be updated in place: it does not run from an AppImage"));
    return updater::Updater::install(package, fs::path(*appimage));
  }

  // Weak, because the handler that install_plugins() returns owns this host: a shell that kept the
  // handler would otherwise keep itself alive.
  std::weak_ptr<sh::Shell> shell_;
  std::string identifier_;
  plugins::GlobalScopes scopes_;
  // Declared before `updater_`, whose initializer reads the type and the architecture from here.
  // Members are initialized in the order of declaration, so the two must not be swapped.
  plugins::OsValues os_;
  updater::Updater updater_;
  plugins::Resources resources_;
  plugins::EventRegistry events_;
  std::map<std::string, Entry, std::less<>> table_;
  std::once_flag pool_once_;
  std::unique_ptr<commands::TaskPool> pool_;
};

}  // namespace

sh::ProgramCommandHandler install_plugins(const std::shared_ptr<sh::Shell>& shell,
                                          const app_context::Context& context) {
  plugins::OsValues os = plugins::current_os_values();
  // The page script is made from the same values the host keeps, so pages and updater agree on the
  // system. It has to come first, as the next line moves them away.
  shell->add_init_script(plugins::page_script(os));
  auto host = std::make_shared<PluginHost>(shell, context, std::move(os));
  // The returned handler is what owns the host, which lives as long as a copy of the handler or a
  // running task does.
  return [host](const sh::CommandCall& call, sh::CommandReply& reply) { return host->handle(call, reply); };
}

bool restart_requested() { return g_restart_requested; }

// Replaces the running process with a fresh start of the program, keeping its process id. It
// returns only on failure, and the text is then the reason.
std::string restart_program(const std::vector<std::string>& args) {
  std::string program;
  if (auto appimage = utils::env_raw("APPIMAGE"); appimage && !appimage->empty()) {
    // Inside an AppImage the executable lies in a temporary mount, so the image file itself is
    // started.
    program = *appimage;
  } else {
    std::error_code ec;
    program = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec) return "cannot find the program to start again: " + ec.message();
    // A program replaced on disk while it ran is still started from its path.
    constexpr std::string_view kDeleted = " (deleted)";
    // Linux adds this ending to the link once the file has been removed or replaced: "/opt/velto
    // (deleted)" is cut by 10 characters to "/opt/velto".
    if (std::string_view(program).ends_with(kDeleted)) program.resize(program.size() - kDeleted.size());
  }
  std::vector<char*> argv;
  // A given list is used whole, so its first item becomes the program's own name. An empty list
  // would leave the new process without one, so the program's path is put in.
  std::vector<std::string> copy = args.empty() ? std::vector<std::string>{program} : args;
  // The pointers lead into the strings of `copy`, so `copy` must not be changed between here and
  // the start.
  for (auto& a : copy) argv.push_back(a.data());
  // execv finds the end of the list by this null pointer.
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  // Reached only when execv failed, since on success it does not return.
  return "cannot start " + program + " again: " + std::strerror(errno);
}

}  // namespace velto::app
