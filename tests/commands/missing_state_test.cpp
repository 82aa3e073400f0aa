// The program's dispatcher and command router before the set-up has placed
// its managers (as in a start-up that failed half-way): the commands that
// need a manager answer that it is missing instead of reaching for it.
#include <gtest/gtest.h>

#include "lib/app.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "support/temp_dir.hpp"

using namespace velto;

TEST(MissingState, CommandsThatNeedAManagerAnswerThatItIsMissing) {
  test::TempDir dir("commands-missing-state");
  auto shell = std::make_shared<platform::shell::FakeShell>();
  shell->set_data_dir(dir.path() / "data");
  auto context = app_context::generate();
  ASSERT_TRUE(context);
  auto dispatcher = app::make_dispatcher();
  shell->set_command_router(app::make_command_router(shell, dispatcher, *context));

  struct Case {
    const char* command;
    const char* args;
    const char* missing;  // the state the command names
  };
  const Case cases[] = {
      {"get_available_models", "{}", "modelManager"},
      {"get_model_info", R"({"modelId":"small"})", "modelManager"},
      {"cancel_download", R"({"modelId":"small"})", "modelManager"},
      {"download_model", R"({"modelId":"small"})", "modelManager"},
      {"set_active_model", R"({"modelId":"small"})", "modelManager"},
      {"get_retired_models", "{}", "modelManager"},
      {"get_unrunnable_models", "{}", "modelManager"},
      {"is_language_detector_downloaded", "{}", "modelManager"},
      {"get_transcription_model_status", "{}", "transcriptionManager"},
      {"is_model_loading", "{}", "transcriptionManager"},
      {"get_model_load_status", "{}", "transcriptionManager"},
      {"get_history_entries", R"({"cursor":null,"limit":5})", "historyManager"},
      {"get_available_accelerators", "{}", "transcriptionManager"},
      {"change_vad_backend_setting", R"({"backend":"silero"})", "audioManager"},
      {"dismiss_notice", R"({"source":"model","code":"ModelLoadFailed"})", "store"},
  };
  for (const auto& k : cases) {
    const auto o = shell->invoke("main", k.command, k.args);
    ASSERT_FALSE(o) << k.command << " answered " << *o;
    EXPECT_EQ(o.error(), "state not managed for field `" + std::string(k.missing) + "` on command `" + k.command +
                             "`. You must call `.manage()` before using this command");
  }
}
