/*
 * Turns a percent-encoded request path into an open descriptor in two passes. allow_directory()
 * stores folders in canonical form; resolve() decodes the request, looks for its parent folder in
 * that list and examines the file; open() then opens the path and checks the descriptor itself,
 * because the name may lead elsewhere by then. The folder list is the shared state, and mu_ is
 * held just while it is read or changed, not during file system calls.
 */
#include "platform/shell/asset_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "utils/hex.hpp"

namespace velto::platform::shell {

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Two characters must follow the percent sign: "%4" is refused, while "%41" has size 3,
      // passes with i = 0 and gives 'A'.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = utils::hex_digit_value(text[i + 1]), lo = utils::hex_digit_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Checked after decoding, so a raw NUL and "%00" are both refused; either would cut the path
    // short where it is passed on as a C string.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

std::string percent_encode_path(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      utils::append_hex(out, std::span(&c, 1), utils::HexCase::Upper);
    }
  }
  return out;
}

std::expected<void, std::string> AssetScope::allow_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  // The canonical form has links and dots resolved, which resolve() relies on when it compares a
  // request's parent folder with the list.
  auto canonical = std::filesystem::canonical(dir, ec);
  if (ec) return std::unexpected("cannot resolve " + dir.string() + ": " + ec.message());
  if (!std::filesystem::is_directory(canonical, ec)) return std::unexpected(dir.string() + " is not a folder");
  std::lock_guard<std::mutex> lk(mu_);
  if (std::find(dirs_.begin(), dirs_.end(), canonical) == dirs_.end()) dirs_.push_back(canonical);
  return {};
}

std::vector<std::filesystem::path> AssetScope::allowed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return dirs_;
}

std::optional<std::filesystem::path> AssetScope::resolve(std::string_view encoded_path) const {
  auto decoded = percent_decode(encoded_path);
  if (!decoded || decoded->empty() || (*decoded)[0] != '/') return std::nullopt;
  // Every component must be a plain name.
  std::vector<std::string_view> parts;
  std::string_view rest(*decoded);
  rest.remove_prefix(1);
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // A trailing slash leaves an empty last part, so "/rec/a.wav/" is refused, as is
    // "/rec//a.wav".
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const std::filesystem::path requested(*decoded);
  const std::filesystem::path parent = requested.parent_path();
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The folder as written must be the allowed folder itself ...
    if (std::find(dirs_.begin(), dirs_.end(), parent) == dirs_.end()) return std::nullopt;
  }
  // ... and still resolve to itself (no link swapped in since).
  std::error_code ec;
  if (std::filesystem::canonical(parent, ec) != parent || ec) return std::nullopt;
  struct stat st {};
  // lstat() reports a link itself rather than its target, so a link fails the regular-file test.
  if (::lstat(requested.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return requested;
}

std::optional<AssetFile> AssetScope::open(std::string_view encoded_path) const {
  const auto path = resolve(encoded_path);
  if (!path) return std::nullopt;
  // Non-blocking, so that a FIFO put in the file's place since the check is
  // not waited on (it is refused below); reads of a regular file ignore it.
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  // Owns the descriptor from here on, so that the refusal below closes it; on success release()
  // leaves -1 here and nothing is closed.
  AssetFile file(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return AssetFile(file.release(), static_cast<std::uint64_t>(st.st_size));
}

AssetFile& AssetFile::operator=(AssetFile&& o) noexcept {
  // Without this test a self-move would close the descriptor the object is meant to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
  }
  return *this;
}

AssetFile::~AssetFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace velto::platform::shell
