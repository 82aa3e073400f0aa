// The commands as the pages reach them: the program's real start-up and
// set-up on the recording shell, its dispatcher and command router, and the
// settings store file in a temporary home. One table per group of commands
// holds the main path, the bounds and the exact refusal texts, each checked
// against the reply and against what the store file then holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <span>

#include "commands/catalog/catalog.hpp"
#include "commands/dispatch/dispatcher.hpp"
#include "commands/running_program.hpp"
#include "json/json.hpp"
#include "logging/log.hpp"
#include "managers/transcription/manager.hpp"
#include "notices/notice_store.hpp"
#include "portable/portable.hpp"
#include "settings/bounds.hpp"
#include "support/eventually.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"
#include "support/unwritable_folder.hpp"

using namespace velto;
namespace fs = std::filesystem;
using test::outcome_text;
using test::RunningProgram;
using log::Level;

namespace {

// One call and what must hold after it. The rows of a table run in order on the same program, so a
// row may rely on the value an earlier one stored.
struct Step {
  std::string command;
  std::string args;
  std::string reply;           // the JSON reply, or "!" and the error text
  // Left empty, the store file is not looked at. A refused call often names a member too, with the
  // value from before, to show that the refusal changed nothing.
  std::string member = {};     // a settings member to look at afterwards
  // Compared as JSON text, so a stored string needs its own quotes here, while an unset value is
  // null.
  std::string stored = {};     // its JSON in the store file
  std::string window = "main";
};

// Builds the wrapper of an argument refusal, with the leading "!" that marks an error outcome.
// Refusals that a command gives for its own reasons lack this wrapper, and the tables write them
// out directly.
std::string arg_error(const std::string& key, const std::string& command, const std::string& reason) {
  return "!invalid args `" + key + "` for command `" + command + "`: " + reason;
}

// The tests share one running program and one store file, so a setting changed by one test is
// still changed in the next. Some rows rely on this order: the first hold threshold row expects
// the default 300, which holds only while no earlier test has set it. A test that leaves an
// unusual state behind should undo it.
class CommandSurface : public ::testing::Test {
 protected:
  // The order matters: the folder has to exist before it is made the home, and the home must be in
  // place before the program starts and looks for its settings.
  static void SetUpTestSuite() {
    home_ = std::make_unique<test::TempDir>("commands-surface");
    test::use_test_home(home_->path());
    program_ = std::make_unique<RunningProgram>(home_->path());
  }
  static void TearDownTestSuite() {
    // The program goes first, because it works on files in the home folder that the next line
    // gives up.
    program_.reset();
    home_.reset();
  }

  // A fatal check here leaves only this function, not the test that called it, so statements after
  // run still execute even when the program never started.
  static void run(std::span<const Step> steps) {
    ASSERT_TRUE(program_->app);
    for (const auto& s : steps) {
      // The call names the window it comes from, since a command's answer can depend on it; steps
      // use the main window unless they say otherwise.
      const auto got = outcome_text(program_->call_from(s.window, s.command, s.args));
      EXPECT_EQ(got, s.reply) << s.command << " " << s.args;
      if (!s.member.empty()) {
        EXPECT_EQ(RunningProgram::stored(s.member), s.stored) << s.command << " " << s.args;
      }
    }
  }

  // Static because the framework makes a new fixture object for each test, while the home and the
  // program have to last for the whole suite.
  static std::unique_ptr<test::TempDir> home_;
  static std::unique_ptr<RunningProgram> program_;
};
std::unique_ptr<test::TempDir> CommandSurface::home_;
std::unique_ptr<RunningProgram> CommandSurface::program_;

// The top-level member names of a JSON object text, in the order written.
std::vector<std::string> member_order(std::string_view text) {
  // Scans the text directly, tracking nesting depth and whether the next string is a key. For
  // {"a":{"b":1},"c":[2]} it gives a and c: b is met at depth 2, and the comma back at depth 1
  // announces c. It expects the well-formed text of one object.
  std::vector<std::string> out;
  int depth = 0;
  bool expect_key = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A string is consumed whole, so that braces, brackets and commas inside it do not disturb the
    // depth.
    if (c == '"') {
      std::size_t j = i + 1;
      std::string s;
      for (; j < text.size() && text[j] != '"'; ++j) {
        // Steps over the backslash and takes the next character as it is, so an escaped quote does
        // not end the string. Other escapes are not decoded, which is enough for plain member
        // names.
        if (text[j] == '\\') ++j;
        s.push_back(text[j]);
      }
      if (depth == 1 && expect_key) out.push_back(s);
      expect_key = false;
      // Leaves i on the closing quote; the loop's own increment then moves past it.
      i = j;
    } else if (c == '{' || c == '[') {
      ++depth;
      // Only the outermost object announces a key. An inner object or array clears the flag, so
      // its strings are not recorded.
      expect_key = c == '{' && depth == 1;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      expect_key = true;
    }
  }
  return out;
}

// The value of a top-level member of a reply, as written.
std::string member_of(std::string_view text, std::string_view name) {
  // Gives an empty text both when the member is absent and when the text is not JSON, as with a
  // refusal that starts with "!". A member that is present but null gives "null", so the two cases
  // stay apart.
  auto doc = json::Value::parse(text);
  if (!doc) return "";
  const json::Value* v = doc->find(name);
  return v ? v->to_string() : "";
}

}  // namespace

// Two ways of handling a bad value meet here. A number of the right type but above the limit is
// accepted and lowered, so the largest u64 is stored as 10000; a value the argument reader cannot
// take is refused, and the stored one stays.
TEST_F(CommandSurface, ShortcutSetters) {
  const std::string hold = "change_hold_threshold_ms_setting";
  const std::string act = "change_shortcut_activation_setting";
  const Step steps[] = {
      {hold, "{}", arg_error("ms", hold, "command " + hold + " missing required key ms"), "hold_threshold_ms", "300"},
      {hold, R"({"ms":0})", "null", "hold_threshold_ms", "0"},
      {hold, R"({"ms":750})", "null", "hold_threshold_ms", "750"},
      {hold, R"({"ms":10000})", "null", "hold_threshold_ms", "10000"},
      // Longer holds are stored as the bound.
      {hold, R"({"ms":18446744073709551615})", "null", "hold_threshold_ms", "10000"},
      {hold, R"({"ms":-1})", arg_error("ms", hold, "invalid value: integer `-1`, expected u64"), "hold_threshold_ms",
       "10000"},
      {act, R"({"activation":"push_to_talk"})", "null", "shortcut_activation", "\"push_to_talk\""},
      {act, R"({"activation":"Toggle"})",
       arg_error("activation", act, "unknown variant `Toggle`, expected one of `toggle`, `push_to_talk`, `hold_or_toggle`"),
       "shortcut_activation", "\"push_to_talk\""},
  };
  run(steps);
}

