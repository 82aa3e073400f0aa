#include "platform/shell/store/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "platform/shell/paths.hpp"
#include "utils/files.hpp"
#include "utils/in_flight.hpp"
#include "utils/utf8.hpp"

namespace velto::shell {

namespace fs = std::filesystem;

namespace {

std::mutex g_registry_mu;
std::map<std::string, std::weak_ptr<Store>>& registry() {
  static std::map<std::string, std::weak_ptr<Store>> r;
  return r;
}
// Stores stay alive for the life of the process, like the shell's service.
std::map<std::string, std::shared_ptr<Store>>& keep_alive() {
  static std::map<std::string, std::shared_ptr<Store>> r;
  return r;
}

// The folders on the way are resolved (a data folder reached through a link
// is the same folder); the file's own name is not: a store file that is, or
// becomes, a symbolic link is still the file of the same store.
std::string registry_key(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  const fs::path name = abs.filename();
  if (name.empty() || name == "." || name == "..") {
    fs::path canon = fs::weakly_canonical(abs, ec);
    return (ec ? abs : canon).lexically_normal().string();
  }
  fs::path folder = fs::weakly_canonical(abs.parent_path(), ec);
  if (ec) folder = abs.parent_path();
  return (folder.lexically_normal() / name).string();
}

// Reads the whole file. Missing: nullopt. Any other failure: error.
std::expected<std::optional<std::string>, StoreError> read_file(const fs::path& path) {
  auto text = utils::read_regular_file(path, Store::kMaxFileBytes);
  if (!text) return std::unexpected(StoreError{text.error().error, std::move(text.error().message)});
  return std::move(*text);
}

Store::FileIdentity identity_of(const struct stat& st) {
  return Store::FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                             static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                             static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// What identifies the regular file at `path` now; nothing when there is no
// regular file there (none, a link, a pipe, ...).
std::optional<Store::FileIdentity> regular_file_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

// Whether `text` is a JSON object read whole: valid UTF-8 that parses as an
// object, nothing recovered or left out.
bool whole_object(std::string_view text) {
  if (!json::is_valid_utf8(text)) return false;
  auto parsed = json::Value::parse(text);
  return parsed && parsed->is_object();
}

// Replaces `target` with `bytes` the way utils::write_file_atomically does
// (a flushed sibling temporary file of mode 0600 renamed over it, then the
// folder flushed) and returns what identifies the new file. That is taken
// from the temporary file before the rename (a rename keeps the inode, size
// and time of last change), so a file another process renames over it right
// after is never taken for this one.
std::expected<Store::FileIdentity, StoreError> write_file_atomically(const fs::path& target, std::string_view bytes) {
  const fs::path dir = target.parent_path();
  {
    std::error_code ec;
    fs::create_directories(dir, ec);
  }
  auto temporary = utils::write_temporary_beside(target, bytes, 0600);
  if (!temporary) return std::unexpected(StoreError{temporary.error().error, std::move(temporary.error().message)});
  struct stat st {};
  if (::lstat(temporary->c_str(), &st) != 0 || ::rename(temporary->c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary->c_str());
    return std::unexpected(StoreError{err, "cannot replace " + target.string() + ": " + std::strerror(err)});
  }
  if (auto synced = utils::sync_directory(dir); !synced)
    return std::unexpected(StoreError{synced.error().error, std::move(synced.error().message)});
  return identity_of(st);
}

// The number of a copy kept aside of `file_name` named `name`: 1 for
// "<file_name>.bak", n for "<file_name>.<n>.bak" (n written without leading
// zeros, from 1); nothing for any other name.
std::optional<std::uint64_t> aside_number(std::string_view file_name, std::string_view name) {
  if (!name.starts_with(file_name)) return std::nullopt;
  const std::string_view rest = name.substr(file_name.size());
  if (rest == ".bak") return 1;
  if (rest.size() < 6 || rest.front() != '.' || !rest.ends_with(".bak")) return std::nullopt;
  const std::string_view digits = rest.substr(1, rest.size() - 5);
  if (digits.front() == '0') return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Tries to give a new copy of `file` the name `plan_aside` picks, with
// `make` (which fails with EEXIST when the name is taken), until a name is
// free, then removes the copies past the bound.
constexpr int kAsideAttempts = 100;

template <class Make>
std::expected<KeptAside, StoreError> put_aside(const fs::path& file, Make&& make) {
  const fs::path folder = file.parent_path();
  const std::string file_name = file.filename().string();
  for (int attempt = 0; attempt < kAsideAttempts; ++attempt) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    if (ec)
      return std::unexpected(StoreError{ec.value(), "cannot keep a copy of " + file.string() + ": cannot list " +
                                                        folder.string() + ": " + ec.message()});
    const AsidePlan plan = plan_aside(file_name, names);
    if (!plan.name)
      return std::unexpected(
          StoreError{EEXIST, "cannot keep a copy of " + file.string() + ": no number is left for its name"});
    const fs::path candidate = folder / *plan.name;
    if (auto made = make(candidate); !made) {
      if (made.error().error_number == EEXIST) continue;  // taken meanwhile: the next number
      return std::unexpected(made.error());
    }
    KeptAside kept{candidate, {}};
    for (const auto& old : plan.removed) {
      const fs::path p = folder / old;
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) continue;
      if (::unlink(p.c_str()) == 0) kept.removed.push_back(p);
    }
    return kept;
  }
  return std::unexpected(
      StoreError{EEXIST, "cannot keep a copy of " + file.string() + ": every name tried was taken meanwhile"});
}

// Keeps `bytes` aside as a new copy of `file`.
std::expected<KeptAside, StoreError> copy_aside(const fs::path& file, std::string_view bytes) {
  auto temporary = utils::write_temporary_beside(fs::path(file.string() + ".bak"), bytes, 0600);
  if (!temporary) return std::unexpected(StoreError{temporary.error().error, std::move(temporary.error().message)});
  auto kept = put_aside(file, [&](const fs::path& to) -> std::expected<void, StoreError> {
    auto moved = utils::move_into_place(*temporary, to, utils::Replace::Never);
    if (!moved) return std::unexpected(StoreError{moved.error().error, std::move(moved.error().message)});
    return {};
  });
  if (!kept) ::unlink(temporary->c_str());
  return kept;
}

// Keeps the link `file` aside as a new link with its target.
std::expected<KeptAside, StoreError> copy_link_aside(const fs::path& file) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(file, ec);
  if (ec) return std::unexpected(StoreError{ec.value(), "cannot read the link " + file.string() + ": " + ec.message()});
  auto kept = put_aside(file, [&](const fs::path& to) -> std::expected<void, StoreError> {
    std::error_code e;
    fs::create_symlink(target, to, e);
    if (e)
      return std::unexpected(StoreError{e.value(), "cannot keep the link " + file.string() + " as " + to.string() +
                                                       ": " + e.message()});
    return {};
  });
  if (kept) (void)utils::sync_directory(file.parent_path());
  return kept;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index just past the string that starts at `i` (text[i] == '"'), or npos
// when the text ends inside it.
std::size_t skip_string(std::string_view text, std::size_t i) {
  ++i;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '"') return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

// End of the value that starts at `i`: the index of the ',' or the closing
// bracket that ends it at nesting level 0, or text.size() when the text ends
// first. A closing bracket of the wrong kind closes the nearest opener of its
// kind inside the value, or, when there is none, ends the value.
std::size_t scan_value(std::string_view text, std::size_t i) {
  std::string open;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      std::size_t e = skip_string(text, i);
      if (e == std::string_view::npos) return text.size();
      i = e;
      continue;
    }
    if (c == '{' || c == '[') {
      open.push_back(c);
    } else if (c == '}' || c == ']') {
      char opener = c == '}' ? '{' : '[';
      auto at = open.rfind(opener);
      if (at == std::string::npos) return i;
      open.resize(at);
    } else if (c == ',' && open.empty()) {
      return i;
    }
    ++i;
  }
  return text.size();
}

