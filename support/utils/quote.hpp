#pragma once
// Quoting text from outside (a name, an id, a value a caller sent) in an
// error answer or a log line: a megabyte sent as a model id must not become
// a megabyte of answer or of log, and the log's size cap must not be spent
// on one record.

#include <cstddef>
#include <string>
#include <string_view>

namespace velto::utils {

// How many characters of an outside text an answer or a log line quotes.
inline constexpr std::size_t kQuoteChars = 100;
// The same for a file path, which is shown whole up to the longest path the
// system opens (PATH_MAX bytes): a longer one names no file.
inline constexpr std::size_t kQuotePathChars = 4096;
inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// `text` itself when it has at most `limit` characters, else its first
// `limit` characters followed by "…". The cut falls between characters (an
// ill-formed UTF-8 subpart counts as one); the bytes kept are not changed.
std::string quote_bounded(std::string_view text, std::size_t limit = kQuoteChars);

}  // namespace velto::utils