// The delays are lowered to 5000 when they are larger, while a script path is either taken as
// given or refused. Nothing is corrected in a path.
TEST_F(CommandSurface, TextOutputSetters) {
  // A script the delivery could run, and paths it could not.
  const auto script = home_->path() / "paste.sh";
  // The file needs both its content and the execute bits set on the next line; without those bits
  // its path would be refused like that of notes.txt.
  home_->write("paste.sh", "#!/bin/sh\nexit 0\n");
  ::chmod(script.c_str(), 0755);
  const auto plain = home_->path() / "notes.txt";
  home_->write("notes.txt", "not a program");
  const std::string sp = "change_external_script_path_setting";
  // One text covers all the reasons: a relative path, a file without execute permission, and a
  // folder, which is refused although folders normally carry execute bits.
  auto refused = [](const std::string& p) {
    return "!External script '" + p + "' is not an absolute path to an executable file";
  };
  const std::string pd = "change_paste_delay_ms_setting";
  const std::string pda = "change_paste_delay_after_ms_setting";
  const std::string scr = script.string();
  // Clearing the script path takes several forms. An empty path is stored as an empty string,
  // while null and a missing argument both store null. The valid path is stored again before each
  // of them, so that every clearing shows as a change in the file.
  const Step steps[] = {
      {pd, R"({"ms":0})", "null", "paste_delay_ms", "0"},
      {pd, R"({"ms":5000})", "null", "paste_delay_ms", "5000"},
      {pd, R"({"ms":100000})", "null", "paste_delay_ms", "5000"},
      {pd, R"({"ms":1.5})", arg_error("ms", pd, "invalid type: floating point `1.5`, expected u64"), "paste_delay_ms",
       "5000"},
      {pda, R"({"ms":250})", "null", "paste_delay_after_ms", "250"},
      {pda, R"({"ms":5001})", "null", "paste_delay_after_ms", "5000"},
      {"change_reliable_paste_setting", R"({"enabled":true})", "null", "reliable_paste", "true"},
      {"change_auto_submit_setting", R"({"enabled":true})", "null", "auto_submit", "true"},
      {"change_append_trailing_space_setting", R"({"enabled":true})", "null", "append_trailing_space", "true"},
      {"change_append_trailing_space_setting", R"({"enabled":"yes"})",
       arg_error("enabled", "change_append_trailing_space_setting", "invalid type: string \"yes\", expected a boolean"),
       "append_trailing_space", "true"},
      {sp, R"({"path":")" + scr + "\"}", "null", "external_script_path", "\"" + scr + "\""},
      {sp, R"({"path":"paste.sh"})", refused("paste.sh"), "external_script_path", "\"" + scr + "\""},
      {sp, R"({"path":")" + plain.string() + "\"}", refused(plain.string()), "external_script_path",
       "\"" + scr + "\""},
      {sp, R"({"path":")" + home_->path().string() + "\"}", refused(home_->path().string()), "external_script_path",
       "\"" + scr + "\""},
      {sp, R"({"path":""})", "null", "external_script_path", "\"\""},
      {sp, R"({"path":")" + scr + "\"}", "null", "external_script_path", "\"" + scr + "\""},
      {sp, R"({"path":null})", "null", "external_script_path", "null"},
      {sp, R"({"path":")" + scr + "\"}", "null", "external_script_path", "\"" + scr + "\""},
      {sp, "{}", "null", "external_script_path", "null"},
  };
  run(steps);
}

// The threshold has no range of its own: 1.5 and -2 are stored as sent, and whole numbers are
// written with a decimal point, as in -2.0. The script is stored under its wire name, so the alias
// traditional reads back as traditional_tw.
TEST_F(CommandSurface, VocabularySetters) {
  const std::string th = "change_word_correction_threshold_setting";
  const std::string cs = "change_chinese_script_setting";
  const Step steps[] = {
      {th, R"({"threshold":1.5})", "null", "word_correction_threshold", "1.5"},
      {th, R"({"threshold":-2})", "null", "word_correction_threshold", "-2.0"},
      {th, R"({"threshold":0})", "null", "word_correction_threshold", "0.0"},
      {th, R"({"threshold":"0.3"})", arg_error("threshold", th, "invalid type: string \"0.3\", expected f64"),
       "word_correction_threshold", "0.0"},
      {cs, R"({"script":"traditional"})", "null", "chinese_script", "\"traditional_tw\""},
      {cs, R"({"script":"simplified"})", "null", "chinese_script", "\"simplified\""},
      {cs, R"({"script":"Simplified"})",
       arg_error("script", cs,
                 "unknown variant `Simplified`, expected one of `as_transcribed`, `simplified`, `traditional`, "
                 "`traditional_tw`, `traditional_hk`"),
       "chinese_script", "\"simplified\""},
      {"change_filler_word_removal_enabled_setting", R"({"enabled":false})", "null", "filler_word_removal_enabled",
       "false"},
      {"change_format_by_app_setting", R"({"enabled":false})", "null", "format_by_app", "false"},
  };
  run(steps);
}

// `n` distinct language codes ("aa", "ab", ...) as a JSON array.
std::string language_codes(std::size_t n) {
  // The first letter is i / 26 and the second i % 26, so codes stay distinct and within a to z for
  // up to 676 entries. Index 199, the last of 200, gives 7 and 17, which is "hr".
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    out += i ? ",\"" : "\"";
    out += static_cast<char>('a' + i / 26);
    out += static_cast<char>('a' + i % 26);
    out += '"';
  }
  return out + "]";
}

// The texts a page may store have bounds: a list or text at its bound is
// stored, one beyond is refused with its own text and nothing changes.
TEST_F(CommandSurface, StoredTextsHaveBounds) {
  // Appends the index to every item to keep them distinct: three items of "w" give
  // ["w0","w1","w2"]. The item goes in without escaping, so it must need none.
  auto list = [](std::size_t n, const std::string& item) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + item + std::to_string(i) + "\"";
    return out + "]";
  };
  auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
  const std::string words = "update_custom_words", langs = "change_spoken_languages_setting";
  const std::string add = "add_post_process_prompt", edit = "update_post_process_prompt";
  // The rows append "100" to both, which makes 197 + 3 = 200 characters, just allowed, and 198 + 3
  // = 201, one too many.
  const std::string word200 = std::string(197, 'w'), word201 = std::string(198, 'w');  // + up to 3 digits
  // 199 two-byte letters and a digit: 200 characters, 399 bytes.
  std::string letters200;
  // A bound counted in bytes would refuse this word at 399, so the row that stores it shows that
  // characters are counted.
  for (int i = 0; i < 199; ++i) letters200 += "\u00e9";
  const std::string prompt20000(20000, 'p'), prompt20001(20001, 'p');
  // A list is taken or refused as a whole: "ok" beside an overlong word is not stored either. The
  // prompt bounds apply to adding and to editing, so both commands are tried with 20001
  // characters, and the last row stores exactly 20000.
  const Step steps[] = {
      {words, R"({"words":)" + list(3000, "w") + "}", "null"},
      {words, R"({"words":)" + list(3001, "w") + "}", "!The custom words list has more than 3000 words"},
      {words, R"({"words":[")" + word200 + R"(100"]})", "null", "custom_words", "[" + quoted(word200 + "100") + "]"},
      {words, R"({"words":[")" + letters200 + R"(1"]})", "null"},
      {words, R"({"words":["ok",")" + word201 + R"(100"]})", "!A custom word is longer than 200 characters"},
      {langs, R"({"languages":)" + language_codes(200) + "}", "null"},
      {langs, R"({"languages":)" + language_codes(201) + "}", "!The spoken languages list has more than 200 languages"},
      {langs, R"({"languages":["en",")" + std::string(36, 'x') + R"("]})",
       "!A language code is longer than 35 characters"},
      {langs, R"({"languages":["en","de"]})", "null", "spoken_languages", R"(["en","de"])"},
      {add, R"({"name":"Long","prompt":")" + prompt20001 + R"("})", "!The prompt is longer than 20000 characters"},
      {add, R"({"name":")" + std::string(201, 'n') + R"(","prompt":"p"})",
       "!The prompt's name is longer than 200 characters"},
      {edit, R"({"id":"default_improve_transcriptions","name":"Long","prompt":")" + prompt20001 + R"("})",
       "!The prompt is longer than 20000 characters"},
      {edit, R"({"id":"default_improve_transcriptions","name":"Long","prompt":")" + prompt20000 + R"("})", "null"},
  };
  run(steps);
  EXPECT_EQ(RunningProgram::stored("custom_words").find(word201), std::string::npos);
  // This check and the next fix the stored length together: a run of 20000 letters is in the file,
  // and one of 20001 is not.
  EXPECT_EQ(RunningProgram::stored("post_process_prompts").find(prompt20001), std::string::npos);
  EXPECT_NE(RunningProgram::stored("post_process_prompts").find(prompt20000), std::string::npos);
}

