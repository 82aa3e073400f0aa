/*
 * Decides by glob patterns whether a path or a URL is admitted. FsScope expands the folder
 * variables once, when built; check then resolves the path's links and matches the resulting text.
 * Paths are compared component by component, with glob_run inside each one, while a URL goes
 * through glob_run as a single run. Denied patterns are tried first, and a value that matches no
 * pattern is refused, so an empty scope admits nothing.
 */
#include "plugins/scope.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "utils/quote.hpp"

namespace velto::plugins {

namespace fs = std::filesystem;

namespace {

// Glob match of one run of text: '*' any run, '?' one character, '\\' makes
// the next character literal.
bool glob_run(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  // `star` is the place of the last '*' passed and `resume` the text position where its run ends
  // so far. On a mismatch the run grows by one character and matching restarts behind the star.
  // With "a*bc" on "abxbc", the first "b" fails at "x", and the retries reach the second "b".
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p + 1 < pattern.size() && pattern[p] == '\\' && pattern[p + 1] == text[t]) {
      p += 2;
      ++t;
    } else if (p < pattern.size() && pattern[p] != '\\' && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here, so what is left of the pattern may only be stars: "ab*" matches
  // "ab", "abc" does not.
  return p == pattern.size();
}

// A leading '/' yields an empty first component: "/a/b" gives "", "a", "b", so an absolute pattern
// cannot begin to match a relative path by its first name. The views point into `path`, which must
// outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool match_components(const std::vector<std::string_view>& pat, std::size_t p,
                      const std::vector<std::string_view>& path, std::size_t i) {
  while (p < pat.size()) {
    if (pat[p] == "**") {
      // Zero or more components.
      for (std::size_t k = i; k <= path.size(); ++k)
        if (match_components(pat, p + 1, path, k)) return true;
      return false;
    }
    if (i >= path.size() || !glob_run(pat[p], path[i])) return false;
    ++p;
    ++i;
  }
  return i == path.size();
}

// Lexically normal, without a trailing separator (the root stays "/").
std::string normal_form(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// weakly_canonical resolves the part that exists and appends the rest, so a file still to be
// created can be checked as well. On failure `ec` is set and the path is empty.
fs::path resolved(const fs::path& p, std::error_code& ec) {
  fs::path r = fs::weakly_canonical(fs::path(normal_form(p)), ec);
  return ec ? fs::path() : fs::path(normal_form(r));
}

// Replaces a leading "$NAME" by its resolved folder; none when the variable
// is unknown or its folder cannot be resolved.
std::optional<std::string> expand(std::string_view pattern, const FsScope::Variables& vars) {
  if (pattern.empty() || pattern.front() != '$') return std::string(pattern);
  const std::size_t end = pattern.find('/');
  // The name keeps its '$', as the keys of `vars` do. Without a '/', `end` is npos and the whole
  // pattern is the name.
  const std::string_view name = pattern.substr(0, end);
  auto it = vars.find(name);
  if (it == vars.end() || it->second.empty() || !it->second.is_absolute()) return std::nullopt;
  std::error_code ec;
  const fs::path folder = resolved(it->second, ec);
  if (ec) return std::nullopt;
  // The folder's own characters are literal.
  std::string out;
  // A folder "/a*b" becomes "/a\*b", which matches only that very name.
  for (char c : folder.string()) {
    if (c == '*' || c == '?' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  if (end != std::string_view::npos) {
    // The rest begins with '/', so a root folder would give "//x", with an extra empty component
    // that no normal path has.
    if (out == "/") out.clear();
    out += pattern.substr(end);
  }
  return out;
}

}  // namespace

bool path_glob_match(std::string_view pattern, std::string_view path) {
  return match_components(components(pattern), 0, components(path), 0);
}

bool url_glob_match(std::string_view pattern, std::string_view url) {
  // The scheme is compared without regard to case.
  std::string lowered(url);
  const std::size_t colon = lowered.find(':');
  if (colon != std::string::npos)
    std::transform(lowered.begin(), lowered.begin() + static_cast<std::ptrdiff_t>(colon), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return glob_run(pattern, lowered);
}

std::string forbidden_path_text(std::string_view path) {
  return "forbidden path: " + utils::quote_bounded(path, utils::kQuotePathChars) + " (outside the file system scope)";
}

FsScope::FsScope(ScopeList list, Variables variables) {
  for (const auto& p : list.allowed)
    if (auto e = expand(p, variables)) allowed_.push_back(std::move(*e));
  for (const auto& p : list.denied)
    if (auto e = expand(p, variables)) denied_.push_back(std::move(*e));
}

std::expected<fs::path, std::string> FsScope::check(const fs::path& path) const {
  // Refusals quote the path as the caller gave it, not the resolved one.
  const std::string& text = path.native();
  // System calls stop at a NUL, so a path containing one could be matched as one text and opened
  // as another.
  if (!path.is_absolute() || text.find('\0') != std::string::npos) return std::unexpected(forbidden_path_text(text));
  std::error_code ec;
  // The resolved path is both what the patterns judge and what is returned, so callers must go on
  // with the result and not with their own `path`.
  const fs::path real = resolved(path, ec);
  if (ec) return std::unexpected(forbidden_path_text(text));
  const std::string& r = real.native();
  for (const auto& d : denied_)
    if (path_glob_match(d, r)) return std::unexpected(forbidden_path_text(text));
  for (const auto& a : allowed_)
    if (path_glob_match(a, r)) return real;
  return std::unexpected(forbidden_path_text(text));
}

bool UrlScope::admits(std::string_view url) const {
  for (const auto& d : list_.denied)
    if (url_glob_match(d, url)) return false;
  for (const auto& a : list_.allowed)
    if (url_glob_match(a, url)) return true;
  return false;
}

}  // namespace velto::plugins