std::optional<json::Object> recover_members(std::string_view text, int levels) {
  std::size_t i = 0;
  while (i < text.size() && is_ws(text[i])) ++i;
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  json::Object out;
  while (i < text.size()) {
    while (i < text.size() && (is_ws(text[i]) || text[i] == ',')) ++i;
    if (i >= text.size() || text[i] == '}') break;
    if (text[i] != '"') {
      // Not a key: skip the broken text up to the next separator.
      std::size_t e = scan_value(text, i);
      if (e >= text.size() || text[e] == '}') break;
      i = e + 1;
      continue;
    }
    std::size_t key_end = skip_string(text, i);
    if (key_end == std::string_view::npos) break;
    auto key = json::Value::parse(text.substr(i, key_end - i));
    i = key_end;
    while (i < text.size() && is_ws(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') {
      std::size_t e = scan_value(text, i);
      if (e >= text.size() || text[e] == '}') break;
      i = e + 1;
      continue;
    }
    ++i;
    std::size_t value_end = scan_value(text, i);
    std::string_view span = text.substr(i, value_end - i);
    if (key && key->is_string()) {
      auto value = json::Value::parse(span);
      if (value) {
        out.insert_or_assign(*key->as_string(), std::move(*value));
      } else if (levels > 0) {
        if (auto inner = recover_members(span, levels - 1)) {
          out.insert_or_assign(*key->as_string(), json::Value(std::move(*inner)));
        }
      }
    }
    i = value_end;
    if (i < text.size() && text[i] == '}') break;
    if (i < text.size()) ++i;  // ','
  }
  return out;
}

}  // namespace

