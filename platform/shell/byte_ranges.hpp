#pragma once
// The answer to an HTTP "Range" request header for a file of known size, as
// the "asset:" scheme gives it (media elements and the pages read recordings
// in parts).
//
// One range of bytes is served: "bytes=first-last", "bytes=first-" (to the
// end) and "bytes=-count" (the last `count` bytes); a last byte past the
// end is taken as the end. A range that starts at or past the end (or a
// suffix of zero bytes, or any range of an empty file) cannot be satisfied:
// 416 with "bytes */size". A header that is not one well-formed range of
// bytes (another unit, several ranges, first after last, a number that does
// not fit in 64 bits) is ignored, as HTTP allows: the whole file, 200.
//
// Threads: any; no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::platform::shell {

struct RangeAnswer {
  int status = 200;            // 200 (whole file), 206 (the range) or 416 (unsatisfiable)
  std::uint64_t offset = 0;    // first byte served
  std::uint64_t length = 0;    // bytes served (0 for 416)
  std::string content_range;   // "bytes first-last/size" (206), "bytes */size" (416), empty (200)
};

// `header` is the request's Range value, none when it has none.
RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size);

}  // namespace velto::platform::shell
