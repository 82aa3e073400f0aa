// FFmpeg is loaded on the first decode, not when the program starts (the
// velto executable's own start-up libraries are checked in
// tests/startup/startup_libraries_test.cpp): a decode where they cannot be
// loaded ends in an error naming what is missing.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

extern "C" {
#include <libavformat/version.h>
#include <libavutil/macros.h>
#include <libavutil/version.h>
}

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio_toolkit/audio/decode.hpp"
#include "support/command.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::ContainsRegex;

const std::string kAvutil = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);
const std::string kAvformat = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);

// Run in a child process by the test below, with LD_LIBRARY_PATH pointing
// at stand-ins for FFmpeg's libraries: prints the decode's error.
TEST(FfmpegLoadingTest, DecodeInChild) {
  if (std::getenv("VELTO_TEST_DECODE_CHILD") == nullptr) GTEST_SKIP() << "run by BrokenLibraries";
  const std::vector<std::uint8_t> bytes = {'R', 'I', 'F', 'F', 0, 0, 0, 0};
  for (int attempt = 0; attempt < 2; ++attempt) {  // the failure stays, it does not crash later
    auto r = velto::audio_toolkit::decode::decode_audio_memory(bytes, "a.wav");
    ASSERT_FALSE(r.has_value());
    std::printf("decode error: %s\n", r.error().full().c_str());
  }
}

// The path of a library the test itself has loaded.
std::string loaded_path(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return {};
  link_map* map = nullptr;
  std::string path;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) path = map->l_name;
  ::dlclose(handle);
  return path;
}

TEST(FfmpegLoadingTest, BrokenLibrariesEndTheDecodeWithAnError) {
  const std::string libm = loaded_path("libm.so.6");
  ASSERT_FALSE(libm.empty());
  struct Case {
    std::string name;
    std::string library;  // the stand-in's file name
    bool elf;             // a real library without FFmpeg's functions, else not a library
    std::string error;    // the error, message and the loader's reason, as a regex
  };
  const auto quoted = [](std::string soname) {
    for (std::size_t at = 0; (at = soname.find('.', at)) != std::string::npos; at += 2) {
      soname.insert(at, "\\");
    }
    return soname;
  };
  const std::vector<Case> cases = {
      {"not_a_library", kAvutil, false,
       "^Failed to load " + quoted(kAvutil) + ": .*" + quoted(kAvutil)},
      {"missing_function", kAvformat, true,
       "^Failed to find av[a-z0-9_]+ in " + quoted(kAvformat) + ": .*undefined symbol: av"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velto::test::TempDir dir;
    if (c.elf) {
      fs::create_symlink(libm, dir / c.library);
    } else {
      dir.write(c.library, "not a shared library\n");
    }
    const std::string out = velto::test::command_output(
        "LD_LIBRARY_PATH='" + dir.path().string() + "' VELTO_TEST_DECODE_CHILD=1 '" +
        fs::read_symlink("/proc/self/exe").string() +
        "' --gtest_filter=FfmpegLoadingTest.DecodeInChild 2>&1");
    EXPECT_THAT(out, HasSubstr("[  PASSED  ] 1 test")) << out;
    const auto at = out.find("decode error: ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string line = out.substr(at + 14, out.find('\n', at) - at - 14);
    EXPECT_THAT(line, ContainsRegex(c.error));
  }
}

}  // namespace
