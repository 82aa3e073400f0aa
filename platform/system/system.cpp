/*
 * Gathers facts about the session and machine from environment variables, small system files and
 * desktop entries. Language lookups turn locale names into tags, while the firmware and machine-id
 * readers share one size-limited file reader. The program's display name comes from walking the
 * application folders, parsing their entries and matching each against the executable. Environment
 * and root folder are passed in by the caller, and the one piece of shared state, the machine
 * probe, sits behind a mutex.
 */
#include "platform/system/system.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "utils/strings.hpp"

namespace velto::platform::system {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> locale_to_tag(std::string_view loc) {
  // The modifier and the charset are cut before the comparison, so "C.UTF-8" counts as "C" and
  // "sr_RS@latin" becomes "sr-RS".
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
  // The tag cannot be empty here, since `loc` was not and each accepted character added one, so
  // front() and back() are valid. "_US" is turned down at this point.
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
  // Duplicates are compared as finished tags: "en_US" and "en_US.UTF-8" both give "en-US" and are
  // listed once.
  if (auto t = locale_to_tag(loc); t && std::find(out.begin(), out.end(), *t) == out.end())
    out.push_back(*t);
}

}  // namespace

std::vector<std::string> language_list(const EnvLookup& env) {
  std::vector<std::string> out;
  // The locale in force for messages decides whether LANGUAGE applies.
  auto locale = messages_locale(env);
  // A locale that is set but yields no tag switches LANGUAGE off; with no locale set at all,
  // LANGUAGE still counts.
  if (locale && !locale_to_tag(*locale)) return out;
  if (auto language = env("LANGUAGE"); language && !language->empty()) {
    std::string_view rest = *language;
    while (!rest.empty()) {
      auto colon = rest.find(':');
      // Without a colon, substr takes the whole rest. An empty field, as in "de::fr", yields no
      // tag and is passed over.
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
  // The fallback also applies when LANGUAGE is set but none of its fields gives a tag.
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
    // The copy lets the probe run without the lock held, so it can replace itself and a slow one
    // does not block the setter.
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
  // gethostname is given one byte less than the zeroed buffer, so the text stays terminated even
  // if the name fills the space.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

namespace {

// At most `limit` bytes of a file; nullopt when it cannot be opened or read,
// or holds more than `limit` bytes.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  while (true) {
    // A read may return fewer bytes than asked for, so only a result of 0 counts as the end of the
    // file.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    // Checked before appending, so `out` never grows past the limit; a file of exactly `limit`
    // bytes is accepted.
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return std::nullopt;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string without_line_end(std::string s) {
  // The order matters for "\r\n": the "\n" must go first to expose the "\r". Only one terminator
  // is removed, so "ab\n\n" becomes "ab\n".
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

}  // namespace

std::optional<std::string> machine_id_text(const std::filesystem::path& root) {
  for (const char* rel : {"etc/machine-id", "var/lib/dbus/machine-id"}) {
    // The first file that can be read decides, even if it is empty; the second is tried only when
    // reading the first fails.
    if (auto text = read_small_file(root / rel, 4096)) return without_line_end(std::move(*text));
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> smbios_table(const std::filesystem::path& root) {
  auto table = read_small_file(root / "sys/firmware/dmi/tables/DMI", kMaxSmbiosTable);
  if (!table || table->empty()) return std::nullopt;
  std::uint8_t major = 0, minor = 0, revision = 0;
  if (auto entry = read_small_file(root / "sys/firmware/dmi/tables/smbios_entry_point", 64)) {
    const auto& e = *entry;
    // The two entry point formats keep the version at different offsets, and each size check
    // covers the highest index read. With an unknown or short entry point the version bytes stay
    // zero and the table is still returned.
    if (e.size() >= 10 && e.starts_with("_SM3_")) {
      major = static_cast<std::uint8_t>(e[7]);
      minor = static_cast<std::uint8_t>(e[8]);
      revision = static_cast<std::uint8_t>(e[9]);
    } else if (e.size() >= 8 && e.starts_with("_SM_")) {
      major = static_cast<std::uint8_t>(e[6]);
      minor = static_cast<std::uint8_t>(e[7]);
    }
  }
  // The read limit of 1 << 20 bytes means the size fits in 32 bits. A table of 0x1234 bytes is
  // written as 34 12 00 00.
  const auto n = static_cast<std::uint32_t>(table->size());
  std::vector<std::uint8_t> out;
  out.reserve(8 + table->size());
  out.insert(out.end(), {0, major, minor, revision, static_cast<std::uint8_t>(n & 0xFF),
                         static_cast<std::uint8_t>((n >> 8) & 0xFF), static_cast<std::uint8_t>((n >> 16) & 0xFF),
                         static_cast<std::uint8_t>((n >> 24) & 0xFF)});
  out.insert(out.end(), table->begin(), table->end());
  return out;
}

std::optional<std::string> dmi_id_value(std::string_view name, const std::filesystem::path& root) {
  // The name must be a single plain path component, so that joining it cannot lead out of the id
  // folder.
  if (name.empty() || name.find('/') != std::string_view::npos || name.starts_with(".")) return std::nullopt;
  auto text = read_small_file(root / "sys/class/dmi/id" / std::string(name), 256);
  if (!text) return std::nullopt;
  return without_line_end(std::move(*text));
}

// ---- Desktop entries ----------------------------------------------------------

namespace {

namespace fs = std::filesystem;

struct DesktopEntry {
  std::string name, exec, wm_class, type;
  bool hidden = false;
};

// The keys of the [Desktop Entry] group (unlocalised ones only).
std::optional<DesktopEntry> read_desktop_entry(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  DesktopEntry e;
  bool in_group = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Stops at the next group: action groups carry `Name` and `Exec` keys of their own, which
      // would overwrite the entry's.
      if (in_group) break;
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    // Keys must match exactly, so "Name[de]" is ignored. If a key is repeated, the last value
    // stands.
    if (key == "Name") e.name = value;
    else if (key == "Exec") e.exec = value;
    else if (key == "StartupWMClass") e.wm_class = value;
    else if (key == "Type") e.type = value;
    else if (key == "Hidden") e.hidden = value == "true";
  }
  if (!in_group && e.type.empty()) return std::nullopt;
  return e;
}

// The program an Exec line runs: its first word (quotes removed), after an
// "env" with its VAR=value words.
std::string exec_program(std::string_view exec) {
  // For `env LANG=C "/opt/my app/run" %U` the words are env, LANG=C, /opt/my app/run and %U, and
  // the result is /opt/my app/run.
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (c == '"') {
      quoted = !quoted;
      // Remembers that quotes were seen, so that "" still counts as a word although it is empty.
      any = true;
    } else if (c == '\\' && quoted && i + 1 < exec.size()) {
      word += exec[++i];
    } else if (c == ' ' && !quoted) {
      if (any || !word.empty()) words.push_back(std::move(word));
      // A moved-from string has unspecified contents, so it is cleared before the next word.
      word.clear();
      any = false;
    } else {
      word += c;
    }
    if (words.size() > 16) break;
  }
  if (any || !word.empty()) words.push_back(std::move(word));
  std::size_t at = 0;
  if (at < words.size() && fs::path(words[at]).filename() == "env") {
    ++at;
    while (at < words.size() && words[at].find('=') != std::string::npos) ++at;
  }
  return at < words.size() ? words[at] : std::string();
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // Compares the files themselves, not the spelling of the paths, so a symbolic link matches its
  // target. A path that does not exist counts as no match.
  return fs::equivalent(a, b, ec) && !ec;
}

bool entry_names(const DesktopEntry& e, const fs::path& executable) {
  if (e.hidden || e.type != "Application" || e.name.empty()) return false;
  const std::string file_name = executable.filename().string();
  // A matching window class is enough by itself; `Exec` is looked at only when this fails.
  if (!e.wm_class.empty() && utils::equal_ascii_nocase(e.wm_class, file_name)) return true;
  const std::string program = exec_program(e.exec);
  if (program.empty()) return false;
  if (program.find('/') != std::string::npos) return same_file(program, executable);
  return program == file_name;
}

std::vector<fs::path> application_dirs(const EnvLookup& env) {
  std::vector<fs::path> dirs;
  // A relative XDG_DATA_HOME is treated as unset and HOME is used instead.
  if (auto home = env("XDG_DATA_HOME"); home && !home->empty() && fs::path(*home).is_absolute()) {
    dirs.push_back(fs::path(*home) / "applications");
  } else if (auto user = env("HOME"); user && !user->empty()) {
    dirs.push_back(fs::path(*user) / ".local/share/applications");
  }
  std::string list = env("XDG_DATA_DIRS").value_or("");
  if (list.empty()) list = "/usr/local/share:/usr/share";
  std::size_t from = 0;
  // For "/a:/b" `from` goes 0, 3, 6 and the loop ends, as 6 exceeds the length of 5. Empty fields
  // are not absolute paths and are dropped.
  while (from <= list.size()) {
    const std::size_t end = std::min(list.find(':', from), list.size());
    const fs::path dir(list.substr(from, end - from));
    if (dir.is_absolute()) dirs.push_back(dir / "applications");
    from = end + 1;
  }
  return dirs;
}

}  // namespace

std::optional<std::string> executable_description(const fs::path& executable, const EnvLookup& env) {
  if (executable.filename().empty()) return std::nullopt;
  for (const auto& dir : application_dirs(env)) {
    std::vector<fs::path> files;
    std::error_code ec;
    // A folder that is missing sets `ec` and is skipped. An error midway ends the walk of this
    // folder, but the files found so far are still examined.
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it.depth() > 4) it.disable_recursion_pending();
      if (it->path().extension() == ".desktop") files.push_back(it->path());
    }
    // Directory iteration has no defined order; sorting makes the choice repeatable when several
    // entries match.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      auto e = read_desktop_entry(f);
      if (e && entry_names(*e, executable)) return e->name;
    }
  }
  return std::nullopt;
}

}  // namespace velto::platform::system