// Every other text a page stores has a bound too, and a language code must
// look like one; the prompt list holds at most 100 prompts. At each bound
// the text is stored; one character more is refused and nothing changes.
TEST_F(CommandSurface, EveryStoredTextHasABound) {
  auto text = [](std::size_t n) {
    // Characters of two bytes, so that a bound in bytes would show.
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\u00e9";
    return out;
  };
  // Puts the value between quotes without escaping it, so it suits only text that JSON can carry
  // as it stands.
  auto arg = [](const std::string& name, const std::string& value) { return "{\"" + name + "\":\"" + value + "\"}"; };
  // For the provider settings, which take two arguments: a is the provider's id, b the name of the
  // second key and value its text.
  auto args2 = [](const std::string& a, const std::string& b, const std::string& value) {
    return "{\"providerId\":\"" + a + "\",\"" + b + "\":\"" + value + "\"}";
  };
  const std::string app = "change_app_language_setting", sel = "change_selected_language_setting";
  const std::string langs = "change_spoken_languages_setting";
  // Four parts of eight letters and three hyphens: 4 * 8 + 3 = 35. One more letter also makes the
  // last part nine long, a form refused in "en-abcdefghi", yet the answer speaks of the length, so
  // the length is checked before the form.
  const std::string code35 = "abcdefgh-" + std::string(8, 'x') + "-" + std::string(8, 'y') + "-" + std::string(8, 'z');
  // This refusal comes without the argument wrapper: the value is a proper string for the reader,
  // and the command itself turns it down.
  const std::string not_a_code = "!" + std::string(settings::kNotALanguageCode);
  const std::string ver = "change_whats_new_last_seen_version_setting";
  const std::string model = "change_post_process_model_setting", key = "change_post_process_api_key_setting";
  const std::string url = "change_post_process_base_url_setting", gpu = "change_transcribe_gpu_device";
  const std::string clam = "set_clamshell_microphone", out = "set_selected_output_device";
  const std::string bind = "change_binding";
  // The version row sends 64 characters with a space on each side, 66 in all, and 64 are stored,
  // so the spaces are removed before the length is judged. The script path is a slash and 4096
  // letters, which makes 4097 and goes one over its bound.
  const Step steps[] = {
      // Language codes: their form, then their length.
      {app, arg("language", "pt_BR"), "null", "app_language", "\"pt_BR\""},
      {app, arg("language", code35), "null", "app_language", "\"" + code35 + "\""},
      {app, arg("language", code35 + "z"), "!A language code is longer than 35 characters", "app_language",
       "\"" + code35 + "\""},
      {sel, arg("language", "zh-Hant"), "null", "selected_language", "\"zh-Hant\""},
      {sel, arg("language", "auto"), "null", "selected_language", "\"auto\""},
      {sel, arg("language", "e"), not_a_code, "selected_language", "\"auto\""},
      {sel, arg("language", "en-"), not_a_code},
      {sel, arg("language", "en--US"), not_a_code},
      {sel, arg("language", "1en"), not_a_code},
      {sel, arg("language", "en US"), not_a_code},
      {sel, arg("language", "en-abcdefghi"), not_a_code},
      {sel, arg("language", ""), not_a_code},
      {sel, arg("language", "\u00e9n"), not_a_code, "selected_language", "\"auto\""},
      {langs, R"({"languages":["en","de-"]})", not_a_code},
      // Single texts.
      {ver, arg("version", " " + text(64) + " "), "null", "whats_new_last_seen_version", "\"" + text(64) + "\""},
      {ver, arg("version", text(65)), "!The version is longer than 64 characters"},
      {model, args2("openai", "model", text(512)), "null"},
      {model, args2("openai", "model", text(513)), "!The model name is longer than 512 characters"},
      {key, args2("openai", "apiKey", text(8192)), "null"},
      {key, args2("openai", "apiKey", text(8193)), "!The API key is longer than 8192 characters"},
      {url, args2("custom", "baseUrl", text(2048)), "null"},
      {url, args2("custom", "baseUrl", text(2049)), "!The base URL is longer than 2048 characters"},
      {gpu, arg("device", text(512)), "null", "transcribe_gpu_device", "\"" + text(512) + "\""},
      {gpu, arg("device", text(513)), "!The device name is longer than 512 characters", "transcribe_gpu_device",
       "\"" + text(512) + "\""},
      {clam, arg("deviceName", text(512)), "null", "clamshell_microphone", "\"" + text(512) + "\""},
      {clam, arg("deviceName", text(513)), "!The device name is longer than 512 characters", "clamshell_microphone",
       "\"" + text(512) + "\""},
      {out, arg("deviceName", text(513)), "!The device name is longer than 512 characters"},
      {"change_external_script_path_setting", arg("path", "/" + std::string(4096, 'p')),
       "!The script path is longer than 4096 characters"},
      {bind, R"({"id":"cancel","binding":")" + text(128) + "\"}", R"({"success":true,"binding":{"id":"cancel")"},
      {bind, R"({"id":"cancel","binding":")" + text(129) + "\"}", "!The shortcut is longer than 128 characters"},
  };
  // The binding reply carries the whole binding: only its start is compared.
  for (const auto& s : steps) {
    // The loop stands in for run because of the binding rows, whose successful reply cannot be
    // compared whole.
    const auto got = outcome_text(program_->call(s.command, s.args));
    // Only the successful binding reply starts with a brace; the refused one starts with "!" and
    // is still compared in full.
    if (s.command == bind && s.reply.starts_with("{"))
      EXPECT_TRUE(got.starts_with(s.reply)) << got;
    else
      EXPECT_EQ(got, s.reply) << s.command << " " << s.args.substr(0, 80);
    if (!s.member.empty()) {
      EXPECT_EQ(RunningProgram::stored(s.member), s.stored) << s.command;
    }
  }
  // Each pair of searches looks for a text at its bound and one beyond it. A stored text of 128
  // characters cannot contain one of 129, so these searches tell a value cut or kept at the bound
  // from an overlong one.
  EXPECT_EQ(RunningProgram::stored("bindings").find(text(129)), std::string::npos);
  EXPECT_NE(RunningProgram::stored("post_process_models").find(text(512)), std::string::npos);
  EXPECT_NE(RunningProgram::stored("post_process_providers").find(text(2048)), std::string::npos);
  EXPECT_EQ(RunningProgram::stored("post_process_providers").find(text(2049)), std::string::npos);
  EXPECT_NE(RunningProgram::stored("bindings").find(text(128)), std::string::npos);
  // Gives the cancel binding an ordinary shortcut again, since the long text would otherwise stay
  // in the program the later tests use.
  EXPECT_TRUE(outcome_text(program_->call(bind, R"({"id":"cancel","binding":"escape"})")).starts_with("{\"success\":true"));

  // The prompt list: filled up to 100 prompts, the 101st is refused.
  auto prompts = [] {
    // Counts the prompts in the store file, not in the program's memory. A missing or unreadable
    // list counts as 0.
    auto doc = json::Value::parse(RunningProgram::stored("post_process_prompts"));
    return doc && doc->as_array() ? doc->as_array()->size() : 0;
  };
  const std::string add = "add_post_process_prompt";
  // Starts from however many prompts earlier tests left. The check inside ends the test at the
  // first refused addition, so the loop cannot go on forever if the count stays below the maximum.
  while (prompts() < settings::kMaxPrompts) {
    const auto got = outcome_text(program_->call(add, R"({"name":"n","prompt":"p"})"));
    ASSERT_TRUE(got.starts_with("{\"id\":\"prompt_")) << got;
  }
  EXPECT_EQ(outcome_text(program_->call(add, R"({"name":"n","prompt":"p"})")),
            "!The prompt list cannot hold more than 100 prompts");
  EXPECT_EQ(prompts(), settings::kMaxPrompts);
  // Editing one and deleting one still work; then one can be added again.
  EXPECT_EQ(outcome_text(program_->call("update_post_process_prompt",
                                        R"({"id":"default_improve_transcriptions","name":"n2","prompt":"p2"})")),
            "null");
  // Deleting one leaves 99, so the addition after it succeeds and the list is full again. Later
  // tests inherit a list of 100 without this default prompt, so they have to make room and must
  // not count on its id.
  EXPECT_EQ(outcome_text(program_->call("delete_post_process_prompt", R"({"id":"default_improve_transcriptions"})")),
            "null");
  EXPECT_TRUE(outcome_text(program_->call(add, R"({"name":"n","prompt":"p"})")).starts_with("{\"id\":"));
  EXPECT_EQ(prompts(), settings::kMaxPrompts);
}

// A text argument with a NUL in it would reach the system cut at the NUL
// (a different file, a different model); one the JSON reader cannot take (a
// lone surrogate) is refused as a whole, never read as a missing argument.
TEST_F(CommandSurface, ArgumentsWithANulOrALoneSurrogateAreRefused) {
  const std::string nul(commands::command_args::kNulInText);
  const Step steps[] = {
      {"transcribe_file", R"({"path":"a\u0000b"})", arg_error("path", "transcribe_file", nul)},
      {"delete_model", R"({"modelId":"a\u0000b"})", arg_error("modelId", "delete_model", nul)},
      {"update_custom_words", R"({"words":["fine","a\u0000b"]})", arg_error("words", "update_custom_words", nul)},
      {"transcribe_file", R"({"path":"\ud800x"})",
       "!invalid args for command `transcribe_file`: lone leading surrogate in hex escape at line 1 column 15"},
      {"delete_model", R"({"modelId":"\udc00"})",
       "!invalid args for command `delete_model`: lone trailing surrogate in hex escape at line 1 column 18"},
  };
  run(steps);
}

