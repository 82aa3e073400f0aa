#pragma once
// Launching the program when the user signs in: an XDG autostart desktop
// entry ("<config>/autostart/<identifier>.desktop", config being
// $XDG_CONFIG_HOME or ~/.config).
//
// enable() writes the entry (to a sibling temporary file, then renamed over
// it), with an Exec line whose arguments are quoted by the desktop-entry
// rules, so that a program path with blanks, quotes, "$" or "%" starts the
// right file. disable() removes it (an absent entry is fine). Threads: any;
// each call touches only that one file.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velto::platform::shell {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
  virtual std::expected<bool, std::string> is_enabled() const = 0;
};

class XdgAutostart final : public Autostart {
 public:
  struct Options {
    std::filesystem::path directory;    // empty: the user's autostart folder
    std::string file_name;              // "<identifier>.desktop"
    std::string app_name;               // Name=
    std::filesystem::path executable;   // empty: this program
    std::vector<std::string> arguments; // after the executable
  };

  explicit XdgAutostart(Options options);

  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  std::expected<bool, std::string> is_enabled() const override;

  std::expected<std::filesystem::path, std::string> entry_path() const;
  // The text written by enable().
  std::expected<std::string, std::string> entry_text() const;

 private:
  Options options_;
};

// One Exec argument in desktop-entry form (quoted when needed, string-escaped).
std::string desktop_exec_argument(std::string_view arg);

}  // namespace velto::platform::shell
