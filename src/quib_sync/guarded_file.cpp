#include "quib_sync/guarded_file.hpp"

#include <fstream>
#include <sstream>

#include "platform/shell/store/store.hpp"
#include "utils/files.hpp"

namespace velto::quib_sync {

FileText read_file(const std::filesystem::path& file) {
  FileText out;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    out.state = (!std::filesystem::exists(file, ec) && !ec) ? FileState::Missing : FileState::Unreadable;
    return out;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    out.state = FileState::Unreadable;
    return out;
  }
  out.bytes = ss.str();
  out.state = FileState::Read;
  return out;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& file, FileState state, bool damaged,
                                              std::string_view text) {
  if (state == FileState::Unreadable) return std::unexpected(file.string() + " cannot be read; it is left as it is");
  if (state == FileState::Read && damaged) {
    std::filesystem::path aside = file;
    aside += ".bak";
    std::error_code ec;
    std::filesystem::rename(file, aside, ec);
    if (ec) return std::unexpected("the damaged file could not be moved aside: " + ec.message());
  }
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (auto w = utils::write_file_atomically(file, text); !w) return std::unexpected(w.error().message);
  return {};
}

}  // namespace velto::quib_sync