// Arguments are one object. A payload that is anything else is refused before
// the body runs and changes nothing: read as no arguments, it would clear
// an optional setting. A call without a payload is a call without arguments,
// as before; a command without arguments also takes null as none.
TEST_F(CommandSurface, ArgumentsThatAreNotAnObjectAreRefused) {
  // These three commands take an optional argument, so a payload wrongly read as having no
  // arguments would succeed and clear the setting without any error.
  const std::string sp = "change_external_script_path_setting", gpu = "change_transcribe_gpu_device",
                    channel = "set_selected_channel";
  struct Command {
    std::string name;
    std::string set;     // arguments that store a value first
    std::string member;  // the settings member it changes
    std::string stored;  // that value in the store file
    std::string absent;  // the member after a call without a payload
  };
  const std::string scr = (home_->path() / "paste-script.sh").string();
  // The temporary stream closes at the end of the statement, so the script is completely written
  // before its permissions change. The execute bit is needed for the path to be accepted when the
  // value is first stored.
  std::ofstream(scr) << "#!/bin/sh\n";
  fs::permissions(scr, fs::perms::owner_all);
  const Command commands[] = {
      {sp, R"({"path":")" + scr + "\"}", "external_script_path", "\"" + scr + "\"", "null"},
      {gpu, R"({"device":"GPU0"})", "transcribe_gpu_device", "\"GPU0\"", "null"},
      {channel, R"({"channel":1})", "selected_channel", "1", "null"},
  };
  // A payload that is not an object, with the name of its kind that the refusal uses.
  struct Payload {
    const char* json;
    const char* got;
  };
  // Here null is refused, unlike for a command that takes no arguments, which accepts it below.
  const Payload payloads[] = {
      {"5", "a number"}, {"\"s\"", "a string"}, {"[1,2]", "an array"}, {"null", "null"}, {"true", "a boolean"},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.name);
    // A value other than null has to be in the store first; otherwise a payload that cleared the
    // setting would leave no trace.
    ASSERT_EQ(outcome_text(program_->call(c.name, c.set)), "null");
    ASSERT_EQ(RunningProgram::stored(c.member), c.stored);
    for (const auto& p : payloads) {
      EXPECT_EQ(outcome_text(program_->call(c.name, p.json)),
                "!invalid args for command `" + c.name + "`: expected an object, got " + p.got)
          << p.json;
      // Checked after every payload and not once at the end, so a failure names the payload that
      // changed the setting.
      EXPECT_EQ(RunningProgram::stored(c.member), c.stored) << p.json;
    }
    // No payload at all: the call without arguments it always was.
    EXPECT_EQ(outcome_text(program_->call(c.name, "")), "null");
    EXPECT_EQ(RunningProgram::stored(c.member), c.absent);
  }
  // A command without arguments: no payload, the empty object or null run
  // it; another payload is refused all the same.
  for (const char* none : {"", "{}", "null"})
    EXPECT_EQ(outcome_text(program_->call("is_recording", none)), "false") << none;
  EXPECT_EQ(outcome_text(program_->call("is_recording", "[]")),
            "!invalid args for command `is_recording`: expected an object, got an array");
}

// Text a caller sends is quoted back in answers and log lines cut to a
// short bound, so a megabyte sent as an id is neither a megabyte of answer
// nor a log record that takes the capped log file with it: its first 100
// characters, then "…". Each place that quotes outside input, with the
// answer and the log line it gives.
TEST_F(CommandSurface, OutsideTextIsQuotedWithABound) {
  // The marker at the front lets the loop below find log records that quote this text. With it the
  // text has 7 + 1048576 = 1048583 characters, all of one byte, so a cut at 100 characters is also
  // a cut at 100 bytes.
  const std::string big = "QUOTED-" + std::string(1 << 20, 'x');
  const std::string q = big.substr(0, 100) + "\xE2\x80\xA6";
  // The same text as a JSON string, quotes included, ready to be placed after a key.
  const std::string text = json::Value(big).to_string();
  // One place that quotes the text. The level counts only when a log line is given; with an empty
  // log, no particular record is awaited.
  struct Place {
    std::string command;
    std::string args;
    std::string reply;             // the whole answer; "…" marks a prefix
    Level level = Level::Error;    // the log line, when one is expected
    std::string log = {};
  };
  // The refusal goes on with the list of variants. The row ends it with an ellipsis, so the list
  // itself is not compared.
  const std::string unknown_vad = "!invalid args `backend` for command `change_vad_backend_setting`: unknown variant `";
  const Place places[] = {
      {big, "{}", "!Command " + q + " not found"},
      {"set_post_process_provider", R"({"providerId":)" + text + "}", "!Provider '" + q + "' not found"},
      {"fetch_post_process_models", R"({"providerId":)" + text + "}", "!Provider '" + q + "' not found"},
      {"delete_post_process_prompt", R"({"id":)" + text + "}", "!Prompt with id '" + q + "' not found"},
      {"set_active_model", R"({"modelId":)" + text + "}", "!Model not found: " + q},
      {"delete_model", R"({"modelId":)" + text + "}", "!Model not found: " + q, Level::Error,
       "Model delete failed for " + q + ": Model not found: " + q},
      {"download_model", R"({"modelId":)" + text + "}", "!Model not found: " + q, Level::Error,
       "Model download failed for " + q + ": Model not found: " + q},
      {"delete_retired_model", R"({"modelId":)" + text + "}", "!Not a retired model: " + q, Level::Error,
       "Retired model delete failed for " + q + ": Not a retired model: " + q},
      {"cancel_download", R"({"modelId":)" + text + "}", "null", Level::Warn, "No active download found for: " + q},
      {"update_recording_retention_period", R"({"period":)" + text + "}", "!Invalid retention period: " + q},
      {"set_auto_learn_ignored", R"({"key":)" + text + R"(,"ignored":true})", "!找不到記錄：" + q},
      // The JSON reader's texts that echo a value.
      {"change_append_trailing_space_setting", R"({"enabled":)" + text + "}",
       arg_error("enabled", "change_append_trailing_space_setting",
                 "invalid type: string \"" + q + "\", expected a boolean")},
      {"change_vad_backend_setting", R"({"backend":)" + text + "}", unknown_vad + q + "`, expected …"},
      // Settings that fall back to their default.
      {"change_theme_setting", R"({"theme":)" + text + "}", "null", Level::Warn,
       "Invalid theme '" + q + "', defaulting to system"},
      {"change_overlay_style_setting", R"({"style":)" + text + "}", "null", Level::Warn,
       "Invalid overlay style '" + q + "', defaulting to minimal"},
      {"play_test_sound", R"({"soundType":)" + text + "}", "null", Level::Warn, "Unknown sound type: " + q},
  };
  for (const auto& p : places) {
    SCOPED_TRACE(p.command.substr(0, 40));
    // A new capture for each row, in place before the call, so the log line awaited below comes
    // from this row's command and not from an earlier one.
    log::Capture cap;
    const std::string got = outcome_text(program_->call(p.command, p.args));
    // The bound leaves room for a text that quotes twice, as the delete and download log lines do:
    // two quotes of 103 bytes each make 206, plus the words around them.
    EXPECT_LT(got.size(), 400u) << got.substr(0, 400);
    // The ellipsis takes three bytes, which are dropped before the prefix is compared. A reply
    // that ends with the cut text itself also ends in an ellipsis, so it takes this branch too,
    // and only the size check above limits what may follow.
    if (p.reply.ends_with("\xE2\x80\xA6")) {
      // An answer of 400 bytes or more has already failed above; comparing it here would print the
      // whole of it into the test output.
      EXPECT_TRUE(got.starts_with(p.reply.substr(0, p.reply.size() - 3))) << got.substr(0, 400);
    } else if (got.size() < 400) {
      EXPECT_EQ(got, p.reply);
    }
    if (!p.log.empty()) {
      // Waits for the record instead of looking once, because a command may still be writing its
      // log line when the answer arrives.
      EXPECT_TRUE(test::eventually([&] { return cap.contains(p.level, p.log); })) << p.log;
    }
    // No record of the call quotes more than the bound.
    for (const auto& r : cap.records()) {
      if (r.message.find("QUOTED-") != std::string::npos) {
        EXPECT_LT(r.message.size(), 400u) << r.message.substr(0, 400);
      }
    }
  }
}

