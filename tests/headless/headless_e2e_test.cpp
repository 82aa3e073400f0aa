// The headless modes driven as a user would: the program started with
// --transcribe-file and friends on a fresh data folder, speech made by flite.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "headless/child.hpp"
#include "json/json.hpp"
#include "tools/make_model/gguf_writer.hpp"
#include "support/temp_dir.hpp"
#include "support/words.hpp"

namespace fs = std::filesystem;
using velto::test::ChildResult;
using velto::test::run_child;

namespace {

constexpr const char* kSentence = "open the window and turn off the light";

using velto::test::TempDir;

using velto::test::edit_distance;
using velto::test::words_of;

void put_le(std::string& s, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A WAV header with the given format and `data` as its data chunk.
void write_wav(const fs::path& p, std::uint32_t rate, std::uint16_t channels, std::uint16_t bits, bool is_float,
               const std::string& data) {
  std::string s = "RIFF";
  put_le(s, 36 + data.size(), 4);
  s += "WAVEfmt ";
  put_le(s, 16, 4);
  put_le(s, is_float ? 3 : 1, 2);
  put_le(s, channels, 2);
  put_le(s, rate, 4);
  put_le(s, static_cast<std::uint64_t>(rate) * channels * bits / 8, 4);
  put_le(s, channels * bits / 8, 2);
  put_le(s, bits, 2);
  s += "data";
  put_le(s, data.size(), 4);
  s += data;
  std::ofstream(p, std::ios::binary) << s;
}

class HeadlessE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    speech_dir_ = new TempDir();
    const fs::path raw = speech_dir_->path() / "raw.wav";
    speech_ = speech_dir_->path() / "speech.wav";
    const std::string cmd = std::string("flite -voice rms -t '") + kSentence + "' -o '" + raw.string() +
                            "' && sox '" + raw.string() + "' -r 16000 -c 1 -b 16 '" + speech_.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "flite or sox failed";
  }
  static void TearDownTestSuite() {
    delete speech_dir_;
    speech_dir_ = nullptr;
  }

