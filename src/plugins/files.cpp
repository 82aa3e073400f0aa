/*
 * Answers file queries from pages with JSON text. full_path first turns the page's text into an
 * absolute path, then each command passes that path to the scope and works on the resolved one it
 * returns, apart from a stat that does not follow links. read_file and read_text_file share
 * read_bytes, which enforces the size limit, and differ only in how they encode the result.
 * Failures come back as message text.
 */
#include "plugins/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "json/json.hpp"
#include "utils/quote.hpp"
#include "utils/utf8.hpp"

namespace velto::plugins::files {

namespace fs = std::filesystem;

namespace {

// The error number is passed in because later calls, such as close, may overwrite errno.
std::string failure(std::string_view what, const fs::path& path, int err) {
  return "failed to " + std::string(what) + " at path: " + utils::quote_bounded(path.string(), utils::kQuotePathChars) +
         ": " + std::strerror(err);
}

std::optional<std::int64_t> millis(const struct timespec& t) {
  // A time of exactly zero is taken as unknown and becomes null. Otherwise 1 s and 500000000 ns
  // give 1500.
  if (t.tv_sec == 0 && t.tv_nsec == 0) return std::nullopt;
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void write_optional_ms(json::Writer& w, std::optional<std::int64_t> ms) {
  if (ms)
    w.write_signed(*ms);
  else
    w.write_null();
}

}  // namespace

std::expected<fs::path, std::string> full_path(std::string_view path, std::optional<std::uint64_t> base_dir,
                                               const Folders& folders) {
  fs::path p(path);
  // A base folder that cannot be resolved is an error even when the path is absolute. The join
  // keeps any ".." parts, so the result still has to pass the scope check.
  if (base_dir) {
    auto base = folders.get(*base_dir);
    if (!base) return std::unexpected(base.error());
    return p.is_absolute() ? p : *base / p;
  }
  if (!p.is_absolute())
    return std::unexpected("path must be absolute or come with a base directory: " +
                           utils::quote_bounded(path, utils::kQuotePathChars));
  return p;
}

std::expected<std::string, std::string> exists(const FsScope& scope, const fs::path& path) {
  auto real = scope.check(path);
  if (!real) return std::unexpected(real.error());
  struct stat st {};
  if (::stat(real->c_str(), &st) == 0) return std::string("true");
  // ENOTDIR means a parent in the path is not a folder, so nothing can exist there. Other errors,
  // such as a denied search, leave the answer open and are reported instead of false.
  if (errno == ENOENT || errno == ENOTDIR) return std::string("false");
  return std::unexpected(failure("check existence", path, errno));
}

std::expected<std::string, std::string> stat(const FsScope& scope, const fs::path& path, bool follow_links) {
  auto real = scope.check(path);
  if (!real) return std::unexpected(real.error());
  struct stat st {};
  // Without following, the name itself is examined (a link inside the scope
  // whose target is admitted too).
  const fs::path& target = follow_links ? *real : path.lexically_normal();
  // Only lstat can report isSymlink as true, because stat describes what the link points to.
  const int rc = follow_links ? ::stat(target.c_str(), &st) : ::lstat(target.c_str(), &st);
  if (rc != 0) return std::unexpected(failure("get information", path, errno));
  json::Writer w;
  w.begin_object();
  w.key("isFile");
  w.write_bool(S_ISREG(st.st_mode));
  w.key("isDirectory");
  w.write_bool(S_ISDIR(st.st_mode));
  w.key("isSymlink");
  w.write_bool(S_ISLNK(st.st_mode));
  w.key("size");
  w.write_unsigned(static_cast<std::uint64_t>(st.st_size));
  w.key("mtime");
  write_optional_ms(w, millis(st.st_mtim));
  w.key("atime");
  write_optional_ms(w, millis(st.st_atim));
  w.key("birthtime");
  w.write_null();
  w.key("readonly");
  // Looks at the owner's write bit alone, not at whether this process could write the file.
  w.write_bool((st.st_mode & S_IWUSR) == 0);
  w.key("fileAttributes");
  w.write_null();
  w.key("dev");
  w.write_unsigned(st.st_dev);
  w.key("ino");
  w.write_unsigned(st.st_ino);
  w.key("mode");
  w.write_unsigned(st.st_mode);
  w.key("nlink");
  w.write_unsigned(st.st_nlink);
  w.key("uid");
  w.write_unsigned(st.st_uid);
  w.key("gid");
  w.write_unsigned(st.st_gid);
  w.key("rdev");
  w.write_unsigned(st.st_rdev);
  w.key("blksize");
  w.write_unsigned(static_cast<std::uint64_t>(st.st_blksize));
  w.key("blocks");
  w.write_unsigned(static_cast<std::uint64_t>(st.st_blocks));
  w.end_object();
  return w.take();
}

std::expected<std::string, std::string> read_bytes(const FsScope& scope, const fs::path& path,
                                                   std::uint64_t max_bytes) {
  auto real = scope.check(path);
  if (!real) return std::unexpected(real.error());
  // The checked path has no links left; one put there since is not followed.
  // Opening never waits (a FIFO is refused below as not a regular file).
  const int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(failure("open file", path, errno));
  struct stat st {};
  int err = 0;
  // Examines the open descriptor rather than the path, so the checks apply to the very file that
  // is read.
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (err != 0) {
    ::close(fd);
    return std::unexpected(failure("read file", path, err));
  }
  // Refusing here keeps the reserve below within the limit. A file of exactly max_bytes is
  // accepted.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return std::unexpected("file is too large to read through a command: " + path.string() + " (" +
                           std::to_string(st.st_size) + " bytes; at most " + std::to_string(max_bytes) + ")");
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(failure("read file", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The size from fstat is only a first estimate: a file may grow while being read, or report 0
    // as many under /proc do. The buffer passes the limit by at most one 65536-byte chunk before
    // this stops it.
    if (out.size() > max_bytes) {
      ::close(fd);
      return std::unexpected("file is too large to read through a command: " + path.string() + " (at most " +
                             std::to_string(max_bytes) + " bytes)");
    }
  }
  ::close(fd);
  return out;
}

std::string bytes_json(std::string_view bytes) {
  std::string out;
  // A byte needs at most three digits and a comma, plus the two brackets, so the string never has
  // to grow: two bytes of 255 reserve 10 characters and use 9.
  out.reserve(bytes.size() * 4 + 2);
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    // Without the cast, a byte above 127 would come out negative where char is signed.
    json::append_unsigned(out, static_cast<unsigned char>(bytes[i]));
  }
  out.push_back(']');
  return out;
}

// The limit applies to the file's bytes; the reply can be about four times as long.
std::expected<std::string, std::string> read_file(const FsScope& scope, const fs::path& path) {
  auto bytes = read_bytes(scope, path);
  if (!bytes) return std::unexpected(bytes.error());
  return bytes_json(*bytes);
}

std::expected<std::string, std::string> read_text_file(const FsScope& scope, const fs::path& path) {
  auto bytes = read_bytes(scope, path);
  if (!bytes) return std::unexpected(bytes.error());
  // Invalid sequences are replaced before escaping, since JSON text must be valid Unicode.
  return json::escape_string(utils::to_valid_utf8(*bytes));
}

std::expected<std::string, std::string> read_dir(const FsScope& scope, const fs::path& path) {
  auto real = scope.check(path);
  if (!real) return std::unexpected(real.error());
  DIR* dir = ::opendir(real->c_str());
  if (dir == nullptr) return std::unexpected(failure("read directory", path, errno));
  struct Entry {
    std::string name;
    bool is_dir, is_file, is_link;
  };
  std::vector<Entry> entries;
  // The descriptor belongs to dir and is closed by closedir. Looking names up through it keeps
  // them tied to the opened folder, even if its path is renamed meanwhile.
  const int dfd = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat link {}, target {};
    // An entry that vanished since readdir is left out rather than failing the whole listing.
    if (::fstatat(dfd, e->d_name, &link, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool is_link = S_ISLNK(link.st_mode);
    // For a link, isDirectory and isFile describe its target. A broken link falls back to the link
    // itself, so both are false and isSymlink is true.
    const struct stat& st = (is_link && ::fstatat(dfd, e->d_name, &target, 0) == 0) ? target : link;
    entries.push_back({std::string(name), S_ISDIR(st.st_mode), S_ISREG(st.st_mode), is_link});
  }
  ::closedir(dir);
  // readdir gives no fixed order. Names compare by their raw bytes, so "B" comes before "a".
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  json::Writer w;
  w.begin_array();
  for (const auto& e : entries) {
    w.begin_object();
    w.key("name");
    w.write_string(utils::to_valid_utf8(e.name));
    w.key("isDirectory");
    w.write_bool(e.is_dir);
    w.key("isFile");
    w.write_bool(e.is_file);
    w.key("isSymlink");
    w.write_bool(e.is_link);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

}  // namespace velto::plugins::files
