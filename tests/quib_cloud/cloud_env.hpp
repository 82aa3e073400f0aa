// The cloud client's surroundings for one test: a private data folder behind
// a recording shell, the keyring stand-in (a scriptable protector), a fixed
// machine identity, the loopback cloud service named by VELTO_CLOUD_URL, and
// HOME and the XDG folders inside the test's own folder.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "cloud_service/cloud_service.hpp"
#include "platform/dpapi/dpapi.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "quib_cloud/config.hpp"
#include "quib_cloud/identity.hpp"
#include "quib_cloud/request.hpp"
#include "quib_cloud/runtime.hpp"
#include "quib_cloud/store.hpp"
#include "settings/settings.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"

namespace velto::test {

// Points process-wide state (environment variables, the settings path, the app handle, the
// protector, the identity sources, the hooks) at this test's own objects, so just one may be alive
// at a time. The destructor resets the cloud and protector parts, while HOME, the XDG variables
// and the settings path keep their last values until the next instance sets them.
class CloudEnv {
 public:
  explicit CloudEnv(bool with_service = true) : home_("quib-cloud") {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_.path() / "xdg-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_.path() / "xdg-config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_.path() / "xdg-cache").c_str(), 1);
    ::unsetenv("COMPUTERNAME");
    ::unsetenv("HOSTNAME");
    settings::set_store_path(home_.path() / "settings_store.json");
    shell_ = std::make_shared<platform::shell::FakeShell>();
    shell_->set_data_dir(home_.path() / "data");
    // Clears what an earlier test left before this test's handle is installed. In the other order
    // the reset would drop the new handle.
    quib_cloud::reset_app_for_tests();
    quib_cloud::set_app(platform::shell::AppHandle(shell_));
    protector_ = std::make_shared<dpapi::FakeProtector>();
    dpapi::set_default_protector(protector_);
    quib_cloud::IdentitySources ids;
    // The GUID is the one source that answers, and the other three report nothing. The identity
    // thus does not depend on the hardware the tests run on.
    ids.machine_guid = [] { return std::optional<std::string>("guid-1"); };
    ids.firmware_table = [] { return std::optional<std::vector<std::uint8_t>>(); };
    ids.product_uuid = [] { return std::optional<std::string>(); };
    ids.board_serial = [] { return std::optional<std::string>(); };
    quib_cloud::set_identity_sources(ids);
    quib_cloud::set_hooks({});
    if (with_service) {
      service_ = CloudService::start();
      if (service_) ::setenv(quib_cloud::kServiceOriginVariable, service_->base_url().c_str(), 1);
    } else {
      ::unsetenv(quib_cloud::kServiceOriginVariable);
    }
  }
  ~CloudEnv() {
    // The service stops before the hooks, clock and sources it was used with are put back.
    if (service_) service_->stop();
    ::unsetenv(quib_cloud::kServiceOriginVariable);
    quib_cloud::set_hooks({});
    quib_cloud::set_clock(nullptr);
    quib_cloud::set_identity_sources({});
    quib_cloud::set_client_source({});
    quib_cloud::reset_app_for_tests();
    dpapi::set_default_protector(nullptr);
  }
  CloudEnv(const CloudEnv&) = delete;
  CloudEnv& operator=(const CloudEnv&) = delete;

  platform::shell::AppHandle app() const { return platform::shell::AppHandle(shell_); }
  platform::shell::FakeShell& shell() { return *shell_; }
  // Needs an instance built with the service, since the pointer is null otherwise.
  CloudService& service() { return *service_; }
  dpapi::FakeProtector& protector() { return *protector_; }
  const TempDir& home() const { return home_; }

  std::filesystem::path store_file() const { return home_.path() / "data" / "quib_cloud.json"; }
  std::string store_text() const { return read_file(store_file()); }
  void write_store(const std::string& text) const {
    std::filesystem::create_directories(store_file().parent_path());
    std::ofstream(store_file(), std::ios::binary | std::ios::trunc) << text;
  }
  unsigned store_mode() const {
    struct stat st {};
    // A missing file reads as mode 0. For an existing one the file type bits are masked off,
    // leaving the permission bits to compare.
    if (::stat(store_file().c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  // A device the service knows, stored as this computer's.
  std::string register_device() {
    // The device is added to the service's state directly, so no registration request appears in
    // its exchanges.
    const std::string token = service_->add_device();
    quib_cloud::CloudStore::set_device_token(token);
    return token;
  }
  // A signed-in account on this computer.
  std::string sign_in(const std::string& email = "a@b.c", std::optional<std::string> nickname = std::nullopt) {
    // Reuses a stored device token, so a test may call register_device first and still have one
    // device. The nickname goes to the service alone; a test that needs it in the local store sets
    // it there itself.
    auto stored = quib_cloud::CloudStore::load().device_token;
    const std::string device = stored ? *stored : register_device();
    const std::string session = service_->add_session(email, device, std::move(nickname));
    quib_cloud::CloudStore::set_session(session, email);
    return session;
  }

 private:
  // Declared first and so destroyed last, after the shell, protector and service that were set up
  // around it.
  TempDir home_;
  std::shared_ptr<platform::shell::FakeShell> shell_;
  std::shared_ptr<dpapi::FakeProtector> protector_;
  std::unique_ptr<CloudService> service_;
};

}  // namespace velto::test
