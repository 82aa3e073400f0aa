#include "platform/system/system.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>

namespace velto::platform::system {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> locale_to_tag(std::string_view loc) {
  if (auto at = loc.find('@'); at != std::string_view::npos) loc = loc.substr(0, at);
  if (auto dot = loc.find('.'); dot != std::string_view::npos) loc = loc.substr(0, dot);
  if (loc.empty() || loc == "C" || loc == "POSIX") return std::nullopt;
  std::string tag;
  for (char c : loc) {
    if (c == '_') {
      tag.push_back('-');
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      tag.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  if (tag.front() == '-' || tag.back() == '-') return std::nullopt;
  return tag;
}

namespace {

// The locale in force for messages: the first of LC_ALL, LC_MESSAGES, LANG
// that is set and not empty.
std::optional<std::string> messages_locale(const EnvLookup& env) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = env(name);
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

void add_tag(std::vector<std::string>& out, std::string_view loc) {
  if (auto t = locale_to_tag(loc); t && std::find(out.begin(), out.end(), *t) == out.end())
    out.push_back(*t);
}

}  // namespace

std::vector<std::string> language_list(const EnvLookup& env) {
  std::vector<std::string> out;
  // The locale in force for messages decides whether LANGUAGE applies.
  auto locale = messages_locale(env);
  if (locale && !locale_to_tag(*locale)) return out;
  if (auto language = env("LANGUAGE"); language && !language->empty()) {
    std::string_view rest = *language;
    while (!rest.empty()) {
      auto colon = rest.find(':');
      add_tag(out, rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return out;
}

std::vector<std::string> display_languages(const EnvLookup& env) {
  std::vector<std::string> out;
  if (auto locale = messages_locale(env)) add_tag(out, *locale);
  return out;
}

std::vector<std::string> preferred_languages(const EnvLookup& env) {
  auto out = language_list(env);
  return out.empty() ? display_languages(env) : out;
}

namespace {
std::mutex g_probe_mu;
std::function<std::optional<std::uint16_t>()> g_probe;
}  // namespace

std::optional<std::uint16_t> native_machine() {
  std::function<std::optional<std::uint16_t>()> probe;
  {
    std::lock_guard<std::mutex> lk(g_probe_mu);
    probe = g_probe;
  }
  if (probe) return probe();
  // This build runs on the hardware's own instruction set: no emulation layer
  // to ask.
  return std::nullopt;
}

void set_native_machine_probe(std::function<std::optional<std::uint16_t>()> probe) {
  std::lock_guard<std::mutex> lk(g_probe_mu);
  g_probe = std::move(probe);
}

std::string computer_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

}  // namespace velto::platform::system
