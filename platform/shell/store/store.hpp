#pragma once
// The shell's key-value store service: one JSON object per file, kept in
// memory, written through on every change.
//
// - `Store::open(path)` gives the one in-memory store of that file in this
//   process (later opens of the same path share it, the folders on the way
//   resolved, the file's own name not followed: a file that becomes a
//   symbolic link while the program runs is still the same store, which
//   keeps what it holds). A relative path names a file in the store
//   directory (the application's data folder). A file that is a link when
//   the store is opened is read through the link. A missing file is an
//   empty store. A file that cannot be read because of an I/O error (a
//   directory, no permission, EIO, ...) fails the open and is never written
//   over; the next open tries again.
// - A file whose text is not a JSON object is recovered as far as possible:
//   invalid UTF-8 is replaced by U+FFFD, and when the text still does not
//   parse (truncated, a damaged member, nesting beyond the reader's limit),
//   every member of the top object, and every member of an object member,
//   that parses on its own is kept. Such a file is kept aside once (a copy
//   of the bytes read, beside it, see below) before the first write
//   replaces it.
// - Before each write the store looks at what is at the file's place now.
//   A file that is no longer the one it last read or wrote (another file
//   renamed over it, or one changed in place: its device, inode, size or
//   time of last change differ) is read; when it is not a JSON object read
//   whole, those bytes are kept aside like a damaged file before the write
//   replaces it. A valid file written meanwhile (by hand, by another
//   process) is written over without a copy, so copies of valid files never
//   crowd out the damaged ones. A changed file that cannot be read (no
//   permission, too large, an I/O error) is not written over: the write
//   fails with the read's error. What is no file (a named pipe, ...) is
//   replaced by the write.
// - A write never goes through a symbolic link: a file that is a link when
//   the store is written (at the open, or since) is first kept aside as a
//   link to the same place (what it points to is never copied nor written),
//   and the store is written in its place; when the link cannot be kept
//   aside, nothing is written.
// - Copies kept aside never replace one another: the first is "<name>.bak",
//   the next ones "<name>.<n>.bak" with n one more than the highest number
//   beside the file ("<name>.bak" counts as 1). Names whose numbers run
//   unbroken up to the largest number there is (a stray name such as
//   "<name>.18446744073709551615.bak") are left out: the number follows the
//   highest one below them, and they are neither counted among the copies
//   nor removed. A copy is given its name only where nothing has it yet, so
//   a name another process took meanwhile gives the next number. Once a copy
//   is made, the oldest copies beyond the kKeptAsides newest are removed
//   (files and links only). `asides()` says which copy a store made last,
//   for its caller's log.
// - `set` writes the whole store as pretty JSON (two spaces) as the one
//   atomic writer does (utils/files.hpp: a sibling temporary file of mode
//   0600, flushed, renamed over the file, the folder flushed), and keeps
//   what identifies the file it wrote (taken before the rename, so a file
//   another process renames over it at once is not taken for it). A failed
//   write leaves the previous file and the previous in-memory value. A store
//   whose text would be larger than the store reads (kMaxFileBytes) is not
//   written (EFBIG, with the size in the message).
//
// Every operation may be called from any thread; each one is atomic with
// respect to the others on the same store. Operations block for file I/O only.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace velto::shell {

// The folder that relative store paths are placed in (the application's data
// folder). Until set: platform::shell::user_data_dir(), or an empty path when
// no home folder is known (relative stores then fail to open).
void set_store_directory(std::filesystem::path dir);
std::filesystem::path store_directory();
// An absolute path is kept; a relative one is placed in store_directory().
std::filesystem::path resolve_store_path(const std::filesystem::path& path);

// How many copies kept aside of one store file stay beside it.
inline constexpr std::size_t kKeptAsides = 10;

// The name of the next copy kept aside of the file `file_name`, given the
// names `present` in its folder, and the copies to remove once it is made
// (oldest first) so that `keep` remain with it. The numbers that run
// unbroken up to the largest there is take no part: the name follows the
// highest number below them. No name only when every number from 1 up is
// present (nothing to remove then).
struct AsidePlan {
  std::optional<std::string> name;
  std::vector<std::string> removed;
};
AsidePlan plan_aside(std::string_view file_name, const std::vector<std::string>& present,
                     std::size_t keep = kKeptAsides);

