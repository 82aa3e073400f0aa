// What the loader maps when the velto executable starts, and how its modules
// share the program's code. The executable holds the entry, the engine
// worker and the hand-over to a running instance, and links only the C++
// runtime and two small libraries; the program's module (libvelto-app.so),
// opened after the hand-over, holds the rest and links its libraries
// normally. FFmpeg, libcurl and libpulse are opened by the actions that need
// them (decoding a file, a network request, the sound server); GTK, WebKitGTK
// and the indicator library live in the desktop module, loaded only for
// windows: neither the executable nor the program's module needs them, and a
// headless start maps none of them. Each module holds only its own code: the
// functions it calls of the others are theirs, so no function or piece of
// state exists twice.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "settings/settings.hpp"
#include "support/command.hpp"
#include "support/temp_dir.hpp"

namespace {

const std::string kVelto = std::string(VELTO_BINARY_DIR) + "/velto";
const std::string kModule = std::string(VELTO_BINARY_DIR) + "/libvelto-desktop.so";
const std::string kAppModule = std::string(VELTO_BINARY_DIR) + "/libvelto-app.so";

constexpr std::array kRefused = {
    "libavformat", "libavcodec", "libavutil",  // FFmpeg
    "libcurl",     "libpulse",                 // opened on demand
    "libgtk",      "libgdk",     "libwebkit2gtk", "libjavascriptcoregtk", "libayatana",  // the desktop module
};

bool refused(const std::string& library) {
  const std::string base = library.substr(library.rfind('/') + 1);
  for (const char* prefix : kRefused) {
    if (base.starts_with(prefix)) return true;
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

// name -> nm's type letter, of the dynamic symbols `nm -D <flags>` lists.
std::map<std::string, char> dynamic_symbols(const std::string& path, const std::string& flags) {
  std::map<std::string, char> out;
  std::istringstream in(velto::test::command_output("nm -D " + flags + " '" + path + "'"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 2) continue;
    const std::string& name = f.back();
    const std::string& type = f[f.size() - 2];
    if (type.size() == 1) out[name.substr(0, name.find('@'))] = type[0];
  }
  return out;
}

TEST(StartupLibrariesTest, ExecutableNeedsNoneOfTheLibrariesLoadedOnDemand) {
  for (const auto& file : {kVelto, kAppModule}) {
    const auto needed = needed_libraries(file);
    ASSERT_FALSE(needed.empty()) << "readelf found no NEEDED entries in " << file;
    for (const auto& lib : needed) EXPECT_FALSE(refused(lib)) << file << " needs " << lib;
  }
  // The executable itself: the C++ runtime, the formatting and Brotli
  // libraries, nothing else.
  const std::set<std::string> expected = {"libbrotlidec.so.1", "libfmt.so.9", "libstdc++.so.6", "libgcc_s.so.1",
                                          "libc.so.6", "ld-linux-x86-64.so.2", "libm.so.6"};
  for (const auto& lib : needed_libraries(kVelto)) EXPECT_EQ(expected.count(lib), 1u) << "velto needs " << lib;
}

// The loader's own account of a headless start (LD_DEBUG=files lists every
// file it maps, dependencies of dependencies included): the files mapped by
// `velto ARGS`, each mapping line checked against the refused libraries.
std::string mapped_files(const std::string& args, int expected_status) {
  int status = 0;
  const std::string text =
      velto::test::command_output("LD_DEBUG=files '" + kVelto + "' " + args + " 2>&1 >/dev/null", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expected_status) << args << ": " << status << "\n" << text;
  std::istringstream lines(text);
  int mapped = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("file=");
    if (at == std::string::npos || line.find("needed by") == std::string::npos) continue;
    ++mapped;
    const std::string file = line.substr(at + 5, line.find_first_of(" \t[", at + 5) - at - 5);
    EXPECT_FALSE(refused(file)) << args << ": " << line;
  }
  EXPECT_GT(mapped, 0) << text;
  return text;
}

TEST(StartupLibrariesTest, HeadlessStartLoadsNoneOfThem) {
  // A file to transcribe (here one that is not there, which the program's
  // set-up reports with status 2): the program's module and what it links
  // are mapped, as a command needs.
  velto::test::TempDir dir("headless-start");
  const std::string text = mapped_files("--transcribe-file '" + (dir.path() / "none.wav").string() + "'", 2);
  EXPECT_NE(text.find("libvelto-app.so"), std::string::npos) << text;
  EXPECT_NE(text.find("libsqlite3"), std::string::npos) << text;
}

TEST(StartupLibrariesTest, ListingsMapOnlyTheListingModule) {
  for (const char* args : {"--list-models", "--list-devices"}) {
    const std::string text = mapped_files(args, 0);
    EXPECT_NE(text.find("libvelto-listing.so"), std::string::npos) << args << ": " << text;
    EXPECT_EQ(text.find("libvelto-app.so"), std::string::npos) << args << ": " << text;
    EXPECT_EQ(text.find("libsqlite3"), std::string::npos) << args << ": " << text;
  }
}

// A definition of a module's own (not a copy of one of the executable's or
// of the other module's): vague-linkage definitions (templates, inline
// functions: nm's W, V and u) legitimately exist in several, and the
// linker's own markers (_end, ...) too.
TEST(StartupLibrariesTest, NoModuleHoldsACopyOfTheProgram) {
  const std::set<std::string> markers = {"_end", "_edata", "__bss_start", "_init", "_fini"};
  const std::vector<std::string> files = {kVelto, kAppModule, kModule};
  std::vector<std::map<std::string, char>> defined;
  for (const auto& f : files) {
    defined.push_back(dynamic_symbols(f, "--defined-only"));
    ASSERT_FALSE(defined.back().empty()) << f;
  }
  for (std::size_t a = 0; a < files.size(); ++a) {
    for (std::size_t b = a + 1; b < files.size(); ++b) {
      std::vector<std::string> twice;
      for (const auto& [name, type] : defined[b]) {
        if (std::string("WVu").find(type) != std::string::npos || markers.count(name)) continue;
        const auto other = defined[a].find(name);
        if (other != defined[a].end() && std::string("WVu").find(other->second) == std::string::npos)
          twice.push_back(name);
      }
      EXPECT_TRUE(twice.empty()) << twice.size() << " definitions in both " << files[a] << " and " << files[b]
                                 << ", first: " << twice.front();
    }
  }
  // Each module's one entry is its own.
  EXPECT_EQ(defined[2].count("velto_desktop_table"), 1u);
  EXPECT_EQ(defined[1].count("velto_app_run"), 1u);
  EXPECT_EQ(defined[0].count("velto_desktop_table") + defined[0].count("velto_app_run"), 0u);
}

// Every function of the program a module calls is there for it to bind:
// exported by the executable, or, for the desktop module, by the program's
// module, which is opened first (a missing one would stop the module
// loading). Neither module names another of the program's files as needed.
TEST(StartupLibrariesTest, EveryProgramFunctionAModuleCallsIsExported) {
  const auto exe = dynamic_symbols(kVelto, "--defined-only");
  const auto app = dynamic_symbols(kAppModule, "--defined-only");
  for (const auto& module : {kAppModule, kModule}) {
    int program = 0;
    for (const auto& [name, type] : dynamic_symbols(module, "--undefined-only")) {
      if (!name.starts_with("_Z") || name.find("5velto") == std::string::npos) continue;
      ++program;
      const bool bound = exe.count(name) || (module == kModule && app.count(name));
      EXPECT_TRUE(bound) << name << " is called by " << module << " but defined by no file loaded before it";
    }
    EXPECT_GT(program, 0) << module << " calls none of the program's functions";
    for (const auto& lib : needed_libraries(module)) EXPECT_FALSE(lib.starts_with("libvelto")) << module << ": " << lib;
  }
}

// The program without a usable libcurl or libpulse (stand-ins that are not
// libraries come first on the search path): it starts, the actions that need
// them fail with the loader's reason in the log (the warm-up's HTTP client,
// the microphone of a dictation toggled from a second launch), and it goes on
// running until it is told to end, with status 0.
TEST(StartupLibrariesTest, MissingOnDemandLibrariesFailOnlyTheActionsThatNeedThem) {
  velto::test::TempDir dir("on-demand");
  const std::string d = dir.path().string();
  // The bundled model is selected, so a toggle starts a recording.
  ::setenv("HOME", d.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (d + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (d + "/config").c_str(), 1);
  velto::settings::update([](velto::settings::AppSettings& s) {
    s.selected_model = "velto-en-us";
    s.onboarding_completed = true;
  });
  std::filesystem::create_directories(dir.path() / "libs");
  std::filesystem::create_directories(dir.path() / "run");
  std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all);
  dir.write("libs/" VELTO_LIBCURL_SONAME, "not a shared library\n");
  dir.write("libs/" VELTO_LIBPULSE_SONAME, "not a shared library\n");
  const std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY HOME='" + d + "' XDG_RUNTIME_DIR='" + d +
                          "/run' XDG_DATA_HOME='" + d + "/data' XDG_CONFIG_HOME='" + d + "/config' XDG_CACHE_HOME='" +
                          d + "/cache' LD_LIBRARY_PATH='" + d + "/libs' ";
  const std::string log = d + "/data/tw.ornel.quibquibquib/logs/velto.log";
  const auto wait_for = [&](const std::string& text) {
    return "for i in $(seq 600); do grep -qF '" + text + "' '" + log + "' 2>/dev/null && break; sleep 0.1; done; ";
  };
  const std::string script =
      "cd '" + d + "'; " + env + "'" + kVelto + "' > out.txt 2>&1 & pid=$!; " + wait_for("Failed to load " VELTO_LIBCURL_SONAME) + env + "'" + kVelto +
      "' --toggle-transcription; echo \"forwarded=$?\"; " + wait_for("Failed to load " VELTO_LIBPULSE_SONAME) +
      "kill -TERM $pid; wait $pid; echo \"status=$?\"; cat out.txt '" + log + "'";
  const std::string out = velto::test::command_output(script);
  EXPECT_NE(out.find("forwarded=0"), std::string::npos) << out;
  EXPECT_NE(out.find("status=0"), std::string::npos) << out;
  for (const std::string soname : {VELTO_LIBCURL_SONAME, VELTO_LIBPULSE_SONAME}) {
    EXPECT_NE(out.find("Failed to load " + soname + ": " + d + "/libs/" + soname), std::string::npos)
        << soname << "\n" << out;
  }
}

}  // namespace
