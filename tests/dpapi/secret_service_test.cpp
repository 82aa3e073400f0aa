// The Secret Service key source against a real keyring daemon on a private
// session bus (started by with_keyring.sh).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/dpapi/dpapi.hpp"

using namespace velto::dpapi;
namespace fs = std::filesystem;

TEST(SecretServiceIntegration, KeyIsCreatedOnceAndSharedByEveryProtector) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) GTEST_SKIP() << "no session bus";
  SecretServiceKeySource first(std::chrono::seconds(10));
  EXPECT_FALSE(first.load());
  auto key = first.create();
  ASSERT_TRUE(key);
  SecretServiceKeySource second(std::chrono::seconds(10));
  EXPECT_EQ(second.load(), key);
  EXPECT_EQ(second.create(), key);  // never replaced

  // The default chain uses it and writes no key file.
  fs::path file = default_key_file_path();
  AesGcmProtector a(std::make_unique<ChainKeySource>(
      std::make_unique<SecretServiceKeySource>(std::chrono::seconds(10)),
      std::make_unique<FileKeySource>(file)));
  auto text = protect_text("sk-keyring", "entropy", a);
  ASSERT_TRUE(text);
  EXPECT_FALSE(fs::exists(file));
  AesGcmProtector b(std::make_unique<FixedKeySource>(*key));
  EXPECT_EQ(unprotect_text(*text, "entropy", b), "sk-keyring");
}
