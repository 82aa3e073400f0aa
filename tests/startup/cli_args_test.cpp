/*
 * Checks how a list of command-line strings becomes either a CliArgs value or a CliArgs::Exit with
 * a status and the text for out and err. Most cases go through the parse helper, which puts the
 * program name in front and calls try_parse; the number rules are also checked directly through
 * parse_count. Failures are compared by status, by stream and by wording, and the last cases fix
 * how very long or very many arguments are shortened in the message. The tests share no variables,
 * so they can run in any order.
 */
#include <gtest/gtest.h>

#include "cli/cli_args.hpp"

using velto::cli::CliArgs;

namespace {
std::expected<CliArgs, CliArgs::Exit> parse(std::vector<std::string> rest) {
  // The program name takes the first place, as in argv. The list is taken by value, so a caller
  // can still print its own copy when a check fails.
  rest.insert(rest.begin(), "velto");
  return CliArgs::try_parse(rest);
}
}  // namespace

TEST(CliArgs, NoArgumentsGiveTheDefaults) {
  auto r = parse({});
  ASSERT_TRUE(r.has_value());
  // Comparing the whole object also catches an option that changes its value without being given.
  EXPECT_EQ(*r, CliArgs{});
  EXPECT_FALSE(r->headless());
}

TEST(CliArgs, EveryOptionIsRead) {
  // "a b.wav" is one element, so its space must not split it; "+3" must read as 3, and a repeat of
  // 0 is accepted.
  auto r = parse({"--start-hidden", "--no-tray", "--toggle-transcription", "--toggle-post-process",
                  "--cancel", "--debug", "--transcribe-file", "a b.wav", "--model", "m-1",
                  "--device-index", "+3", "--list-devices", "--list-models", "--repeat", "0",
                  "--json"});
  ASSERT_TRUE(r.has_value()) << r.error().err;
  EXPECT_TRUE(r->start_hidden && r->no_tray && r->toggle_transcription && r->toggle_post_process &&
              r->cancel && r->debug && r->list_devices && r->list_models && r->json);
  EXPECT_EQ(r->transcribe_file, std::filesystem::path("a b.wav"));
  EXPECT_EQ(r->model, "m-1");
  EXPECT_EQ(r->device_index, 3u);
  EXPECT_EQ(r->repeat, 0u);
  EXPECT_TRUE(r->headless());
}

TEST(CliArgs, ShortAndLongFileFormsAgree) {
  auto a = parse({"-f", "x.wav"});
  auto b = parse({"--transcribe-file", "x.wav"});
  auto c = parse({"--transcribe-file=x.wav"});
  // All three are checked first because the lines below dereference them, which is only allowed
  // when a value is present.
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  EXPECT_TRUE(a->headless());
}

TEST(CliArgs, CombinationsAreAccepted) {
  // --json, --model and --repeat stand here without a file or a listing, and --start-hidden stands
  // beside one: the parser refuses none of these.
  for (auto args : std::vector<std::vector<std::string>>{
           {"--json"}, {"--start-hidden", "--list-models"}, {"--model", "x"}, {"--repeat", "5"}}) {
    EXPECT_TRUE(parse(args).has_value()) << args[0];
  }
  // --json alone does not make a run headless, while naming a file with -f does.
  EXPECT_FALSE(parse({"--json"})->headless());
}

TEST(CliArgs, CountValues) {
  // An empty value means the text must be refused. 18446744073709551615 is 2^64 - 1 and still
  // fits; one more must be refused, not wrap to 0. Leading zeros and a single plus are allowed,
  // but not a minus, a blank, a second plus or a trailing letter.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"+3", 3},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"x", std::nullopt},
      {"1x", std::nullopt},
      {" 1", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = CliArgs::parse_count(c.text);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      EXPECT_FALSE(r.has_value()) << c.text;
    }
  }
}

