/*
 * Assembles the services that text delivery needs on X11 and sends paste() to the clipboard
 * delivery with the stored application handle.
 */
#include "actions/wiring/delivery_adapter.hpp"

#include "actions/focused_app.hpp"
#include "clipboard/clipboard.hpp"

namespace velto::actions::wiring {

std::shared_ptr<clipboard::DeliveryServices> make_delivery_services() {
  auto services = std::make_shared<clipboard::DeliveryServices>();
  auto connections = platform::clipboard::x11_connections();
  services->clipboard = std::make_shared<platform::clipboard::ClipboardService>(connections);
  // Moved only now, because the clipboard service above had to be built from it first.
  services->transaction_connections = std::move(connections);
  std::shared_ptr<platform::input::FocusSource> focus = platform::input::open_x11_focus();
  // The captured shared pointer keeps the focus source alive as long as this callback exists.
  services->focused_window_integrity = [focus] { return focused_window_integrity(focus.get()); };
  return services;
}

DeliveringOutlets::DeliveringOutlets(std::shared_ptr<Outlets> inner, platform::shell::AppHandle app)
    : ForwardingOutlets(std::move(inner)), app_(std::move(app)) {}

PasteResult DeliveringOutlets::paste(const std::string& text) { return clipboard::paste(text, app_); }

}  // namespace velto::actions::wiring
