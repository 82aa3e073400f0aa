#pragma once
// Logging core.
//
// Records go to three targets:
//   - console: stdout (stderr in headless modes), records that the environment
//              filter (VELTO_LOG) admits;
//   - file:    "<logs folder>/velto.log", records at or below the file level
//              (a byte read without locks, initially 4 = debug);
//   - web:     a callback that forwards records to the web interface while the
//              WEBVIEW_LOGGING flag (read without locks) is on, up to the file
//              level.
// A line reads "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", time in UTC.
//
// Call sites:
//   velto::log::info("velto_app_lib::settings", "loaded {} entries", n);
// The source file and line of the call are captured with std::source_location.
//
// Tests observe records with velto::log::Capture (RAII): while one is alive it
// receives every record, whatever the filters say.

#include <atomic>
#include <concepts>
#include <expected>
#include <memory>
#include <optional>
#include <cstdint>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>

#include "utils/clock.hpp"

namespace velto::log {

// Numeric values match the file level byte: 0 = off, 1 = error ... 5 = trace.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
  Level level{Level::Info};
  std::string target;
  std::string message;
  std::string file;       // source file of the call ("" when unknown)
  std::uint32_t line{0};  // source line of the call (0 when unknown)
};

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" for a record made at
// `unix_seconds` (UTC). No trailing newline.
std::string format_line(const Record& record, std::int64_t unix_seconds);

// True when some target (or a live Capture) would take a record of this level
// and target; lets callers skip building expensive messages.
bool enabled(Level level, std::string_view target);

// Delivers a finished record to every target. Never throws.
void write(Record record);

// A format string together with the place it was written.
template <class... Args>
struct FormatAt {
  fmt::format_string<Args...> format;
  std::source_location where;

  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval FormatAt(const S& s, std::source_location loc = std::source_location::current())
      : format(s), where(loc) {}

  // Run-time format strings: velto::log::info(t, fmt::runtime(text)).
  FormatAt(fmt::basic_runtime<char> s, std::source_location loc = std::source_location::current())
      : format(s), where(loc) {}
};

namespace detail {
template <class... Args>
void emit(Level level, std::string_view target, const FormatAt<Args...>& f, Args&&... args) {
  if (!enabled(level, target)) return;
  Record r;
  r.level = level;
  r.target = std::string(target);
  try {
    r.message = fmt::format(f.format, std::forward<Args>(args)...);
  } catch (...) {
    r.message = "<log message could not be formatted>";
  }
  r.file = f.where.file_name();
  r.line = f.where.line();
  write(std::move(r));
}
}  // namespace detail

template <class... Args>
void error(std::string_view target, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::emit<Args...>(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::emit<Args...>(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::emit<Args...>(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::emit<Args...>(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::emit<Args...>(Level::Trace, target, f, std::forward<Args>(args)...);
}

// ---- Level controls (lock-free reads) -------------------------------------

// The file target's level byte: 0 = off, 1 = error ... 5 = trace. Initially 4.
void set_file_log_level(std::uint8_t level);
std::uint8_t file_log_level();

// Whether records are forwarded to the web target. Initially false.
void set_webview_logging(bool on);
bool webview_logging();

// ---- Environment filter (VELTO_LOG) ---------------------------------------

// Comma-separated directives, each "level", "target" (every level of that
// target) or "target=level"; levels are off, error, warn, info, debug, trace
// (any ASCII case). A later directive for the same target replaces an earlier
// one. A record is decided by the directive with the longest target prefix
// that its target starts with (a directive without target matches all); with
// no matching directive the record is dropped. An empty list means "error".
class EnvFilter {
 public:
  // The filter "info" for every target.
  EnvFilter();

  // Parses a whole value; an unreadable directive rejects the whole value,
  // the error text says which directive and why.
  static std::expected<EnvFilter, std::string> parse(std::string_view value);

  // The start-up rule: absent, not valid UTF-8 or blank -> info for every
  // target; a value that parse() rejects -> info for every target, and
  // `*warning` (when given) receives the warning to log.
  static EnvFilter from_value(const std::optional<std::string>& raw, std::string* warning);
  // from_value() on the variable VELTO_LOG.
  static EnvFilter from_env(std::string* warning);

  // Highest admitted level for `target` (0 = dropped).
  std::uint8_t max_level_for(std::string_view target) const;
  bool admits(Level level, std::string_view target) const {
    return static_cast<std::uint8_t>(level) <= max_level_for(target);
  }
  // Highest level admitted for any target.
  std::uint8_t max_level() const;

 private:
  // Sorted by target length, longest first.
  std::vector<std::pair<std::string, std::uint8_t>> directives_;
};

inline constexpr const char* kEnvFilterVariable = "VELTO_LOG";

// ---- Start-up ---------------------------------------------------------------

struct Config {
  // Folder of velto.log; empty: no file target.
  std::string log_dir;
  // Console target on stderr.
  bool console = true;
  // Console on stderr instead of stdout (headless modes, where stdout
  // carries only the command's own results).
  bool console_to_stderr = false;
  // Filter for the console target (VELTO_LOG).
  EnvFilter console_filter;
  // Time source for the line stamps; null = the real clock.
  std::shared_ptr<utils::Clock> clock;
  // Web target: called with every record that passes while webview logging
  // is on. May be empty.
  std::function<void(const Record&)> web_sink;
};

// Installs the targets. May be called again to replace them (tests).
void init(Config config);
// Replaces the web callback only.
void set_web_sink(std::function<void(const Record&)> sink);
// Removes every target (records then only reach live Captures).
void shutdown();
// Ends console output; the file and web targets stay. For a line that must
// be the last one the terminal shows while other threads may still log.
void close_console();

// Size cap of velto.log: a record whose line would take a non-empty file past
// this many bytes first deletes the file and starts a new one.
inline constexpr std::uint64_t kMaxFileBytes = 500000;
inline constexpr std::string_view kLogFileName = "velto.log";

// ---- Test capture -------------------------------------------------------------

class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Snapshot of every record received so far.
  std::vector<Record> records() const;
  // True when some record's message contains `text`.
  bool contains(std::string_view text) const;
  // True when some record has this level and its message contains `text`.
  bool contains(Level level, std::string_view text) const;
  void clear();

  // Internal: called by write().
  void push(const Record& r);

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace velto::log
