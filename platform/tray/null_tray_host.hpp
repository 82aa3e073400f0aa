#pragma once
// The tray host used when the desktop offers no tray: it accepts every
// operation and shows nothing, so callers never meet a missing tray.

#include "platform/tray/tray_host.hpp"

namespace velto::platform::tray {

class NullTrayHost final : public TrayHost {
 public:
  std::string kind() const override { return "none"; }
  std::expected<void, std::string> set_icon(const std::string&, const Image&) override { return {}; }
  std::expected<void, std::string> set_menu(const Menu&) override { return {}; }
  std::expected<void, std::string> set_tooltip(const std::string&) override { return {}; }
  std::expected<void, std::string> set_visible(bool) override { return {}; }
};

}  // namespace velto::platform::tray
