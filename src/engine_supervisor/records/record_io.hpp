// Shared reading rules of the engine records and the worker messages: a
// record body is an object (keys in any order, unknown keys skipped, repeats
// refused, required fields checked) or an array of the field values in
// declaration order (json::read_members).
#pragma once

#include <array>
#include <bitset>
#include <cmath>
#include <string>
#include <string_view>

#include "json/fields.hpp"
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

// Reads a record body. `read_field(reader, index, record)` reads the value of
// field `index` into the record. Fields whose bit is set in `required` must be
// present. (Records with a field table use json::read_record instead.)
template <class R, size_t N, class F>
json::Result<R> read_record(Reader& r, std::string_view expecting, const std::array<std::string_view, N>& fields,
                            std::bitset<N> required, F&& read_field, R record = R{}) {
  std::array<bool, N> req{};
  for (size_t i = 0; i < N; ++i) req[i] = required[i];
  VELTO_ER_TRY(json::read_members(r, expecting, fields, req, [&](size_t i) { return read_field(r, i, record); }));
  return record;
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
