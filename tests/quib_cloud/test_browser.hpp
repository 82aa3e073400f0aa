// The desktop's browser for web addresses in a private home, as the
// desktop's own associations name it: a test browser that fetches the page
// and follows its redirects (the sign-in page's hand-back to the program).
#pragma once

#include <filesystem>
#include <fstream>

namespace velto::test {

inline void install_test_browser(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  fs::create_directories(home / "bin");
  const fs::path browser = home / "bin" / "test-browser";
  std::ofstream(browser) << "#!/bin/sh\n( exec curl -s -L --max-time 60 -o /dev/null \"$1\" ) </dev/null >/dev/null 2>&1 &\n";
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

}  // namespace velto::test