std::optional<json::Object> recover_object_members(std::string_view text) {
  return recover_members(text, 1);
}

AsidePlan plan_aside(std::string_view file_name, const std::vector<std::string>& present, std::size_t keep) {
  // Oldest first: by number, "<name>.bak" before a "<name>.1.bak".
  std::vector<std::tuple<std::uint64_t, bool, std::string>> found;
  for (const auto& name : present)
    if (auto n = aside_number(file_name, name)) found.emplace_back(*n, name.size() != file_name.size() + 4, name);
  std::sort(found.begin(), found.end());
  // Numbers that run unbroken up to the largest there is cannot be followed
  // by another: they are stray names, not this program's copies (it would
  // take that many copies to get there), and are left out. The copies are
  // found[0, usable).
  std::size_t usable = found.size();
  std::uint64_t run_needs = UINT64_MAX;  // the number that would lengthen the run downwards
  while (usable > 0) {
    const std::uint64_t n = std::get<0>(found[usable - 1]);
    if (n == run_needs) {
      run_needs = n - 1;
    } else if (usable == found.size() || n != std::get<0>(found[usable])) {
      break;  // below the run, or no run at all
    }
    --usable;  // in the run (or the same number again: "<name>.bak" and "<name>.1.bak")
  }
  AsidePlan plan;
  if (usable == 0) {
    if (run_needs == 0) return plan;  // every number from 1 up is taken
    plan.name = std::string(file_name) + ".bak";
  } else {
    // Below the run, so one more is free and has a number.
    plan.name = std::string(file_name) + "." + std::to_string(std::get<0>(found[usable - 1]) + 1) + ".bak";
  }
  // The new copy is the newest of all.
  const std::size_t total = usable + 1;
  for (std::size_t i = 0; i + keep < total && i < usable; ++i) plan.removed.push_back(std::get<2>(found[i]));
  return plan;
}

// ---- Store directory ----------------------------------------------------------

namespace {
std::mutex g_dir_mu;
fs::path g_store_dir;
}  // namespace

void set_store_directory(fs::path dir) {
  std::lock_guard lock(g_dir_mu);
  g_store_dir = std::move(dir);
}

fs::path store_directory() {
  {
    std::lock_guard lock(g_dir_mu);
    if (!g_store_dir.empty()) return g_store_dir;
  }
  // Never a shared folder such as /tmp: without a home folder there is no
  // store directory, and relative stores cannot be opened.
  auto dir = platform::shell::user_data_dir();
  return dir ? *dir : fs::path();
}

fs::path resolve_store_path(const fs::path& path) {
  if (path.is_absolute()) return path;
  return store_directory() / path;
}

// ---- Store ---------------------------------------------------------------------

Store::Store(fs::path path) : path_(std::move(path)) {}

