// Scripts run in a window's page of the windowed program from a test's own
// thread (not the main loop's): the script's result as JSON text, or the
// error, waiting at most a bound for it.
#pragma once

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <string>

#include "platform/shell/gtk/gtk_shell.hpp"
#include "json/json.hpp"

namespace velto::test {

inline std::expected<std::string, std::string> run_in_page(platform::shell::GtkShell& shell, const std::string& window,
                                                           const std::string& body,
                                                           std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  auto p = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto f = p->get_future();
  shell.call_page_function(window, body, [p](std::expected<std::string, std::string> r) { p->set_value(std::move(r)); });
  if (f.wait_for(bound) != std::future_status::ready) return std::unexpected("no answer within the bound");
  return f.get();
}

// A page script that calls `command` with `args_js` through the page's
// channel; its result is {"ok": reply} or {"err": "what it threw"}.
inline std::string invoke_script(const std::string& command, const std::string& args_js = "{}") {
  return "try { return {ok: await window.__VELTO__.invoke(" + json::escape_string(command) + ", " + args_js +
         ")}; } catch (e) { return {err: String(e)}; }";
}

}  // namespace velto::test
