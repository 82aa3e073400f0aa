#pragma once
// The global scopes of the shell plugins: which paths the file-system
// commands may touch and which addresses the opener may open.
//
// A scope is two lists of patterns; a value is admitted when it matches an
// allowed pattern and no denied one.
//
// Path patterns are '/'-separated globs: "*" matches any run of characters
// inside one component, "?" one character inside a component, and a
// component that is exactly "**" any number of components (none included).
// A pattern may begin with a folder variable ("$APPDATA"), replaced by that
// folder before matching; a pattern whose variable is unknown matches
// nothing. Both the folders and the checked path are taken with their
// symbolic links resolved, so a link inside an allowed folder that points
// elsewhere is judged by where it points, and "a/../b" by where it ends.
//
// URL patterns are globs in which "*" also matches "/" (so "https://*"
// admits every https address); letters of the scheme are compared without
// regard to case.
//
// Threads: a scope is immutable once built; any thread may check.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velto::plugins {

struct ScopeList {
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};

// The global scope of each plugin that has one.
struct GlobalScopes {
  ScopeList fs;
  ScopeList opener;
};

// Glob match of a whole path (see above for the pattern language).
bool path_glob_match(std::string_view pattern, std::string_view path);
// Glob match of a whole URL ("*" crosses "/"; "?" is one character).
bool url_glob_match(std::string_view pattern, std::string_view url);

// The text of a refused path.
std::string forbidden_path_text(std::string_view path);

class FsScope {
 public:
  using Variables = std::map<std::string, std::filesystem::path, std::less<>>;

  FsScope() = default;
  // `variables` maps "$NAME" to its folder.
  FsScope(ScopeList list, Variables variables);

  // The path to work on when `path` (absolute) is admitted: lexically normal,
  // its symbolic links resolved as far as it exists; otherwise the refusal
  // text ("forbidden path: ...").
  std::expected<std::filesystem::path, std::string> check(const std::filesystem::path& path) const;

 private:
  std::vector<std::string> allowed_;  // variables replaced by resolved folders
  std::vector<std::string> denied_;
};

class UrlScope {
 public:
  UrlScope() = default;
  explicit UrlScope(ScopeList list) : list_(std::move(list)) {}
  bool admits(std::string_view url) const;

 private:
  ScopeList list_;
};

}  // namespace velto::plugins