std::expected<std::shared_ptr<Store>, StoreError> Store::open(const fs::path& given) {
  const fs::path path = resolve_store_path(given);
  if (!path.is_absolute())
    return std::unexpected(StoreError{0, "no data folder for the store " + given.string() +
                                             ": " + platform::shell::kHomeUnset});
  std::string key = registry_key(path);
  std::lock_guard lock(g_registry_mu);
  if (auto it = registry().find(key); it != registry().end()) {
    if (auto s = it->second.lock()) return s;
  }
  auto store = std::make_shared<Store>(path);
  if (auto loaded = store->load(); !loaded) return std::unexpected(loaded.error());
  registry()[key] = store;
  keep_alive()[key] = store;
  return store;
}

void Store::forget_all() {
  std::lock_guard lock(g_registry_mu);
  registry().clear();
  keep_alive().clear();
}

StoreLoad Store::load_state() const {
  std::lock_guard lock(mu_);
  return state_;
}

Store::Asides Store::asides() const {
  std::lock_guard lock(mu_);
  return asides_;
}

void Store::note_aside(KeptAside kept) {
  ++asides_.count;
  asides_.last = std::move(kept);
  backed_up_ = true;
}

std::expected<void, StoreError> Store::load() {
  // Taken before the read: a file that changes while it is read differs
  // from it at the next write, which then reads it again.
  const std::optional<FileIdentity> seen = regular_file_at(path_);
  auto text = read_file(path_);
  if (!text) return std::unexpected(text.error());
  unkept_.reset();
  if (!*text) {
    state_ = StoreLoad::Missing;
    seen_.reset();
    return {};
  }
  seen_ = seen;
  std::string_view raw = **text;
  bool repaired = false;
  std::string fixed;
  if (!json::is_valid_utf8(raw)) {
    fixed = utils::to_valid_utf8(raw);
    raw = fixed;
    repaired = true;
  }
  auto parsed = json::Value::parse(raw);
  if (parsed && parsed->is_object()) {
    data_ = std::move(*parsed->as_object());
    state_ = repaired ? StoreLoad::Repaired : StoreLoad::Clean;
  } else if (auto members = parsed ? std::nullopt : recover_object_members(raw)) {
    data_ = std::move(*members);
    state_ = StoreLoad::Repaired;
  } else {
    data_.clear();
    state_ = StoreLoad::Unreadable;
  }
  // The damaged bytes as read are what is kept aside before a write
  // replaces them.
  if (state_ != StoreLoad::Clean) unkept_ = std::move(**text);
  return {};
}

std::optional<json::Value> Store::get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, StoreError> Store::set(std::string key, json::Value value) {
  std::lock_guard lock(mu_);
  std::optional<json::Value> previous;
  auto it = data_.find(key);
  if (it != data_.end()) previous = std::move(it->second);
  data_.insert_or_assign(key, std::move(value));
  auto w = write_locked();
  if (!w) {
    if (previous) data_.insert_or_assign(key, std::move(*previous));
    else data_.erase(key);
  }
  return w;
}

std::expected<void, StoreError> Store::remove(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return {};
  json::Value previous = std::move(it->second);
  data_.erase(it);
  auto w = write_locked();
  if (!w) data_.insert_or_assign(std::string(key), std::move(previous));
  return w;
}

json::Object Store::entries() const {
  std::lock_guard lock(mu_);
  return data_;
}

std::uint64_t Store::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

std::expected<void, StoreError> Store::replace(json::Object members) {
  std::lock_guard lock(mu_);
  json::Object previous = std::move(data_);
  data_ = std::move(members);
  auto w = write_locked();
  if (!w) data_ = std::move(previous);
  return w;
}

std::expected<void, StoreError> Store::save() {
  std::lock_guard lock(mu_);
  return write_locked();
}

std::expected<void, StoreError> Store::reload() {
  std::lock_guard lock(mu_);
  json::Object previous = std::move(data_);
  const StoreLoad previous_state = state_;
  data_.clear();
  auto r = load();
  if (!r) {
    data_ = std::move(previous);
    state_ = previous_state;
    return r;
  }
  written_ = backed_up_ = false;
  ++generation_;
  return {};
}

