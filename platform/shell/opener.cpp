// The desktop's opener for web addresses: `xdg-open` from PATH, started
// without a shell and reaped.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/process/process.hpp"
#include "platform/shell/shell.hpp"
#include "utils/clock.hpp"

namespace velto::platform::shell {

namespace {

// How long the opener may take to hand the address on before it is left to
// finish on its own (it then runs as long as the browser it started, for
// some browsers).
constexpr std::chrono::seconds kHandOver{5};
// How long a lingering opener is waited for before it is ended.
constexpr std::chrono::hours kLinger{1};

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

bool is_web_address(std::string_view url) {
  if (!(url.starts_with("https://") || url.starts_with("http://"))) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

std::expected<void, std::string> Shell::open_url(std::string_view url) {
  if (!is_web_address(url)) return std::unexpected(std::string("not a web address"));
  auto opener = find_in_path("xdg-open");
  if (!opener) return std::unexpected(std::string("xdg-open was not found"));
  process::SpawnOptions o;
  o.program = opener->string();
  o.args = {std::string(url)};
  o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = false;
  o.null_unpiped = true;
  o.reset_all_signals = true;
  auto child = process::Child::spawn(o);
  if (!child) return std::unexpected("xdg-open could not be started: " + child.error().message());
  auto& clock = utils::real_clock();
  auto ended = child->wait_until(clock, clock.now() + kHandOver, std::chrono::milliseconds(20));
  if (!ended) return std::unexpected("xdg-open: " + ended.error().message());
  if (*ended) {
    if ((*ended)->success()) return {};
    return std::unexpected("xdg-open failed (" + (*ended)->describe() + ")");
  }
  // Still running: it has taken the address; reap it whenever it ends.
  std::thread([c = std::move(*child)]() mutable {
    auto& clk = utils::real_clock();
    (void)c.wait_until(clk, clk.now() + kLinger, std::chrono::seconds(1));
  }).detach();
  return {};
}

}  // namespace velto::platform::shell