// A copy of the store file kept aside, and the older copies removed after it
// was made.
struct KeptAside {
  std::filesystem::path path;
  std::vector<std::filesystem::path> removed;
};

struct StoreError {
  int error_number = 0;  // errno of the failing call (0 when none)
  std::string message;   // what failed, with the path
};

// How the file looked when the store was opened.
enum class StoreLoad {
  Missing,      // no file: empty store
  Clean,        // a JSON object, read as is
  Repaired,     // damaged; the readable members were kept
  Unreadable,   // no JSON object could be recovered: empty store
};

class Store {
 public:
  // Largest file the store reads; a larger one fails the open like an I/O
  // error (it is never overwritten). Nothing larger is written either.
  static constexpr std::uintmax_t kMaxFileBytes = 256ull * 1024 * 1024;

  static std::expected<std::shared_ptr<Store>, StoreError> open(const std::filesystem::path& path);
  // Drops every open store of this process (tests; later opens read the file).
  static void forget_all();

  const std::filesystem::path& path() const { return path_; }
  StoreLoad load_state() const;

  // How many copies this store kept aside of its file, and the last one.
  struct Asides {
    std::uint64_t count = 0;
    std::optional<KeptAside> last;
  };
  Asides asides() const;

  // A copy of the value under `key`, or nothing.
  std::optional<json::Value> get(std::string_view key) const;
  // Stores `value` under `key` and writes the file.
  std::expected<void, StoreError> set(std::string key, json::Value value);
  // Removes `key` (when present) and writes the file.
  std::expected<void, StoreError> remove(std::string_view key);
  // A copy of every member.
  json::Object entries() const;
  // Counts the changes of what the store holds (a set, remove or replace
  // that was written, a reload): an equal count means an equal content.
  std::uint64_t generation() const;
  // Replaces every member by `members` and writes the file.
  std::expected<void, StoreError> replace(json::Object members);
  // Writes the file as the store holds it now.
  std::expected<void, StoreError> save();
  // Reads the file again, dropping what the store held (a read failure
  // keeps it).
  std::expected<void, StoreError> reload();

  // Keeps the file aside under a name of its own (its bytes, flushed to the
  // disk before they get the name; a link as a link), once per store (and
  // once more after a reload); nothing to do when the file was missing or
  // this store has already written it. A file that is no longer the one
  // the store read is kept aside only when it is damaged, as before a write.
  std::expected<void, StoreError> backup_original();

  explicit Store(std::filesystem::path path);  // use open()

  // What tells one file at the store's place from another: a file renamed
  // over it has another inode, one changed in place another size or time of
  // last change (in nanoseconds).
  struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t changed_seconds = 0;
    std::int64_t changed_nanoseconds = 0;
    bool operator==(const FileIdentity&) const = default;
  };

 private:
  std::expected<void, StoreError> load();
  std::expected<void, StoreError> write_locked();
  std::expected<void, StoreError> keep_aside_before_write_locked();
  std::expected<void, StoreError> keep_unkept_locked();
  std::expected<void, StoreError> keep_link_aside_locked();
  void note_aside(KeptAside kept);

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  json::Object data_;
  StoreLoad state_ = StoreLoad::Missing;
  std::uint64_t generation_ = 0;
  bool written_ = false;
  bool backed_up_ = false;
  // The regular file at the store's place as the store last read, wrote or
  // kept it aside (none: no regular file was there).
  std::optional<FileIdentity> seen_;
  // Its bytes, while it is damaged (no JSON object read whole) and not kept
  // aside yet.
  std::optional<std::string> unkept_;
  Asides asides_;
};

// Recovers what can be read from a damaged JSON object text: each member of
// the top object whose value parses on its own is kept, and an object member
// that does not parse is recovered member by member in the same way (one
// level deep). Nothing when the text does not start with an object.
std::optional<json::Object> recover_object_members(std::string_view text);

}  // namespace velto::shell