// The window is held between 2 and 30 seconds from both sides: 0 becomes 2. 4000000000 becomes 30
// and is not refused, because it still fits in 32 bits, whose limit is 4294967295. A fraction is
// refused by its kind, even 2.5, which lies inside the range.
TEST_F(CommandSurface, LanguageSettersAndStatus) {
  const std::string win = "change_language_detection_window_setting";
  const std::string det = "change_language_detection_setting";
  const std::string st = "get_language_status";
  // The order counts at the end: the status of an unknown model repeats the selected language, and
  // it is fr only because the row before has stored it.
  const Step steps[] = {
      {win, R"({"secs":0})", "null", "language_detection_window_secs", "2"},
      {win, R"({"secs":2})", "null", "language_detection_window_secs", "2"},
      {win, R"({"secs":3})", "null", "language_detection_window_secs", "3"},
      {win, R"({"secs":29})", "null", "language_detection_window_secs", "29"},
      {win, R"({"secs":30})", "null", "language_detection_window_secs", "30"},
      {win, R"({"secs":4000000000})", "null", "language_detection_window_secs", "30"},
      {win, R"({"secs":2.5})", arg_error("secs", win, "invalid type: floating point `2.5`, expected u32"),
       "language_detection_window_secs", "30"},
      {det, R"({"mode":"always"})", "null", "language_detection", "\"always\""},
      {det, R"({"mode":"sometimes"})",
       arg_error("mode", det, "unknown variant `sometimes`, expected `when_needed` or `always`"), "language_detection",
       "\"always\""},
      {"change_translate_to_english_setting", R"({"enabled":true})", "null", "translate_to_english", "true"},
      {"change_selected_language_setting", R"({"language":"fr"})", "null", "selected_language", "\"fr\""},
      // A model the registry does not hold has no languages: the choice stands.
      {st, R"({"modelId":"nope"})", R"({"kind":"selected","language":"fr"})"},
      {st, "{}", arg_error("modelId", st, "command " + st + " missing required key modelId")},
  };
  run(steps);
}

// Held between 1 and 10: 0 is raised to 1 and 500 lowered to 10. 4294967296 is 2^32, which does
// not fit the argument's type, so it is refused before any limit applies and the 10 stays.
TEST_F(CommandSurface, AutoLearnThreshold) {
  const std::string c = "change_auto_learn_threshold_setting";
  const Step steps[] = {
      {c, R"({"threshold":0})", "null", "auto_learn_threshold", "1"},
      {c, R"({"threshold":1})", "null", "auto_learn_threshold", "1"},
      {c, R"({"threshold":9})", "null", "auto_learn_threshold", "9"},
      {c, R"({"threshold":10})", "null", "auto_learn_threshold", "10"},
      {c, R"({"threshold":500})", "null", "auto_learn_threshold", "10"},
      {c, R"({"threshold":4294967296})", arg_error("threshold", c, "invalid value: integer `4294967296`, expected u32"),
       "auto_learn_threshold", "10"},
  };
  run(steps);
}

TEST_F(CommandSurface, RecordingAndEngineSetters) {
  const std::string buf = "change_extra_recording_buffer_setting";
  const std::string to = "set_model_unload_timeout";
  const std::string vad = "change_vad_backend_setting";
  // The recording buffer is lowered to 10000 when larger, while a negative number fails in the
  // reader and leaves that 10000 in place. The enumerations have no such correction: an unknown
  // name is refused, and the stored name stays.
  const Step steps[] = {
      {"change_experimental_enabled_setting", R"({"enabled":true})", "null", "experimental_enabled", "true"},
      {buf, R"({"ms":0})", "null", "extra_recording_buffer_ms", "0"},
      {buf, R"({"ms":1500})", "null", "extra_recording_buffer_ms", "1500"},
      {buf, R"({"ms":600000})", "null", "extra_recording_buffer_ms", "10000"},
      {buf, R"({"ms":-5})", arg_error("ms", buf, "invalid value: integer `-5`, expected u64"),
       "extra_recording_buffer_ms", "10000"},
      {"change_long_form_chunking_setting", R"({"enabled":false})", "null", "long_form_chunking", "false"},
      {"change_vad_enabled_setting", R"({"enabled":false})", "null", "vad_enabled", "false"},
      {"change_lazy_stream_close_setting", R"({"enabled":true})", "null", "lazy_stream_close", "true"},
      {"change_mute_while_recording_setting", R"({"enabled":true})", "null", "mute_while_recording", "true"},
      {to, R"({"timeout":"min2"})", "null", "model_unload_timeout", "\"min2\""},
      {to, R"({"timeout":"min_2"})",
       arg_error("timeout", to,
                 "unknown variant `min_2`, expected one of `never`, `immediately`, `min2`, `min5`, `min10`, `min15`, "
                 "`hour1`, `hour24`, `sec15`"),
       "model_unload_timeout", "\"min2\""},
      // The stored back end answers at once; the microphone is closed, so the
      // other one is only installed, then stored.
      {vad, R"({"backend":"silero"})", "null", "vad_backend", "\"silero\""},
      {vad, R"({"backend":"Silero"})",
       arg_error("backend", vad, "unknown variant `Silero`, expected `silero` or `frame_predictor`"), "vad_backend",
       "\"silero\""},
      {vad, R"({"backend":"frame_predictor"})", "null", "vad_backend", "\"frame_predictor\""},
  };
  run(steps);
  // The list of devices depends on the computer the test runs on, so only the fixed beginning of
  // the reply is compared.
  const auto accelerators = outcome_text(program_->call("get_available_accelerators"));
  EXPECT_TRUE(accelerators.starts_with(R"({"transcribe":["auto","cpu","gpu"],"gpu_devices":[)")) << accelerators;
}

TEST_F(CommandSurface, InterfaceSetters) {
  const std::string vol = "change_audio_feedback_volume_setting";
  // The volume is held between 0.0 and 1.0. The fractions used, 0.25 and 0.5, are exact in a
  // 32-bit float, so their stored text has no rounding in it. The last row expects the 0.0 that
  // the row for -1e39 left behind.
  const Step steps[] = {
      {"change_show_tray_icon_setting", R"({"enabled":false})", "null", "show_tray_icon", "false"},
      {"change_show_tray_icon_setting", R"({"enabled":true})", "null", "show_tray_icon", "true"},
      {"change_audio_feedback_setting", R"({"enabled":true})", "null", "audio_feedback", "true"},
      {vol, R"({"volume":0.25})", "null", "audio_feedback_volume", "0.25"},
      {vol, R"({"volume":2.5})", "null", "audio_feedback_volume", "1.0"},
      {vol, R"({"volume":-1})", "null", "audio_feedback_volume", "0.0"},
      {vol, R"({"volume":0.5})", "null", "audio_feedback_volume", "0.5"},
      // Beyond the 32-bit range the value is an infinity: the bound of its sign.
      {vol, R"({"volume":1e39})", "null", "audio_feedback_volume", "1.0"},
      {vol, R"({"volume":-1e39})", "null", "audio_feedback_volume", "0.0"},
      {vol, R"({"volume":"loud"})", arg_error("volume", vol, "invalid type: string \"loud\", expected f32"),
       "audio_feedback_volume", "0.0"},
  };
  run(steps);
}

