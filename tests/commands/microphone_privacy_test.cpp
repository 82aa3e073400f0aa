// The microphone privacy commands: each consent switch read from the
// registry layer and folded to allowed / denied / unknown, the verdict's
// rule order, the platform's own answer (nothing stored: all unknown), and
// the sound settings opened through the shell, or the refusal text.
#include <gtest/gtest.h>

#include <optional>

#include "commands/audio_devices/microphone_privacy.hpp"
#include "json/fields.hpp"
#include "platform/registry/fake/fake_registry.hpp"
#include "platform/shell/fake/fake_shell.hpp"

using namespace velto;
using platform::registry::Root;
using platform::registry::fake::FakeRegistry;

namespace {

constexpr const char* kKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";
const std::string kDesktopKey = std::string(kKey) + "\\NonPackaged";

// A switch: its text, a number instead of text, or nothing.
struct Switch {
  std::optional<std::u16string> text;
  bool number = false;
};
const Switch kMissing{};
Switch str(std::u16string t) { return Switch{std::move(t), false}; }
const Switch kNumber{std::nullopt, true};

void put(FakeRegistry& r, Root root, const std::string& key, const Switch& s) {
  if (s.text) r.set_string(root, key, "Value", *s.text);
  if (s.number) r.set_dword(root, key, "Value", 1);
}

std::string status_json(const Switch& device, const Switch& apps, const Switch& desktop) {
  FakeRegistry r;
  put(r, Root::LocalMachine, kKey, device);
  put(r, Root::CurrentUser, kKey, apps);
  put(r, Root::CurrentUser, kDesktopKey, desktop);
  json::Writer w;
  auto s = commands::microphone_permission_status(r);
  EXPECT_TRUE(json::write_record(w, json::Fields<ipc::WindowsMicrophonePermissionStatus>::table, s));
  return w.take();
}

std::string expect(const char* overall, const char* device, const char* apps, const char* desktop) {
  return std::string(R"({"supported":true,"overall_access":")") + overall + R"(","device_access":")" + device +
         R"(","app_access":")" + apps + R"(","desktop_app_access":")" + desktop + "\"}";
}

}  // namespace

TEST(MicrophonePrivacy, SwitchesAndVerdict) {
  struct Case {
    Switch device, apps, desktop;
    std::string reply;
  };
  const Case cases[] = {
      // Any letter case counts; anything else, a number or nothing is unknown.
      {str(u"ALLOW"), str(u"allow"), str(u"Allow"), expect("allowed", "allowed", "allowed", "allowed")},
      {str(u"Deny"), str(u"DENY"), str(u"deny"), expect("denied", "denied", "denied", "denied")},
      {str(u"allow "), kNumber, str(u"maybe"), expect("unknown", "unknown", "unknown", "unknown")},
      {kMissing, kMissing, kMissing, expect("unknown", "unknown", "unknown", "unknown")},
      // The machine's denial wins over everything.
      {str(u"Deny"), str(u"Allow"), str(u"Allow"), expect("denied", "denied", "allowed", "allowed")},
      // A known desktop-app switch decides next.
      {str(u"Allow"), str(u"Deny"), str(u"Allow"), expect("allowed", "allowed", "denied", "allowed")},
      {str(u"Allow"), str(u"Allow"), str(u"Deny"), expect("denied", "allowed", "allowed", "denied")},
      // Without it, the apps' denial, then both allowed.
      {str(u"Allow"), str(u"Deny"), kMissing, expect("denied", "allowed", "denied", "unknown")},
      {str(u"Allow"), str(u"Allow"), kMissing, expect("allowed", "allowed", "allowed", "unknown")},
      {kMissing, str(u"Allow"), kMissing, expect("unknown", "unknown", "allowed", "unknown")},
  };
  for (const auto& k : cases) EXPECT_EQ(status_json(k.device, k.apps, k.desktop), k.reply);
}

TEST(MicrophonePrivacy, ThisPlatformStoresNoSwitches) {
  json::Writer w;
  ASSERT_TRUE(json::write_record(w, json::Fields<ipc::WindowsMicrophonePermissionStatus>::table,
                                 commands::get_windows_microphone_permission_status()));
  EXPECT_EQ(w.take(), expect("unknown", "unknown", "unknown", "unknown"));
}

TEST(MicrophonePrivacy, OpensTheFirstInstalledSoundSettings) {
  const std::string kRefusal = "Failed to open Windows microphone privacy settings: ";
  struct Case {
    std::vector<std::string> installed, failing;
    std::string outcome;  // the launched id, or the error text
  };
  const Case cases[] = {
      {{"pavucontrol.desktop"}, {}, "pavucontrol.desktop"},
      {{"pavucontrol.desktop", "gnome-sound-panel.desktop"}, {}, "gnome-sound-panel.desktop"},
      {{}, {}, kRefusal + "no sound settings application is installed"},
      {{"pavucontrol.desktop"}, {"kcm_pulseaudio.desktop"}, kRefusal + "kcm_pulseaudio.desktop: failed to start"},
  };
  for (const auto& k : cases) {
    platform::shell::FakeShell shell;
    shell.set_installed_applications(k.installed, k.failing);
    auto r = commands::open_microphone_privacy_settings(shell);
    if (r) {
      ASSERT_EQ(shell.launched_applications().size(), 1u);
      EXPECT_EQ(shell.launched_applications()[0], k.outcome);
    } else {
      EXPECT_EQ(r.error(), k.outcome);
      EXPECT_TRUE(shell.launched_applications().empty());
    }
  }
}
