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

}  // namespace velto::test
