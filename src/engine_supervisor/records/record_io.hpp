// Reading helpers shared by the engine records and the worker messages (whose
// bodies are read through their field tables, see json/fields.hpp).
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

// A probability: null reads as NaN.
inline json::Result<float> read_probability(Reader& r) {
  if (r.peek_null()) {
    VELTO_ER_TRY(r.read_null());
    return NAN;
  }
  return r.read_f32();
}

}  // namespace velto::engine::io