TEST(CliArgs, UsageErrorsExitTwoWithAnErrorLine) {
  // Both forms of the worker switch, alone and after --debug, are ordinary usage errors to this
  // parser. Option names are case-sensitive, a switch takes no value, and an option may be given
  // once.
  const std::vector<std::vector<std::string>> cases = {
      {"--version"},
      {"--cpu-only"},
      {"--transcribe-worker"},
      {"--debug", "--transcribe-worker"},
      {"--debug", "--debug"},
      {"--model", "a", "--model", "b"},
      {"--device-index", "-1"},
      {"--device-index", "x"},
      {"--repeat", ""},
      {"--repeat", "x"},
      {"--repeat", "18446744073709551616"},
      {"--repeat"},
      {"--debug=true"},
      {"--Toggle-Transcription"},
      {"--TOGGLE-TRANSCRIPTION"},
      {"stray"},
      {"-f"},
  };
  for (const auto& args : cases) {
    auto r = parse(args);
    std::string joined;
    for (auto& a : args) joined += a + " ";
    ASSERT_FALSE(r.has_value()) << joined;
    EXPECT_EQ(r.error().status, 2) << joined;
    EXPECT_TRUE(r.error().err.starts_with("error: ")) << joined << r.error().err;
    EXPECT_NE(r.error().err.find("Usage: velto [OPTIONS]"), std::string::npos) << joined;
    // Usage errors belong to err alone; help is the reverse, with status 0 and its text in out.
    EXPECT_TRUE(r.error().out.empty());
  }
}

TEST(CliArgs, RefusedCountNamesTheOption) {
  auto r = parse({"--repeat", "x"});
  ASSERT_FALSE(r.has_value());
  // The option must be named because x would be refused for --device-index too.
  EXPECT_NE(r.error().err.find("--repeat"), std::string::npos) << r.error().err;
  auto d = parse({"--debug", "--debug"});
  EXPECT_NE(d.error().err.find("--debug"), std::string::npos) << d.error().err;
}

TEST(CliArgs, HelpListsTheThirteenOptionsInOrder) {
  for (const char* h : {"--help", "-h"}) {
    auto r = parse({h});
    // Help comes back on the error side of the result, since there are no options to go on with.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 0);
    const std::string& text = r.error().out;
    EXPECT_NE(text.find("Velto - Speech to Text"), std::string::npos);
    const char* order[] = {"--start-hidden", "--no-tray",   "--toggle-transcription",
                           "--toggle-post-process", "--cancel", "--debug",
                           "--transcribe-file",     "--model",  "--device-index",
                           "--list-devices",        "--list-models", "--repeat", "--json"};
    std::size_t at = 0;
    for (const char* name : order) {
      // The name must be followed by a space or, failing that, a line end, so a longer name with
      // the same beginning is not taken for it. Searching from the last match enforces the order.
      auto p = text.find(std::string(name) + " ", at);
      if (p == std::string::npos) p = text.find(std::string(name) + "\n", at);
      ASSERT_NE(p, std::string::npos) << name << "\n" << text;
      at = p + 1;
    }
    EXPECT_NE(text.find("-f,--transcribe-file WAV"), std::string::npos) << text;
    EXPECT_NE(text.find("--model MODEL"), std::string::npos);
    EXPECT_NE(text.find("--device-index N"), std::string::npos);
    EXPECT_NE(text.find("--repeat N"), std::string::npos);
    EXPECT_EQ(text.find("--version"), std::string::npos);
    EXPECT_NE(text.find("Transcribe (whisper-family) models only"), std::string::npos);
    EXPECT_NE(text.find("List the Transcribe compute devices (with indices) and exit"),
              std::string::npos);
  }
}

