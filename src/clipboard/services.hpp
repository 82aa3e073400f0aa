#pragma once
// What text delivery needs of the rest of the program, placed once into the
// shell's shared state at start-up (looked up by type; its absence is an
// internal fault that stops the program).

#include <functional>
#include <memory>

#include "diagnostic/describe.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "settings/settings.hpp"
#include "utils/clock.hpp"

namespace velto::clipboard {

struct DeliveryServices {
  // The clipboard service of the legacy path and of "copy to clipboard".
  std::shared_ptr<platform::clipboard::ClipboardService> clipboard;
  // Connections for the reliable paste transaction (one per transaction).
  platform::clipboard::ConnectionFactory transaction_connections;
  // Whether the focused window runs with more privileges than the program.
  std::function<bool()> focused_window_integrity;
  // The settings record, read afresh for every delivery.
  std::function<settings::AppSettings()> load_settings = [] { return settings::get_settings(); };
  // Every wait and sleep of delivery.
  std::shared_ptr<utils::Clock> clock = utils::real_clock_ptr();
};

}  // namespace velto::clipboard

namespace velto::clipboard {

// The name a paste method has in log records ("CtrlV", "Direct", ...): its
// diagnostic variant name.
inline std::string method_log_name(PasteMethod m) { return diagnostic::variant_name(m); }

}  // namespace velto::clipboard
