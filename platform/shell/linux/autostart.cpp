/*
 * Builds, writes, removes and looks for the desktop entry that starts the program at sign-in. The
 * entry's path and text are worked out afresh from the options on each call, so the file on disk
 * is the only lasting state. Each Exec argument goes through quoting, percent doubling and string
 * escaping, in that order, before it joins the line.
 */
#include "platform/shell/linux/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/shell/paths.hpp"
#include "utils/files.hpp"

namespace velto::platform::shell {

namespace {

// An empty argument needs quotes because it would otherwise vanish between two blanks. A percent
// sign is not in the set: it is handled by doubling, quoted or not.
bool needs_quotes(std::string_view arg) {
  if (arg.empty()) return true;
  for (char c : arg)
    if (std::strchr(" \t\n\"'\\><~|&;$*?#()`", c) != nullptr) return true;
  return false;
}

// The escapes of a string value, applied after the quoting.
std::string escape_string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The kernel's link names the running binary itself, so the result does not depend on argv[0],
// PATH or the working folder.
std::expected<std::filesystem::path, std::string> self_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find this program's path: " + ec.message());
  return p;
}

}  // namespace

// A reader undoes the string escapes first and the quoting second, so they are applied here the
// other way round. For example, a b$c is quoted as "a b\$c", and the last step doubles the
// backslash: "a b\\$c". A single backslash in an argument therefore ends up as four.
std::string desktop_exec_argument(std::string_view arg) {
  std::string quoted;
  if (needs_quotes(arg)) {
    quoted.push_back('"');
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    quoted.push_back('"');
  } else {
    quoted = arg;
  }
  // A literal percent sign is written as "%%" (field codes start with "%").
  std::string percent;
  // 50% becomes 50%%, which the launcher turns back into one percent sign.
  for (char c : quoted) {
    percent.push_back(c);
    if (c == '%') percent.push_back('%');
  }
  return escape_string_value(percent);
}

XdgAutostart::XdgAutostart(Options options) : options_(std::move(options)) {}

std::expected<std::filesystem::path, std::string> XdgAutostart::entry_path() const {
  std::filesystem::path dir = options_.directory;
  if (dir.empty()) {
    const char* v = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty XDG_CONFIG_HOME is ignored and the home folder is used instead. The home
    // folder is looked up only in that case, so failing to find it matters only then.
    if (v != nullptr && v[0] == '/') {
      dir = std::filesystem::path(v) / "autostart";
    } else {
      auto home = home_dir();
      if (!home) return std::unexpected(home.error());
      dir = *home / ".config" / "autostart";
    }
  }
  return dir / options_.file_name;
}

std::expected<std::string, std::string> XdgAutostart::entry_text() const {
  std::filesystem::path exe = options_.executable;
  if (exe.empty()) {
    auto self = self_executable();
    if (!self) return std::unexpected(self.error());
    exe = *self;
  }
  std::string exec = desktop_exec_argument(exe.string());
  for (const auto& a : options_.arguments) exec += " " + desktop_exec_argument(a);
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  // The name is a plain string value: it gets the escapes, which keep a newline from starting
  // another key, but no Exec quoting.
  text += "Name=" + escape_string_value(options_.app_name) + "\n";
  text += "Exec=" + exec + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

// Path and text are both ready before the disk is touched, so a failure in either leaves an
// existing entry as it was.
std::expected<void, std::string> XdgAutostart::enable() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  auto text = entry_text();
  if (!text) return std::unexpected(text.error());
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + path->parent_path().string() + ": " + ec.message());
  if (auto w = utils::write_file_atomically(*path, *text, 0644); !w) return std::unexpected(w.error().message);
  return {};
}

std::expected<void, std::string> XdgAutostart::disable() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // A missing file makes remove() return false without setting the error code, so disabling twice
  // succeeds.
  std::filesystem::remove(*path, ec);
  if (ec) return std::unexpected("cannot remove " + path->string() + ": " + ec.message());
  return {};
}

// Only the file's presence counts; its contents are not read, so an entry edited by hand still
// reports true.
std::expected<bool, std::string> XdgAutostart::is_enabled() const {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  const bool present = std::filesystem::exists(*path, ec);
  if (ec) return std::unexpected(ec.message());
  return present;
}

}  // namespace velto::platform::shell