TEST_F(CommandSurface, ApplicationCommands) {
  const std::string lvl = "set_log_level";
  // The row for the refused level names no member, since nothing about the stored level is claimed
  // at that point; the next row stores warn, and the check after the table relies on it.
  const Step steps[] = {
      {"complete_onboarding", "{}", "null", "onboarding_completed", "true"},
      {lvl, R"({"level":"verbose"})",
       arg_error("level", lvl, "unknown variant `verbose`, expected one of `trace`, `debug`, `info`, `warn`, `error`")},
      {lvl, R"({"level":"warn"})", "null", "log_level", "\"warn\""},
      {"check_apple_intelligence_available", "{}", "false"},
      {"reset_macos_permission", R"({"permission":"microphone"})", "null"},
      {"reset_macos_permission", R"({"permission":"camera"})",
       arg_error("permission", "reset_macos_permission",
                 "unknown variant `camera`, expected `accessibility` or `microphone`")},
      {"get_secure_input_status", "{}",
       R"({"enabled":false,"sustained":false,"culprit_pid":null,"culprit_name":null,"fallback_active":false,)"
       R"("covered_bindings":[],"degraded_bindings":[],"uncovered_bindings":[],"recorder_blocked":false})"},
      {"is_update_checks_locked", "{}", "false"},
      {"cancel_operation", "{}", "null"},
  };
  run(steps);
  // The new level applies to the log file at once.
  EXPECT_EQ(log::file_log_level(), 2);
  // The file's level reads 2 for warn and 4 for debug, so a higher number lets more through. The
  // number form of the command's argument runs the other way, where 4 means warn.
  ASSERT_TRUE(program_->call(lvl, R"({"level":"debug"})"));
  EXPECT_EQ(log::file_log_level(), 4);
  // Debug mode switches the pages' log output with the setting.
  for (bool on : {true, false}) {
    // On first and then off, so debug mode is left off for the tests that follow.
    ASSERT_TRUE(program_->call("change_debug_mode_setting", on ? R"({"enabled":true})" : R"({"enabled":false})"));
    EXPECT_EQ(log::webview_logging(), on);
  }

  // Each call asks the pages to check once; with update checks off, nothing.
  const auto before = program_->events("check-for-updates").size();
  // Two calls in a row must give two events, which shows that requests are not merged.
  EXPECT_EQ(outcome_text(program_->call("trigger_update_check")), "null");
  EXPECT_EQ(outcome_text(program_->call("trigger_update_check")), "null");
  auto checks = program_->events("check-for-updates");
  // Counted from the events already recorded, because the shell keeps those of earlier tests.
  ASSERT_EQ(checks.size(), before + 2);
  EXPECT_EQ(checks.back().payload, "null");
  ASSERT_TRUE(program_->call("change_update_checks_setting", R"({"enabled":false})"));
  // With checks switched off, the command still answers null and not an error; only the missing
  // event shows the difference.
  EXPECT_EQ(outcome_text(program_->call("trigger_update_check")), "null");
  EXPECT_EQ(program_->events("check-for-updates").size(), before + 2);
  // Switches the checks on again for later tests.
  ASSERT_TRUE(program_->call("change_update_checks_setting", R"({"enabled":true})"));
}

