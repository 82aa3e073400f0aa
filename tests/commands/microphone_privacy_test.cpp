// The microphone privacy commands: each consent switch read from the
// registry layer and folded to allowed / denied / unknown, the verdict's
// rule order, the platform's own answer (the desktop's microphone switch
// read through GSettings as the user's switch, over schemas compiled here
// and settings held in memory), and the microphone page or the sound
// settings opened through the shell, or the refusal text.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "commands/audio_devices/microphone_privacy.hpp"
#include "json/fields.hpp"
#include "platform/registry/fake/fake_registry.hpp"
#include "platform/registry/linux/desktop_consent.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "support/command.hpp"
#include "support/temp_dir.hpp"

using namespace velto;
using platform::registry::Root;
using platform::registry::fake::FakeRegistry;

namespace {

// The same path is read under two roots: under LocalMachine it is the device's switch, under
// CurrentUser the apps' switch. The desktop apps' switch is a subkey under CurrentUser.
constexpr const char* kKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";
const std::string kDesktopKey = std::string(kKey) + "\\NonPackaged";

// A switch: its text, a number instead of text, or nothing.
struct Switch {
  // With no text and number false, nothing is written at all, which is how kMissing stands for an
  // absent value.
  std::optional<std::u16string> text;
  bool number = false;
};
const Switch kMissing{};
Switch str(std::u16string t) { return Switch{std::move(t), false}; }
const Switch kNumber{std::nullopt, true};

// A number goes under the same value name as the text would, so the reader finds a value of the
// wrong type rather than none.
void put(FakeRegistry& r, Root root, const std::string& key, const Switch& s) {
  if (s.text) r.set_string(root, key, "Value", *s.text);
  if (s.number) r.set_dword(root, key, "Value", 1);
}

// Builds a fresh registry from the three switches and returns the status as JSON, so that the
// field names, their order and the spelling of each access value are checked along with the
// verdict.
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

// Builds the expected reply, with the overall verdict first and then the three switches in the
// order status_json takes them. "supported" is true in every case, even when all switches are
// unknown.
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
  // Each row gives device, apps and desktop, then the expected reply. The order of the rules shows
  // in pairs: with the device allowed and the apps denied, an allowed desktop switch makes the
  // verdict allowed, while a missing one lets the apps' denial through and makes it denied.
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

// A schema source compiled from `xml` (a <schemalist>) in a folder of its own.
GSettingsSchemaSource* compiled_schemas(const test::TempDir& dir, const std::string& name, const std::string& xml) {
  // Each name gets its own folder, because the compiler takes in every schema file of a folder and
  // the cases define the same schema id differently.
  const auto folder = dir.path() / name;
  std::filesystem::create_directories(folder);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the compiler reads it.
  std::ofstream(folder / "test.gschema.xml") << "<schemalist>" << xml << "</schemalist>\n";
  int status = -1;
  // With --strict a faulty schema fails the command instead of being skipped, and the redirected
  // error output becomes the failure message below.
  const std::string out =
      test::command_output("glib-compile-schemas --strict '" + folder.string() + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  GError* error = nullptr;
  // The null parent keeps the schemas installed on the machine out of lookups, so a case without
  // the privacy schema really has none. The caller owns the returned source, which is null if
  // loading failed.
  GSettingsSchemaSource* source = g_settings_schema_source_new_from_directory(folder.c_str(), nullptr, TRUE, &error);
  EXPECT_NE(source, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  return source;
}

TEST(MicrophonePrivacy, TheDesktopsSwitchIsTheUsersSwitch) {
  test::TempDir dir("microphone-privacy-schemas");
  const std::string privacy = R"(<schema id="org.gnome.desktop.privacy" path="/org/gnome/desktop/privacy/">)";
  struct Case {
    const char* name;
    std::string schemas;
    // Left empty in the cases where the schema or a boolean key is missing, because GSettings
    // could not store the switch there.
    std::optional<bool> disabled;  // the switch as the desktop stores it
    // The consent text the registry should give for the apps' switch. The sense is inverted:
    // disabled = true reads as "Deny", disabled = false as "Allow".
    std::optional<std::u16string> user_value;
    std::string reply;
  };
  // In the last two cases the schema default is the opposite of the stored value, so reading the
  // default instead of the user's setting would fail. The first two have a default of true under a
  // wrong schema or key, which must not be taken for a denial.
  const Case cases[] = {
      {"no privacy schema", R"(<schema id="org.gnome.desktop.interface" path="/org/gnome/desktop/interface/">)"
                            R"(<key name="disable-microphone" type="b"><default>true</default></key></schema>)",
       std::nullopt, std::nullopt, expect("unknown", "unknown", "unknown", "unknown")},
      {"no such key", privacy + R"(<key name="disable-camera" type="b"><default>true</default></key></schema>)",
       std::nullopt, std::nullopt, expect("unknown", "unknown", "unknown", "unknown")},
      {"a key that is not a switch", privacy + R"(<key name="disable-microphone" type="s"><default>'true'</default></key></schema>)",
       std::nullopt, std::nullopt, expect("unknown", "unknown", "unknown", "unknown")},
      {"microphone turned off", privacy + R"(<key name="disable-microphone" type="b"><default>false</default></key></schema>)",
       true, u"Deny", expect("denied", "unknown", "denied", "unknown")},
      {"microphone on", privacy + R"(<key name="disable-microphone" type="b"><default>true</default></key></schema>)",
       false, u"Allow", expect("unknown", "unknown", "allowed", "unknown")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GSettingsSchemaSource* source = compiled_schemas(dir, "s" + std::to_string(n++), c.schemas);
    ASSERT_NE(source, nullptr);
    GSettingsBackend* backend = g_memory_settings_backend_new();
    if (c.disabled) {
      GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.privacy", FALSE);
      // Written through the same backend object that the registry receives below; a memory backend
      // shares its values with nothing else, so a second one would leave the registry seeing only
      // the default.
      GSettings* settings = g_settings_new_full(schema, backend, nullptr);
      ASSERT_TRUE(g_settings_set_boolean(settings, "disable-microphone", *c.disabled));
      g_object_unref(settings);
      g_settings_schema_unref(schema);
    }
    auto registry = platform::registry::desktop_consent_registry(source, backend);
    auto value = registry->get_string(Root::CurrentUser, kKey, "Value", 16);
    if (c.user_value) {
      EXPECT_EQ(value, *c.user_value);
    } else {
      // A missing schema, a missing key and a key of another type all look like an absent value,
      // not like an error of their own.
      EXPECT_EQ(value, std::unexpected(platform::registry::Status::NotFound));
    }
    // The machine's switch and the desktop apps' switch stay absent.
    EXPECT_EQ(registry->get_string(Root::LocalMachine, kKey, "Value", 16),
              std::unexpected(platform::registry::Status::NotFound));
    EXPECT_EQ(registry->get_string(Root::CurrentUser, kDesktopKey, "Value", 16),
              std::unexpected(platform::registry::Status::NotFound));
    json::Writer w;
    ASSERT_TRUE(json::write_record(w, json::Fields<ipc::WindowsMicrophonePermissionStatus>::table,
                                   commands::microphone_permission_status(*registry)));
    // With only the apps' switch known, the two directions differ: a denial is enough for an
    // overall "denied", but "allowed" also needs the device's switch, so a microphone that is on
    // gives "unknown".
    EXPECT_EQ(w.take(), c.reply);
    g_object_unref(backend);
    g_settings_schema_source_unref(source);
  }
}

// The switch is read at every call: turned while the program runs, the next
// reading follows it.
TEST(MicrophonePrivacy, TheDesktopsSwitchIsReadAfresh) {
  test::TempDir dir("microphone-privacy-afresh");
  GSettingsSchemaSource* source = compiled_schemas(
      dir, "s", R"(<schema id="org.gnome.desktop.privacy" path="/org/gnome/desktop/privacy/">)"
                R"(<key name="disable-microphone" type="b"><default>false</default></key></schema>)");
  ASSERT_NE(source, nullptr);
  GSettingsBackend* backend = g_memory_settings_backend_new();
  auto registry = platform::registry::desktop_consent_registry(source, backend);
  // Nothing is stored yet, so the default false counts as allowed for the apps. The verdict is
  // still Unknown because the device's switch is absent.
  EXPECT_EQ(commands::microphone_permission_status(*registry).overall_access, PermissionAccess::Unknown);
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.privacy", FALSE);
  // A second handle on the shared backend plays the desktop's part, changing the switch without
  // going through the registry object.
  GSettings* settings = g_settings_new_full(schema, backend, nullptr);
  ASSERT_TRUE(g_settings_set_boolean(settings, "disable-microphone", TRUE));
  // The same registry object is asked again without being rebuilt, so a value remembered from the
  // first reading would show up here as Unknown.
  EXPECT_EQ(commands::microphone_permission_status(*registry).overall_access, PermissionAccess::Denied);
  ASSERT_TRUE(g_settings_set_boolean(settings, "disable-microphone", FALSE));
  // Turning the switch back shows that a denial is not kept either.
  EXPECT_EQ(commands::microphone_permission_status(*registry).overall_access, PermissionAccess::Unknown);
  g_object_unref(settings);
  g_settings_schema_unref(schema);
  // The registry goes first, while this test still holds its references to the backend and the
  // schema source it was built over.
  registry.reset();
  g_object_unref(backend);
  g_settings_schema_source_unref(source);
}

TEST(MicrophonePrivacy, OpensTheMicrophonePageOrTheFirstInstalledSoundSettings) {
  // The prefix names Windows on this platform too; the cases add the particular reason after it.
  const std::string kRefusal = "Failed to open Windows microphone privacy settings: ";
  struct Case {
    std::vector<std::string> installed, failing;
    std::string outcome;  // the launched id, or the error text
  };
  // The preference order belongs to the command, not to the installed list: pavucontrol is listed
  // first in the second case and still loses. In the last case the preferred entry fails to start,
  // and its error is returned without falling back to the installed pavucontrol.
  const Case cases[] = {
      {{"pavucontrol.desktop"}, {}, "pavucontrol.desktop"},
      {{"pavucontrol.desktop", "gnome-sound-panel.desktop"}, {}, "gnome-sound-panel.desktop"},
      // GNOME Settings' Microphone page before its sound page.
      {{"gnome-sound-panel.desktop", "gnome-microphone-panel.desktop"}, {}, "gnome-microphone-panel.desktop"},
      {{}, {}, kRefusal + "no sound settings application is installed"},
      {{"pavucontrol.desktop"}, {"kcm_pulseaudio.desktop"}, kRefusal + "kcm_pulseaudio.desktop: failed to start"},
  };
  for (const auto& k : cases) {
    platform::shell::FakeShell shell;
    shell.set_installed_applications(k.installed, k.failing);
    auto r = commands::open_microphone_privacy_settings(shell);
    if (r) {
      // Exactly one application may be opened, even when several are installed.
      ASSERT_EQ(shell.launched_applications().size(), 1u);
      EXPECT_EQ(shell.launched_applications()[0], k.outcome);
    } else {
      // A case that expected a launch also fails here, since its outcome is an application id and
      // not an error text.
      EXPECT_EQ(r.error(), k.outcome);
      // An entry that failed to start must not be counted as launched, nor may another have been
      // opened in its place.
      EXPECT_TRUE(shell.launched_applications().empty());
    }
  }
}
