/*
 * Checks how process start-up turns environment variables and arguments into decisions: the Vulkan
 * layer setting it writes back to the environment, the log line that reports it, and the argument
 * that selects the worker role. The policy takes its input from the process environment, so each
 * table row sets or clears both variables before the call, and the test unsets them when it ends.
 * The other two tests pass their values in directly and leave the environment alone.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "lib/app.hpp"
#include "logging/log.hpp"

using velto::app::apply_vulkan_layer_policy;
using velto::app::vulkan_policy_log_line;

namespace {
// A null value removes the variable, which is a different case from "": a null
// VK_LOADER_LAYERS_DISABLE is replaced by "~implicit~", while an empty one stays empty.
void set(const char* name, const char* value) {
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}
}  // namespace

TEST(ProcessEntry, VulkanLayerPolicyAndItsLogLine) {
  struct Case {
    const char* layers;  // VK_LOADER_LAYERS_DISABLE before
    const char* keep;    // VELTO_KEEP_VULKAN_IMPLICIT_LAYERS
    // Null here means the variable must still be unset after the call.
    const char* after;   // VK_LOADER_LAYERS_DISABLE after
    // Null skips the log line check for that row.
    const char* line;
  } cases[] = {
      {nullptr, nullptr, "~implicit~",
       "Vulkan layer policy: VK_LOADER_LAYERS_DISABLE=Some(\"~implicit~\"), "
       "VELTO_KEEP_VULKAN_IMPLICIT_LAYERS=false"},
      {"", nullptr, "",
       "Vulkan layer policy: VK_LOADER_LAYERS_DISABLE=Some(\"\"), VELTO_KEEP_VULKAN_IMPLICIT_LAYERS=false"},
      {"", "1", "",
       "Vulkan layer policy: VK_LOADER_LAYERS_DISABLE=Some(\"\"), VELTO_KEEP_VULKAN_IMPLICIT_LAYERS=true"},
      {"all", "yes", "all",
       "Vulkan layer policy: VK_LOADER_LAYERS_DISABLE=Some(\"all\"), VELTO_KEEP_VULKAN_IMPLICIT_LAYERS=true"},
      {nullptr, " Off ", "~implicit~", nullptr},
      {nullptr, "FALSE", "~implicit~", nullptr},
      {nullptr, "0", "~implicit~", nullptr},
      {nullptr, "no", "~implicit~", nullptr},
      {nullptr, "   ", "~implicit~", nullptr},
      {nullptr, "\xff", "~implicit~", nullptr},
      {nullptr, "yes", nullptr,
       "Vulkan layer policy: VK_LOADER_LAYERS_DISABLE=None, VELTO_KEEP_VULKAN_IMPLICIT_LAYERS=true"},
      {nullptr, "True", nullptr, nullptr},
      {nullptr, "x", nullptr, nullptr},
      {"a\"b\\c", nullptr, "a\"b\\c",
       "Vulkan layer policy: VK_LOADER_LAYERS_DISABLE=Some(\"a\\\"b\\\\c\"), "
       "VELTO_KEEP_VULKAN_IMPLICIT_LAYERS=false"},
  };
  for (const auto& c : cases) {
    set("VK_LOADER_LAYERS_DISABLE", c.layers);
    set("VELTO_KEEP_VULKAN_IMPLICIT_LAYERS", c.keep);
    // A value already present wins, even an empty one. Otherwise "~implicit~" is written unless
    // the keep variable asks to keep the layers: " Off ", "FALSE", "0", "no", blanks and the byte
    // "\xff" do not ask for it, while "yes", "True" and "x" do.
    apply_vulkan_layer_policy();
    const char* now = std::getenv("VK_LOADER_LAYERS_DISABLE");
    const std::string label = std::string(c.layers ? c.layers : "<unset>") + " / " + (c.keep ? c.keep : "<unset>");
    if (c.after) {
      ASSERT_NE(now, nullptr) << label;
      EXPECT_STREQ(now, c.after) << label;
    } else {
      EXPECT_EQ(now, nullptr) << label;
    }
    if (c.line) {
      EXPECT_EQ(vulkan_policy_log_line(), c.line) << label;
    }
  }
  ::unsetenv("VK_LOADER_LAYERS_DISABLE");
  ::unsetenv("VELTO_KEEP_VULKAN_IMPLICIT_LAYERS");
}

TEST(ProcessEntry, WorkerRoleOnlyForTheExactFirstArgument) {
  using velto::app::is_transcribe_worker_mode;
  struct Case {
    // Includes the program name at index 0, so the role is decided by index 1.
    std::vector<std::string> args;
    bool worker;
  } cases[] = {
      {{"velto", "--transcribe-worker"}, true},
      {{"velto", "--transcribe-worker", "--cpu-only"}, true},
      {{"velto", "--transcribe-worker", "--bogus"}, true},
      {{"velto"}, false},
      {{}, false},
      {{"velto", "--debug", "--transcribe-worker"}, false},
      {{"velto", "--Transcribe-Worker"}, false},
      {{"velto", "--transcribe-worker=1"}, false},
      {{"velto", " --transcribe-worker"}, false},
      {{"--transcribe-worker"}, false},
  };
  // The match is exact and case-sensitive. Whatever follows the role argument does not matter, so
  // "--bogus" after it still gives a worker, and a list with no second element, or none at all,
  // gives false.
  for (const auto& c : cases) {
    std::string label;
    for (auto& a : c.args) label += a + " ";
    EXPECT_EQ(is_transcribe_worker_mode(c.args), c.worker) << label;
  }
}

TEST(ProcessEntry, DebugFormOfEnvironmentValues) {
  using velto::app::debug_env_value;
  EXPECT_EQ(debug_env_value(std::nullopt), "None");
  EXPECT_EQ(debug_env_value(std::string("~implicit~")), "Some(\"~implicit~\")");
  EXPECT_EQ(debug_env_value(std::string("a\nb\tc")), "Some(\"a\\nb\\tc\")");
  // 0xFF cannot occur in UTF-8, so it is shown as an escape with upper-case hex digits. The valid
  // two-byte sequence in the next check passes through unchanged.
  EXPECT_EQ(debug_env_value(std::string("\xff")), "Some(\"\\xFF\")");
  EXPECT_EQ(debug_env_value(std::string("\xC3\xA9")), "Some(\"\xC3\xA9\")");
}
