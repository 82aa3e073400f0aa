#include "quib_sync/guarded_file.hpp"

#include <cerrno>

#include "utils/files.hpp"

namespace velto::quib_sync {

namespace {
// Far beyond any statistics, rules or sync-state file: a larger one is not
// read, and is moved aside before the file is written again.
constexpr std::uintmax_t kMaxFileBytes = 64u << 20;
}  // namespace

FileText read_file(const std::filesystem::path& file) {
  FileText out;
  auto text = utils::read_regular_file(file, kMaxFileBytes);
  if (!text) {
    out.state = text.error().error == EFBIG ? FileState::Oversized : FileState::Unreadable;
  } else if (*text) {
    out.bytes = std::move(**text);
    out.state = FileState::Read;
  }
  return out;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& file, FileState state, bool damaged,
                                              std::string_view text) {
  if (state == FileState::Unreadable) return std::unexpected(file.string() + " cannot be read; it is left as it is");
  if ((state == FileState::Read && damaged) || state == FileState::Oversized) {
    std::filesystem::path aside = file;
    aside += ".bak";
    std::error_code ec;
    std::filesystem::rename(file, aside, ec);
    if (ec) return std::unexpected("the damaged file could not be moved aside: " + ec.message());
  }
  if (auto w = utils::write_file_atomically(file, text); !w) return std::unexpected(w.error().message);
  return {};
}

}  // namespace velto::quib_sync
