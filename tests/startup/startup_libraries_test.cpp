// What the loader maps when the velto executable starts. Libraries used only
// by some runs are opened when first used (FFmpeg with dlopen; libcurl,
// libpulse, libatspi, libsecret, the X11 family, SQLite, OpenCC, CLD2, FFTW,
// ICU and libcrypto through stubs bound on their first call; GTK, WebKitGTK
// and the indicator library inside the desktop module), so the executable
// needs none of them, a headless start loads none of them, and the stubs are
// not among the symbols it exports.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/command.hpp"

namespace {

const std::string kVelto = std::string(VELTO_BINARY_DIR) + "/velto";

constexpr std::array kRefused = {
    "libavformat", "libavcodec", "libavutil",       // FFmpeg
    "libcurl",     "libpulse",   "libatspi",  "libsecret",
    "libX11",      "libxcb",     "libxkbcommon",  "libXtst", "libXext", "libXau", "libXdmcp",
    "libsqlite3",  "libopencc",  "libmarisa",     "libcld2",  "libfftw3",
    "libicuuc",    "libicudata", "libcrypto",
    "libgtk",      "libgdk",     "libwebkit2gtk", "libjavascriptcoregtk", "libayatana",
};

bool refused(const std::string& library) {
  for (const char* prefix : kRefused) {
    if (library.starts_with(prefix)) return true;
  }
  return false;
}

// The NEEDED entries of an ELF file's dynamic section, read with readelf:
// " 0x0000000000000001 (NEEDED)  Shared library: [libc.so.6]".
std::vector<std::string> needed_libraries(const std::string& path) {
  std::vector<std::string> needed;
  const std::string text = velto::test::command_output("readelf -d '" + path + "'");
  for (std::size_t at = text.find("(NEEDED)"); at != std::string::npos;
       at = text.find("(NEEDED)", at + 1)) {
    const auto open = text.find('[', at);
    const auto close = text.find(']', open);
    if (open == std::string::npos || close == std::string::npos) break;
    needed.push_back(text.substr(open + 1, close - open - 1));
  }
  return needed;
}

TEST(StartupLibrariesTest, ExecutableNeedsNoneOfTheLibrariesLoadedOnDemand) {
  const auto needed = needed_libraries(kVelto);
  ASSERT_FALSE(needed.empty()) << "readelf found no NEEDED entries in the velto executable";
  for (const auto& lib : needed) EXPECT_FALSE(refused(lib)) << "velto needs " << lib;
}

// The loader's own account of a headless start (LD_DEBUG=files lists every
// file it maps, dependencies of dependencies included).
TEST(StartupLibrariesTest, HeadlessStartLoadsNoneOfThem) {
  int status = 0;
  const std::string text =
      velto::test::command_output("LD_DEBUG=files '" + kVelto + "' --help 2>&1 >/dev/null", &status);
  EXPECT_EQ(status, 0) << text;
  std::istringstream lines(text);
  int mapped = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("file=");
    if (at == std::string::npos || line.find("needed by") == std::string::npos) continue;
    ++mapped;
    const std::string file = line.substr(at + 5, line.find_first_of(" \t[", at + 5) - at - 5);
    EXPECT_FALSE(refused(file)) << line;
  }
  EXPECT_GT(mapped, 0) << text;
}

// The stubs are hidden even though the executable exports its symbols for
// the desktop module: a library loaded later must bind to the real functions.
TEST(StartupLibrariesTest, StubsAreNotExported) {
  const std::string exported = velto::test::command_output(
      "nm -D --defined-only '" + kVelto + "' | awk '{print $3}'");
  ASSERT_FALSE(exported.empty());
  std::set<std::string> names;
  std::istringstream in(exported);
  for (std::string name; std::getline(in, name);) names.insert(name.substr(0, name.find('@')));
  // ICU's names get the library's version suffix when building (u_strToLower_72).
  const auto exported_with_suffix = [&](const std::string& name) {
    for (auto at = names.lower_bound(name + "_"); at != names.end() && at->starts_with(name + "_"); ++at) {
      const std::string rest = at->substr(name.size() + 1);
      if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos) return true;
    }
    return false;
  };
  // Every function list of the program's stubs (the tests' own lists aside).
  std::vector<std::string> lists;
  for (const char* root : {"platform", "support", "src", "velto-recorder", "velto-keys", "engine"}) {
    const std::filesystem::path dir = std::filesystem::path(VELTO_SOURCE_DIR) / root;
    if (!std::filesystem::exists(dir)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (entry.path().extension() == ".symbols") lists.push_back(entry.path().string());
    }
  }
  EXPECT_GE(lists.size(), 16u);
  int listed = 0;
  for (const auto& list : lists) {
    std::ifstream file(list);
    ASSERT_TRUE(file) << list;
    for (std::string line; std::getline(file, line);) {
      const std::string name = line.substr(0, line.find_first_of(" \t#"));
      if (name.empty()) continue;
      ++listed;
      EXPECT_EQ(names.count(name), 0u) << name << " (" << list << ") is exported by velto";
      EXPECT_FALSE(exported_with_suffix(name)) << name << " (" << list << ") is exported by velto";
    }
  }
  EXPECT_GT(listed, 0);
}

}  // namespace
