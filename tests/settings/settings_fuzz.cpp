// Fuzz target: a settings store file as it may be found on disk. Recovery,
// the record readers and both writers must cope with any bytes.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/shell/store/store.hpp"
#include "settings/settings.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string text = utils::to_valid_utf8(raw);
  auto parsed = json::Value::parse(text);
  json::Object top;
  if (parsed && parsed->is_object()) {
    top = *parsed->as_object();
  } else if (auto recovered = shell::recover_object_members(text)) {
    top = std::move(*recovered);
  }
  for (const auto& [key, value] : top) {
    auto s = settings::AppSettings::from_json_value(value);
    if (s) {
      auto stored = s->to_json();
      // A volume beyond the 32-bit range reads as infinite and is stored as
      // null; every other record reads back.
      auto back = settings::AppSettings::from_json_value(stored);
      if (!back && std::isfinite(s->audio_feedback_volume)) __builtin_trap();
      (void)s->to_reply_json();
    }
  }
  (void)settings::AppSettings::from_json_text(text);
  return 0;
}
