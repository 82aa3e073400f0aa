/*
 * Builds the script that gives a page its half of the plugins: callback ids, event delivery and
 * facts about the system. current_os_values collects the facts, and page_script writes them and
 * the control event names into the markers of a fixed template.
 */
#include "plugins/page_script.hpp"

#include <sys/utsname.h>

#include "json/json.hpp"
#include "plugins/events.hpp"

namespace velto::plugins {

namespace {

// Does nothing without the bridge or when already installed, so running it twice is harmless. A
// one-time callback is removed before it is called, so it cannot run again from within itself, and
// an exception is logged instead of reaching the bridge. Attaching a listener is asynchronous; its
// removal function is stored under the subscription id, and one already stored there is called
// first.
constexpr const char* kScript = R"JS((() => {
  const bridge = window.__VELTO__;
  if (!bridge || window.__VELTO_IPC__) return;
  const callbacks = new Map();
  let next = 1;
  const transformCallback = (fn, once = false) => {
    const id = next++;
    callbacks.set(id, { fn, once });
    return id;
  };
  const unregisterCallback = (id) => { callbacks.delete(id); };
  const run = (id, arg) => {
    const c = callbacks.get(id);
    if (!c) return;
    if (c.once) callbacks.delete(id);
    try { c.fn(arg); } catch (e) { console.error(e); }
  };
  const subscriptions = new Map();
  bridge.listen(@LISTEN@, ({ payload }) => {
    const { event, id, handler, target } = payload;
    bridge.listen(event, (e) => run(handler, { event: e.event, id, payload: e.payload }), target ? { target } : undefined)
      .then((off) => {
        if (subscriptions.has(id)) subscriptions.get(id)();
        subscriptions.set(id, off);
      });
  });
  bridge.listen(@UNLISTEN@, ({ payload }) => {
    Promise.resolve().then(() => {
      const off = subscriptions.get(payload.id);
      if (off) { off(); subscriptions.delete(payload.id); }
    });
  });
  bridge.listen(@CHANNEL@, ({ payload }) => run(payload.id, payload.message));
  Object.defineProperty(window, '__VELTO_IPC__', {
    value: Object.freeze({ transformCallback, unregisterCallback }), writable: false, configurable: false,
  });
  Object.defineProperty(window, '__VELTO_OS__', { value: Object.freeze(@OS@), writable: false, configurable: false });
})();)JS";

// Replaces the first occurrence only, which suffices because each marker stands once in the
// template. The leading @ keeps @LISTEN@ from matching inside @UNLISTEN@.
void replace(std::string& text, std::string_view marker, const std::string& with) {
  const auto at = text.find(marker);
  if (at != std::string::npos) text.replace(at, marker.size(), with);
}

// The result brings its own quotes and is a valid JavaScript literal, so the markers stand
// unquoted in the script.
std::string quoted(std::string_view s) { return json::escape_string(s); }

}  // namespace

OsValues current_os_values() {
  OsValues v;
  struct utsname u {};
  // When uname fails, arch and version keep their defaults. The version is the kernel's release,
  // not the distribution's.
  if (::uname(&u) == 0) {
    v.arch = u.machine;
    v.version = u.release;
  }
  return v;
}

std::string page_script(const OsValues& os) {
  json::Writer w;
  w.begin_object();
  w.key("platform");
  w.write_string(os.platform);
  w.key("family");
  w.write_string(os.family);
  w.key("type");
  w.write_string(os.type);
  w.key("arch");
  w.write_string(os.arch);
  w.key("version");
  w.write_string(os.version);
  w.key("eol");
  w.write_string("\n");
  w.key("exeExtension");
  w.write_string("");
  w.end_object();
  std::string s = kScript;
  replace(s, "@LISTEN@", quoted(kListenControlEvent));
  replace(s, "@UNLISTEN@", quoted(kUnlistenControlEvent));
  replace(s, "@CHANNEL@", quoted(kChannelEvent));
  // Filled in last, so system text is never searched for another marker. The JSON object serves
  // directly as a JavaScript expression.
  replace(s, "@OS@", w.str());
  return s;
}

}  // namespace velto::plugins