// Every setter of the catalog, on a settings store that cannot be written
// (its folder taken away, as on a full disk): each answers the store's
// reason, announces no change to the pages, and leaves the settings file as
// it was. Once the store can be written again, changes go through.
TEST_F(CommandSurface, EverySetterAnswersAStoreThatCannotBeWritten) {
  // The test has three parts: it prepares values that every setter would accept, calls each setter
  // while the store's folder is away, and then restores the folder and the state it changed.
  ASSERT_TRUE(program_->app);
  // An id of a stored prompt with room for one more, and the detector
  // back-end not in force.
  auto prompts = json::Value::parse(RunningProgram::stored("post_process_prompts"));
  ASSERT_TRUE(prompts && prompts->as_array() && prompts->as_array()->size() > 1);
  const std::string prompt = *prompts->as_array()->front().find("id")->as_string();
  // An earlier test leaves the list full. Adding a prompt would then be refused for the list's
  // size and never reach the store, so one is removed. The last one goes because the table uses
  // the id of the first.
  if (prompts->as_array()->size() >= settings::kMaxPrompts) {
    const std::string last = *prompts->as_array()->back().find("id")->as_string();
    ASSERT_EQ(outcome_text(program_->call("delete_post_process_prompt", R"({"id":")" + last + R"("})")), "null");
  }
  // Picks the back end that is not stored, since asking for the stored one is answered without a
  // change and would not show the failed write.
  const std::string other_vad = RunningProgram::stored("vad_backend") == "\"silero\"" ? "frame_predictor" : "silero";
  // A model on disk to choose: a file of the user's own in the models
  // folder, found by a rescan. The rescans happen with the first run taken
  // as not done, so that neither chooses a model by itself.
  const bool onboarded = settings::get_settings().onboarding_completed;
  // Writes the flag through the settings directly, not through a command. A failed check inside
  // leaves only this lambda, not the test.
  const auto set_onboarded = [](bool done) {
    ASSERT_TRUE(settings::update([done](settings::AppSettings& s) { s.onboarding_completed = done; }));
  };
  const auto data = portable::app_data_dir(program_->app);
  ASSERT_TRUE(data);
  const fs::path own_model = *data / "models" / "unsaved-choice.bin";
  set_onboarded(false);
  std::ofstream(own_model) << "x";
  // The rescan makes the file known as a model, under its file name without the extension. Without
  // it, choosing the model in the table would be refused as not found, before the store is
  // touched.
  ASSERT_EQ(outcome_text(program_->call("rescan_local_models")), "null");
  ASSERT_NE(outcome_text(program_->call("get_model_info", R"({"modelId":"unsaved-choice"})")).find(R"("is_downloaded":true)"),
            std::string::npos);
  // Every call must get past the argument reader and the command's own checks, or it would answer
  // with another refusal than the store's. The values themselves are never kept, so they need only
  // be acceptable.
  const std::vector<std::pair<std::string, std::string>> setters = {
      {"change_binding", R"({"id":"cancel","binding":"ctrl+q"})"},
      {"reset_binding", R"({"id":"cancel"})"},
      {"change_keyboard_implementation_setting", R"({"implementation":"none"})"},
      {"change_shortcut_activation_setting", R"({"activation":"hold_or_toggle"})"},
      {"change_hold_threshold_ms_setting", R"({"ms":444})"},
      {"change_audio_feedback_setting", R"({"enabled":false})"},
      {"change_audio_feedback_volume_setting", R"({"volume":0.125})"},
      {"change_sound_theme_setting", R"({"theme":"pop"})"},
      {"change_theme_setting", R"({"theme":"light"})"},
      {"change_start_hidden_setting", R"({"enabled":true})"},
      {"change_autostart_setting", R"({"enabled":true})"},
      {"change_translate_to_english_setting", R"({"enabled":true})"},
      {"change_selected_language_setting", R"({"language":"fr"})"},
      {"change_spoken_languages_setting", R"({"languages":["fr"]})"},
      {"change_overlay_position_setting", R"({"position":"top"})"},
      {"change_overlay_style_setting", R"({"style":"none"})"},
      {"change_debug_mode_setting", R"({"enabled":true})"},
      {"change_word_correction_threshold_setting", R"({"threshold":0.44})"},
      {"change_auto_learn_enabled_setting", R"({"enabled":false})"},
      {"change_auto_learn_threshold_setting", R"({"threshold":7})"},
      {"change_format_by_app_setting", R"({"enabled":true})"},
      {"change_extra_recording_buffer_setting", R"({"ms":444})"},
      {"change_language_detection_setting", R"({"mode":"always"})"},
      {"change_language_detection_window_setting", R"({"secs":17})"},
      {"change_paste_delay_ms_setting", R"({"ms":444})"},
      {"change_paste_delay_after_ms_setting", R"({"ms":444})"},
      {"change_reliable_paste_setting", R"({"enabled":false})"},
      {"change_paste_method_setting", R"({"method":"direct"})"},
      {"change_typing_tool_setting", R"({"tool":"xdotool"})"},
      {"change_external_script_path_setting", R"({"path":""})"},
      {"change_clipboard_handling_setting", R"({"handling":"copy_to_clipboard"})"},
      {"change_auto_submit_setting", R"({"enabled":false})"},
      {"change_auto_submit_key_setting", R"({"key":"ctrl_enter"})"},
      {"change_post_process_enabled_setting", R"({"enabled":true})"},
      {"change_experimental_enabled_setting", R"({"enabled":false})"},
      {"change_post_process_base_url_setting", R"({"providerId":"custom","baseUrl":"http://127.0.0.1:9/v1"})"},
      {"change_post_process_api_format_setting", R"({"providerId":"custom","apiFormat":"anthropic"})"},
      {"change_post_process_api_key_setting", R"({"providerId":"openai","apiKey":"sk-unsaved"})"},
      {"change_post_process_model_setting", R"({"providerId":"openai","model":"unsaved"})"},
      {"set_post_process_provider", R"({"providerId":"custom"})"},
      {"add_post_process_prompt", R"({"name":"unsaved","prompt":"p"})"},
      {"update_post_process_prompt", R"({"id":")" + prompt + R"(","name":"unsaved","prompt":"p"})"},
      {"delete_post_process_prompt", R"({"id":")" + prompt + R"("})"},
      {"set_post_process_selected_prompt", R"({"id":")" + prompt + R"("})"},
      {"update_custom_words", R"({"words":["unsaved"]})"},
      {"change_mute_while_recording_setting", R"({"enabled":false})"},
      {"change_append_trailing_space_setting", R"({"enabled":false})"},
      {"change_lazy_stream_close_setting", R"({"enabled":false})"},
      {"change_vad_enabled_setting", R"({"enabled":true})"},
      {"change_long_form_chunking_setting", R"({"enabled":true})"},
      {"change_vad_backend_setting", R"({"backend":")" + other_vad + R"("})"},
      {"change_filler_word_removal_enabled_setting", R"({"enabled":true})"},
      {"change_chinese_script_setting", R"({"script":"traditional_hk"})"},
      {"change_app_language_setting", R"({"language":"fr"})"},
      {"change_update_checks_setting", R"({"enabled":false})"},
      {"change_show_whats_new_on_update_setting", R"({"enabled":false})"},
      {"change_whats_new_last_seen_version_setting", R"({"version":"9.9.9"})"},
      {"change_show_tray_icon_setting", R"({"enabled":false})"},
      {"change_transcribe_accelerator_setting", R"({"accelerator":"gpu"})"},
      {"change_transcribe_gpu_device", R"({"device":"unsaved"})"},
      {"set_log_level", R"({"level":"trace"})"},
      {"complete_onboarding", "{}"},
      {"update_microphone_mode", R"({"alwaysOn":true})"},
      {"set_selected_microphone", R"({"deviceName":"Unsaved Mic"})"},
      {"set_selected_output_device", R"({"deviceName":"Unsaved Speaker"})"},
      {"set_clamshell_microphone", R"({"deviceName":"Unsaved Mic"})"},
      {"set_selected_channel", R"({"channel":1})"},
      {"change_airpods_mode_setting", R"({"enabled":true})"},
      {"set_model_unload_timeout", R"({"timeout":"hour24"})"},
      {"update_history_limit", R"({"limit":3})"},
      {"update_recording_retention_period", R"({"period":"days3"})"},
      {"set_active_model", R"({"modelId":"unsaved-choice"})"},
  };
  // Every command of the catalog that changes a setting is in the table:
  // the setting commands by their names, and the others named here. Not a
  // setter: the auto-learn records' ignore flag (a store of their own).
  std::set<std::string> in_table;
  for (const auto& [name, args] : setters) in_table.insert(name);
  ipc::types::TypeRegistry types;
  for (const auto& d : app::command_catalog(types)) {
    // A new catalog command with one of these prefixes fails the test until it is added to the
    // table. Setters named otherwise, such as reset_binding, add_post_process_prompt and
    // complete_onboarding, are not caught here and have to be added by hand.
    const bool setter = d.name.starts_with("change_") || d.name.starts_with("set_") || d.name.starts_with("update_");
    if (setter && d.name != "set_auto_learn_ignored") {
      EXPECT_TRUE(in_table.contains(d.name)) << d.name << " is a setter missing from the table";
    }
  }

  // One total over the three events that a setter may send to tell pages of a change. It only
  // grows, so a wrong announcement also shows in the checks of the setters after it.
  const auto announced = [&] {
    return program_->events("settings-changed").size() + program_->events("theme-changed").size() +
           program_->events("model-state-changed").size();
  };
  const fs::path file = settings::store_path();
  // Taken after the preparation above, which itself writes the store, and right before the folder
  // is taken away.
  const std::string before = test::read_file(file);
  const auto announcements = announced();
  const auto log_level = log::file_log_level();
  {
    // The folder is away only while this object lives; the block's end brings it back, and the
    // checks that read the store at its usual path come after that.
    test::UnwritableFolder full(file.parent_path());
    for (const auto& [name, args] : setters) {
      const std::string got = outcome_text(program_->call(name, args));
      // Only the start is fixed, as the rest carries the system's reason; the next check asks that
      // it name the file.
      EXPECT_TRUE(got.starts_with("!The settings cannot be saved: ")) << name << " answered " << got;
      EXPECT_NE(got.find(file.string()), std::string::npos) << name << ": the reason names the file: " << got;
      EXPECT_EQ(announced(), announcements) << name << " announced a change it did not store";
    }
    // While the folder is away, the settings file lies at the place that aside gives, so it is
    // read there and compared byte for byte.
    EXPECT_EQ(test::read_file(full.aside(file.filename().string())), before);
  }
  EXPECT_EQ(test::read_file(file), before);
  // The table asks for the trace level. A command that applied it before storing it would leave
  // the log at a level the settings do not hold.
  EXPECT_EQ(log::file_log_level(), log_level) << "the log level not kept is not in force";
  // The clean-up keeps its order: the file goes, the rescan forgets the model, and only then is
  // the first-run flag put back, so that the rescan still happens with the flag off.
  fs::remove(own_model);
  ASSERT_EQ(outcome_text(program_->call("rescan_local_models")), "null");
  set_onboarded(onboarded);
  // Room again: the next change is stored, and no longer reported as unsaved.
  EXPECT_EQ(outcome_text(program_->call("change_hold_threshold_ms_setting", R"({"ms":444})")), "null");
  EXPECT_EQ(RunningProgram::stored("hold_threshold_ms"), "444");
  // The failed writes may have raised a notice about unsaved settings; after one successful
  // change, none may remain active.
  EXPECT_EQ(outcome_text(program_->call("get_active_notices")).find("NotSaved"), std::string::npos);
}

// The same command answers two windows differently: the main window gets the stored API keys,
// while the overlay gets the same members with an empty object in place of the keys.
TEST_F(CommandSurface, SettingsForEachWindow) {
  ASSERT_TRUE(program_->call("change_post_process_api_key_setting", R"({"providerId":"openai","apiKey":"sk-test-4711"})"));
  const auto main = outcome_text(program_->call_from("main", "get_app_settings"));
  const auto overlay = outcome_text(program_->call_from("recording_overlay", "get_app_settings"));
  EXPECT_EQ(member_order(main).size(), 70u) << main;
  // Compares names and order, so the overlay's record must keep the key member even though it is
  // empty.
  EXPECT_EQ(member_order(overlay), member_order(main)) << "the same record, keys aside";
  EXPECT_NE(member_of(main, "post_process_api_keys").find("\"openai\":\"sk-test-4711\""), std::string::npos) << main;
  EXPECT_EQ(member_of(overlay, "post_process_api_keys"), "{}");
  // Searches the whole reply, not only the key member, so the key may not turn up in another part
  // of the record either.
  EXPECT_EQ(overlay.find("sk-test-4711"), std::string::npos);
  EXPECT_EQ(member_of(overlay, "post_process_providers"), member_of(main, "post_process_providers"));
}

// The two settings are first given values other than their defaults, 1234 instead of 60 and one
// word instead of none, so a reply built from the stored settings would fail below.
TEST_F(CommandSurface, DefaultSettingsAreTheDefaultsWhateverIsStored) {
  ASSERT_TRUE(program_->call("change_paste_delay_ms_setting", R"({"ms":1234})"));
  ASSERT_TRUE(program_->call("update_custom_words", R"({"words":["Quib"]})"));
  const auto reply = outcome_text(program_->call_from("recording_overlay", "get_default_settings"));
  // The 70 members in the order the store writes them.
  const std::vector<std::string> order = {
      "settings_schema_version", "bindings", "shortcut_activation", "hold_threshold_ms", "audio_feedback",
      "audio_feedback_volume", "sound_theme", "start_hidden", "autostart_enabled", "update_checks_enabled",
      "show_whats_new_on_update", "whats_new_last_seen_version", "selected_model", "onboarding_completed",
      "always_on_microphone", "selected_microphone", "selected_channel", "clamshell_microphone",
      "selected_output_device", "translate_to_english", "selected_language", "spoken_languages", "overlay_position",
      "debug_mode", "log_level", "custom_words", "model_unload_timeout", "word_correction_threshold",
      "auto_learn_enabled", "auto_learn_threshold", "format_by_app", "history_limit", "recording_retention_period",
      "paste_method", "clipboard_handling", "auto_submit", "auto_submit_key", "post_process_enabled",
      "post_process_provider_id", "post_process_providers", "post_process_api_keys", "post_process_models",
      "post_process_prompts", "post_process_selected_prompt_id", "mute_while_recording", "append_trailing_space",
      "app_language", "theme", "experimental_enabled", "lazy_stream_close", "airpods_mode", "keyboard_implementation",
      "show_tray_icon", "paste_delay_ms", "paste_delay_after_ms", "reliable_paste", "typing_tool",
      "external_script_path", "filler_word_removal_enabled", "custom_filler_words", "chinese_script",
      "transcribe_accelerator", "transcribe_gpu_device", "extra_recording_buffer_ms", "vad_enabled", "vad_backend",
      "long_form_chunking", "language_detection", "language_detection_window_secs", "overlay_style"};
  // Checks the list in the test itself, so that a name dropped while editing it is told apart from
  // a change in the reply.
  ASSERT_EQ(order.size(), 70u);
  EXPECT_EQ(member_order(reply), order) << reply;
  // A selection of defaults as JSON text, so strings carry quotes and unset values are null. It
  // holds both members changed above, paste_delay_ms and custom_words.
  const std::pair<const char*, const char*> defaults[] = {
      {"hold_threshold_ms", "300"},
      {"paste_delay_ms", "60"},
      {"paste_delay_after_ms", "60"},
      {"external_script_path", "null"},
      {"custom_words", "[]"},
      {"word_correction_threshold", "0.18"},
      {"language_detection_window_secs", "5"},
      {"auto_learn_threshold", "3"},
      {"keyboard_implementation", "\"velto_keys\""},
      {"log_level", "\"debug\""},
      {"selected_model", "\"\""},
      {"selected_microphone", "null"},
      {"onboarding_completed", "false"},
  };
  for (const auto& [member, value] : defaults) EXPECT_EQ(member_of(reply, member), value) << member;
  EXPECT_EQ(outcome_text(program_->call("get_default_settings")), reply) << "the same record on every call";
}

TEST_F(CommandSurface, Notices) {
  // The notices are raised in the program's own store, because the commands under test only list
  // and dismiss them.
  auto& store = program_->app.state_of<notices::NoticeStore>();
  const auto paste = notices::make_notice(NoticeCode::PasteFailed, NoticeSource::Dictation);
  const auto load = notices::make_notice(NoticeCode::ModelLoadFailed, NoticeSource::Model, "no file");
  store.raise(paste);
  store.raise(load);
  // Counted after the two notices are raised, so that only the dismissals below add to it.
  const auto events_before = program_->events("notices-changed").size();
  const std::string dn = "dismiss_notice";
  // The list puts the notice raised last first: load, then paste. A dismissal needs both source
  // and code to match, and one that matches nothing, or comes a second time, still answers null.
  const Step steps[] = {
      {"get_active_notices", "{}", notices::notices_to_json({load, paste})},
      {dn, R"({"source":"Dictation","code":"PasteFailed"})",
       arg_error("source", dn, "unknown variant `Dictation`, expected one of `dictation`, `file`, `model`, `settings`")},
      {dn, R"({"source":"dictation"})", arg_error("code", dn, "command dismiss_notice missing required key code")},
      // Another code of the same source leaves the notice.
      {dn, R"({"source":"dictation","code":"NoMicrophone"})", "null"},
      {dn, R"({"source":"dictation","code":"PasteFailed"})", "null"},
      {"get_active_notices", "{}", notices::notices_to_json({load})},
      {dn, R"({"source":"dictation","code":"PasteFailed"})", "null"},
  };
  run(steps);
  const auto changed = program_->events("notices-changed");
  ASSERT_EQ(changed.size(), events_before + 1) << "one event for the one dismissal that removed something";
  // After a dismissal the event carries the notices that remain, and its raised member is null
  // because none was added.
  EXPECT_EQ(changed.back().payload, R"({"notices":[)" + notices::to_json(load) + R"(],"raised":null})");
  // Removes the second notice, so that no later test finds it in the shared program.
  store.dismiss(NoticeSource::Model);
}

TEST_F(CommandSurface, ModelAndHistoryCommands) {
  // These are the answers with no model loaded: the current model is an empty string, not null,
  // while the transcription model's status is null. Cancelling a history entry that has nothing
  // running is no error. Choosing an unknown model is refused, but asking for its information
  // gives null.
  const Step steps[] = {
      {"get_retired_models", "{}", "[]"},
      {"is_language_detector_downloaded", "{}", "false"},
      {"get_model_load_status", "{}", R"({"is_loaded":false,"current_model":null})"},
      {"get_current_model", "{}", "\"\""},
      {"get_transcription_model_status", "{}", "null"},
      {"is_model_loading", "{}", "true"},
      {"get_model_info", R"({"modelId":"nope"})", "null"},
      {"get_model_info", R"({"modelId":5})",
       arg_error("modelId", "get_model_info", "invalid type: integer `5`, expected a string")},
      {"set_active_model", R"({"modelId":"nope"})", "!Model not found: nope"},
      {"cancel_history_entry_transcription", R"({"id":41})", "null"},
  };
  run(steps);

  // The models the engine cannot run: every model of the catalog and of the
  // model host, in the list's order, and nothing on this computer only.
  const auto listed = json::Value::parse(outcome_text(program_->call("get_available_models")));
  const auto unrunnable = json::Value::parse(outcome_text(program_->call("get_unrunnable_models")));
  ASSERT_TRUE(listed && listed->as_array() && unrunnable && unrunnable->as_array());
  std::vector<std::string> remote, named;
  for (const auto& m : *listed->as_array()) {
    // A source written as an object marks a model from the catalog or the host; a model that
    // exists only on this computer has another form and is left out.
    if (m.find("source")->is_object()) remote.push_back(*m.find("id")->as_string());
  }
  for (const auto& id : *unrunnable->as_array()) named.push_back(*id.as_string());
  EXPECT_EQ(named, remote);
  // Two empty lists would be equal as well, so one model known to be in the list is looked for by
  // name.
  EXPECT_NE(std::find(named.begin(), named.end(), "small"), named.end());

  // Unloading by hand announces the unload even when nothing was loaded, and
  // is refused while a file transcription runs or waits.
  const auto before = program_->events("model-state-changed").size();
  EXPECT_EQ(outcome_text(program_->call("unload_model_manually")), "null");
  auto changed = program_->events("model-state-changed");
  ASSERT_EQ(changed.size(), before + 1);
  EXPECT_NE(changed.back().payload.find("\"unloaded\""), std::string::npos) << changed.back().payload;
  auto& tm = program_->app.state_of<transcription::TranscriptionManager>();
  // Sets by hand the state that a running or waiting file job causes, which spares the test an
  // actual transcription.
  tm.set_file_jobs_active(true);
  EXPECT_EQ(outcome_text(program_->call("unload_model_manually")),
            "!The model can't change while a file is transcribing");
  // Cleared at once, as the flag would block model changes in every later test of the suite.
  tm.set_file_jobs_active(false);
  // Still one more than before: the refused call announced nothing.
  EXPECT_EQ(program_->events("model-state-changed").size(), before + 1);
}

TEST_F(CommandSurface, MicrophoneCommands) {
  // The last row is refused only because the shell has no sound settings application yet. The same
  // command is called again below, once one is installed.
  const Step steps[] = {
      {"get_microphone_mode", "{}", "false"},
      {"is_recording", "{}", "false"},
      // The user's switch is GNOME's microphone setting, at its default
      // (microphone on) in this home; the other two have no counterpart.
      {"get_windows_microphone_permission_status", "{}",
       R"({"supported":true,"overall_access":"unknown","device_access":"unknown","app_access":"allowed",)"
       R"("desktop_app_access":"unknown"})"},
      {"open_microphone_privacy_settings", "{}",
       "!Failed to open Windows microphone privacy settings: no sound settings application is installed"},
  };
  run(steps);
  program_->shell->set_installed_applications({"pavucontrol.desktop"});
  EXPECT_EQ(outcome_text(program_->call("open_microphone_privacy_settings")), "null");
  // Compares the whole list, so the refused attempt in the table must not have started anything
  // either.
  EXPECT_EQ(program_->shell->launched_applications(), std::vector<std::string>{"pavucontrol.desktop"});
}
