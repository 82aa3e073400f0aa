#pragma once
// The application's command-line options.
//
// Thirteen options, in this order in --help: --start-hidden, --no-tray,
// --toggle-transcription, --toggle-post-process, --cancel, --debug,
// --transcribe-file/-f WAV, --model MODEL, --device-index N, --list-devices,
// --list-models, --repeat N, --json; plus -h/--help. No version option.
// Every option may be given at most once; flags take no value; counts are
// an optional "+" and decimal digits that fit in 64 bits unsigned.
//
// Usage errors print an error line and a usage hint on stderr and end the
// process with status 2; --help prints the help on stdout and ends with 0.
// An argument the error line quotes (a value, an unknown name) is cut as
// every outside text the program quotes (utils::quote_bounded).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::cli {

inline constexpr std::string_view kEngineLabel = "Transcribe";

struct CliArgs {
  bool start_hidden = false;
  bool no_tray = false;
  bool toggle_transcription = false;
  bool toggle_post_process = false;
  bool cancel = false;
  bool debug = false;
  std::optional<std::filesystem::path> transcribe_file;
  std::optional<std::string> model;
  std::optional<std::uint64_t> device_index;
  bool list_devices = false;
  bool list_models = false;
  std::optional<std::uint64_t> repeat;
  bool json = false;

  // `transcribe_file` given, or `list_devices` or `list_models` set.
  bool headless() const { return transcribe_file.has_value() || list_devices || list_models; }

  // The process's own arguments (argv[0] first). Returns only on success;
  // help and usage errors end the process (status 0 and 2).
  static CliArgs parse(int argc, char** argv);

  // What parse() would do, without ending the process.
  struct Exit {
    int status = 0;          // 0 for help, 2 for usage errors
    std::string out;         // text for stdout (help)
    std::string err;         // text for stderr (usage errors)
  };
  static std::expected<CliArgs, Exit> try_parse(const std::vector<std::string>& args);

  // An optional "+" then one or more decimal digits, at most 2^64-1.
  static std::expected<std::uint64_t, std::string> parse_count(std::string_view text);

  bool operator==(const CliArgs&) const = default;
};

}  // namespace velto::cli
