// Every input is parsed from text and from bytes (both forms must agree);
// every accepted document is written back compactly and pretty, and both
// texts must parse to an equal document. The cursor's skip_value must accept
// exactly what the document parser accepts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.hpp"

using velto::json::Form;
using velto::json::Reader;
using velto::json::Value;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Walks a value through the scalar readers of the cursor (results ignored;
// they must not crash).
void walk(Reader& r) {
  auto kind = r.peek_kind();
  if (!kind) return;
  switch (*kind) {
    case velto::json::Kind::Array: {
      if (!r.begin_array()) return;
      while (true) {
        auto more = r.next_element();
        if (!more || !*more) return;
        walk(r);
      }
    }
    case velto::json::Kind::Object: {
      if (!r.begin_object()) return;
      while (true) {
        auto key = r.next_key();
        if (!key || !*key) return;
        walk(r);
      }
    }
    case velto::json::Kind::Number:
      (void)r.read_i32();
      return;
    default:
      (void)r.skip_value();
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto from_text = Value::parse(text);
  auto from_bytes = Value::parse_bytes({data, size});
  check(from_text.has_value() == from_bytes.has_value());

  Reader skipper(text);
  bool skipped = skipper.skip_value().has_value() && skipper.finish().has_value();
  check(skipped == from_text.has_value());

  if (!from_text) {
    check(from_text.error() == from_bytes.error());
    check(from_text.error().line >= 1);
  } else {
    check(*from_text == *from_bytes);
    std::string compact = from_text->to_string(Form::Compact);
    std::string pretty = from_text->to_string(Form::Pretty);
    auto again_compact = Value::parse(compact);
    auto again_pretty = Value::parse(pretty);
    check(again_compact.has_value() && *again_compact == *from_text);
    check(again_pretty.has_value() && *again_pretty == *from_text);
    check(again_compact->to_string(Form::Compact) == compact);
  }

  Reader walker(text);
  walk(walker);
  return 0;
}
