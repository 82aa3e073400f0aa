/*
 * Builds the tray's contents in two steps. build_snapshot reduces the inputs to a comparable model
 * and an icon path, dropping what is not to be shown; build_menu then turns such a model into
 * ordered items with translated labels. The language choice is worked out in the first step by
 * build_language_menu and only laid out in the second.
 */
#include "tray/menu.hpp"

#include <algorithm>

#include "catalog/listing.hpp"
#include "tray/texts.hpp"

namespace velto::tray {
namespace {

using platform::tray::Menu;
using platform::tray::MenuItem;
using Kind = MenuItem::Kind;

MenuItem item(std::string id, std::string label, bool enabled = true,
              std::optional<std::string> accelerator = std::nullopt) {
  MenuItem m;
  m.id = std::move(id);
  m.label = std::move(label);
  m.enabled = enabled;
  m.accelerator = std::move(accelerator);
  return m;
}

MenuItem check(std::string id, std::string label, bool checked, bool enabled = true) {
  MenuItem m = item(std::move(id), std::move(label), enabled);
  m.kind = Kind::Check;
  m.checked = checked;
  return m;
}

MenuItem submenu(std::string id, std::string label, bool enabled, std::vector<MenuItem> children) {
  MenuItem m = item(std::move(id), std::move(label), enabled);
  m.kind = Kind::Submenu;
  m.children = std::move(children);
  return m;
}

MenuItem separator() {
  MenuItem m;
  m.kind = Kind::Separator;
  return m;
}

// Compares raw bytes, so "Zulu" sorts before "apple"; names that are equal keep their incoming
// order.
void sort_by_name(std::vector<LabelPair>& v) {
  std::stable_sort(v.begin(), v.end(), [](const LabelPair& a, const LabelPair& b) { return a.second < b.second; });
}

MenuItem language_submenu(const TrayTexts& t, const TrayLanguageMenu& l) {
  const std::string current = l.selected == "auto" ? t.auto_ : language_display_name(l.selected);
  std::vector<MenuItem> children;
  // The auto row is present even when auto is unavailable; it is then disabled rather than left
  // out.
  children.push_back(check("language_select:auto", t.auto_, l.selected == "auto", l.auto_available));
  auto add = [&](std::vector<MenuItem>& into, const std::vector<LabelPair>& entries) {
    for (const auto& [code, name] : entries) into.push_back(check("language_select:" + code, name, code == l.selected));
  };
  if (!l.spoken.empty()) {
    children.push_back(separator());
    add(children, l.spoken);
  }
  if (!l.others.empty()) {
    children.push_back(separator());
    std::vector<MenuItem> others;
    add(others, l.others);
    children.push_back(submenu("language_others", t.other_languages, true, std::move(others)));
  }
  return submenu("language_submenu", t.language + " (" + current + ")", true, std::move(children));
}

}  // namespace

// A notice changes the icon only while idle; recording and transcribing take precedence. For
// example, Idle with a notice in a light theme gives "resources/tray_idle_warning_dark.png".
std::string icon_path(TrayActivity activity, bool has_notice, bool light_theme) {
  std::string base;
  switch (activity) {
    case TrayActivity::Recording: base = "resources/tray_recording"; break;
    case TrayActivity::Transcribing: base = "resources/tray_transcribing"; break;
    case TrayActivity::Idle: base = has_notice ? "resources/tray_idle_warning" : "resources/tray_idle"; break;
  }
  return base + (light_theme ? "_dark.png" : ".png");
}

std::optional<TrayLanguageMenu> build_language_menu(const SnapshotInputs::LanguageSource& src) {
  using Status = language_detection::policy::LanguageStatus;
  TrayLanguageMenu l;
  switch (src.status.kind) {
    case Status::Kind::Selected: l.selected = src.status.language; l.auto_available = true; break;
    case Status::Kind::Auto: l.selected = "auto"; l.auto_available = true; break;
    case Status::Kind::DetectorMissing: l.selected = src.status.fallback; l.auto_available = false; break;
    case Status::Kind::AutoUnavailable: l.selected = src.status.language; l.auto_available = false; break;
  }
  // The word "auto" is a marker, not a language code, so it bypasses normalisation and later
  // comparisons with it stay exact.
  if (l.selected != "auto") l.selected = catalog::normalize_language_code(l.selected);
  std::vector<std::string> m;
  for (const auto& code : src.supported_languages) {
    std::string n = catalog::normalize_language_code(code);
    // Duplicates are tested after normalising, so two spellings of one code yield a single row, in
    // the position of the first.
    if (std::find(m.begin(), m.end(), n) == m.end()) m.push_back(std::move(n));
  }
  std::vector<std::string> s;
  std::vector<std::string> wanted(src.spoken_languages.begin(), src.spoken_languages.end());
  // Appended last, so a selected language missing from the user's spoken ones is still listed with
  // them, provided the model supports it. If the model does not, the filter below drops it and no
  // row is ticked.
  if (l.selected != "auto") wanted.push_back(l.selected);
  for (const auto& code : wanted) {
    std::string n = catalog::normalize_language_code(code);
    if (std::find(m.begin(), m.end(), n) != m.end() && std::find(s.begin(), s.end(), n) == s.end()) {
      s.push_back(std::move(n));
    }
  }
  for (const auto& code : s) l.spoken.emplace_back(code, language_display_name(code));
  for (const auto& code : m) {
    if (std::find(s.begin(), s.end(), code) == s.end()) l.others.emplace_back(code, language_display_name(code));
  }
  sort_by_name(l.others);
  // Counts the choices and returns none when there is nothing to choose: auto plus one language is
  // 1 + 1 = 2 and keeps the menu, while one language without auto is 0 + 1 = 1 and does not.
  if ((l.auto_available ? 1u : 0u) + l.spoken.size() + l.others.size() < 2) return std::nullopt;
  return l;
}

TraySnapshot build_snapshot(const SnapshotInputs& in, TrayActivity activity) {
  TraySnapshot s;
  TrayMenuModel& m = s.menu;
  m.selected_model = in.selected_model;
  m.app_language = in.app_language;
  m.update_checks_enabled = in.update_checks_enabled;
  m.notice_code = in.top_notice;
  m.model_loaded = in.model_loaded;
  m.file_jobs_busy = in.file_jobs_busy;
  for (const auto& [pair, downloaded] : in.models) {
    if (downloaded) m.models.push_back(pair);
  }
  sort_by_name(m.models);
  // The busy menu has no language entry, so the model leaves it empty then; a change of language
  // alone does not make two busy snapshots differ.
  if (activity == TrayActivity::Idle && in.language) m.language = build_language_menu(*in.language);
  m.busy = activity != TrayActivity::Idle;
  s.icon = icon_path(activity, in.top_notice.has_value(), in.light_theme);
  return s;
}

BuiltMenu build_menu(const TrayMenuModel& m, bool updater_locked) {
  const TrayTexts t = tray_i18n::for_locale(m.app_language);
  std::vector<MenuItem> items;
  items.push_back(item("version", kVersionLabel, false));
  items.push_back(separator());
  if (m.busy) {
    items.push_back(item("cancel", t.cancel));
    items.push_back(separator());
    items.push_back(item("copy_last_transcript", t.copy_last_transcript));
    items.push_back(separator());
  } else {
    items.push_back(item("copy_last_transcript", t.copy_last_transcript));
    items.push_back(separator());
    // Stays the submenu's label unless the selected id is found among the listed models, whose
    // name then replaces it.
    std::string label = t.model;
    std::vector<MenuItem> models;
    for (const auto& [id, name] : m.models) {
      if (id == m.selected_model) label = name;
      models.push_back(check("model_select:" + id, name, id == m.selected_model));
    }
    items.push_back(submenu("model_submenu", label, !m.file_jobs_busy, std::move(models)));
    if (m.language) items.push_back(language_submenu(t, *m.language));
    items.push_back(item("unload_model", t.unload_model, m.model_loaded && !m.file_jobs_busy));
    items.push_back(separator());
  }
  items.push_back(item("settings", t.settings, true, "Ctrl+,"));
  if (!updater_locked) items.push_back(item("check_updates", t.check_updates, m.update_checks_enabled));
  items.push_back(separator());
  items.push_back(item("quit", t.quit, true, "Ctrl+Q"));
  if (m.notice_code) {
    // Position 2 is right after the version row and its separator, which are placed first whether
    // busy or not, giving version, separator, notice, separator. Rows added ahead of that point
    // would need these two positions changed.
    items.insert(items.begin() + 2, item("notice", notice_title(t, *m.notice_code)));
    items.insert(items.begin() + 3, separator());
  }
  return {Menu{std::move(items)}, kVersionLabel};
}

}  // namespace velto::tray
