// The whole program in its normal mode on a private desktop, with the
// loopback cloud service as its cloud: its page asks for the cloud status
// through the page's own command channel, signs in through the desktop's
// opener (the desktop's browser for web addresses is a test browser that
// follows the sign-in page back to the program), reads the account, sets a nickname and signs out, and asks for
// the status again after the service has stopped. The program starts from a data folder that holds a device
// token in clear, as an older program left it.
//
// Checked: the start-up seals the token in the file; the page sees the
// service (online, registered); once the service is gone the page sees the
// program offline, with one warning and no error, no notice and no extra
// window; and the idle program then stays as idle as it was with the
// service (the process's CPU over 30 s each way is reported and bounded
// generously here; the target figure is 0.5 % of a core).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "cloud_service/cloud_service.hpp"
#include "desktop/desktop_session.hpp"
#include "quib_cloud/desktop_keyring.hpp"
#include "quib_cloud/test_browser.hpp"
#include "lib/app.hpp"
#include "logging/log.hpp"
#include "notices/notice_store.hpp"
#include "platform/shell/gtk/gtk_shell.hpp"
#include "quib_cloud/config.hpp"
#include "settings/settings.hpp"
#include "shell/dictation_home.hpp"
#include "shell/page_calls.hpp"
#include "support/read_file.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;

namespace {

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

using test::read_file;

// The main page is the program's own, loaded, with its command channel.
constexpr const char* kLoaded =
    "return location.protocol === 'velto:' && document.readyState === 'complete' && !!window.__VELTO_IPC__;";

}  // namespace

