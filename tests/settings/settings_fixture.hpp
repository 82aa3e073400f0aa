#pragma once
// A settings store in a fresh temporary folder, the real AES-GCM protector
// over a fixed key, and a fixed language environment.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "logging/log.hpp"
#include "platform/dpapi/dpapi.hpp"
#include "platform/shell/store/store.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

namespace velto::settings::testing {

namespace fs = std::filesystem;

// A fixed key that a test can take away (then protection is impossible, as
// when no key store answers).
class FixedKey final : public dpapi::KeySource {
 public:
  explicit FixedKey(std::shared_ptr<std::atomic<bool>> available) : available_(std::move(available)) {}
  dpapi::KeyLookup load() override {
    if (!available_->load()) return {};
    dpapi::Key k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return {k};
  }
  dpapi::KeyLookup create() override { return load(); }

 private:
  std::shared_ptr<std::atomic<bool>> available_;
};

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path() / "t";
    fs::create_directories(dir_);
    path_ = dir_ / "settings_store.json";
    shell::Store::forget_all();
    set_store_path(path_);
    set_protector(std::make_shared<dpapi::AesGcmProtector>(std::make_unique<FixedKey>(key_available_)));
    use_languages({"en-US"}, {"en-US"});
  }

  void TearDown() override {
    shell::Store::forget_all();
    clear_environment();
    set_protector(nullptr);
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  void use_languages(std::vector<std::string> ui, std::vector<std::string> os) {
    set_environment({.preferred_ui_languages = [ui] { return ui; },
                     .os_preferred_languages = [os] { return os; },
                     .known_language_code = [](std::string_view code) {
                       static const std::set<std::string, std::less<>> known = {
                           "en", "zh", "yue", "fr", "de", "ja", "pt", "es"};
                       return known.contains(code);
                     }});
  }

  // Writes the store file with `settings_json` under "settings", as another
  // run of the program left it.
  void write_store(std::string_view settings_json) {
    write_raw("{\n  \"settings\": " + std::string(settings_json) + "\n}");
  }
  void write_raw(std::string_view bytes) {
    shell::Store::forget_all();
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  // A complete stored record of schema 6 (the defaults), changed by `edit`.
  static std::string v6_with(const std::function<void(json::Object&)>& edit) {
    json::Value v = get_default_settings().to_json();
    edit(*v.as_object());
    return v.to_string(json::Form::Pretty);
  }

  std::string file_text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string backup_text() const {
    std::ifstream in(path_.string() + ".bak", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool has_backup() const { return fs::exists(path_.string() + ".bak"); }
  // What the log says when the damaged store is kept aside as "<name>.bak".
  std::string kept_aside_line() const {
    return "The damaged settings store file " + path_.string() + " is kept as " + path_.string() + ".bak";
  }
  json::Value stored() const {
    auto v = json::Value::parse(file_text());
    EXPECT_TRUE(v && v->is_object());
    const json::Value* s = v ? v->find("settings") : nullptr;
    return s ? *s : json::Value();
  }
  // Ages the file so that any later write shows in its time.
  fs::file_time_type age_file() {
    auto t = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(path_, t);
    return fs::last_write_time(path_);
  }

  static std::vector<std::string> warnings(const log::Capture& cap) {
    std::vector<std::string> out;
    for (const auto& r : cap.records()) {
      if (r.level == log::Level::Warn && r.target == kLogTarget) out.push_back(r.message);
    }
    return out;
  }

  velto::test::TempDir tmp_;
  fs::path dir_;
  fs::path path_;
  // False: the protector has no key (protection fails).
  std::shared_ptr<std::atomic<bool>> key_available_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace velto::settings::testing
