// Functions of a library bound on their first call: every argument reaches
// the function whichever is called first and however many threads call at
// once, the library is loaded only then, and a library or function that
// cannot be found ends the program with one line naming it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "lazy_bind/sample.h"
#include "support/command.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr const char* kSample = "libvelto_lazy_sample.so";
constexpr int kThreads = 8;

bool loaded(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

// One call of each function with values of thread `t`; false on a wrong result.
bool add_right(int t) { return lazy_sample_add(t, 1000) == t + 1000L; }
bool sum_right(int t) {
  return lazy_sample_sum(4, 1.5, 2.25, static_cast<double>(t), 0.125) == 3.875 + t;
}
bool mix_right(int t) {
  const double d = t;
  const double expected = (d + 0.5) * 1 + (d + 1.5) * 2 + (d + 2.5) * 3 + (d + 3.5) * 4 +
                          (d + 4.5) * 5 + (d + 5.5) * 6 + (d + 6.5) * 7 + (d + 7.5) * 8 +
                          static_cast<double>(t * 10 + 2 * 20 + 3 * 30 + 4 * 40 + 5 * 50 + 6 * 60);
  return lazy_sample_mix(d + 0.5, d + 1.5, d + 2.5, d + 3.5, d + 4.5, d + 5.5, d + 6.5, d + 7.5, t,
                         2, 3, 4, 5, 6) == expected;
}
bool pair_right(int t) {
  const LazySamplePair p = lazy_sample_pair(t + 0.25, t);
  return p.value == 2 * t + 0.5 && p.count == t + 1L;
}

// In a fresh process: `first` is called by every thread at once before
// anything else of the library; exits 0 when every result was right.
[[noreturn]] void first_call_from_threads(const std::function<bool(int)>& first) {
  int faults = 0;
  if (loaded(kSample)) {
    std::fprintf(stderr, "%s loaded before the first call\n", kSample);
    ++faults;
  }
  // The stubs are hidden: the executable exports its symbols but not these.
  if (::dlsym(RTLD_DEFAULT, "lazy_sample_add") != nullptr) {
    std::fprintf(stderr, "lazy_sample_add is exported\n");
    ++faults;
  }
  std::latch start(kThreads);
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < 50; ++round) {
        if (!first(t + round)) ++wrong[t];
        if (!add_right(t) || !sum_right(t) || !mix_right(t) || !pair_right(t)) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    if (wrong[t] != 0) std::fprintf(stderr, "thread %d: %d wrong results\n", t, wrong[t]);
    faults += wrong[t];
  }
  if (!loaded(kSample)) {
    std::fprintf(stderr, "%s not loaded after the calls\n", kSample);
    ++faults;
  }
  // One instance of the library took every call.
  if (lazy_sample_calls() != kThreads * 50 * 5) {
    std::fprintf(stderr, "the library counted %d calls\n", lazy_sample_calls());
    ++faults;
  }
  std::exit(faults == 0 ? 0 : 1);
}

TEST(LazyBindTest, EveryArgumentArrivesWhicheverFunctionIsCalledFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<bool(int)> first;
  };
  const std::vector<Case> cases = {
      {"integers", add_right},
      {"variadic_doubles", sum_right},
      {"eight_doubles_six_integers", mix_right},
      {"struct_in_registers", pair_right},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(first_call_from_threads(c.first), ::testing::ExitedWithCode(0), "");
  }
}

TEST(LazyBindTest, MissingLibraryOrFunctionAbortsWithOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    int (*call)();
    const char* line;  // all the process writes, as a regex
  };
  const std::vector<Case> cases = {
      {"missing_function", lazy_sample_absent,
       "^cannot load libvelto_lazy_sample\\.so: [^\n]*undefined symbol: lazy_sample_absent\n$"},
      {"missing_library", lazy_nowhere_call,
       "^cannot load libvelto_lazy_nowhere\\.so\\.1: libvelto_lazy_nowhere\\.so\\.1: cannot open "
       "shared object file[^\n]*\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.call(), ::testing::KilledBySignal(SIGABRT), c.line);
  }
}

// A list of plain names binds the functions the headers renamed with the
// library's version (the list's names get the suffix when configuring).
TEST(LazyBindTest, PlainNamesBindTheVersionedFunctions) {
  EXPECT_EQ(lazy_sample_versioned(6), 42);
  EXPECT_EQ(lazy_sample_versioned(-3), -21);
  void* library = ::dlopen(kSample, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << kSample << " not loaded by the call";
  EXPECT_NE(::dlsym(library, "lazy_sample_versioned_7"), nullptr);
  ::dlclose(library);
}

// The generator refuses a list it cannot bind, before anything is built.
TEST(LazyBindTest, GeneratorRefusesWhatIsNotAFunctionOfTheLibrary) {
  struct Case {
    const char* name;
    const char* symbols;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"data_symbol", "environ\n", "environ in "},  // libc's environment, a variable
      {"not_defined", "velto_no_such_function\n", "velto_no_such_function is not defined by "},
      {"listed_twice", "getpid\ngetpid\n", "getpid is listed twice"},
      {"not_a_name", "get pid\n", "not a function name"},
  };
  void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
  Dl_info info{};
  ASSERT_NE(::dladdr(::dlsym(libc, "getpid"), &info), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velto::test::TempDir dir;
    dir.write("list.symbols", c.symbols);
    const std::string out_file = (dir / "out.S").string();
    const std::string cmd = std::string("python3 '") + VELTO_LAZY_GENERATOR +
                            "' --soname libc.so.6 --name libc --symbols '" +
                            (dir / "list.symbols").string() + "' --output '" + out_file +
                            "' --library '" + info.dli_fname + "' 2>&1";
    int status = 0;
    const std::string text = velto::test::command_output(cmd, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(out_file));
  }
  ::dlclose(libc);
}

}  // namespace
