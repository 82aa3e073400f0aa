/*
 * Builds the fixed security tables of the shell as plain values: the content security policy, the
 * file-system and opener scopes, and the list of plugin commands each window label may call. Both
 * public policy functions go through one builder that takes a development flag, so the two
 * variants share a single directive table. The command table is written per plugin and flattened
 * into one key per command. The functions read no outside state and build a fresh result on each
 * call, so they can be called in any order.
 */
#include "lib/security.hpp"

#include <initializer_list>

namespace velto::app {

namespace {

// The shell's own origins in their loopback-http form.
constexpr const char* kIpcOrigin = "http://ipc.localhost";
constexpr const char* kAssetOrigin = "http://asset.localhost";

// The two variants differ in just two directives: development adds a websocket source to
// connect-src and 'unsafe-inline' to script-src. A fetch directive that is absent from the table,
// such as manifest-src, falls back to default-src 'self'. base-uri and form-action have no such
// fallback, which is why they are spelled out.
platform::shell::ContentSecurityPolicy policy(bool development) {
  platform::shell::ContentSecurityPolicy p;
  // The history page reads a recording's bytes from the asset scheme and
  // plays them from memory: WebKitGTK's media pipeline cannot load that
  // scheme itself.
  std::string connect = std::string("'self' ipc: ") + kIpcOrigin + " asset: " + kAssetOrigin;
  if (development) connect += " ws://localhost:1420";
  p.directives = {
      {"base-uri", "'none'"},
      {"connect-src", connect},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"form-action", "'none'"},
      {"frame-src", "'none'"},
      {"img-src", std::string("'self' asset: ") + kAssetOrigin + " data: blob:"},
      {"media-src", std::string("'self' asset: ") + kAssetOrigin + " blob:"},
      {"object-src", "'none'"},
      {"script-src", development ? "'self' 'unsafe-inline'" : "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
  // Spelled exactly like its key in the table above; it is the one directive that carries
  // 'unsafe-inline' in both variants.
  p.exempt = {"style-src"};
  return p;
}

// One row of the command table. The pointers and the list own nothing, so a row relies on string
// literals and on list storage that outlives it.
struct Grant {
  const char* plugin;
  // Bare command names, without the plugin prefix; their order has no effect on the keys produced.
  std::initializer_list<const char*> commands;
  // True grants the row to the "main" label alone, false to "recording_overlay" as well. It covers
  // the whole row, so a plugin with mixed access needs two rows.
  bool main_only;
};

}  // namespace

plugins::GlobalScopes plugin_scopes() {
  plugins::GlobalScopes s;
  // Files inside the application data folder, except the key that protects
  // stored secrets (kept there in portable mode).
  s.fs.allowed = {"$APPDATA", "$APPDATA/**/*"};
  // This overlaps the allowed patterns, so the exclusion depends on a denied pattern outranking an
  // allowed one. The trailing star also takes in names that merely begin with dpapi.key.
  s.fs.denied = {"$APPDATA/dpapi.key*"};
  s.opener.allowed = {"mailto:*", "tel:*", "http://*", "https://*"};
  return s;
}

platform::shell::ContentSecurityPolicy content_security_policy() { return policy(false); }
platform::shell::ContentSecurityPolicy development_security_policy() { return policy(true); }

platform::shell::CommandAuthority command_authority() {
  // Initialising the rows in place ties the arrays behind their lists to this static table, so
  // they last as long as it does. Filling rows by assignment from temporary lists would leave them
  // dangling.
  static const Grant kGrants[] = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "shell_version"},
       false},
      {"autostart", {"disable", "enable", "is_enabled"}, true},
      {"dialog", {"ask", "confirm", "message", "open", "save"}, false},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, false},
      // The overlay page reads no files: only the main window gets the file
      // system.
      {"fs",
       {"exists", "fstat", "lstat", "open", "read", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "seek", "stat", "unwatch", "watch"},
       true},
      {"global-shortcut", {"is_registered", "register", "unregister", "unregister_all"}, false},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, false},
      {"macos-permissions",
       {"check_accessibility_permission", "request_accessibility_permission", "check_camera_permission",
        "request_camera_permission", "check_full_disk_access_permission", "request_full_disk_access_permission",
        "check_input_monitoring_permission", "request_input_monitoring_permission", "check_microphone_permission",
        "request_microphone_permission", "check_screen_recording_permission", "request_screen_recording_permission"},
       false},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"},
       false},
      {"opener", {"open_url", "reveal_item_in_dir"}, false},
      // The pages' language sync asks for the system locale.
      {"os", {"locale"}, false},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       false},
      {"process", {"exit", "restart"}, false},
      {"resources", {"close"}, false},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
        "set", "values"},
       false},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       false},
      {"updater", {"check", "download", "download_and_install", "install"}, false},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}, false},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"},
       false},
  };
  platform::shell::CommandAuthority a;
  const std::vector<std::string> both{"main", "recording_overlay"};
  const std::vector<std::string> main_only{"main"};
  // The row {"os", {"locale"}, false} becomes the key "plugin:os|locale" for both labels, while
  // the autostart row becomes three keys for "main". The std::string wrapper is needed because two
  // C strings cannot be joined with +.
  for (const auto& g : kGrants)
    for (const char* c : g.commands)
      a.allow(std::string("plugin:") + g.plugin + "|" + c, g.main_only ? main_only : both);
  return a;
}

}  // namespace velto::app
