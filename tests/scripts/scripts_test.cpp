// The two commands' own behaviour, run as a user runs them: scripts/run
// without a display, and scripts/setup remembering a successful check.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/command.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kRoot = VELTO_SOURCE_DIR;

using velto::test::read_file;

std::size_t lines_of(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// With no arguments and no display, scripts/run says so and what works
// without one, then fails, before setting up or building anything (the
// build folder stays empty).
TEST(ScriptsTest, RunWithoutADisplayNamesTheHeadlessCommands) {
  struct Case {
    std::string name;
    std::string env;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"unset", "env -u DISPLAY -u WAYLAND_DISPLAY", "(DISPLAY is not set)"},
      {"no server", "env -u WAYLAND_DISPLAY DISPLAY=:8731", "(nothing answers on DISPLAY=:8731)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velto::test::TempDir build("run-build");
    int status = 0;
    const std::string out = velto::test::command_output(
        c.env + " VELTO_BUILD_DIR='" + build.path().string() + "' '" + kRoot + "/scripts/run' 2>&1", &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status << "\n" << out;
    EXPECT_NE(out.find("scripts/run: no display was found " + c.why + ", so velto cannot open its window."),
              std::string::npos)
        << out;
    for (const char* command : {"scripts/run --transcribe-file FILE.wav", "scripts/run --list-models",
                                "scripts/run --list-devices", "scripts/run --help"}) {
      EXPECT_NE(out.find(command), std::string::npos) << command << "\n" << out;
    }
    EXPECT_TRUE(fs::is_empty(build.path())) << "set up or built before refusing";
  }
}

// scripts/setup on a copy of the scripts, with dpkg-query, apt-get and npm
// stand-ins that note each call: the first run checks, the next ones do not,
// until a package list changes; a failed installation is not remembered.
TEST(ScriptsTest, SetupRemembersASuccessfulCheckUntilThePackageListsChange) {
  velto::test::TempDir dir("setup");
  const fs::path scripts = dir.path() / "scripts";
  fs::create_directories(scripts / "packages");
  fs::copy_file(fs::path(kRoot) / "scripts" / "setup", scripts / "setup");
  dir.write("scripts/packages/a.txt", "# tools\npkg-one\npkg-two  # the second\n");
  fs::create_directories(dir.path() / "bin");
  // Every package is installed except those named in "absent"; apt-get
  // installs them unless "apt-fails" exists.
  dir.write("bin/dpkg-query",
            "#!/bin/sh\necho dpkg-query >> \"$CALLS\"\nshift 2\nfor p in \"$@\"; do\n"
            "  grep -qx \"$p\" \"$STATE/absent\" 2>/dev/null && continue\n"
            "  echo \"$p install ok installed\"\ndone\n");
  dir.write("bin/apt-get",
            "#!/bin/sh\necho \"apt-get $*\" >> \"$CALLS\"\n[ -e \"$STATE/apt-fails\" ] && exit 100\n"
            "case \"$1\" in install) : > \"$STATE/absent\";; esac\nexit 0\n");
  dir.write("bin/sudo", "#!/bin/sh\nexec \"$@\"\n");
  // The interface's packages are in place (their lock file unchanged).
  dir.write("bin/npm", "#!/bin/sh\necho \"npm $*\" >> \"$CALLS\"\n");
  fs::create_directories(dir.path() / "ui" / "node_modules");
  dir.write("ui/package-lock.json", "{}\n");
  dir.write("ui/node_modules/.velto-lock", "{}\n");
  for (const char* tool : {"dpkg-query", "apt-get", "sudo", "npm"})
    fs::permissions(dir.path() / "bin" / tool, fs::perms::owner_all);
  const fs::path calls = dir.path() / "calls";
  const std::string setup = "PATH='" + (dir.path() / "bin").string() + ":'\"$PATH\" CALLS='" + calls.string() +
                            "' STATE='" + dir.path().string() + "' VELTO_BUILD_DIR='" +
                            (dir.path() / "build").string() + "' '" + (scripts / "setup").string() + "' 2>&1";
  const auto run = [&](int expected_status) {
    int status = 0;
    const std::string out = velto::test::command_output(setup, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expected_status) << status << "\n" << out;
    return out;
  };

  EXPECT_NE(run(0).find("setup: all 2 packages present\n"), std::string::npos);
  EXPECT_EQ(read_file(calls), "dpkg-query\n");
  EXPECT_NE(run(0).find("setup: all 2 packages present (checked before)"), std::string::npos);
  EXPECT_EQ(read_file(calls), "dpkg-query\n") << "checked again with nothing changed";

  // A new package in the lists: checked again, and it is installed.
  dir.write("scripts/packages/b.txt", "pkg-three\n");
  dir.write("absent", "pkg-three\n");
  EXPECT_NE(run(0).find("setup: installing 1 package(s): pkg-three"), std::string::npos);
  EXPECT_NE(read_file(calls).find("apt-get install -y -qq --no-install-recommends pkg-three"), std::string::npos)
      << read_file(calls);
  const std::size_t after_install = lines_of(read_file(calls));
  run(0);
  EXPECT_EQ(lines_of(read_file(calls)), after_install) << read_file(calls);

  // An installation that fails is not remembered: the next run checks again.
  dir.write("scripts/packages/c.txt", "pkg-four\n");
  dir.write("absent", "pkg-four\n");
  dir.write("apt-fails", "");
  run(100);
  const std::size_t after_failure = lines_of(read_file(calls));
  run(100);
  EXPECT_GT(lines_of(read_file(calls)), after_failure) << read_file(calls);
}

}  // namespace