// A value or name from the command line is quoted back cut to its first
// hundred characters and "…", as every other outside text the program
// quotes: a 100,000-character argument gives the same error as a short one,
// with only the quoted piece cut.
TEST(CliArgs, UsageErrorsQuoteHugeArgumentsCut) {
  // The rows differ in how much of the argument is quoted: only the value for --debug={}, but the
  // whole argument for --{}=x. The cut counts from the start of the quoted piece, so a huge --{}
  // keeps two dashes and 98 fill characters.
  struct Case {
    std::vector<std::string> args;  // "{}" stands for the value
    std::string quoted;             // what the message quotes, with "{}" for the value
    // Both values must fail for the same reason, or the messages could not be compared. For
    // --repeat that means digits: twenty nines already exceed 2^64 - 1.
    std::string short_value;
    char fill;                      // the huge value: 100,000 of this
  } cases[] = {
      {{"--debug={}"}, "{}", "short", 'x'},
      {{"--json={}"}, "{}", "short", 'x'},
      {{"--{}"}, "--{}", "short", 'x'},
      {{"--{}=x"}, "--{}=x", "short", 'x'},
      {{"-{}"}, "-{}", "short", 'x'},
      {{"--device-index", "{}"}, "{}", "short", 'x'},
      {{"--device-index={}"}, "{}", "short", 'x'},
      {{"--repeat", "{}"}, "{}", "99999999999999999999", '9'},
      {{"{}"}, "{}", "short", 'x'},
      {{"--list-models", "{}"}, "{}", "short", 'x'},
      {{"--", "{}"}, "{}", "short", 'x'},
  };
  auto fill = [](std::string text, const std::string& value) {
    // The search resumes behind the inserted value, so the value itself is never searched.
    for (auto at = text.find("{}"); at != std::string::npos; at = text.find("{}", at + value.size()))
      text.replace(at, 2, value);
    return text;
  };
  const std::string ellipsis = "\xE2\x80\xA6";
  for (const auto& c : cases) {
    const std::string huge(100000, c.fill);
    std::vector<std::string> short_args, huge_args;
    for (const auto& a : c.args) {
      short_args.push_back(fill(a, c.short_value));
      huge_args.push_back(fill(a, huge));
    }
    SCOPED_TRACE(::testing::PrintToString(short_args));
    auto s = parse(short_args);
    auto h = parse(huge_args);
    ASSERT_FALSE(s.has_value());
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().status, 2);
    const std::string short_quoted = fill(c.quoted, c.short_value);
    // The expected text is the short error with only its quoted piece exchanged, so any other
    // difference between the two messages fails the test.
    std::string expected = s.error().err;
    const auto at = expected.find(short_quoted);
    ASSERT_NE(at, std::string::npos) << expected;
    expected.replace(at, short_quoted.size(), fill(c.quoted, huge).substr(0, 100) + ellipsis);
    EXPECT_EQ(h.error().err, expected);
    EXPECT_TRUE(h.error().out.empty());
  }
}

// Two huge arguments the parser did not take: each is cut.
TEST(CliArgs, EveryUnexpectedArgumentIsCut) {
  auto r = parse({std::string(100000, 'a'), std::string(100000, 'b')});
  ASSERT_FALSE(r.has_value());
  const std::string cut = "\xE2\x80\xA6";
  // The message names the later argument first: the b's were given second.
  EXPECT_EQ(r.error().err, "error: The following arguments were not expected: " + std::string(100, 'b') + cut +
                               " " + std::string(100, 'a') + cut +
                               "\n\nUsage: velto [OPTIONS]\n\nFor more information, try '--help'.\n");
  // A thousand of them: the first ten are named, and how many more there were.
  std::vector<std::string> many(1000, std::string(1000, 'c'));
  auto m = parse(many);
  ASSERT_FALSE(m.has_value());
  std::string listed;
  // Ten pieces, each with a space after it, lead straight into the remainder: 1000 - 10 = 990.
  for (int i = 0; i < 10; ++i) listed += std::string(100, 'c') + cut + " ";
  EXPECT_EQ(m.error().err, "error: The following arguments were not expected: " + listed + "(and 990 more)" +
                               "\n\nUsage: velto [OPTIONS]\n\nFor more information, try '--help'.\n");
}
