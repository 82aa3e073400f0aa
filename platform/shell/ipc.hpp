#pragma once
// The pages' command channel as the shell sees it: one call carries a
// command name, a JSON object of arguments, the calling window and the URL of
// the calling page; it is answered exactly once with the JSON text of a value
// or with an error text.
//
// CommandRouter is the part every backing shares. For each call, in order:
//   1. a page not served by the program's own scheme is refused;
//   2. a "plugin:<plugin>|<command>" key must be granted to the calling
//      window by the command authority, else "Command <key> not allowed by
//      ACL"; the app plugin's name and version are answered here, other
//      granted keys go to the plugin handler when there is one;
//   3. every other name goes to the program's handler; a name that no
//      handler takes is answered "Command <name> not found".
//
// Threads: route() runs on the thread that delivers the call (the main
// thread in the windowed shell). A reply may be sent from any thread; the
// backing moves it to where the page can receive it.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velto::platform::shell {

struct CommandCall {
  std::string command;
  std::string args_json = "{}";  // a JSON object
  std::string window;            // label of the calling window
  std::string page_url;          // URL of the calling page
};

// The JSON text of the value, or the error text.
using CommandOutcome = std::expected<std::string, std::string>;
using CommandReply = std::function<void(CommandOutcome)>;

// The program's command handler: returns true when it takes the call (it then
// answers through `reply` exactly once, now or later), false when the name
// is not one of its commands (the reply is left untouched).
using ProgramCommandHandler = std::function<bool(const CommandCall& call, CommandReply& reply)>;

// Which window may call which core or plugin command ("plugin:x|y" keys).
class CommandAuthority {
 public:
  // Grants `key` to the windows of `labels` (exact labels).
  void allow(std::string key, const std::vector<std::string>& labels);
  bool allowed(std::string_view key, std::string_view window) const;
  std::size_t size() const { return grants_.size(); }
  std::vector<std::string> keys() const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> grants_;
};

struct PackageInfo {
  std::string name;
  std::string version;
};

class CommandRouter {
 public:
  struct Config {
    std::string trusted_scheme = "velto";  // pages served from "<scheme>://"
    PackageInfo package;
    CommandAuthority authority;
    ProgramCommandHandler program;
    // Granted plugin commands other than the app plugin's name and version;
    // returns false when it has no such command.
    ProgramCommandHandler plugins;
  };

  explicit CommandRouter(Config config) : config_(std::move(config)) {}

  void route(const CommandCall& call, CommandReply reply) const;

  const Config& config() const { return config_; }

  static std::string not_found_text(std::string_view name);
  static std::string not_allowed_text(std::string_view key);

 private:
  bool trusted_page(std::string_view url) const;
  Config config_;
};

}  // namespace velto::platform::shell
