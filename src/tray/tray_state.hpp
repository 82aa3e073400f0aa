#pragma once
// Keeping the tray in line with the program's state.
//
// Every change calls `sync`, which builds a snapshot on the caller's thread
// and stores it as the newest; at most one apply waits on the main thread at
// a time, and the apply changes only what differs from what the tray shows
// (icon and menu decided apart). Sequence numbers settle races between
// syncs: an older snapshot that finishes later is dropped.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/tray/tray_host.hpp"
#include "tray/menu.hpp"
#include "utils/inputs.hpp"

namespace velto::tray {

struct TrayDeps {
  // The snapshot for an activity (reads settings, notices, managers, theme).
  utils::Required<std::function<TraySnapshot(TrayActivity)>> build_snapshot;
  // Decodes an icon file (a path such as "resources/tray_idle.png").
  utils::Required<std::function<std::expected<platform::tray::Image, std::string>(const std::string& path)>> load_icon;
  // Runs a task on the main thread, after the current one.
  utils::Required<std::function<std::expected<void, std::string>(std::function<void()>)>> post_to_main;
  // Update checks locked by the environment.
  bool updater_locked = false;

  utils::InputStates inputs() const {
    return {utils::input("build_snapshot", build_snapshot), utils::input("load_icon", load_icon),
            utils::input("post_to_main", post_to_main)};
  }
};

class TrayController {
 public:
  // A required input left empty throws utils::MissingInput.
  TrayController(TrayDeps deps, std::shared_ptr<platform::tray::TrayHost> host)
      : deps_(std::move(deps)), host_(std::move(host)) {
    utils::require_inputs("TrayController", deps_.inputs());
  }
  utils::InputStates inputs() const { return deps_.inputs(); }

  void sync();
  void sync_after_action(TrayActivity activity);
  void sync_after_menu();
  // Main thread only.
  void apply();
  void set_visible(bool visible);

  TrayActivity activity() const;
  platform::tray::TrayHost& host() { return *host_; }

 private:
  void request(std::optional<TrayActivity> activity, bool clear_menu);
  void dispatch_apply();

  TrayDeps deps_;
  std::shared_ptr<platform::tray::TrayHost> host_;

  mutable std::mutex mu_;
  std::optional<TraySnapshot> latest_;
  std::optional<TrayMenuModel> applied_menu_;
  std::map<std::string, platform::tray::Image> icon_cache_;
  std::optional<std::string> applied_icon_;
  std::uint64_t request_seq_ = 0;
  std::uint64_t latest_seq_ = 0;
  bool apply_pending_ = false;
  TrayActivity activity_ = TrayActivity::Idle;
};

}  // namespace velto::tray
