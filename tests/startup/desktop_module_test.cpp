// The program lives in two modules beside the executable: the program's own
// and the windowed desktop. A program whose desktop module is missing says so
// and runs without windows, as it does without a display, instead of failing
// to start; one without its own module says which file is missing and ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/command.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

TEST(DesktopModule, AProgramWithoutItsModuleRunsWithoutWindows) {
  velto::test::TempDir dir("desktop-module");
  // A copy of the executable and the program's module: the modules are
  // looked up beside the running file.
  fs::copy_file(fs::path(VELTO_BINARY_DIR) / "velto", dir.path() / "velto");
  fs::copy_file(fs::path(VELTO_BINARY_DIR) / "libvelto-app.so", dir.path() / "libvelto-app.so");
  fs::create_directories(dir.path() / "run");
  fs::permissions(dir.path() / "run", fs::perms::owner_all);
  const std::string d = dir.path().string();
  const std::string script =
      "cd '" + d + "' && env -u DISPLAY -u WAYLAND_DISPLAY HOME='" + d + "' XDG_RUNTIME_DIR='" + d +
      "/run' XDG_DATA_HOME='" + d + "/data' XDG_CONFIG_HOME='" + d +
      "/config' ./velto > out.txt 2>&1 & pid=$!; "
      "for i in $(seq 600); do grep -q 'Windows are not available' '" + d + "/out.txt' && break; sleep 0.1; done; "
      "kill -TERM $pid; wait $pid; echo \"status=$?\"; cat '" + d + "/out.txt'";
  const std::string out = velto::test::command_output(script);
  EXPECT_NE(out.find("status=0"), std::string::npos) << out;
  EXPECT_NE(out.find("Windows are not available: cannot load the desktop module: " + d +
                     "/libvelto-desktop.so: cannot open shared object file"),
            std::string::npos)
      << out;
}

TEST(DesktopModule, AProgramWithoutItsOwnModuleSaysWhichFileIsMissing) {
  velto::test::TempDir dir("app-module");
  fs::copy_file(fs::path(VELTO_BINARY_DIR) / "velto", dir.path() / "velto");
  const std::string d = dir.path().string();
  // A listing opens the listing module; any other run the program's module.
  const std::pair<const char*, std::string> runs[] = {
      {"--list-models", "the listing module: " + d + "/libvelto-listing.so"},
      {"", "the program's module: " + d + "/libvelto-app.so"},
  };
  for (const auto& [args, missing] : runs) {
    int status = 0;
    const std::string out = velto::test::command_output(
        "cd '" + d + "' && env -u DISPLAY -u WAYLAND_DISPLAY HOME='" + d + "' XDG_RUNTIME_DIR='" + d +
            "' XDG_DATA_HOME='" + d + "/data' XDG_CONFIG_HOME='" + d + "/config' ./velto " + args + " 2>&1",
        &status);
    EXPECT_NE(status, 0) << args << ": " << out;
    EXPECT_NE(out.find("error: cannot load " + missing + ": cannot open shared object file"), std::string::npos)
        << args << ": " << out;
  }
  // What the executable does on its own still works.
  int status = 0;
  const std::string help = velto::test::command_output("'" + d + "/velto' --help", &status);
  EXPECT_EQ(status, 0) << help;
  EXPECT_NE(help.find("Usage: velto"), std::string::npos) << help;
}
