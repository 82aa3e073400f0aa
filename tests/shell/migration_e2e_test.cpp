// The built `velto` started with a model of the old on-disk format selected,
// used from outside as a user with a screen reader does: the main window
// shows "Your models need an update"; "Choose a different model" leads to the
// model step (which offers no model this build cannot run) and its Back to
// the update screen again; "Continue" (the new
// version is already on disk) selects it, removes the old files and opens
// the main pages. Nothing inside the program is set up by the test.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/desktop_session.hpp"
#include "settings/settings.hpp"
#include "shell/accessible_page.hpp"
#include "shell/desktop_windows.hpp"
#include "shell/dictation_home.hpp"
#include "shell/screen_capture.hpp"
#include "shell/velto_on_desktop.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;

TEST(MigrationEndToEnd, AnOldModelIsReplacedByItsNewVersionAfterALookAtTheModelStep) {
  test::TempDir home("migration-e2e");
  auto desktop = test::accessible_desktop(home.path());
  ASSERT_TRUE(desktop) << desktop.error();
  ::setenv("HF_HOME", (home.path() / "hf").c_str(), 1);
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);  // nothing is downloaded
  settings::update([](settings::AppSettings& s) {
    s.selected_model = "moonshine-tiny-streaming-en";
    // The new version is a stand-in file this build cannot load: a model
    // chosen is selected now and loaded only when a dictation needs it.
    s.model_unload_timeout = ModelUnloadTimeout::Immediately;
  });
  // The old model's folder, and its new version already in the models folder.
  const fs::path models = test::program_data_dir(home.path()) / "models";
  fs::create_directories(models / "moonshine-tiny-streaming-en");
  std::ofstream(models / "moonshine-tiny-streaming-en" / "encoder_model.onnx") << "old";
  std::ofstream(models / "moonshine-streaming-tiny-Q8_0.gguf") << "GGUF";

  const int velto = test::start_velto(**desktop, home.path() / "velto-output.txt");
  ASSERT_GT(velto, 0);
  const test::AccessibleApp app(**desktop, velto);
  auto shows = [&](const std::string& text) {
    return test::eventually([&] { return app.texts().find(text) != std::string::npos; }, 120s, 250ms);
  };
  auto picture = [&](const std::string& name) {
    const std::string main = test::window_id(**desktop, "main");
    if (main.empty()) return;
    test::save_window_artefact(**desktop, main, name);
  };
  ASSERT_TRUE(shows("Your models need an update")) << app.texts() << "\n" << test::program_log(home.path());
  EXPECT_TRUE(shows("Replaces Moonshine V2 Tiny")) << app.texts();
  picture("migration-update.png");

  // A look at the other models, and back.
  ASSERT_TRUE(test::eventually([&] { return app.press("", "Choose a different model"); }, 20s, 250ms))
      << app.texts();
  ASSERT_TRUE(shows("Choose a speech model")) << app.texts();
  EXPECT_TRUE(shows("Show all")) << app.texts();
  // This build runs none of the catalog's models: none is recommended or
  // offered for download.
  EXPECT_TRUE(shows("can\u2019t run any of these models")) << app.texts();
  for (const auto& b : app.names("push button")) EXPECT_FALSE(b.starts_with("Download")) << b;
  picture("migration-model-step.png");
  ASSERT_TRUE(test::eventually([&] { return app.press("push button", "Back"); }, 20s, 250ms)) << app.texts();
  ASSERT_TRUE(shows("Your models need an update")) << app.texts() << "\n" << test::program_log(home.path());

  // The new version is on disk: one press switches to it.
  ASSERT_TRUE(test::eventually([&] { return app.press("push button", "Continue"); }, 20s, 250ms)) << app.texts();
  // A hub model is named by its repository and file.
  EXPECT_TRUE(test::eventually(
      [] {
        return test::stored_setting("selected_model") ==
               "\"velto-computer/moonshine-streaming-tiny-gguf/moonshine-streaming-tiny-Q8_0.gguf\"";
      },
      30s, 100ms))
      << test::stored_setting("selected_model");
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(models / "moonshine-tiny-streaming-en"); }, 30s, 100ms))
      << "the old model's files are still there";
  EXPECT_TRUE(fs::exists(models / "moonshine-streaming-tiny-Q8_0.gguf"));
  EXPECT_TRUE(shows("History")) << "the main pages did not open: " << app.texts();
  (*desktop)->stop(velto, 10s);
}
