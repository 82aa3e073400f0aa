/*
 * Creates, reads and replaces files with POSIX calls and turns a failing errno into a message with
 * the path. Replacing runs from create_temporary_beside through write_temporary_beside to a rename
 * and sync_directory, and that order must hold for a crash to leave whole content. The temporary
 * file lies beside its target because rename can't cross file systems. Error paths save errno
 * before close or unlink can overwrite it.
 */
#include "utils/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "utils/fd_io.hpp"

namespace velto::utils {

namespace fs = std::filesystem;

namespace {

FileError file_error(int err, std::string_view what, const fs::path& path) {
  return FileError{err, std::string(what) + " " + path.string() + ": " + std::strerror(err)};
}

// A bare "a.txt" has an empty parent, which can't be opened, so it becomes "."; "/x/y" gives "/x".
fs::path folder_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// What a path holds that is neither a regular file nor a folder.
const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "something else";
}

// Flushes `fd` to the disk; EINVAL and EROFS mean the file system has nothing
// to flush (a pipe-backed or read-only mount) and are not failures.
bool flushed(int fd) { return ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS; }

}  // namespace

std::expected<fs::path, ExclusiveFileError> create_exclusive_file(const fs::path& folder, std::string_view stem,
                                                                 std::string_view ext, unsigned attempts,
                                                                 unsigned mode) {
  // This is the result when the names run out; with zero attempts the path stays empty.
  ExclusiveFileError failure{EEXIST, {}};
  for (unsigned n = 0; n < attempts; ++n) {
    std::string name(stem);
    if (n > 0) name += "-" + std::to_string(n);
    name += ext;
    failure.path = folder / name;
    // O_EXCL makes the check and the creation one step, so two processes can't both get the same
    // name. The umask still applies to mode.
    const int fd = ::open(failure.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd >= 0) {
      ::close(fd);
      return failure.path;
    }
    // Only a taken name is worth another try; an error such as a missing folder ends the search at
    // once.
    if (errno != EEXIST) {
      failure.error = errno;
      return std::unexpected(failure);
    }
  }
  return std::unexpected(failure);
}

std::expected<std::optional<std::string>, FileError> read_regular_file(const fs::path& path,
                                                                      std::uintmax_t max_bytes, Links links) {
  // O_NONBLOCK: a FIFO at the path cannot hold the open.
  const int fd = ::open(path.c_str(),
                        O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::Refuse ? O_NOFOLLOW : 0));
  if (fd < 0) {
    const int err = errno;
    // A missing parent folder also gives ENOENT, as does a followed link whose target is gone, so
    // both count as nothing there.
    if (err == ENOENT) return std::optional<std::string>{};
    struct stat st {};
    // ELOOP can also come from a cycle of links among the parent folders, so lstat confirms that
    // the last component is itself a link before the message says so.
    if (err == ELOOP && links == Links::Refuse && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(FileError{
          ELOOP, "cannot read " + path.string() + ": it is a symbolic link, which is not followed here"});
    return std::unexpected(file_error(err, "cannot open", path));
  }
  struct stat st {};
  // Asks about the open descriptor, not the path, so the checks below hold for the file being read
  // even if the path is renamed meanwhile.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(file_error(err, "cannot read", path));
  }
  // A folder opens without error when read-only, so it has to be caught here.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return std::unexpected(file_error(EISDIR, "cannot read", path));
    return std::unexpected(FileError{
        EINVAL, "cannot read " + path.string() + ": it is " + kind_of(st.st_mode) + ", not a regular file"});
  }
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return std::unexpected(file_error(EFBIG, "cannot read", path));
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(file_error(err, "cannot read", path));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The file may grow after fstat, so the limit is tested again after each chunk. With a limit
    // of 10, exactly 10 bytes pass and 11 fail; the text exceeds the limit by at most one buffer.
    if (text.size() > max_bytes) {
      ::close(fd);
      return std::unexpected(file_error(EFBIG, "cannot read", path));
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

std::expected<void, FileError> sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(file_error(errno, "cannot open", dir));
  const bool ok = flushed(fd);
  const int err = errno;
  ::close(fd);
  if (!ok) return std::unexpected(file_error(err, "cannot flush", dir));
  return {};
}

