/*
 * Sends log records to live captures, the console, a size-capped file and a web callback. init()
 * sets the last three under one mutex, while the limits that enabled() reads are kept in atomics,
 * so that check takes no lock. write() serves the captures first, then formats and outputs the
 * console and file line with the targets mutex held, and calls the web callback after releasing
 * it. Captures have their own mutex and counter, so they work without init().
 */
#include "logging/log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "utils/env.hpp"
#include "utils/fd_io.hpp"
#include "utils/private_dir.hpp"
#include "utils/strings.hpp"

namespace velto::log {

namespace {

std::atomic<std::uint8_t> g_file_level{4};
std::atomic<bool> g_webview{false};
// Highest level the console filter admits for any target (0 = no console).
std::atomic<std::uint8_t> g_console_max{0};
std::atomic<int> g_capture_count{0};

// A size-capped append-only file, private to the user (0600 in a 0700
// folder). When a line would take a non-empty file past the cap, the file is
// deleted and a fresh one begun. Several processes may append to the same
// file (a headless run beside the resident instance): rotation happens under
// a lock file, and a process whose file was replaced or deleted by another
// reopens the path before its next line instead of writing into a file no
// one can see.
class FileSink {
 public:
  explicit FileSink(std::filesystem::path path) : path_(std::move(path)) { open(false); }
  ~FileSink() { close(); }

  void append(const std::string& line) {
    // A failed open is tried again with the next line; a line is dropped if the file still cannot
    // be opened.
    if (fd_ < 0 || replaced()) open(false);
    if (fd_ < 0) return;
    const std::uint64_t n = line.size();
    struct stat st {};
    const std::uint64_t size = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // A file 10 bytes under the cap takes a 10-byte line but is rotated for one of 11. The size >
    // 0 test lets a line longer than the cap into an empty file, where rotation would gain
    // nothing.
    if (size > 0 && size + n > kMaxFileBytes) {
      rotate(n);
      if (fd_ < 0) return;
    }
    (void)utils::write_all(fd_, line);
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The path no longer names the file we hold open.
  bool replaced() const {
    struct stat ps {};
    // A path that cannot be examined counts as replaced, which makes append() recreate a deleted
    // file. Inode numbers are unique only within a device, hence both comparisons below.
    if (::stat(path_.c_str(), &ps) != 0) return true;
    return ps.st_ino != ino_ || ps.st_dev != dev_;
  }

  void open(bool truncate) {
    close();
    (void)utils::create_private_dirs(path_.parent_path());
    // O_APPEND sends each write to the current end of the file, which several processes may be
    // extending. O_NOFOLLOW refuses a symbolic link as the last path component.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : 0),
                 utils::kPrivateFileMode);
    if (fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      close();
      return;
    }
    // A file made by an older version may be readable by others.
    if ((st.st_mode & 0777) != utils::kPrivateFileMode) (void)::fchmod(fd_, utils::kPrivateFileMode);
    // Taken from the descriptor, not the path, so replaced() compares against the file really held
    // open.
    ino_ = st.st_ino;
    dev_ = st.st_dev;
  }

  // Starts a fresh file, unless another process already did.
  void rotate(std::uint64_t incoming) {
    // A separate file carries the lock because the log itself is unlinked, and a lock on it would
    // stay with the old inode.
    const std::string lock_path = path_.string() + ".lock";
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, utils::kPrivateFileMode);
    bool locked = false;
    if (lock >= 0) {
      // Holders keep the lock for one unlink and one open; give up after
      // about 100 ms and rotate unlocked rather than wait without end.
      for (int i = 0; i < 100 && !locked; ++i) {
        locked = ::flock(lock, LOCK_EX | LOCK_NB) == 0;
        if (!locked) ::usleep(1000);
      }
    }
    // Another process may have rotated while this one waited for the lock; its new file is then
    // joined without truncation.
    if (replaced()) {
      open(false);
    } else {
      struct stat st {};
      const std::uint64_t size = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      if (size > 0 && size + incoming > kMaxFileBytes) {
        close();
        ::unlink(path_.c_str());
        // Truncation matters if the unlink failed: the old file is then emptied in place.
        open(true);
      }
    }
    // The lock file stays on disk: if it were removed, two processes could hold locks on different
    // inodes under the same name.
    if (lock >= 0) {
      if (locked) ::flock(lock, LOCK_UN);
      ::close(lock);
    }
  }