TEST(CloudProgramEndToEnd, ThePageSeesTheServiceThenOfflineAndTheProgramStaysIdle) {
  auto desktop = test::DesktopSession::start();
  ASSERT_TRUE(desktop) << desktop.error();
  (*desktop)->apply_to_environment();
  test::TempDir home("cloud-program-e2e");
  test::use_dictation_home(home.path());
  ASSERT_GT(test::start_unlocked_keyring(**desktop), 0) << "no keyring on the test desktop";

  auto service = test::CloudService::start();
  ASSERT_TRUE(service);
  const std::string device = service->add_device("dev-from-an-older-program");
  ::setenv(quib_cloud::kServiceOriginVariable, service->base_url().c_str(), 1);
  const fs::path data = home.path() / "data" / "tw.ornel.quibquibquib";
  fs::create_directories(data);
  std::ofstream(data / "quib_cloud.json") << R"({"device_token":")" << device << R"(","session_token":null})";
  // A day of statistics from before the sign-in.
  std::ofstream(data / "quib_stats.json")
      << R"({"days":{"2026-12-01":{"ms":1000,"chars":2,"count":1,"ai_chars":0,"hours":[0,0,0,0,0,0,0,0,0,2,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}},"unsynced":[]})";

  // The desktop's browser for web addresses, as the desktop's own
  // associations name it: a test browser that follows redirects.
  test::install_test_browser(home.path());

  auto shell = platform::shell::GtkShell::create({});
  ASSERT_TRUE(shell);
  log::Capture logs;
  std::vector<std::string> failures;
  std::string online, offline, login, login_event, signed_in, account, nickname, logout, signed_out, stats, consent;
  std::size_t active_notices = 99;
  double idle_cpu = -1, baseline_cpu = -1;
  platform::shell::AppHandle app_handle;
  std::size_t idle_records = 0;
  std::vector<std::string> windows;
  std::thread driver;

  app::RunOptions o;
  o.shell = shell;
  o.desktop = &app::desktop::gtk_desktop();
  o.process_args = {"velto"};
  o.cwd = home.path().string();
  o.after_setup = [&, shell](const platform::shell::AppHandle& app) {
    app_handle = app;
    driver = std::thread([&, shell] {
      auto page = [&](const std::string& body) { return test::run_in_page(*shell, "main", body, 60s); };
      auto command = [&](const std::string& name, const std::string& args = "{}") {
        return page(test::invoke_script(name, args)).value_or("no answer");
      };
      [&] {
        if (!test::eventually([&] { return page(kLoaded).value_or("") == "true"; }, 60s))
          return failures.push_back("main page not ready");
        online = command("quib_cloud_status");
        // Sign-in through the desktop's opener: the test's "browser" follows
        // the sign-in page, which sends it back to the program.
        if (page("window.__login = null; await window.__VELTO__.listen('quib-cloud-login', (e) => "
                 "{ window.__login = e.payload; }); return true;").value_or("") != "true")
          return failures.push_back("cannot listen to the sign-in event");
        login = command("quib_cloud_login");
        if (!test::eventually([&] { return page("return window.__login;").value_or("") != "null"; }, 60s))
          return failures.push_back("no sign-in outcome reached the page");
        login_event = page("return window.__login;").value_or("");
        signed_in = command("quib_cloud_status");
        account = command("quib_cloud_account");
        stats = command("get_quib_stats");
        consent = command("quib_consent_set", R"({"terms":true,"improve":false})");
        nickname = command("quib_cloud_set_nickname", R"({"nickname":"  Ann \t Lee "})");
        logout = command("quib_cloud_logout");
        signed_out = command("quib_cloud_status");
        auto idle_for_30s = [] {
          const double cpu0 = process_cpu_seconds();
          const auto t0 = std::chrono::steady_clock::now();
          std::this_thread::sleep_for(30s);
          const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          return (process_cpu_seconds() - cpu0) / elapsed;
        };
        baseline_cpu = idle_for_30s();
        service->stop();
        logs.clear();
        offline = command("quib_cloud_status");
        if (auto store = app_handle.try_state<notices::NoticeStore>()) active_notices = store->active_notices().size();
        // Idle with the service gone.
        const std::size_t before = logs.records().size();
        idle_cpu = idle_for_30s();
        idle_records = logs.records().size() - before;
        windows = shell->window_labels();
      }();
      shell->request_exit(0);
    });
  };
  const int status = app::run_app(cli::CliArgs{}, std::move(o));
  if (driver.joinable()) driver.join();
  ::unsetenv(quib_cloud::kServiceOriginVariable);
  EXPECT_EQ(status, 0);
  for (const auto& f : failures) ADD_FAILURE() << f;

  // The start-up sealed the token the older program had left in clear.
  const std::string store = read_file(data / "quib_cloud.json");
  EXPECT_NE(store.find(R"("device_token": "dpapi:)"), std::string::npos) << store;
  EXPECT_EQ(store.find(device), std::string::npos) << store;

  EXPECT_EQ(online,
            R"({"ok":{"started":true,"active":true,"email":null,"nickname":null,"login_available":true,"ai_enabled":true,"offline":false}})");
  EXPECT_TRUE(std::regex_match(login, std::regex(R"(\{"ok":\{"code":"CODE-\d+","url":")" + service->base_url() +
                                                  R"(/login\?attempt=\d+&port=\d+&state=[0-9a-f]{32}"\}\})")))
      << login;
  EXPECT_EQ(login_event, R"("done")");
  EXPECT_EQ(signed_in,
            R"({"ok":{"started":true,"active":true,"email":"user@example.com","nickname":null,"login_available":true,"ai_enabled":true,"offline":false}})");
  EXPECT_TRUE(std::regex_search(
      account,
      std::regex(R"re("email":"user@example.com","nickname":null,"created_at":[0-9.e+]+,"sessions":\[\{"id":"sess-\d+",)re"
                 R"re("created_at":[0-9.e+]+,"last_used_at":[0-9.e+]+,"client":"Quibquibquib/0\.3\.0 \(Windows\)",)re")))
      << account;
  EXPECT_NE(account.find(R"("current":true}])"), std::string::npos) << account;
  // The statistics command uploads the local day (the sign-in marked it
  // unsynced) and answers it from the account.
  EXPECT_EQ(stats,
            R"({"ok":[{"day":"2026-12-01","ms":1000,"chars":2,"count":1,"ai_chars":0,"hours":[0,0,0,0,0,0,0,0,0,2,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}]})");
  EXPECT_GE(service->count("PUT", "/v1/stats"), 1u);
  EXPECT_EQ(consent, R"({"ok":{"synced":true}})");
  EXPECT_EQ(service->with_state([](auto& st) { return st.consents.size(); }), 1u);
  EXPECT_EQ(nickname, R"({"ok":"Ann Lee"})");
  EXPECT_EQ(logout, R"({"ok":null})");
  EXPECT_EQ(signed_out,
            R"({"ok":{"started":true,"active":true,"email":null,"nickname":"Ann Lee","login_available":true,"ai_enabled":true,"offline":false}})");
  EXPECT_EQ(service->with_state([](auto& st) { return st.accounts["user@example.com"].nickname; }),
            std::optional<std::string>("Ann Lee"));
  EXPECT_EQ(service->count("POST", "/v1/logout"), 1u);
  EXPECT_EQ(offline,
            R"({"ok":{"started":true,"active":false,"email":null,"nickname":"Ann Lee","login_available":false,"ai_enabled":true,"offline":true}})");
  EXPECT_EQ(active_notices, 0u);
  // One warning for the failed request, no error, nothing else.
  std::size_t warnings = 0, errors = 0;
  for (const auto& r : logs.records()) {
    warnings += r.level == log::Level::Warn && r.target == "velto_app_lib::quib_cloud";
    errors += r.level == log::Level::Error;
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(errors, 0u);
  std::sort(windows.begin(), windows.end());
  EXPECT_EQ(windows, (std::vector<std::string>{"main", "recording_overlay"}));
  EXPECT_LE(idle_records, 2u) << "log records while idle";
  std::fprintf(stderr, "idle CPU of the program: %.3f %% of a core over 30 s with the service, %.3f %% without\n",
               baseline_cpu * 100, idle_cpu * 100);
  EXPECT_GE(idle_cpu, 0.0);
  EXPECT_LT(idle_cpu, 0.03) << "the idle program keeps a core busy";
  EXPECT_LT(idle_cpu, baseline_cpu + 0.005) << "the service's absence costs the idle program CPU";
  // The service saw the program's status request (before it stopped).
  const auto seen = service->exchanges("GET", "/v1/status");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + device);
}
