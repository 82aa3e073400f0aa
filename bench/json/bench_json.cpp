// Parse, walk and write one ~1 MB mixed document, ours against nlohmann::json
// in the same process.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "json/json.hpp"
#include "utils/memory.hpp"

namespace {

// The allocator set-up the program makes at start (both libraries benefit).
const bool kAllocatorTuned = (velto::utils::tune_allocator_for_sample_blocks(), true);

using velto::json::Form;
using velto::json::Kind;
using velto::json::Reader;
using velto::json::Value;
using velto::json::Writer;

// Objects, arrays, strings with escapes and non-ASCII text, integers and
// floats, generated deterministically.
const std::string& document() {
  static const std::string doc = [] {
    // Every value below comes from this one seeded sequence, so adding, removing or moving a draw
    // changes the values drawn after it, and figures from before and after no longer time the same
    // text.
    std::mt19937_64 rng(42);
    // The strings mix two-, three- and four-byte UTF-8 with a newline, a tab, a quote, a backslash
    // and the control byte 0x01, which JSON has to escape. The draws use % 10, the number of words
    // here, so a new word needs each of them changed.
    const char* words[] = {"alpha", "b\xc3\xa9ta", "\xe4\xb8\xad\xe6\x96\x87", "line\nbreak", "tab\there",
                           "quote\"d", "back\\slash", "emoji\xf0\x9f\x98\x80", "plain text words", "ctrl\x01"};
    Writer w(Form::Compact);
    w.begin_object();
    w.key("entries");
    w.begin_array();
    int i = 0;
    // The size is tested only between entries, so the text always ends on a whole entry and runs
    // slightly past 1048576 bytes.
    while (w.str().size() < 1024 * 1024) {
      w.begin_object();
      velto::json::field_u64(w, "id", static_cast<std::uint64_t>(i++));
      velto::json::field_string(w, "name", words[rng() % 10]);
      // The cast comes before the subtraction to keep it signed: a remainder of 0 gives -1000000,
      // and 1999999 gives 999999.
      velto::json::field_i64(w, "delta", static_cast<std::int64_t>(rng() % 2000000) - 1000000);
      velto::json::field_f64(w, "score", static_cast<double>(rng() % 1000000) / 997.0);
      velto::json::field_f32(w, "volume", static_cast<float>(rng() % 1000) / 1000.0f);
      velto::json::field_bool(w, "flag", rng() % 2 == 0);
      velto::json::field_null(w, "none");
      w.key("hours");
      w.begin_array();
      for (int h = 0; h < 24; ++h) w.write_unsigned(rng() % 100);
      w.end_array();
      w.key("meta");
      w.begin_object();
      velto::json::field_string(w, "text", std::string(words[rng() % 10]) + " " + words[rng() % 10]);
      w.key("tags");
      w.begin_array();
      w.write_string("x");
      w.write_string(words[rng() % 10]);
      w.end_array();
      w.end_object();
      w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
  }();
  return doc;
}

// Reads every value through the cursor, as a record reader would.
bool walk(Reader& r, std::uint64_t& sink) {
  // The peeked kind picks the one read that fits, and containers recurse, so stack depth follows
  // nesting depth. False means a failed read, and callers stop at once. The sum gives the reads a
  // visible result, so they cannot be optimised away.
  auto kind = r.peek_kind();
  if (!kind) return false;
  switch (*kind) {
    case Kind::Null: return r.read_null().has_value();
    case Kind::Bool: {
      auto b = r.read_bool();
      sink += b && *b;
      return b.has_value();
    }
    case Kind::Number: {
      auto n = r.read_f64();
      sink += static_cast<std::uint64_t>(n && *n > 0);
      return n.has_value();
    }
    case Kind::String: {
      auto s = r.read_string_view();
      if (s) sink += s->size();
      return s.has_value();
    }
    case Kind::Array: {
      if (!r.begin_array()) return false;
      while (true) {
        // The result carries two answers: no value means a read error, while a false value means
        // the array has ended, so an empty array returns true on the first pass.
        auto more = r.next_element();
        if (!more) return false;
        if (!*more) return true;
        if (!walk(r, sink)) return false;
      }
    }
    case Kind::Object: {
      if (!r.begin_object()) return false;
      while (true) {
        auto key = r.next_key();
        if (!key) return false;
        if (!*key) return true;
        // For {"id":7} the key adds 2 and the positive number adds 1, so sink grows by 3.
        sink += (*key)->size();
        if (!walk(r, sink)) return false;
      }
    }
  }
  return false;
}

void BM_ParseValue_Ours(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    // v is destroyed at the end of each pass, so the time covers freeing the result as well as
    // building it.
    auto v = Value::parse(doc);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseValue_Ours)->Unit(benchmark::kMillisecond);

void BM_ParseValue_Nlohmann(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseValue_Nlohmann)->Unit(benchmark::kMillisecond);

void BM_StreamWalk_Ours(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    Reader r(doc);
    std::uint64_t sink = 0;
    if (!walk(r, sink) || !r.finish()) state.SkipWithError("walk failed");
    benchmark::DoNotOptimize(sink);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_StreamWalk_Ours)->Unit(benchmark::kMillisecond);

void BM_WriteCompact_Ours(benchmark::State& state) {
  const std::string& doc = document();
  auto parsed = Value::parse(doc);
  // v refers into parsed, which must stay alive for the whole loop. Parsing sits before the loop,
  // so only writing is timed.
  const Value& v = *parsed;
  for (auto _ : state) {
    std::string out = v.to_string(Form::Compact);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_WriteCompact_Ours)->Unit(benchmark::kMillisecond);

void BM_Dump_Nlohmann(benchmark::State& state) {
  const std::string& doc = document();
  auto v = nlohmann::json::parse(doc);
  for (auto _ : state) {
    // dump() without arguments writes no indentation, which makes it the counterpart of
    // Form::Compact in BM_WriteCompact_Ours.
    std::string out = v.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Dump_Nlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
