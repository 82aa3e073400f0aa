#pragma once
// The strict reading rule of the reply records: an object whose listed
// members may each occur once (others are skipped), or an array holding the
// listed members' values in order.

#include <array>
#include <string_view>

#include "json/json.hpp"

namespace velto::llm_client::detail {

// Reads one record; `read_field(i)` reads the value of field i. Returns which
// fields were present.
template <std::size_t N, class F>
json::Result<std::array<bool, N>> read_record(json::Reader& r, const std::array<std::string_view, N>& fields,
                                              std::string_view array_form, F&& read_field) {
  std::array<bool, N> seen{};
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == json::Kind::Array) {
    if (auto s = r.begin_array(); !s) return std::unexpected(s.error());
    for (std::size_t i = 0; i < N; ++i) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(r.located(json::Error::invalid_length(i, array_form)));
      if (auto s = read_field(i); !s) return std::unexpected(s.error());
      seen[i] = true;
    }
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (*more) return std::unexpected(r.located(json::Error::invalid_length(N + 1, array_form)));
    return seen;
  }
  auto walked = json::for_each_member(r, [&](const std::string& key) -> json::Status {
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i] != key) continue;
      if (seen[i]) return std::unexpected(r.located(json::Error::duplicate_field(key)));
      seen[i] = true;
      return read_field(i);
    }
    return r.skip_value();
  });
  if (!walked) return std::unexpected(walked.error());
  return seen;
}

// Fails with "missing field `name`" for the first required field not seen.
template <std::size_t N>
json::Status require_fields(const json::Reader& r, const std::array<bool, N>& seen,
                            const std::array<std::string_view, N>& fields, const std::array<bool, N>& required) {
  for (std::size_t i = 0; i < N; ++i)
    if (required[i] && !seen[i]) return std::unexpected(r.located(json::Error::missing_field(fields[i])));
  return {};
}

// A reply body decoded by `read(Reader&)`, with only whitespace after it.
template <class T, class F>
json::Result<T> read_body(std::string_view body, F&& read) {
  return json::read_whole<T>(body, std::forward<F>(read));
}

}  // namespace velto::llm_client::detail
