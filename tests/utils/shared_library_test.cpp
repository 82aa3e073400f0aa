// Libraries opened when first needed, into typed tables: a library of our
// own (tests/utils/sample_library.c), one that is missing, a file that is not a
// library and a function the library lacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "utils/sample_library.h"
#include "utils/shared_library.hpp"

namespace {

using velto::utils::LibraryError;
using velto::utils::open_libraries;

// One list expanded twice: with VELTO_LIBRARY_MEMBER it declares the table's members, with
// VELTO_LIBRARY_BIND it fills them, so the two cannot drift apart. The number is the position of
// the function's library in the list given to open_libraries.
#define SAMPLE_FUNCTIONS(X) X(0, velto_sample_add) X(0, velto_sample_name)
struct Sample {
  SAMPLE_FUNCTIONS(VELTO_LIBRARY_MEMBER)
};

// Here 1 refers to the second library, so the two functions are looked up in different files.
#define TWO_LIBRARY_FUNCTIONS(X) X(0, velto_sample_add) X(1, velto_sample_absent)
struct TwoLibraries {
  TWO_LIBRARY_FUNCTIONS(VELTO_LIBRARY_MEMBER)
};

// The header declares velto_sample_absent, so its typed member compiles; the lack shows only when
// the name is looked up at run time.
#define ABSENT_FUNCTIONS(X) X(0, velto_sample_add) X(0, velto_sample_absent)
struct WithAbsent {
  ABSENT_FUNCTIONS(VELTO_LIBRARY_MEMBER)
};

TEST(SharedLibrary, FillsATypedTableThatCallsTheLibrary) {
  // The function list mentions neither bind nor t, so VELTO_LIBRARY_BIND relies on the lambda's
  // parameters having exactly these names.
  auto lib = open_libraries<Sample>({VELTO_SAMPLE_LIBRARY},
                                    [](auto& bind, Sample& t) { SAMPLE_FUNCTIONS(VELTO_LIBRARY_BIND) });
  ASSERT_TRUE(lib) << lib.error().full();
  EXPECT_EQ(lib->velto_sample_add(2, 3), 5);
  EXPECT_STREQ(lib->velto_sample_name(), "sample");
}

TEST(SharedLibrary, AMissingLibraryOrFunctionIsAnErrorNamingIt) {
  velto::test::TempDir dir("shared-library");
  dir.write("libnot-a-library.so.1", "not a shared library\n");
  // A named string, because the call below takes its c_str() and the expected message and cause
  // reuse the path.
  const std::string not_elf = (dir.path() / "libnot-a-library.so.1").string();
  struct Case {
    std::string name;
    std::expected<void, LibraryError> outcome;
    std::string message;
    std::string cause_part;  // a piece of the dynamic loader's text
  };
  // Drops the opened table and keeps just success or the error, so that cases with different table
  // types fit in one Case.
  const auto result = [](auto opened) -> std::expected<void, LibraryError> {
    if (!opened) return std::unexpected(opened.error());
    return {};
  };
  // The libraries are opened while this list is being built; the loop afterwards only compares the
  // stored outcomes.
  const std::vector<Case> cases = {
      {"no such library",
       result(open_libraries<Sample>({"libvelto-nowhere.so.7"},
                                     [](auto& bind, Sample& t) { SAMPLE_FUNCTIONS(VELTO_LIBRARY_BIND) })),
       "Failed to load libvelto-nowhere.so.7", "libvelto-nowhere.so.7"},
      {"not a library",
       result(open_libraries<Sample>({not_elf.c_str()},
                                     [](auto& bind, Sample& t) { SAMPLE_FUNCTIONS(VELTO_LIBRARY_BIND) })),
       "Failed to load " + not_elf, not_elf},
      {"function missing",
       result(open_libraries<WithAbsent>({VELTO_SAMPLE_LIBRARY},
                                         [](auto& bind, WithAbsent& t) { ABSENT_FUNCTIONS(VELTO_LIBRARY_BIND) })),
       std::string("Failed to find velto_sample_absent in ") + VELTO_SAMPLE_LIBRARY, "undefined symbol"},
      // The second library fails: the first one's look-ups came to nothing.
      {"second library missing",
       result(open_libraries<TwoLibraries>(
           {VELTO_SAMPLE_LIBRARY, "libvelto-nowhere.so.7"},
           [](auto& bind, TwoLibraries& t) { TWO_LIBRARY_FUNCTIONS(VELTO_LIBRARY_BIND) })),
       "Failed to load libvelto-nowhere.so.7", "libvelto-nowhere.so.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must stop the test here, since error() may be read only when the outcome holds an error.
    ASSERT_FALSE(c.outcome);
    EXPECT_EQ(c.outcome.error().message, c.message);
    // The cause is the dynamic loader's own wording, so only a telling piece is looked for,
    // whereas the message is compared whole.
    EXPECT_NE(c.outcome.error().cause.find(c.cause_part), std::string::npos) << c.outcome.error().cause;
    EXPECT_EQ(c.outcome.error().full(), c.outcome.error().message + ": " + c.outcome.error().cause);
  }
}

}  // namespace
