#pragma once
// The dictation's delivery into the focused application through text
// delivery (clipboard::paste): `DeliveringOutlets` wraps the program's other
// outlets and answers paste() with the real delivery; every other outlet is
// passed through unchanged. `make_delivery_services` builds what delivery
// needs on the X display (set-up places it into the shared state).

#include <memory>

#include "actions/forwarding_outlets.hpp"
#include "clipboard/services.hpp"
#include "platform/shell/shell.hpp"

namespace velto::actions::wiring {

// Clipboard connections and the owner service on $DISPLAY, the privilege
// test of the focused window, the stored settings and the real clock.
std::shared_ptr<clipboard::DeliveryServices> make_delivery_services();

class DeliveringOutlets final : public ForwardingOutlets {
 public:
  DeliveringOutlets(std::shared_ptr<Outlets> inner, platform::shell::AppHandle app);

  PasteResult paste(const std::string& text) override;

 private:
  platform::shell::AppHandle app_;
};

}  // namespace velto::actions::wiring