  void SetUp() override {
    fs::create_directories(home_.path() / "data");
    fs::create_directories(home_.path() / "run");
    fs::permissions(home_.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
  }

  fs::path data_dir() const { return home_.path() / "data" / "tw.ornel.quibquibquib"; }

  ChildResult run(const std::vector<std::string>& args, const std::function<void(pid_t)>& while_running = {}) {
    return run_program(VELTO_HEADLESS_EXE, args, while_running);
  }
  ChildResult run_program(const fs::path& exe, const std::vector<std::string>& args,
                          const std::function<void(pid_t)>& while_running = {}) {
    ChildResult r = run_child(exe.string(), args,
                              {{"XDG_DATA_HOME", (home_.path() / "data").string()},
                               {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                               {"XDG_RUNTIME_DIR", (home_.path() / "run").string()},
                               {"HOME", home_.path().string()},
                               {"HF_HOME", "<unset>"},
                               {"VELTO_LOG", "info"}},
                              home_.path(), std::chrono::seconds(120), while_running);
    EXPECT_FALSE(r.timed_out) << "the program did not end";
    return r;
  }

  // Every log file under the data folder, concatenated.
  std::string logs() const {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(home_.path() / "data")) {
      if (e.is_regular_file() && e.path().extension() == ".log") all += velto::test::read_file(e.path());
    }
    return all;
  }

  static TempDir* speech_dir_;
  static fs::path speech_;
  TempDir home_;
};

TempDir* HeadlessE2E::speech_dir_ = nullptr;
fs::path HeadlessE2E::speech_;

TEST_F(HeadlessE2E, TranscribesAFliteSentenceWithTheBundledModelOnAFreshMachine) {
  auto r = run({"--transcribe-file", speech_.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string first, second, extra;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_FALSE(std::getline(lines, extra)) << r.out;
  EXPECT_TRUE(std::regex_match(
      first, std::regex(R"(model=velto-en-us device=settings backend=CPU audio=\d+\.\d\ds load=\d+ms best=\d+ms rtf=\d+\.\d\dx)")))
      << first;
  ASSERT_EQ(second.rfind("text: ", 0), 0u) << second;
  EXPECT_LE(edit_distance(words_of(kSentence), words_of(second.substr(6))), 1u) << second;
  // The bundled model was placed into the fresh models folder.
  EXPECT_TRUE(fs::exists(data_dir() / "models" / "velto-en-us.gguf"));
  // The automatic choice is not saved by a headless run.
  const std::string store = velto::test::read_file(data_dir() / "settings_store.json");
  EXPECT_EQ(store.find("velto-en-us"), std::string::npos) << store;

  const std::string log = logs();
  EXPECT_NE(log.find("Transcription result: [REDACTED]"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(Transcription completed in \d+\.\d\ds for \d+\.\d\ds of audio \(\d+\.\d\dx real-time\))")))
      << log;
  for (const char* word : {"window", "light"}) {
    EXPECT_EQ(log.find(word), std::string::npos) << "dictated word '" << word << "' reached a log file";
    EXPECT_EQ(r.err.find(word), std::string::npos) << "dictated word '" << word << "' reached the console log";
  }
}

// Stored settings that are not a record (a list, a text) are damage: the
// run goes on with the defaults, says so in the log, and keeps what was
// stored beside it as the backup.
TEST_F(HeadlessE2E, StoredSettingsThatAreNotARecordAreKeptAsideAndTheDefaultsUsed) {
  for (const char* value : {"[3, {}]", "\"hello\""}) {
    SCOPED_TRACE(value);
    const fs::path store = data_dir() / "settings_store.json";
    fs::create_directories(data_dir());
    fs::remove(store.string() + ".bak");
    const std::string original = std::string("{\n  \"settings\": ") + value + "\n}";
    std::ofstream(store, std::ios::binary) << original;
    auto r = run({"--transcribe-file", speech_.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("model=velto-en-us "), std::string::npos) << r.out;
    EXPECT_NE(logs().find("Stored settings are not a JSON object; falling back to defaults"), std::string::npos);
    EXPECT_EQ(velto::test::read_file(store.string() + ".bak"), original);
  }
}

// Every settings file kept aside keeps its own name: a damaged store, then
// at a later start another damaged one, then a link in the store's place,
// each kept beside it with what it held (the link as a link), and the log
// names each copy.
TEST_F(HeadlessE2E, EverySettingsFileKeptAsideKeepsItsOwnNameAndTheLogNamesIt) {
  const fs::path store = data_dir() / "settings_store.json";
  const fs::path notes = home_.path() / "dotfiles" / "notes.txt";
  fs::create_directories(notes.parent_path());
  std::ofstream(notes, std::ios::binary) << "someone else's notes";
  struct Start {
    const char* what;
    std::function<void()> make;
    const char* copy;
    std::string line;  // what the log says of it
  };
  const std::string cut = "{\n  \"settings\": {\n    \"theme\": \"dark\",\n    \"history_li";
  const std::string not_a_record = "{\n  \"settings\": [3, {}]\n}";
  const Start starts[] = {
      {"a damaged store", [&] { std::ofstream(store, std::ios::binary | std::ios::trunc) << cut; },
       "settings_store.json.bak", "The damaged settings store file " + store.string() + " is kept as " +
                                      store.string() + ".bak"},
      {"another damaged store", [&] { std::ofstream(store, std::ios::binary | std::ios::trunc) << not_a_record; },
       "settings_store.json.2.bak", "The damaged settings store file " + store.string() + " is kept as " +
                                        store.string() + ".2.bak"},
      {"a link in the store's place",
       [&] {
         fs::remove(store);
         fs::create_symlink(notes, store);
       },
       "settings_store.json.3.bak",
       "The settings file " + store.string() + " is a symbolic link to " + notes.string() + "; the link is kept as " +
           store.string() + ".3.bak and the settings in use are written in its place"},
  };
  fs::create_directories(data_dir());
  for (const auto& start : starts) {
    SCOPED_TRACE(start.what);
    start.make();
    auto r = run({"--transcribe-file", speech_.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(fs::symlink_status(data_dir() / start.copy))) << "not kept aside";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(store)));
    EXPECT_NE(logs().find(start.line), std::string::npos) << logs();
  }
  // Each copy holds what it was a copy of.
  EXPECT_EQ(velto::test::read_file(data_dir() / "settings_store.json.bak"), cut);
  EXPECT_EQ(velto::test::read_file(data_dir() / "settings_store.json.2.bak"), not_a_record);
  ASSERT_TRUE(fs::is_symlink(data_dir() / "settings_store.json.3.bak"));
  EXPECT_EQ(fs::read_symlink(data_dir() / "settings_store.json.3.bak"), notes);
  EXPECT_EQ(velto::test::read_file(notes), "someone else's notes");
  std::size_t copies = 0;
  for (const auto& e : fs::directory_iterator(data_dir()))
    copies += e.path().filename().string().starts_with("settings_store.json.") &&
              e.path().filename().string().ends_with(".bak");
  EXPECT_EQ(copies, 3u);
}

// A data folder from an earlier version holds an English model file that
// names only the whole dictionary: it still transcribes, with the same words
// as the bundled file, which carries the language model's own entries.
TEST_F(HeadlessE2E, AnOlderEnglishModelFileTranscribesLikeTheBundledOne) {
  const fs::path model = data_dir() / "models" / "velto-en-us.gguf";
  fs::create_directories(model.parent_path());
  ASSERT_TRUE(velto::make_model::pocketsphinx_model("/usr/share/pocketsphinx/model/en-us").write_file(model.string()));
  const auto older_size = fs::file_size(model);
  auto older = run({"--transcribe-file", speech_.string(), "--json"});
  ASSERT_EQ(older.status, 0) << older.err;
  ASSERT_EQ(fs::file_size(model), older_size);
  fs::remove(model);
  auto bundled = run({"--transcribe-file", speech_.string(), "--json"});
  ASSERT_EQ(bundled.status, 0) << bundled.err;
  ASSERT_GT(fs::file_size(model), older_size) << "the bundled file was not placed in the models folder";
  auto text_of = [](const std::string& out) {
    auto doc = velto::json::Value::parse(out);
    const velto::json::Value* text = doc ? doc->find("text") : nullptr;
    return text && text->as_string() ? std::string(*text->as_string()) : "(no text in) " + out;
  };
  EXPECT_EQ(text_of(older.out), text_of(bundled.out));
  EXPECT_LE(edit_distance(words_of(kSentence), words_of(text_of(bundled.out))), 1u) << bundled.out;
}

TEST_F(HeadlessE2E, JsonRepeatAndExplicitDeviceReportTheRunRecord) {
  auto r = run({"--transcribe-file", speech_.string(), "--json", "--repeat", "3", "--model", "velto-en-us",
                "--device-index", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
  // Keys in their fixed order.
  std::size_t at = 0;
  for (const char* key : {"\"audio_secs\":", "\"best_ms\":", "\"bound_backend\":", "\"load_ms\":", "\"model\":",
                          "\"requested_device\":", "\"rtf\":", "\"text\":", "\"transcribe_ms\":"}) {
    auto found = r.out.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in " << r.out;
    at = found;
  }
  auto v = velto::json::Value::parse(r.out);
  ASSERT_TRUE(v) << r.out;
  auto str = [&](const char* k) { return *v->find(k)->as_string(); };
  auto num = [](const velto::json::Value& x) { return *x.as_number()->as_u64(); };
  EXPECT_EQ(str("model"), "velto-en-us");
  EXPECT_EQ(str("requested_device"), "index 0");
  EXPECT_EQ(str("bound_backend"), "CPU");
  ASSERT_TRUE(v->find("audio_secs")->as_number());
  ASSERT_TRUE(v->find("rtf")->as_number());
  const auto& runs = *v->find("transcribe_ms")->as_array();
  ASSERT_EQ(runs.size(), 3u);
  std::uint64_t best = UINT64_MAX;
  for (const auto& ms : runs) best = std::min(best, num(ms));
  EXPECT_EQ(num(*v->find("best_ms")), best);
  EXPECT_LE(edit_distance(words_of(kSentence), words_of(str("text"))), 1u);
}

// Sentences with pauses between them, in one file: each sentence after a
// pause is read as a sentence, not as the words before the pause continued
// ("next month | we watched" once read "next month's we watch"), so the file
// reads within one word in twelve and no worse than the recogniser's own
// tool reads the same file.
TEST_F(HeadlessE2E, SentencesAfterPausesReadAsWellAsTheRecognisersOwnToolReadsThem) {
  const std::vector<std::pair<std::string, const char*>> said{
      {"the bank will close early on the last day of the month", "1.0"},
      {"a small boat was drifting slowly towards the shore", "2.5"},
      {"the president will visit three countries next month", "3.0"},
      {"we watched an old film on television last night", "1.0"},
  };
  const fs::path dir = home_.path() / "pauses";
  fs::create_directories(dir);
  std::string parts, text;
  for (std::size_t i = 0; i < said.size(); ++i) {
    const std::string raw = (dir / "raw.wav").string(), part = (dir / ("s" + std::to_string(i) + ".wav")).string();
    const std::string cmd = "flite -voice rms -t '" + said[i].first + "' -o '" + raw + "' && sox '" + raw +
                            "' -r 16000 -c 1 -b 16 '" + part + "' pad " + (i == 0 ? "0.5 " : "0 ") + said[i].second;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "flite or sox failed";
    parts += " '" + part + "'";
    text += said[i].first + " ";
  }
  const fs::path file = dir / "pauses.wav";
  ASSERT_EQ(std::system(("sox" + parts + " '" + file.string() + "'").c_str()), 0);

  auto r = run({"--transcribe-file", file.string(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = velto::json::Value::parse(r.out);
  ASSERT_TRUE(v) << r.out;
  const std::string heard = *v->find("text")->as_string();
  const fs::path tool_out = dir / "tool.txt";
  ASSERT_EQ(std::system(("pocketsphinx_continuous -infile '" + file.string() + "' >'" + tool_out.string() +
                         "' 2>/dev/null").c_str()),
            0);
  const std::string tool_text = velto::test::read_file(tool_out);
  const std::size_t ours = edit_distance(words_of(text), words_of(heard));
  const std::size_t theirs = edit_distance(words_of(text), words_of(tool_text));
  std::fprintf(stderr, "-- velto: %zu word errors (%s)\n-- pocketsphinx_continuous: %zu (%s)\n", ours, heard.c_str(),
               theirs, tool_text.c_str());
  EXPECT_LE(velto::test::word_error_rate(text, heard), 1.0 / 12) << heard;
  EXPECT_LE(ours, theirs) << heard << "\nagainst: " << tool_text;
}

// Status 0 means the work was done: a command stopped by SIGTERM or SIGINT
// says so and ends with 128 + the signal.
TEST_F(HeadlessE2E, AnInterruptedCommandSaysSoAndFails) {
  for (int sig : {SIGTERM, SIGINT}) {
    const std::size_t seen = logs().size();
    auto r = run({"--transcribe-file", speech_.string(), "--repeat", "100000"}, [&](pid_t pid) {
      // The first run's timing reaches the log once the work is under way.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (logs().find("Transcription completed in", seen) == std::string::npos &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::kill(pid, sig);
    });
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_TRUE(r.err.ends_with("error: interrupted\n")) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(HeadlessE2E, BadInputsGiveTheirMessagesAndStatuses) {
  const fs::path dir = home_.path() / "inputs";
  fs::create_directories(dir / "a-directory.wav");
  write_wav(dir / "stereo.wav", 44100, 2, 16, false, std::string(400, '\0'));
  write_wav(dir / "float.wav", 16000, 1, 32, true, std::string(400, '\0'));
  write_wav(dir / "empty.wav", 16000, 1, 16, false, "");
  std::ofstream(dir / "corrupt.wav", std::ios::binary) << "RIFX1234WAVEfmt garbage";
  // A model whose runs make the worker crash after some native output.
  velto::make_model::scripted_model("Crashing", R"({"runs":[{"native_lines":3,"crash":true}]})")
      .write_file((home_.path() / "crash.gguf").string());
  // Models folder exists after a first run; add the crashing model then.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_prefix;
    std::string whole_line = {};  // when given: the pattern of the whole error line
  };
  const std::string missing = (dir / "missing.wav").string();
  const std::vector<Case> cases = {
      {{"--transcribe-file", missing}, 2, "error: cannot open " + missing + ": "},
      {{"--transcribe-file", (dir / "a-directory.wav").string()}, 2,
       "error: cannot open " + (dir / "a-directory.wav").string() + ": "},
      {{"--transcribe-file", (dir / "stereo.wav").string()}, 2,
       "error: expected 16 kHz mono 16-bit PCM WAV, got 44100 Hz / 2 ch / 16-bit Int\n"},
      {{"--transcribe-file", (dir / "float.wav").string()}, 2,
       "error: expected 16 kHz mono 16-bit PCM WAV, got 16000 Hz / 1 ch / 32-bit Float\n"},
      {{"--transcribe-file", (dir / "corrupt.wav").string()}, 2,
       "error: cannot open " + (dir / "corrupt.wav").string() + ": Ill-formed WAVE file: "},
      {{"--transcribe-file", speech_.string(), "--model", "nope"}, 1,
       "error: load_model('nope') failed: Model not found: nope\n"},
      // A huge model name is quoted back cut to its first hundred characters.
      {{"--transcribe-file", speech_.string(), "--model", "m" + std::string(100000, 'x')}, 1,
       "error: load_model('m" + std::string(99, 'x') + "\xE2\x80\xA6') failed: Model not found: m" +
           std::string(99, 'x') + "\xE2\x80\xA6\n"},
      {{"--transcribe-file", speech_.string(), "--model", "velto-en-us", "--device-index", "7"}, 1,
       "error: load_model('velto-en-us') failed: No compute device with index 7"},
      // One line that says what failed; the engine's native output is not part of it.
      {{"--transcribe-file", speech_.string(), "--model", "crash"}, 1,
       "error: transcribe failed: Transcribe transcription failed: transcription worker crashed",
       R"(error: transcribe failed: Transcribe transcription failed: transcription worker crashed )"
       R"(\(signal: 6 \(SIGABRT\)( \(core dumped\))?\))"},
  };
  bool placed = false;
  for (const auto& c : cases) {
    if (!placed && fs::exists(data_dir() / "models")) {
      fs::copy_file(home_.path() / "crash.gguf", data_dir() / "models" / "crash.gguf");
      placed = true;
    }
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    // The error line is the last line on standard error (logs come before).
    auto pos = r.err.find(c.err_prefix);
    EXPECT_NE(pos, std::string::npos) << "expected '" << c.err_prefix << "' in:\n" << r.err;
    if (!c.whole_line.empty() && pos != std::string::npos) {
      const std::string line = r.err.substr(pos, r.err.find('\n', pos) - pos);
      EXPECT_TRUE(std::regex_match(line, std::regex(c.whole_line))) << line;
    }
  }
  ASSERT_TRUE(placed);
  // The native output that came before the crash is kept in the log, with
  // each worker's death record.
  const std::string log = logs();
  const auto death = log.find("died: signal: 6 (SIGABRT)");
  ASSERT_NE(death, std::string::npos) << log;
  EXPECT_NE(log.find("Native output before exit:\n", death), std::string::npos) << log.substr(death);
  EXPECT_NE(log.find("\nscripted engine native output line 1\nscripted engine native output line 2\n"
                     "scripted engine native output line 3\n",
                     death),
            std::string::npos)
      << log.substr(death);

  // A WAV without samples transcribes to empty text.
  auto r = run({"--transcribe-file", (dir / "empty.wav").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" audio=0.00s "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\ntext: \n"), std::string::npos) << r.out;
}

// Values and names from the command line, 100,000 characters each, are
// quoted back cut: no line on either stream, nor in the log, carries one
// whole, and each run ends as it would with a short value.
TEST_F(HeadlessE2E, HugeArgumentsAreQuotedCutOnEveryStreamAndInTheLog) {
  const std::string huge(100000, 'x');
  const std::string path = (home_.path() / huge).string();
  // A file path is cut at the longest path the system opens (4,096
  // characters); every other quoted text at 100.
  constexpr std::size_t kLine = 1000;
  constexpr std::size_t kPathLine = 4096 + 100;
  const std::string cut_path = path.substr(0, 4096) + "\xE2\x80\xA6";
  struct Case {
    std::vector<std::string> args;
    std::size_t longest;                // bound of every line of standard output and error
    std::string error_line_prefix = {}; // when given: the start of the error line
  };
  const std::vector<Case> cases = {
      {{"--debug=" + huge}, kLine},
      {{"--start-hidden=" + huge}, kLine},
      {{"--" + huge}, kLine},
      {{"--" + huge + "=x"}, kLine},
      {{"--device-index", huge}, kLine},
      {{"--repeat", "1" + huge}, kLine},
      {{huge}, kLine},
      {{"--transcribe-file", path}, kPathLine, "error: cannot open " + cut_path + ": "},
      {{"--transcribe-file", path, "--json"}, kPathLine, "error: cannot open " + cut_path + ": "},
  };
  auto longest_line = [](const std::string& text) {
    std::size_t longest = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
    return longest;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0].substr(0, 40) + (c.args.size() > 1 ? " " + c.args[1].substr(0, 40) : ""));
    auto r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_LE(longest_line(r.err), c.longest) << r.err.substr(0, 300);
    if (c.error_line_prefix.empty()) {
      // The parser's usage error, and nothing before it.
      EXPECT_TRUE(r.err.starts_with("error: ")) << r.err.substr(0, 300);
      EXPECT_NE(r.err.find("\n\nUsage: velto [OPTIONS]\n"), std::string::npos) << r.err.substr(0, 300);
    } else {
      const auto at = r.err.find(c.error_line_prefix);
      EXPECT_TRUE(at != std::string::npos && (at == 0 || r.err[at - 1] == '\n')) << r.err.substr(0, 300);
    }
  }
  EXPECT_LE(longest_line(logs()), kLine);
}

TEST_F(HeadlessE2E, ListModes) {
  auto devices = run({"--list-devices", "--list-models"});
  ASSERT_EQ(devices.status, 0) << devices.err;
  EXPECT_TRUE(std::regex_match(devices.out,
                               std::regex("Transcribe compute devices:\n(  index=\\d+ kind=\\S+ name=.* vram=\\d+MB\n)+")))
      << devices.out;

  auto models = run({"--list-models"});
  ASSERT_EQ(models.status, 0) << models.err;
  EXPECT_EQ(models.out.rfind("Available models (✓ = installed):\n", 0), 0u) << models.out;
  EXPECT_NE(models.out.find("  ✓  velto-en-us"), std::string::npos) << models.out;

  // The catalog's and the model host's models cannot run on this build's
  // engine: none is recommended, in either form.
  EXPECT_EQ(models.out.find("[recommended]"), std::string::npos) << models.out;

  auto json = run({"--list-models", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  auto v = velto::json::Value::parse(json.out);
  ASSERT_TRUE(v) << json.out;
  EXPECT_TRUE(v->is_array());
  EXPECT_NE(json.out.find("\n  {\n    \"id\": "), std::string::npos) << "pretty with two spaces";
  EXPECT_EQ(json.out.find("\"is_recommended\": true"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"is_recommended\": false"), std::string::npos) << json.out;
}

// The process ids of this process's children, zombies included.
std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = velto::test::read_file(e.path() / "stat");
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == self) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Every headless command ends and reaps its engine worker before it exits.
// With this test as the subreaper, a worker left behind would become a child
// of the test the moment the program ended.
TEST_F(HeadlessE2E, NoProcessOutlivesACommand) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::vector<std::vector<std::string>> commands = {
      {"--transcribe-file", speech_.string()},
      {"--transcribe-file", speech_.string(), "--json", "--repeat", "2"},
      {"--transcribe-file", (home_.path() / "missing.wav").string()},
      {"--list-devices"},
      {"--list-devices", "--list-models", "--transcribe-file", speech_.string()},
      {"--list-models"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = run(args);
    EXPECT_NE(r.status, -1) << r.err;
    const auto left = children_of_this_process();
    EXPECT_TRUE(left.empty()) << "left behind: " << ::testing::PrintToString(left);
    for (pid_t pid : left) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

// A command line of listings only runs without the program's module and the
// libraries it links: the executable, the listing module, and beside them
// the engine (for the devices) and the bundled model are all it takes.
TEST_F(HeadlessE2E, ListingsNeedOnlyTheListingModule) {
  TempDir install;
  const fs::path built = fs::path(VELTO_HEADLESS_EXE).parent_path();
  for (const char* file : {"velto", "libvelto-listing.so"}) {
    fs::copy_file(built / file, install.path() / file);
    fs::permissions(install.path() / file, fs::perms::owner_all);
  }
  fs::create_symlink(built / "libtranscribe.so", install.path() / "libtranscribe.so");
  fs::create_directory_symlink(built / "resources", install.path() / "resources");
  ASSERT_FALSE(fs::exists(install.path() / "libvelto-app.so"));

  auto models = run_program(install.path() / "velto", {"--list-models"});
  EXPECT_EQ(models.status, 0) << models.err;
  EXPECT_NE(models.out.find("  ✓  velto-en-us"), std::string::npos) << models.out;
  auto devices = run_program(install.path() / "velto", {"--list-devices"});
  EXPECT_EQ(devices.status, 0) << devices.err;
  EXPECT_EQ(devices.out.rfind("Transcribe compute devices:\n", 0), 0u) << devices.out;
  // A file to transcribe takes the whole program, which is not there.
  auto file = run_program(install.path() / "velto", {"--list-models", "--transcribe-file", speech_.string()});
  EXPECT_EQ(file.status, 1);
  EXPECT_NE(file.err.find("cannot load the program's module"), std::string::npos) << file.err;
}

// --model naming a model this build cannot run, or none at all: the load's
// error, why, and the installed models that can run.
TEST_F(HeadlessE2E, AModelThatCannotRunHereSaysWhyAndWhatCan) {
  const std::string catalog_model = "velto-computer/whisper-medium-gguf/whisper-medium-Q8_0.gguf";
  const std::string engine = "this build's speech engine runs only its own PocketSphinx model files";
  struct Case {
    std::string model;
    std::string err_tail;  // what standard error ends with
  };
  const std::vector<Case> cases = {
      {catalog_model, "error: load_model('" + catalog_model + "') failed: Model not downloaded\n'" + catalog_model +
                          "' cannot run in this build: " + engine + ", not the catalog's models\n"
                          "Models this build can run: velto-en-us\n"},
      {"medium", "error: load_model('medium') failed: Model not downloaded\n'medium' cannot run in this build: " +
                     engine + ", not the model host's Whisper models\nModels this build can run: velto-en-us\n"},
      {"nope", "error: load_model('nope') failed: Model not found: nope\nModels this build can run: velto-en-us\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto r = run({"--transcribe-file", speech_.string(), "--model", c.model});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_TRUE(r.err.ends_with(c.err_tail)) << r.err;
  }
}

}  // namespace
