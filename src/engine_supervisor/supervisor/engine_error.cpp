/*
 * Turns worker errors, durations, requests and responses into the short texts used in logs and in
 * the failures given to callers. EngineError::display builds the sentence for each kind and uses
 * debug_duration for the limit of a timeout. Nothing here keeps state.
 */
#include "engine_supervisor/supervisor/engine_error.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace velto::engine_supervisor {

namespace {
// Trims "1.500000" to "1.5" and "2.000" to "2".
std::string trim_fraction(std::string s) {
  // Without a point the zeros belong to the number: "100" must not become "1".
  if (s.find('.') == std::string::npos) return s;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// The rest is padded to the width of its unit before trimming: 1050000 ns gives 1 and 50000 with 6
// digits, "1.050000", then "1.05". Without padding it would read 1.5.
std::string with_fraction(long long whole, long long rest, int digits) {
  if (rest == 0) return std::to_string(whole);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld.%0*lld", whole, digits, rest);
  return trim_fraction(buf);
}
}  // namespace

std::string debug_duration(Duration d) {
  long long ns = d.count();
  // A negative duration is shown as "0ns".
  if (ns < 0) ns = 0;
  if (ns >= 1'000'000'000LL) return with_fraction(ns / 1'000'000'000LL, ns % 1'000'000'000LL, 9) + "s";
  if (ns >= 1'000'000LL) return with_fraction(ns / 1'000'000LL, ns % 1'000'000LL, 6) + "ms";
  if (ns >= 1'000LL) return with_fraction(ns / 1'000LL, ns % 1'000LL, 3) + "\xC2\xB5s";
  return std::to_string(ns) + "ns";
}

EngineError EngineError::spawn(const std::error_code& ec) {
  return {Kind::Spawn, fmt::format("{} (os error {})", ec.message(), ec.value()), {}};
}

std::string EngineError::display() const {
  switch (kind) {
    case Kind::Spawn: return "failed to start transcription worker: " + text;
    case Kind::Worker: return text;
    case Kind::Crashed: return "transcription worker crashed (" + text + ")";
    case Kind::TimedOut: return "transcription worker did not respond within " + debug_duration(limit);
    case Kind::Backend: return "transcription backend failed (" + text + ")";
    case Kind::Cancelled: return "cancelled";
  }
  return text;
}

const char* operation_name(const protocol::Request& r) {
  // Indexed by the variant's position, so the names must follow the order of the Request
  // alternatives.
  static constexpr const char* names[] = {"hello",         "model load",  "transcription",  "stream begin",
                                          "stream feed",   "stream finalize", "stream reset"};
  return names[r.index()];
}

std::string debug_response(const protocol::Response& r) {
  using namespace protocol;
  if (auto* e = std::get_if<resp::Error>(&r)) return fmt::format("Error({:?})", e->message);
  if (auto* e = std::get_if<resp::BackendError>(&r)) return fmt::format("BackendError({:?})", e->message);
  if (std::holds_alternative<resp::Ok>(r)) return "Ok";
  if (auto* h = std::get_if<resp::Hello>(&r))
    return h->devices ? fmt::format("Hello {{ devices: Some([{} devices]) }}", h->devices->size())
                      : std::string("Hello { devices: None }");
  // Only the name is shown, so the contents of the response stay out of logs.
  return std::string(response_name(r)) + " { .. }";
}

}  // namespace velto::engine_supervisor
