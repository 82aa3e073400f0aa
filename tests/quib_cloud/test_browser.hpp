// The desktop's browser for web addresses in a private home, as the
// desktop's own associations name it: a test browser that fetches the page
// and follows its redirects (the sign-in page's hand-back to the program),
// or one that only writes down each address it is given.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace velto::test {

// Makes `script` (a shell script given the address as $1) the desktop's
// browser for http and https addresses in `home`.
inline void install_browser_script(const std::filesystem::path& home, const std::string& script) {
  namespace fs = std::filesystem;
  fs::create_directories(home / "bin");
  const fs::path browser = home / "bin" / "test-browser";
  std::ofstream(browser) << "#!/bin/sh\n" << script;
  fs::permissions(browser, fs::perms::owner_all);
  fs::create_directories(home / "data" / "applications");
  std::ofstream(home / "data" / "applications" / "test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
  fs::create_directories(home / "config");
  std::ofstream(home / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
         "x-scheme-handler/https=test-browser.desktop\n";
}

inline void install_test_browser(const std::filesystem::path& home) {
  install_browser_script(home, "( exec curl -s -L --max-time 60 -o /dev/null \"$1\" ) </dev/null >/dev/null 2>&1 &\n");
}

// A browser that appends each address it is opened with to `record`, one a
// line.
inline void install_recording_browser(const std::filesystem::path& home, const std::filesystem::path& record) {
  install_browser_script(home, "printf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
}

}  // namespace velto::test
