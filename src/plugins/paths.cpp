/*
 * Builds the table of well-known folders from the environment and edits path text; the one file it
 * reads is the user-dirs file. from_environment fixes the base folders first, because that file is
 * looked for under the config folder, then adds the user folders it names. Folders::set drops
 * empty paths, so a folder that could not be found stays absent and Folders::get answers with an
 * error. The text operations work lexically, follow no links, and strip trailing separators so
 * that "a/b/" is treated as "a/b".
 */
#include "plugins/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velto::plugins {

namespace fs = std::filesystem;

namespace {

// Unset, empty and relative values all count as absent, so that the callers' value_or falls back
// to the default folder.
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// Reads at most the first 64 KiB. A file that cannot be opened gives empty text, in which
// user_dir_entry then finds nothing.
std::string read_small_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::string text(64 * 1024, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Cuts the buffer to the bytes really read; otherwise a short file would end in NUL padding.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The last character is kept, so "/" and "///" both give "/" and not an empty path.
std::string strip_trailing_separators(std::string_view path) {
  std::string s(path);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// An empty path changes nothing, and a value set earlier stays. Callers can therefore pass the
// result of a failed lookup straight in.
void Folders::set(BaseDirectory d, fs::path p) {
  if (!p.empty()) folders_[d] = std::move(p);
}

std::expected<fs::path, std::string> Folders::get(std::uint64_t number) const {
  // The range is checked on the 64-bit number before the cast: the enum holds 16 bits, so 65537
  // would otherwise wrap to 1 and name the audio folder.
  if (number < 1 || number > static_cast<std::uint64_t>(BaseDirectory::Template))
    return std::unexpected("unknown base directory " + std::to_string(number));
  auto it = folders_.find(static_cast<BaseDirectory>(number));
  if (it == folders_.end())
    return std::unexpected("base directory " + std::to_string(number) + " is not known on this system");
  return it->second;
}

// The first line that carries the key decides. If its value is unquoted or not absolute the answer
// is none, and later lines are not tried.
std::optional<fs::path> user_dir_entry(std::string_view file_text, std::string_view key, const fs::path& home) {
  std::istringstream lines{std::string(file_text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::string_view l(line);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    // Requiring '=' right after the key keeps it from matching a longer name that starts the same
    // way; the size test comes first so that the index stays in range.
    if (!l.starts_with(key) || l.size() <= key.size() || l[key.size()] != '=') continue;
    l.remove_prefix(key.size() + 1);
    // At least two characters are needed, or a single quote would serve as both the opening and
    // the closing one.
    if (l.size() < 2 || l.front() != '"' || l.back() != '"') return std::nullopt;
    l = l.substr(1, l.size() - 2);
    std::string value;
    if (l.starts_with("$HOME")) {
      // With home "/home/u", "$HOME/Music" loses its five leading characters and becomes "/home/u"
      // plus "/Music".
      value = home.string();
      l.remove_prefix(5);
    }
    value += l;
    fs::path p(value);
    if (!p.is_absolute()) return std::nullopt;
    return p.lexically_normal();
  }
  return std::nullopt;
}

Folders Folders::from_environment(const Own& own, std::string_view identifier) {
  Folders f;
  const auto home = absolute_env("HOME");
  // Without HOME this gives an empty path, which set ignores.
  const auto under_home = [&](const char* rel) { return home ? *home / rel : fs::path(); };
  const fs::path data = absolute_env("XDG_DATA_HOME").value_or(under_home(".local/share"));
  const fs::path config = absolute_env("XDG_CONFIG_HOME").value_or(under_home(".config"));
  const fs::path cache = absolute_env("XDG_CACHE_HOME").value_or(under_home(".cache"));
  if (home) f.set(BaseDirectory::Home, *home);
  f.set(BaseDirectory::Data, data);
  f.set(BaseDirectory::LocalData, data);
  f.set(BaseDirectory::Config, config);
  f.set(BaseDirectory::Cache, cache);
  // An empty cache path joined with the identifier would be a relative path that set accepts,
  // hence the test; the font folder below needs the same one.
  if (!cache.empty()) f.set(BaseDirectory::AppCache, cache / identifier);
  if (auto rt = absolute_env("XDG_RUNTIME_DIR")) f.set(BaseDirectory::Runtime, *rt);
  f.set(BaseDirectory::Temp, absolute_env("TMPDIR").value_or(fs::path("/tmp")));
  if (!data.empty()) f.set(BaseDirectory::Font, data / "fonts");
  f.set(BaseDirectory::Executable, absolute_env("XDG_BIN_HOME").value_or(under_home(".local/bin")));
  f.set(BaseDirectory::AppData, own.app_data);
  f.set(BaseDirectory::AppLocalData, own.app_data);
  f.set(BaseDirectory::AppConfig, own.app_config);
  f.set(BaseDirectory::AppLog, own.app_log);
  f.set(BaseDirectory::Resource, own.resource);
  // Both are needed: config may come from its own variable while HOME is unset, and then "$HOME"
  // in the entries could not be replaced.
  if (home && !config.empty()) {
    const std::string dirs = read_small_file(config / "user-dirs.dirs");
    const std::pair<const char*, BaseDirectory> entries[] = {
        {"XDG_DESKTOP_DIR", BaseDirectory::Desktop},   {"XDG_DOWNLOAD_DIR", BaseDirectory::Download},
        {"XDG_TEMPLATES_DIR", BaseDirectory::Template}, {"XDG_PUBLICSHARE_DIR", BaseDirectory::Public},
        {"XDG_DOCUMENTS_DIR", BaseDirectory::Document}, {"XDG_MUSIC_DIR", BaseDirectory::Audio},
        {"XDG_PICTURES_DIR", BaseDirectory::Picture},   {"XDG_VIDEOS_DIR", BaseDirectory::Video},
    };
    for (const auto& [key, dir] : entries)
      if (auto p = user_dir_entry(dirs, key, *home)) f.set(dir, *p);
    // Without an entry the desktop is "Desktop" in the home folder.
    if (!f.folders_.contains(BaseDirectory::Desktop)) f.set(BaseDirectory::Desktop, *home / "Desktop");
  }
  return f;
}

std::string normalize_path(std::string_view path) {
  if (path.empty()) return ".";
  // "a//b/../c/" becomes "a/c/" lexically, and then "a/c".
  std::string s = strip_trailing_separators(fs::path(path).lexically_normal().string());
  return s.empty() ? std::string(".") : s;
}

std::string join_paths(const std::vector<std::string>& parts) {
  fs::path p;
  // An empty part only adds a trailing separator, which the normalising removes. An empty list
  // ends as ".".
  for (const auto& part : parts) p /= part;
  return normalize_path(p.string());
}

// An absolute part discards `cwd` and all before it. Otherwise the result is absolute only if
// `cwd` is, as it is used as given.
std::string resolve_paths(const fs::path& cwd, const std::vector<std::string>& parts) {
  fs::path p = cwd;
  for (const auto& part : parts) p /= part;
  return normalize_path(p.string());
}

// "/a/b/" gives "/a", and a bare "a" gives "."; the root and an empty path have no parent and are
// errors.
std::expected<std::string, std::string> dirname_of(std::string_view path) {
  const std::string s = strip_trailing_separators(path);
  if (s.empty() || s == "/") return std::unexpected(std::string("Couldn't get the parent directory"));
  const fs::path parent = fs::path(s).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

std::expected<std::string, std::string> extname_of(std::string_view path) {
  const fs::path name = fs::path(strip_trailing_separators(path)).filename();
  const std::string ext = name.extension().string();
  // "a.tar.gz" gives "gz". A leading dot starts no extension, so ".profile" fails here, and so
  // does "a.", whose extension is the dot alone.
  if (ext.size() <= 1) return std::unexpected(std::string("Couldn't get the extension of the file"));
  return ext.substr(1);
}

std::expected<std::string, std::string> basename_of(std::string_view path, const std::optional<std::string>& ext) {
  const std::string s = strip_trailing_separators(path);
  std::string name = fs::path(s).filename().string();
  if (name.empty() || name == "/" || name == "." || name == "..")
    return std::unexpected(std::string("Couldn't get the base name"));
  // The suffix is compared as plain text, dot included: "a.txt" without ".txt" is "a", but without
  // "txt" it is "a.".
  if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) name.resize(name.size() - ext->size());
  return name;
}

bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace velto::plugins
