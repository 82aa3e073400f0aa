#pragma once
// The shell plugins' commands as the program answers them: the handler the
// command router calls for every "plugin:<plugin>|<command>" key that the
// calling window's capabilities grant (the router has checked the grant).
//
// Answered here (replies in JSON; arguments as the pages send them):
//   app      identifier, bundle_type, supports_multiple_windows (name and
//            version are the router's)
//   autostart enable, disable, is_enabled
//   event    listen {event, target?, handler} -> id; unlisten {event, eventId};
//            emit {event, payload?}; emit_to {target, event, payload?}
//   fs       exists, stat, lstat, read_file, read_text_file, read_dir
//            {path, options?: {baseDir?}}, inside the file-system scope
//   path     resolve_directory {directory, path?}, resolve {paths},
//            normalize {path}, join {paths}, dirname, extname,
//            basename {path, ext?}, is_absolute
//   store    load {path, options?: {defaults?}} -> rid; get_store {path}
//            -> rid | null; set/get/has/delete {rid, key[, value]}; clear,
//            reset, keys, values, entries, length, reload, save {rid}
//   resources close {rid}
//   opener   open_url {url, with?}, inside the opener's scope
//   dialog   open {options?}, save {options?}
//   process  exit {code?}, restart
//   os       locale
//   window   title, is_* , inner/outer size and position, scale_factor,
//            theme, current_monitor, primary_monitor, get_all_windows
//            {label?}
//   updater  check {headers?, timeout?, target?, allowDowngrades?} -> null |
//            {rid, currentVersion, version, date, body, rawJson};
//            download {rid, onEvent?, headers?, timeout?} -> rid of the
//            verified package; install {updateRid, bytesRid} or {rid} (the
//            package this page downloaded for that update);
//            download_and_install {rid, onEvent?, headers?, timeout?}
// Any other granted key is left to the router ("Command ... not found").
//
// File and store commands run on a small pool of their own; the updater's
// network exchanges each on a thread of their own (bounded by its time
// limits); window queries, dialogs and events answer on the thread that
// routes the call (the main thread).

#include <memory>
#include <string>
#include <vector>

#include "lib/context.hpp"
#include "platform/shell/shell.hpp"

namespace velto::app {

// The handler of the granted plugin commands for the program's pages on
// `shell`, configured by `context` (identity, scopes, updater). Adds the
// pages' half of the plugins to the scripts every page runs first, so it is
// called before the first window is made.
platform::shell::ProgramCommandHandler install_plugins(const std::shared_ptr<platform::shell::Shell>& shell,
                                                       const app_context::Context& context);

// Whether a page asked for the program to be started again once its loop
// has ended (plugin:process|restart).
bool restart_requested();
// Starts the program again in place of this process (the AppImage when it
// runs from one, else its own executable) with `args`; returns only when
// that fails, with the reason.
std::string restart_program(const std::vector<std::string>& args);

}  // namespace velto::app
