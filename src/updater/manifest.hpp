#pragma once
// The update manifest the endpoint serves, and the version order.
//
// Manifest (JSON object):
//   "version"   the new version ("1.2.3", an optional leading "v")
//   "notes"     release notes (optional)
//   "pub_date"  publication date, RFC 3339 (optional)
//   "platforms" {"<os>-<arch>": {"url": ..., "signature": ...}, ...}
// or, for a manifest made for one platform, "url" and "signature" at the
// top level instead of "platforms". `signature` is the package's minisign
// signature (or its Base64).
//
// Versions are semantic versions: MAJOR.MINOR.PATCH, an optional
// pre-release after '-' (ordered before the release) and build metadata
// after '+' (ignored when ordering).
//
// Threads: any; nothing here keeps state.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace velto::updater {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
};
std::optional<Version> parse_version(std::string_view text);
// <0, 0 or >0 as `a` orders before, with or after `b`.
int compare(const Version& a, const Version& b);

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformEntry> platforms;
  std::optional<PlatformEntry> single;  // the top-level form
  json::Value raw;                      // the whole document
};

std::expected<Manifest, std::string> parse_manifest(std::string_view text);

}  // namespace velto::updater
