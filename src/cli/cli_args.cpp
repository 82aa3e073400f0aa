/*
 * Turns an argument list into a CliArgs, or into an Exit with the status and text to end the
 * process with. try_parse does the work: define registers the options on a CLI11 app and binds
 * them to a Values, a separate scan refuses values on flags, CLI11 parses, repeats are refused,
 * and the bound values are copied out. Counts stay strings through CLI11 and are read by
 * parse_count, first as a validator and again for the result. parse only writes the Exit text and
 * ends the process.
 */
#include "cli/cli_args.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "utils/quote.hpp"

namespace velto::cli {

namespace {

constexpr const char* kUsage = "Usage: velto [OPTIONS]";

// CLI11 writes into these members by reference, so the object must outlive the parse. A flag is
// known only by its index: --cancel sets flags[4], which try_parse copies to out.cancel. A change
// to the numbering in define must be made there too.
struct Values {
  bool flags[9] = {};
  std::string transcribe_file, model, device_index, repeat;
};

// The option definitions, in help order.
void define(CLI::App& app, Values& v, std::vector<CLI::Option*>& all) {
  // Registers a flag and records it in `all`, which try_parse walks to refuse values and repeats.
  // An option added to the app but not to `all` would escape those checks.
  auto flag = [&](const char* name, bool& target, const char* help) {
    CLI::Option* o = app.add_flag(name, target, help);
    o->disable_flag_override();
    all.push_back(o);
  };
  // CLI11 takes an empty string from a validator as acceptance and any other string as the error
  // text. Using parse_count here means a string that passes is one try_parse can read again
  // without failing.
  auto count_validator = CLI::Validator(
      [](std::string& s) -> std::string {
        auto r = CliArgs::parse_count(s);
        return r ? std::string() : r.error();
      },
      "", "count");
  flag("--start-hidden", v.flags[0], "Start with the main window hidden");
  flag("--no-tray", v.flags[1], "Disable the system tray icon");
  flag("--toggle-transcription", v.flags[2], "Toggle transcription on/off (sent to running instance)");
  flag("--toggle-post-process", v.flags[3],
       "Toggle transcription with post-processing on/off (sent to running instance)");
  flag("--cancel", v.flags[4], "Cancel the current operation (sent to running instance)");
  flag("--debug", v.flags[5], "Enable debug mode with verbose logging");
  all.push_back(app.add_option(
                       "-f,--transcribe-file", v.transcribe_file,
                       "Transcribe this WAV (16 kHz mono) headlessly and exit. Runs the same batch "
                       "transcription path as the app \u2014 no mic, no silence removal, no download "
                       "(the model must already be installed). Long audio is still chunked at "
                       "pauses, as in the app")
                    ->option_text("WAV"));
  all.push_back(app.add_option("--model", v.model,
                               "Model id to load for --transcribe-file (default: the selected model)")
                    ->option_text("MODEL"));
  all.push_back(app.add_option("--device-index", v.device_index,
                               fmt::format("Hard-select the compute device for --transcribe-file by "
                                           "its registry index (see --list-devices). Omit to use the "
                                           "persisted accelerator setting. {} (whisper-family) "
                                           "models only",
                                           kEngineLabel))
                    ->option_text("N")
                    ->check(count_validator));
  // The formatted string lives until the call ends, which is enough because CLI11 keeps its own
  // copy of the description.
  flag("--list-devices", v.flags[6],
       fmt::format("List the {} compute devices (with indices) and exit", kEngineLabel).c_str());
  flag("--list-models", v.flags[7],
       "List the available models (with ids) and exit. Pass an id to --model. Honors --json for "
       "machine-readable output");
  all.push_back(app.add_option("--repeat", v.repeat,
                               "Repeat the transcription N times (best_ms reports the fastest run)")
                    ->option_text("N")
                    ->check(count_validator));
  flag("--json", v.flags[8], "Emit --transcribe-file results as JSON");
  // Runs after the last registration so that it reaches every option collected above.
  for (CLI::Option* o : all) o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

std::string usage_error(const std::string& message) {
  return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, kUsage);
}

}  // namespace

// Whitespace, a minus sign and a second "+" are all refused as invalid digits. "+42" gives 42,
// "007" gives 7, and "0" is a valid count.
std::expected<std::uint64_t, std::string> CliArgs::parse_count(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Only "" and "+" get here, so the text can be quoted whole.
  if (digits.empty()) return std::unexpected(fmt::format("invalid count '{}': no digits", text));
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return std::unexpected(
          fmt::format("invalid count '{}': invalid digit found in string", utils::quote_bounded(text)));
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. The largest value is
    // 18446744073709551615: with value 1844674407370955161 a next digit of 5 still fits, while 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - d) / 10)
      return std::unexpected(
          fmt::format("invalid count '{}': number too large to fit in target type", utils::quote_bounded(text)));
    value = value * 10 + d;
  }
  return value;
}

