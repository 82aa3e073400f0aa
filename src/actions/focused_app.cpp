/*
 * Finds the application behind the active window, sorts it into a category and keeps the result
 * for later readers. A capture goes from window to process id to executable path, then passes the
 * file name, the title and a copy of the rules to categorize(). The slot and the rules each have
 * their own mutex and no function here holds both at once, so there is no lock order to keep. The
 * privilege test shares none of this state and asks the focus source afresh.
 */
#include "actions/focused_app.hpp"

#include <cerrno>
#include <mutex>

#include "logging/log.hpp"
#include "text/text_util.hpp"
#include "utils/strings.hpp"

namespace velto::actions {

namespace {
constexpr const char* kContextTarget = "velto_app_lib::quib_context";

std::mutex g_slot_mu;
std::optional<FocusedApp> g_slot;
std::mutex g_rules_mu;
std::optional<AppRules> g_rules;

// Full Unicode lower-casing ("ÜBER.EXE" -> "über.exe"); titles and title
// rules go through the same mapping, so match positions compare alike.
std::string lower(std::string_view s) { return text_util::to_lower(s); }


// Drops the directories, so "/opt/Slack/Slack" gives "slack". The lookups in categorize() are
// case-sensitive, so rule names have to be lower-case too.
std::string file_name_lower(const std::filesystem::path& p) { return lower(p.filename().string()); }
}  // namespace

std::string_view category_wire_name(AppCategory c) {
  switch (c) {
    case AppCategory::Email: return "email";
    case AppCategory::Chat: return "chat";
    case AppCategory::Document: return "document";
    case AppCategory::Other: return "other";
  }
  return "other";
}

const AppRules& builtin_rules() {
  // Built once, on the first call, even when threads race for it; the reference stays valid
  // afterwards.
  static const AppRules rules = [] {
    AppRules r;
    r.version = 1;
    for (auto n : {"outlook.exe", "olk.exe", "hxoutlook.exe", "thunderbird.exe"}) r.apps[n] = AppCategory::Email;
    for (auto n : {"line.exe", "slack.exe", "discord.exe", "ms-teams.exe", "teams.exe", "telegram.exe",
                   "whatsapp.exe", "whatsapp.root.exe", "messenger.exe", "wechat.exe", "weixin.exe", "signal.exe",
                   "zoom.exe"})
      r.apps[n] = AppCategory::Chat;
    for (auto n : {"winword.exe", "wps.exe", "soffice.bin", "swriter.exe", "notepad.exe", "wordpad.exe",
                   "onenote.exe", "onenoteim.exe", "notion.exe", "obsidian.exe", "evernote.exe", "typora.exe"})
      r.apps[n] = AppCategory::Document;
    r.browsers = {"chrome.exe", "msedge.exe", "firefox.exe", "brave.exe",
                  "opera.exe",  "vivaldi.exe", "arc.exe",    "whale.exe"};
    r.titles = {{"Gmail", AppCategory::Email},         {"Outlook", AppCategory::Email},
                {"Yahoo Mail", AppCategory::Email},    {"Yahoo奇摩信箱", AppCategory::Email},
                {"Google 文件", AppCategory::Document}, {"Google Docs", AppCategory::Document},
                {"Notion", AppCategory::Document},     {"HackMD", AppCategory::Document},
                {"Google Chat", AppCategory::Chat},    {"Messenger", AppCategory::Chat},
                {"WhatsApp", AppCategory::Chat},       {"Discord", AppCategory::Chat},
                {"Slack", AppCategory::Chat},          {"Microsoft Teams", AppCategory::Chat},
                {"Telegram", AppCategory::Chat}};
    return r;
  }();
  return rules;
}

AppCategory categorize(const AppRules& rules, std::string_view exe_name, std::string_view title) {
  // The rules name Windows executables; an executable here matches the rule
  // of its own name with ".exe" appended as well as its exact name.
  const std::string exact(exe_name);
  // "slack" becomes "slack.exe" and so meets the Windows rule, while "soffice.bin" is already
  // found under its exact name.
  const std::string windows = exact.ends_with(".exe") ? exact : exact + ".exe";
  if (auto it = rules.apps.find(exact); it != rules.apps.end()) return it->second;
  if (auto it = rules.apps.find(windows); it != rules.apps.end()) return it->second;
  bool browser = false;
  for (const auto& b : rules.browsers) browser = browser || b == exact || b == windows;
  if (!browser) return AppCategory::Other;
  const std::string t = lower(title);
  std::optional<std::size_t> best_pos;
  AppCategory best = AppCategory::Other;
  for (const auto& rule : rules.titles) {
    // An empty text is found at the very end of a title, so a blank rule would beat the real ones.
    if (utils::trim(rule.contains).empty()) continue;
    // In "Slack tips - Gmail", "slack" starts at 0 and "gmail" at 13, so the result is Email.
    auto pos = t.rfind(lower(rule.contains));
    if (pos == std::string::npos) continue;
    if (!best_pos || pos >= *best_pos) {
      best_pos = pos;
      best = rule.category;
    }
  }
  return best;
}

void capture_focused_app(platform::input::FocusSource* focus,
                         const std::function<std::optional<AppRules>()>& cached_rules) {
  std::optional<std::filesystem::path> path;
  std::string title;
  std::optional<platform::input::WindowId> window;
  std::uint32_t pid = 0;
  if (focus) window = focus->active_window();
  if (window) pid = focus->window_pid(*window).value_or(0);
  // Process id 0 stands for unknown. The program's own window counts as no application, which
  // leaves `path` empty.
  if (window && pid != 0 && pid != focus->own_pid()) path = focus->process_image_path(pid);
  if (path) {
    // This process only hosts the windows of other applications, so the first child window with a
    // known, different process id names the real one. If that path can't be read, the host's path
    // stays; the title comes from the outer window either way.
    if (file_name_lower(*path) == "applicationframehost.exe") {
      for (auto child : focus->child_windows(*window)) {
        auto cpid = focus->window_pid(child).value_or(0);
        if (cpid == 0 || cpid == pid) continue;
        if (auto cp = focus->process_image_path(cpid)) path = cp;
        break;
      }
    }
    title = focus->window_title(*window);
  }

  // Without a path the empty record still replaces the slot, so the application of an earlier
  // dictation doesn't linger.
  FocusedApp app;
  if (path) {
    AppRules rules;
    {
      std::lock_guard<std::mutex> g(g_rules_mu);
      if (!g_rules) {
        // Runs with g_rules_mu held, so the callback must not call replace_rules() or
        // reset_focus_state(), which lock the same mutex. The built-in fallback is stored as well,
        // so the callback isn't asked again until a reset.
        std::optional<AppRules> cached = cached_rules ? cached_rules() : std::nullopt;
        g_rules = cached ? std::move(*cached) : builtin_rules();
      }
      // Copied so that categorize() runs without the lock and a concurrent replace_rules() can't
      // change the rules under it.
      rules = *g_rules;
    }
    app.exe_name = file_name_lower(*path);
    app.image_path = *path;
    app.category = categorize(rules, *app.exe_name, title);
  }
  log::debug(kContextTarget, "Recording in {} ({})", app.exe_name.value_or("unknown app"),
             category_wire_name(app.category));
  std::lock_guard<std::mutex> g(g_slot_mu);
  g_slot = std::move(app);
}

FocusedApp current_focused_app() {
  std::lock_guard<std::mutex> g(g_slot_mu);
  return g_slot.value_or(FocusedApp{});
}

// Takes effect from the next capture; a category already in the slot stays. Called before the
// first capture, it also keeps `cached_rules` from being asked.
void replace_rules(AppRules rules) {
  std::lock_guard<std::mutex> g(g_rules_mu);
  g_rules = std::move(rules);
}

void reset_focus_state() {
  {
    std::lock_guard<std::mutex> g(g_slot_mu);
    g_slot.reset();
  }
  std::lock_guard<std::mutex> g(g_rules_mu);
  g_rules.reset();
}

bool focused_window_integrity(platform::input::FocusSource* focus) {
  if (!focus) return false;
  const uid_t own = focus->own_effective_uid();
  auto window = focus->active_window();
  if (!window) return false;
  auto pid = focus->window_pid(*window).value_or(0);
  if (pid == 0) return false;
  auto euid = focus->process_effective_uid(pid);
  if (!euid) {
    // A refusal counts as higher privileges; other errors, such as a process that has just ended,
    // leave the question open and give false.
    if (euid.error() == EACCES || euid.error() == EPERM) {
      log::debug(kUtilsTarget, "Integrity levels: foreground Denied, Velto {}", own);
      return true;
    }
    log::debug(kUtilsTarget, "Couldn't read the focused window's integrity level: errno {}", euid.error());
    return false;
  }
  log::debug(kUtilsTarget, "Integrity levels: foreground {}, Velto {}", *euid, own);
  // Root outranks everyone; another user's process is out of reach.
  if (*euid == own) return false;
  // With own uid 1000, a foreground uid of 0 or 1001 gives true; with own uid 0, no uid that could
  // be read does.
  if (own == 0) return false;
  return true;
}

}  // namespace velto::actions
