/*
 * Reads the preferred languages once, logs them, and turns them into the JSON suggestion that a
 * page script assigns to a window property. The list flows from read_windows_languages through the
 * cached system_language_list to detect and init_plugin. suggestion_json and init_script depend
 * only on the tags they are given.
 */
#include "system_languages/system_languages.hpp"

#include <algorithm>

#include "catalog/listing.hpp"
#include "chinese_script/chinese_script.hpp"
#include "json/json.hpp"
#include "json/wire_enums.hpp"
#include "logging/log.hpp"
#include "utils/once.hpp"

namespace velto::system_languages {
namespace {

constexpr std::string_view kTarget = "velto_app_lib::system_languages";
constexpr std::size_t kMostSuggested = 3;

}  // namespace

SystemLanguageList read_windows_languages(const platform::system::EnvLookup& env) {
  SystemLanguageList list;
  list.languages = platform::system::language_list(env);
  // The note is set even if the display languages turn out empty too, so it marks the fallback,
  // not its success.
  if (list.languages.empty()) {
    list.languages = platform::system::display_languages(env);
    list.note = "Windows listed no preferred languages; using the display languages";
  }
  return list;
}

const SystemLanguageList& system_language_list() {
  // Initialised on the first call, safely across threads; later changes to the environment are not
  // seen.
  static const SystemLanguageList list = read_windows_languages();
  return list;
}

void detect() {
  const auto& list = system_language_list();
  if (list.note) log::warn(kTarget, "{}", *list.note);
  std::string shown = "[";
  for (std::size_t i = 0; i < list.languages.size(); ++i) {
    if (i) shown += ", ";
    shown += json::escape_string(list.languages[i]);
  }
  shown += "]";
  log::info(kTarget, "System languages: {}", shown);
}

std::string suggestion_json(const std::vector<std::string>& tags) {
  const auto& known = catalog::catalog_languages();
  std::vector<std::string> codes;
  for (const auto& tag : tags) {
    // The cap counts accepted codes, not tags: unknown languages and repeats are skipped without
    // using up one of the three places.
    if (codes.size() >= kMostSuggested) break;
    std::string code = catalog::normalize_language_code(tag);
    if (!known.contains(code)) continue;
    if (std::find(codes.begin(), codes.end(), code) != codes.end()) continue;
    codes.push_back(std::move(code));
  }
  // Added after the cap, so three known languages without English give four entries.
  if (std::find(codes.begin(), codes.end(), "en") == codes.end()) codes.emplace_back("en");
  std::optional<chinese_script::ChineseScript> script;
  // Searches the whole list, including tags beyond the language cap; the first that implies a
  // script wins, and none leaves null.
  for (const auto& tag : tags) {
    if ((script = utils::normalize_locale_code(tag))) break;
  }
  return json::to_compact([&](json::Writer& w) {
    w.begin_object();
    json::field_string_list(w, "languages", codes);
    w.key("chinese_script");
    if (script) {
      w.write_string(json::wire_name(*script));
    } else {
      w.write_null();
    }
    w.end_object();
  });
}

std::string init_script(const std::vector<std::string>& tags) {
  return "window.__VELTO_SYSTEM_LANGUAGES__ = " + suggestion_json(tags) + ";";
}

ShellPlugin init_plugin() { return {kPluginName, init_script(system_language_list().languages)}; }

}  // namespace velto::system_languages
