#pragma once
// What the tray shows: the snapshot of everything the icon and the menu
// depend on, the icon rule, and the menu built as plain data in the
// interface language. Item ids are the contract with the menu handler.

#include <optional>
#include <string>
#include <vector>

#include "json/wire_enums.hpp"
#include "language_detection/policy.hpp"
#include "platform/tray/tray_host.hpp"
#include "tray/language_names.hpp"

namespace velto::tray {

enum class TrayActivity { Idle, Recording, Transcribing };

inline constexpr const char* kVersionLabel = "Quibquibquib v0.3.0";

struct TrayLanguageMenu {
  std::string selected;            // normalised code, or "auto"
  std::vector<LabelPair> spoken;   // (code, display name)
  std::vector<LabelPair> others;   // (code, display name), by name
  bool auto_available = false;
  bool operator==(const TrayLanguageMenu&) const = default;
};

struct TrayMenuModel {
  std::string selected_model;
  std::vector<LabelPair> models;  // (id, name), by name (bytes)
  std::string app_language;
  std::optional<TrayLanguageMenu> language;
  bool busy = false;
  bool file_jobs_busy = false;
  bool model_loaded = false;
  bool update_checks_enabled = true;
  std::optional<NoticeCode> notice_code;
  bool operator==(const TrayMenuModel&) const = default;
};

struct TraySnapshot {
  TrayMenuModel menu;
  std::string icon;  // one of the eight icon paths
  bool operator==(const TraySnapshot&) const = default;
};

// What the snapshot is built from (read by the caller from settings, the
// notice store, the managers and the theme).
struct SnapshotInputs {
  std::string selected_model;
  std::string app_language;
  bool update_checks_enabled = true;
  bool light_theme = false;
  std::optional<NoticeCode> top_notice;
  bool model_loaded = false;
  bool file_jobs_busy = false;
  // Every model with whether it is downloaded, in the catalog's order.
  std::vector<std::pair<LabelPair, bool>> models;
  // The selected model's languages when it supports choosing one, with the
  // language status and the user's spoken languages.
  struct LanguageSource {
    std::vector<std::string> supported_languages;
    language_detection::policy::LanguageStatus status;
    std::vector<std::string> spoken_languages;
  };
  std::optional<LanguageSource> language;
};

std::string icon_path(TrayActivity activity, bool has_notice, bool light_theme);
std::optional<TrayLanguageMenu> build_language_menu(const SnapshotInputs::LanguageSource& source);
TraySnapshot build_snapshot(const SnapshotInputs& in, TrayActivity activity);

struct BuiltMenu {
  platform::tray::Menu menu;
  std::string tooltip;
};
// `updater_locked`: update checks are turned off by the environment.
BuiltMenu build_menu(const TrayMenuModel& m, bool updater_locked);

}  // namespace velto::tray