  std::filesystem::path path_;
  int fd_ = -1;
  ino_t ino_ = 0;
  dev_t dev_ = 0;
};

struct Targets {
  bool console = false;
  bool console_to_stderr = false;
  EnvFilter console_filter;
  std::unique_ptr<FileSink> file;
  std::function<void(const Record&)> web;
  std::shared_ptr<utils::Clock> clock;
};

// Never destroyed: threads may still log while the process exits.
std::mutex& targets_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
Targets& targets() {
  static auto* t = new Targets;
  return *t;
}

std::mutex& captures_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<Capture*>& captures() {
  static auto* v = new std::vector<Capture*>;
  return *v;
}

// True while this thread runs the web callback, so that lines logged from inside it do not call it
// again.
thread_local bool t_in_web_sink = false;

bool within(Level level, std::uint8_t limit) { return static_cast<std::uint8_t>(level) <= limit; }

std::optional<std::uint8_t> parse_level(std::string_view s) {
  const std::string l = utils::to_lower_ascii(s);
  // 0 is a valid limit, distinct from nullopt for an unknown word, so callers must test the
  // optional and not its value.
  if (l == "off") return 0;
  if (l == "error") return 1;
  if (l == "warn") return 2;
  if (l == "info") return 3;
  if (l == "debug") return 4;
  if (l == "trace") return 5;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

using utils::trim;

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

std::string format_line(const Record& record, std::int64_t unix_seconds) {
  // Times are UTC. Second 0 with target net, level Info and message up gives
  // [1970-01-01][00:00:00][net][INFO] up; tm_year counts from 1900 and tm_mon from 0, hence the
  // additions.
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, record.target,
                     level_name(record.level), record.message);
}

// ---- EnvFilter ------------------------------------------------------------------

EnvFilter::EnvFilter() { directives_.emplace_back("", 3); }

// For example, warn,net=debug,ui yields a default of 2, net at 4 and ui, named without a level, at
// 5. A single bad directive rejects the whole value.
std::expected<EnvFilter, std::string> EnvFilter::parse(std::string_view value) {
  std::vector<std::pair<std::string, std::uint8_t>> list;
  auto put = [&](std::string target, std::uint8_t level) {
    // A repeated target overwrites its earlier level, so the last one wins.
    for (auto& d : list)
      if (d.first == target) {
        d.second = level;
        return;
      }
    list.emplace_back(std::move(target), level);
  };
  std::size_t pos = 0;
  while (pos <= value.size()) {
    std::size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view part = trim(value.substr(pos, comma - pos));
    pos = comma + 1;
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto lv = parse_level(part)) {
        put("", *lv);
      } else if (valid_target(part)) {
        put(std::string(part), 5);
      } else {
        return std::unexpected(fmt::format("invalid directive \"{}\": not a level or a target", part));
      }
      continue;
    }
    std::string_view target = trim(part.substr(0, eq));
    std::string_view level = trim(part.substr(eq + 1));
    if (!valid_target(target))
      return std::unexpected(fmt::format("invalid directive \"{}\": bad target", part));
    auto lv = parse_level(level);
    if (!lv)
      return std::unexpected(fmt::format("invalid directive \"{}\": unknown level \"{}\"", part, level));
    put(std::string(target), *lv);
  }
  EnvFilter f;
  // Drops the constructor's info default: with net=debug alone, targets that do not start with net
  // get 0 from max_level_for().
  f.directives_ = std::move(list);
  // Reached when the value holds nothing but commas and blanks; errors still get through.
  if (f.directives_.empty()) f.directives_.emplace_back("", 1);
  // Longest target first lets max_level_for() stop at its first match: with
  // net=warn,net::tls=debug the target net::tls::io gets 4, not 2.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return f;
}

EnvFilter EnvFilter::from_value(const std::optional<std::string>& raw, std::string* warning) {
  // Unset, non-UTF-8 and blank values give the default without a warning; only a parse failure
  // fills it, and warning may be null.
  if (!raw || !utils::is_valid_utf8(*raw) || trim(*raw).empty()) return EnvFilter();
  auto parsed = parse(*raw);
  if (parsed) return std::move(*parsed);
  if (warning)
    *warning = fmt::format(
        "Ignoring invalid {} value {:?}: {}; falling back to info-level console logging",
        kEnvFilterVariable, *raw, parsed.error());
  return EnvFilter();
}

EnvFilter EnvFilter::from_env(std::string* warning) {
  return from_value(utils::env_raw(kEnvFilterVariable), warning);
}

std::uint8_t EnvFilter::max_level_for(std::string_view target) const {
  // Plain prefix match, not by segment: net also covers network.
  for (const auto& d : directives_)
    if (target.starts_with(d.first)) return d.second;
  return 0;
}

std::uint8_t EnvFilter::max_level() const {
  std::uint8_t m = 0;
  for (const auto& d : directives_) m = std::max(m, d.second);
  return m;
}

// ---- Controls -----------------------------------------------------------------

void set_file_log_level(std::uint8_t level) {
  g_file_level.store(std::min<std::uint8_t>(level, 5), std::memory_order_relaxed);
}
std::uint8_t file_log_level() { return g_file_level.load(std::memory_order_relaxed); }
void set_webview_logging(bool on) { g_webview.store(on, std::memory_order_relaxed); }
bool webview_logging() { return g_webview.load(std::memory_order_relaxed); }

