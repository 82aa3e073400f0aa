#pragma once
// What text delivery needs of the rest of the program, placed once into the
// shell's shared state at start-up (looked up by type; its absence is an
// internal fault that stops the program).

#include <functional>
#include <memory>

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

// The name a paste method has in log records ("CtrlV", "Direct", ...).
constexpr std::string_view method_log_name(PasteMethod m) {
  switch (m) {
    case PasteMethod::CtrlV: return "CtrlV";
    case PasteMethod::Direct: return "Direct";
    case PasteMethod::None: return "None";
    case PasteMethod::ShiftInsert: return "ShiftInsert";
    case PasteMethod::CtrlShiftV: return "CtrlShiftV";
    case PasteMethod::ExternalScript: return "ExternalScript";
  }
  return "Unknown";
}

}  // namespace velto::clipboard