std::expected<CliArgs, CliArgs::Exit> CliArgs::try_parse(const std::vector<std::string>& args) {
  CLI::App app("Velto - Speech to Text", "velto");
  app.set_help_flag("-h,--help", "Print help");
  // With extras refused, an unknown argument raises ExtrasError, handled below. With Windows style
  // off, "/debug" is such an argument and not another spelling of --debug.
  app.allow_extras(false);
  app.allow_windows_style_options(false);
  app.get_formatter()->column_width(30);
  Values v;
  std::vector<CLI::Option*> all;
  define(app, v, all);

  // A flag never takes a value, not even "--flag=true".
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // What follows "--" is no longer option syntax, so it is left to the parser.
    if (a == "--") break;
    const auto eq = a.find('=');
    if (!a.starts_with("--") || eq == std::string::npos) continue;
    const std::string name = a.substr(0, eq);
    for (CLI::Option* o : all) {
      // A minimum of zero values marks a flag; "--model=x" passes because --model expects one.
      // "--json=true" splits into "--json" and "true" and is refused here, as CLI11 lets "=true"
      // through even with flag overrides disabled.
      if (o->get_expected_min() == 0 && o->check_lname(name.substr(2)))
        return std::unexpected(Exit{
            2, {}, usage_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                           utils::quote_bounded(std::string_view(a).substr(eq + 1)), name))});
    }
  }

  // CLI11 takes the arguments without the program path, in reverse order.
  std::vector<std::string> rest;
  // Stopping at i > 1 leaves out args[0] and also copes with an empty list. {velto, --model, x}
  // becomes {x, --model}.
  for (std::size_t i = args.size(); i > 1; --i) rest.push_back(args[i - 1]);
  try {
    // CallForHelp and ExtrasError both derive from ParseError, so their handlers must stay ahead
    // of the general one. Otherwise --help would end with status 2.
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(Exit{0, app.help(), {}});
  } catch (const CLI::ExtrasError&) {
    // The parser quotes every argument it did not take, whole; the same
    // message is made again with each one cut to the program's bound.
    // However many there are, the line names the first few.
    constexpr std::size_t kListed = 10;
    std::vector<std::string> extras = app.remaining(false);
    if (extras.size() > kListed) {
      // With 12 extras, the first 10 stay and `more` is 2. The note goes in at the front after the
      // quoting loop, so it is not quoted itself and, as the list is printed backwards, comes out
      // last.
      const std::size_t more = extras.size() - kListed;
      extras.resize(kListed);
      for (std::string& x : extras) x = utils::quote_bounded(x);
      // The parser's message lists them from the last one back.
      extras.insert(extras.begin(), fmt::format("(and {} more)", more));
    } else {
      for (std::string& x : extras) x = utils::quote_bounded(x);
    }
    return std::unexpected(Exit{2, {}, usage_error(CLI::ExtrasError(std::move(extras)).what())});
  } catch (const CLI::ParseError& e) {
    return std::unexpected(Exit{2, {}, usage_error(e.what())});
  }
  for (CLI::Option* o : all) {
    // Catches a repeat that the parse itself let through. The message names all forms of the
    // option, such as both -f and --transcribe-file.
    if (o->count() > 1)
      return std::unexpected(Exit{
          2, {}, usage_error(fmt::format("the argument '{}' cannot be used multiple times",
                                         o->get_name(false, true)))});
  }

  CliArgs out;
  out.start_hidden = v.flags[0];
  out.no_tray = v.flags[1];
  out.toggle_transcription = v.flags[2];
  out.toggle_post_process = v.flags[3];
  out.cancel = v.flags[4];
  out.debug = v.flags[5];
  // Presence is taken from the parser's count and not from the string, so an option that was not
  // given stays nullopt.
  if (app.count("--transcribe-file")) out.transcribe_file = std::filesystem::path(v.transcribe_file);
  if (app.count("--model")) out.model = v.model;
  // The dereference relies on the validator in define having accepted this same string. Without
  // that check a bad count would be read from an expected that holds an error.
  if (app.count("--device-index")) out.device_index = *parse_count(v.device_index);
  out.list_devices = v.flags[6];
  out.list_models = v.flags[7];
  if (app.count("--repeat")) out.repeat = *parse_count(v.repeat);
  out.json = v.flags[8];
  return out;
}

CliArgs CliArgs::parse(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto r = try_parse(args);
  if (r) return std::move(*r);
  // try_parse fills `out` for help and `err` for usage errors, so only one of the two streams is
  // written.
  if (!r.error().out.empty()) {
    std::fwrite(r.error().out.data(), 1, r.error().out.size(), stdout);
    std::fflush(stdout);
  }
  if (!r.error().err.empty()) {
    std::fwrite(r.error().err.data(), 1, r.error().err.size(), stderr);
    std::fflush(stderr);
  }
  std::exit(r.error().status);
}

}  // namespace velto::cli
