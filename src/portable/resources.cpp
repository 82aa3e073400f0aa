/*
 * Turns a relative name into an absolute path beside the running executable, refusing absolute
 * paths and parent steps.
 */
#include "portable/resources.hpp"

#include <filesystem>
#include <system_error>

namespace velto::portable {

std::expected<std::string, std::string> resolve_resource(const std::string& relative) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot locate the executable: " + ec.message());
  const std::filesystem::path rel(relative);
  if (rel.is_absolute()) return std::unexpected("resource path must be relative: " + relative);
  // Compared part by part: "a/../b" is refused, while a name such as "a..b" passes.
  for (const auto& part : rel)
    if (part == "..") return std::unexpected("resource path must stay inside the resource folder: " + relative);
  return (exe.parent_path() / rel).string();
}

}  // namespace velto::portable