std::expected<void, StoreError> Store::backup_original() {
  std::lock_guard lock(mu_);
  if (backed_up_ || written_ || state_ == StoreLoad::Missing) return {};
  if (!unkept_ && seen_ && regular_file_at(path_) == seen_) {
    // A file the store read whole, still the one it read: kept as it is,
    // read again as long as it stays that file.
    auto text = read_file(path_);
    if (!text) return std::unexpected(text.error());
    if (*text && regular_file_at(path_) == seen_) unkept_ = std::move(**text);
  }
  auto kept = keep_aside_before_write_locked();
  if (kept) backed_up_ = true;
  return kept;
}

std::expected<void, StoreError> Store::keep_link_aside_locked() {
  // The link itself is kept aside (a link to the same place); what it
  // points to is never read into the copy. A write that failed after the
  // copy was made leaves the link in place: the copy made then still
  // stands for it, so retries do not crowd out older copies.
  if (asides_.last) {
    std::error_code a, b;
    const fs::path kept_target = fs::read_symlink(asides_.last->path, a);
    const fs::path target = fs::read_symlink(path_, b);
    if (!a && !b && kept_target == target) {
      backed_up_ = true;
      return {};
    }
  }
  auto kept = copy_link_aside(path_);
  if (!kept) return std::unexpected(kept.error());
  note_aside(std::move(*kept));
  return {};
}

std::expected<void, StoreError> Store::keep_unkept_locked() {
  if (!unkept_) return {};
  auto kept = copy_aside(path_, *unkept_);
  if (!kept) return std::unexpected(kept.error());
  unkept_.reset();
  note_aside(std::move(*kept));
  return {};
}

// How often a file that changes while it is read is read again before a
// write gives up.
constexpr int kReadAttempts = 5;

std::expected<void, StoreError> Store::keep_aside_before_write_locked() {
  for (int attempt = 0;; ++attempt) {
    struct stat st {};
    // Nothing there, or nothing to look at (the write says why).
    if (::lstat(path_.c_str(), &st) != 0) return {};
    // A write never goes through a link, whenever the link took the file's
    // place: the link itself is kept aside and the store is written in its
    // place; without that copy, no write.
    if (S_ISLNK(st.st_mode)) return keep_link_aside_locked();
    // No file (a named pipe, ...): the write takes its place.
    if (!S_ISREG(st.st_mode)) return {};
    const FileIdentity now = identity_of(st);
    // The file as the store last read or wrote it: kept aside when it was
    // damaged and has no copy yet; without that copy, no write.
    if (seen_ == now) return keep_unkept_locked();
    // Another file since: what it holds now decides. A damaged one is kept
    // aside as read; a valid one is written over without a copy.
    if (attempt == kReadAttempts)
      return std::unexpected(
          StoreError{EAGAIN, "cannot keep a copy of " + path_.string() + ": it changed each time it was read"});
    auto text = read_file(path_);
    if (regular_file_at(path_) != now) continue;  // changed while it was read: look again
    if (!text) return std::unexpected(text.error());
    if (!*text) continue;
    seen_ = now;
    unkept_.reset();
    if (!whole_object(**text)) unkept_ = std::move(**text);
    return keep_unkept_locked();
  }
}

std::expected<void, StoreError> Store::write_locked() {
  // A write begun is finished before an orderly end of the program.
  const auto hold = utils::in_flight::hold("a write of " + path_.filename().string());
  if (auto kept = keep_aside_before_write_locked(); !kept) return kept;
  json::Writer writer(json::Form::Pretty);
  writer.begin_object();
  for (const auto& [key, value] : data_) {
    writer.key(key);
    writer.write_value(value);
  }
  writer.end_object();
  const std::string text = writer.take();
  // What could not be read back is never written: the file keeps its last
  // readable content.
  if (text.size() > kMaxFileBytes)
    return std::unexpected(StoreError{
        EFBIG, "cannot write " + path_.string() + ": it would take " + std::to_string(text.size()) +
                   " bytes, more than the " + std::to_string(kMaxFileBytes) + " bytes a store is read back with"});
  auto w = write_file_atomically(path_, text);
  if (!w) return std::unexpected(w.error());
  written_ = true;
  seen_ = *w;
  unkept_.reset();
  ++generation_;
  return {};
}

}  // namespace velto::shell
