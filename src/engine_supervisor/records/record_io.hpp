// Shared reading rules of the engine records and the worker messages: a
// record body is an object (keys in any order, unknown keys skipped, repeats
// refused, required fields checked) or an array of the field values in
// declaration order.
#pragma once

#include <array>
#include <bitset>
#include <cmath>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace velto::engine::io {

using json::Error;
using json::Reader;
using json::Status;

#define VELTO_ER_TRY(expr)                                             \
  do {                                                                 \
    if (auto velto_er_s = (expr); !velto_er_s)                         \
      return std::unexpected(std::move(velto_er_s).error());           \
  } while (0)

#define VELTO_ER_SET(target, expr)                                     \
  do {                                                                 \
    auto velto_er_v = (expr);                                          \
    if (!velto_er_v) return std::unexpected(std::move(velto_er_v).error()); \
    target = std::move(*velto_er_v);                                   \
  } while (0)

// "struct X with N elements" (or "1 element").
inline std::string with_elements(std::string_view expecting, size_t n) {
  return std::string(expecting) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

inline Error syntax_error(const Reader& r, std::string message) {
  return r.located_at_next(Error{json::ErrorKind::Syntax, std::move(message), 0, 0});
}

// Reads a record body. `read_field(reader, index, record)` reads the value of
// field `index` into the record. Fields whose bit is set in `required` must be
// present.
template <class R, size_t N, class F>
json::Result<R> read_record(Reader& r, std::string_view expecting, const std::array<std::string_view, N>& fields,
                            std::bitset<N> required, F&& read_field, R record = R{}) {
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == json::Kind::Object) {
    VELTO_ER_TRY(r.begin_object(expecting));
    std::bitset<N> seen;
    while (true) {
      auto key = r.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      size_t index = N;
      for (size_t i = 0; i < N; ++i) {
        if (fields[i] == **key) {
          index = i;
          break;
        }
      }
      if (index == N) {
        VELTO_ER_TRY(r.skip_value());
        continue;
      }
      if (seen[index]) return std::unexpected(r.located(Error::duplicate_field(fields[index])));
      seen[index] = true;
      VELTO_ER_TRY(read_field(r, index, record));
    }
    for (size_t i = 0; i < N; ++i) {
      if (required[i] && !seen[i]) return std::unexpected(r.located(Error::missing_field(fields[i])));
    }
    return record;
  }
  if (*kind == json::Kind::Array) {
    VELTO_ER_TRY(r.begin_array(expecting));
    for (size_t i = 0; i < N; ++i) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        for (size_t j = i; j < N; ++j) {
          if (required[j]) return std::unexpected(r.located(Error::invalid_length(i, with_elements(expecting, N))));
        }
        return record;
      }
      VELTO_ER_TRY(read_field(r, i, record));
    }
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (*more) return std::unexpected(syntax_error(r, "trailing characters"));
    return record;
  }
  auto v = r.read_value();
  if (!v) return std::unexpected(v.error());
  return std::unexpected(r.located(Error::invalid_type(v->describe(), expecting)));
}

// A probability: null reads as NaN.
inline json::Result<float> read_probability(Reader& r) {
  if (r.peek_null()) {
    VELTO_ER_TRY(r.read_null());
    return NAN;
  }
  return r.read_f32();
}

}  // namespace velto::engine::io