std::expected<Temporary, FileError> create_temporary_beside(const fs::path& target) {
  std::string name = target.string() + ".tmp-XXXXXX";
  // mkostemp writes the chosen letters over the Xs in name itself, so the path is built from it
  // only afterwards.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(file_error(errno, "cannot create a temporary file for", target));
  return Temporary{fd, fs::path(std::move(name))};
}

std::expected<fs::path, FileError> write_temporary_beside(const fs::path& target, std::string_view bytes,
                                                         unsigned mode) {
  auto temporary = create_temporary_beside(target);
  if (!temporary) return std::unexpected(temporary.error());
  const int fd = temporary->fd;
  const char* name = temporary->path.c_str();
  // Callers pass errno by value, so it is captured before close and unlink run. name points into
  // temporary->path, which must not be moved while this can still be called.
  auto fail = [&](int err, std::string_view what) {
    ::close(fd);
    ::unlink(name);
    return std::unexpected(file_error(err, what, target));
  };
  // fchmod ignores the umask, so the file gets exactly mode, and it gets it before any content is
  // written.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errno, "cannot set the mode of");
  if (auto w = write_all(fd, bytes); !w) return fail(w.error(), "cannot write");
  if (!flushed(fd)) return fail(errno, "cannot flush");
  // Some file systems report a delayed write error only at close. This path doesn't use fail,
  // which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(name);
    return std::unexpected(file_error(err, "cannot write", target));
  }
  return std::move(temporary->path);
}

std::expected<void, FileError> write_file_atomically(const fs::path& target, std::string_view bytes, unsigned mode) {
  const fs::path dir = folder_of(target);
  {
    // ec is not examined: if the folder is still missing, creating the temporary file fails and
    // reports it.
    std::error_code ec;
    fs::create_directories(dir, ec);
  }
  auto temporary = write_temporary_beside(target, bytes, mode);
  if (!temporary) return std::unexpected(temporary.error());
  if (::rename(temporary->c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary->c_str());
    return std::unexpected(file_error(err, "cannot replace", target));
  }
  return sync_directory(dir);
}

std::expected<void, FileError> move_into_place(const fs::path& from, const fs::path& to, Replace replace) {
  {
    // A read-only descriptor is enough, as fsync flushes the file's data whichever descriptor
    // wrote it.
    const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(file_error(errno, "cannot open", from));
    const bool ok = flushed(fd);
    const int err = errno;
    ::close(fd);
    if (!ok) return std::unexpected(file_error(err, "cannot flush", from));
  }
  if (replace == Replace::Allow) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(file_error(errno, "cannot rename to", to));
  } else if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    // An existing name gives EEXIST and returns here. EINVAL (flag not supported) and ENOSYS (call
    // not supported) go on to the hard link.
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(file_error(errno, "cannot rename to", to));
    // File systems without the flag: a hard link fails on an existing name.
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(file_error(errno, "cannot rename to", to));
    ::unlink(from.c_str());
  }
  // The new name is flushed before the removal of the old one, so a crash between the two can't
  // lose both.
  if (auto s = sync_directory(folder_of(to)); !s) return s;
  if (folder_of(from) != folder_of(to)) return sync_directory(folder_of(from));
  return {};
}

std::vector<std::string> remove_leftover_temporaries(const fs::path& dir, fs::file_time_type before) {
  std::vector<std::string> removed;
  std::error_code ec;
  // A folder that can't be opened gives an empty list, and an error while stepping ends the scan
  // with what was removed so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto at = name.rfind(".tmp-");
    // The mark has 5 characters and the suffix 6, hence 11: "cfg.json.tmp-aB3dE9" has the mark at
    // 8 and a length of 19. A mark at 0 has no name before it. This must stay in step with the
    // template in create_temporary_beside.
    if (at == std::string::npos || at == 0 || name.size() != at + 11) continue;
    const std::string_view suffix = std::string_view(name).substr(at + 5);
    if (!std::all_of(suffix.begin(), suffix.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
      continue;
    std::error_code e;
    // is_regular_file looks through links, so a link to a regular file needs the second test to be
    // skipped.
    if (!it->is_regular_file(e) || it->is_symlink(e)) continue;
    const auto changed = fs::last_write_time(it->path(), e);
    if (e || changed >= before) continue;
    // remove gives false when the file is already gone, so the list holds only what this call
    // deleted.
    if (fs::remove(it->path(), e) && !e) removed.push_back(name);
  }
  return removed;
}

}  // namespace velto::utils