bool enabled(Level level, std::string_view target) {
  (void)target;
  // A coarse test that may pass records write() later drops: g_console_max is the highest level
  // over all directives, whatever the target. A live capture takes every level.
  if (g_capture_count.load(std::memory_order_relaxed) > 0) return true;
  return within(level, g_console_max.load(std::memory_order_relaxed)) ||
         within(level, g_file_level.load(std::memory_order_relaxed));
}

// ---- Targets --------------------------------------------------------------------

void init(Config config) {
  std::lock_guard<std::mutex> lk(targets_mu());
  Targets& t = targets();
  t.console = config.console;
  t.console_to_stderr = config.console_to_stderr;
  t.console_filter = std::move(config.console_filter);
  t.file.reset();
  if (!config.log_dir.empty())
    t.file = std::make_unique<FileSink>(std::filesystem::path(config.log_dir) / kLogFileName);
  t.web = std::move(config.web_sink);
  t.clock = config.clock ? std::move(config.clock) : utils::real_clock_ptr();
  g_console_max.store(t.console ? t.console_filter.max_level() : 0, std::memory_order_relaxed);
}

// write() calls a copy of the callback outside the lock, so the old one may still be running after
// this returns.
void set_web_sink(std::function<void(const Record&)> sink) {
  std::lock_guard<std::mutex> lk(targets_mu());
  targets().web = std::move(sink);
}

void shutdown() {
  std::lock_guard<std::mutex> lk(targets_mu());
  Targets& t = targets();
  t.console = false;
  t.file.reset();
  t.web = nullptr;
  g_console_max.store(0, std::memory_order_relaxed);
}

void close_console() {
  std::lock_guard<std::mutex> lk(targets_mu());
  targets().console = false;
  g_console_max.store(0, std::memory_order_relaxed);
}

void write(Record record) {
  if (g_capture_count.load(std::memory_order_relaxed) > 0) {
    std::lock_guard<std::mutex> lk(captures_mu());
    // Holding captures_mu() keeps the captures alive during the loop, since their destructor needs
    // the same mutex to leave the list.
    for (Capture* c : captures()) c->push(record);
  }
  std::function<void(const Record&)> web;
  {
    std::lock_guard<std::mutex> lk(targets_mu());
    Targets& t = targets();
    const bool to_console = t.console && t.console_filter.admits(record.level, record.target);
    const bool to_file = t.file && within(record.level, file_log_level());
    if (to_console || to_file) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                            (t.clock ? t.clock->system_now() : std::chrono::system_clock::now())
                                .time_since_epoch())
                            .count();
      std::string line = format_line(record, secs);
      line.push_back('\n');
      if (to_console) {
        std::FILE* out = t.console_to_stderr ? stderr : stdout;
        std::fwrite(line.data(), 1, line.size(), out);
        std::fflush(out);
      }
      if (to_file) t.file->append(line);
    }
    // The callback shares the file's level limit even when no file is set. It is copied here and
    // called after the lock is released, so it can itself log or set a sink without deadlock.
    if (t.web && webview_logging() && within(record.level, file_log_level()) && !t_in_web_sink)
      web = t.web;
  }
  if (web) {
    t_in_web_sink = true;
    // Exceptions are swallowed so that logging does not fail its caller and the flag is reset
    // below.
    try {
      web(record);
    } catch (...) {
    }
    t_in_web_sink = false;
  }
}

// ---- Capture --------------------------------------------------------------------

Capture::Capture() {
  std::lock_guard<std::mutex> lk(captures_mu());
  captures().push_back(this);
  g_capture_count.fetch_add(1, std::memory_order_relaxed);
}

Capture::~Capture() {
  std::lock_guard<std::mutex> lk(captures_mu());
  auto& v = captures();
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
  g_capture_count.fetch_sub(1, std::memory_order_relaxed);
}

void Capture::push(const Record& r) {
  std::lock_guard<std::mutex> lk(mu_);
  records_.push_back(r);
}

std::vector<Record> Capture::records() const {
  std::lock_guard<std::mutex> lk(mu_);
  return records_;
}

bool Capture::contains(std::string_view text) const {
  std::lock_guard<std::mutex> lk(mu_);
  // Searches the message only, not the target; an empty text matches any record.
  for (const auto& r : records_)
    if (r.message.find(text) != std::string::npos) return true;
  return false;
}

bool Capture::contains(Level level, std::string_view text) const {
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& r : records_)
    if (r.level == level && r.message.find(text) != std::string::npos) return true;
  return false;
}

void Capture::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  records_.clear();
}

}  // namespace velto::log
