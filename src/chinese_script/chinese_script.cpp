/*
 * Decides whether a transcript is Chinese, picks an OpenCC configuration for its variant and the
 * wanted script, and runs the text through a converter that is built on demand. chinese_variant
 * classifies, config_for maps the variant and script to a configuration, and convert joins that
 * choice with a ConverterCells lookup. Failures never reach the caller as errors: a missing
 * converter or a failed conversion leaves the text as it was. The locale function at the end is
 * independent of the converters and only reads subtags.
 */
#include "chinese_script/chinese_script.hpp"

#include <opencc/Exception.hpp>
#include <opencc/SimpleConverter.hpp>

#include <exception>
#include <vector>

#include "audio_toolkit/text/unicode.hpp"
#include "logging/log.hpp"
#include "utils/strings.hpp"

namespace velto::chinese_script {

namespace {

class OpenccConverter final : public Converter {
 public:
  // Loading happens here and throws when the configuration cannot be used;
  // make_opencc_converter_from turns that into an error value.
  explicit OpenccConverter(const std::string& config) : impl_(config) {}
  std::string convert(std::string_view text) const override {
    try {
      return impl_.Convert(std::string(text));
    } catch (const std::exception&) {
      // A conversion that throws costs only the script change, not the transcript.
      return std::string(text);
    }
  }

 private:
  opencc::SimpleConverter impl_;
};

// Counts ideographs only. Chinese punctuation such as U+3002 lies outside the ranges, so a text of
// punctuation alone is not Chinese.
bool is_han(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x3134F);
}

// U+30FB, the middle dot, is left out on purpose of the ranges: it also separates parts of names
// in Chinese text and must not mark that text as Japanese. Its half-width form U+FF65 is outside
// as well.
bool is_kana(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FA) || (c >= 0x30FC && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) ||
         (c >= 0xFF66 && c <= 0xFF9F);
}

// Stops at the first match and answers false for empty text. The loop ends only because
// decode_next moves `pos` forward on each call.
template <class Pred>
bool any_char(std::string_view text, Pred pred) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (pred(text::unicode::decode_next(text, pos))) return true;
  }
  return false;
}

std::string_view primary(std::string_view language) {
  return language.substr(0, language.find_first_of("-_"));
}

}  // namespace

std::string_view config_file_name(ConverterConfig config) {
  switch (config) {
    case ConverterConfig::S2tw: return "s2tw.json";
    case ConverterConfig::S2hk: return "s2hk.json";
    case ConverterConfig::Tw2sp: return "tw2sp.json";
    case ConverterConfig::Hk2s: return "hk2s.json";
  }
  // Reached only by a value outside the enumerators.
  return "s2tw.json";
}

std::expected<std::unique_ptr<const Converter>, std::string> make_opencc_converter(ConverterConfig config) {
  return make_opencc_converter_from(std::string(config_file_name(config)));
}

std::expected<std::unique_ptr<const Converter>, std::string> make_opencc_converter_from(
    const std::string& config_file) {
  try {
    return std::make_unique<OpenccConverter>(config_file);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown error"));
  }
}

ConverterCells::ConverterCells(ConverterFactory factory) : factory_(std::move(factory)) {}

const Converter* ConverterCells::converter(ConverterConfig config) {
  // The enumerator's value is the index, so a new ConverterConfig needs a larger cells_ array as
  // well.
  auto& cell = cells_[static_cast<std::size_t>(config)];
  const std::shared_ptr<const Converter>& value = cell.get_or_init([&]() -> std::shared_ptr<const Converter> {
    std::expected<std::unique_ptr<const Converter>, std::string> built =
        factory_ ? factory_(config) : std::unexpected(std::string("no converter factory"));
    if (!built) {
      log::error(kLogTarget, "Failed to initialize OpenCC converter: {}", built.error());
      // Null is stored as the cell's value like any other result, which is why a failed build is
      // neither retried nor logged again.
      return nullptr;
    }
    return std::shared_ptr<const Converter>(std::move(*built));
  });
  // The cell keeps ownership; the pointer is valid as long as this ConverterCells object.
  return value.get();
}

ConverterCells& process_converters() {
  static ConverterCells cells;
  return cells;
}

const Converter* converter(ConverterConfig config) { return process_converters().converter(config); }

ChineseVariant chinese_variant(std::string_view text, std::optional<std::string_view> language) {
  std::optional<std::string> sub;
  // Only the primary subtag counts, in lower case: "JA_jp" gives "ja" and "yue-HK" gives "yue".
  if (language) sub = utils::to_lower_ascii(primary(*language));
  if (sub && (*sub == "ko" || *sub == "ja")) return ChineseVariant::NotChinese;
  if (!any_char(text, is_han)) return ChineseVariant::NotChinese;
  // A single kana character is enough to rule Chinese out, whatever language was given, "zh"
  // included.
  if (any_char(text, is_kana)) return ChineseVariant::NotChinese;
  if (sub && *sub == "yue") return ChineseVariant::Cantonese;
  return ChineseVariant::Mandarin;
}

std::optional<ConverterConfig> config_for(ChineseVariant variant, ChineseScript script) {
  switch (script) {
    case ChineseScript::AsTranscribed: return std::nullopt;
    case ChineseScript::Simplified:
      // Only the simplified direction depends on the variant, because the source forms differ.
      // NotChinese would be treated as Mandarin here, so callers must sort it out beforehand.
      return variant == ChineseVariant::Cantonese ? ConverterConfig::Hk2s : ConverterConfig::Tw2sp;
    case ChineseScript::TraditionalTw: return ConverterConfig::S2tw;
    case ChineseScript::TraditionalHk: return ConverterConfig::S2hk;
  }
  return std::nullopt;
}

std::string convert(std::string_view text, ChineseVariant variant, ChineseScript script, ConverterCells& cells) {
  // Comes before the early returns so that unconverted text is valid UTF-8 too.
  std::string valid = text::unicode::to_valid_utf8(text);
  const std::optional<ConverterConfig> config = config_for(variant, script);
  if (!config) return valid;
  const Converter* conv = cells.converter(*config);
  if (conv == nullptr) return valid;
  return conv->convert(valid);
}

std::string convert(std::string_view text, ChineseVariant variant, ChineseScript script) {
  return convert(text, variant, script, process_converters());
}

std::pair<std::string, std::string> convert_stream_pair(std::string_view committed, std::string_view tentative,
                                                        std::optional<std::string_view> language,
                                                        ChineseScript script) {
  return convert_stream_pair(committed, tentative, language, script, process_converters());
}

std::pair<std::string, std::string> convert_stream_pair(std::string_view committed, std::string_view tentative,
                                                        std::optional<std::string_view> language,
                                                        ChineseScript script, ConverterCells& cells) {
  std::string joined;
  joined.reserve(committed.size() + tentative.size());
  joined.append(committed);
  joined.append(tentative);
  // Judging the parts together keeps them consistent. With committed "東京" and tentative "です", the
  // first part alone would pass as Chinese, but the kana in the second leaves both unconverted.
  const ChineseVariant variant = chinese_variant(joined, language);
  if (variant == ChineseVariant::NotChinese) {
    return {text::unicode::to_valid_utf8(committed), text::unicode::to_valid_utf8(tentative)};
  }
  // Separate calls preserve the boundary between the parts; a phrase that spans it reaches the
  // converter in two pieces.
  return {convert(committed, variant, script, cells), convert(tentative, variant, script, cells)};
}

// Does not classify the text: the flag alone sets the variant, so text with kana is converted as
// well.
std::string convert_chinese_script(std::string_view text, bool hong_kong_source, ChineseScript script) {
  return convert(text, hong_kong_source ? ChineseVariant::Cantonese : ChineseVariant::Mandarin, script);
}

std::optional<ChineseScript> chinese_script_for_locale(std::string_view locale_code) {
  std::string code = utils::to_lower_ascii(locale_code);
  for (char& c : code) {
    if (c == '_') c = '-';
  }
  // The parts are views into `code`, which must not change from here on. Even an empty locale
  // yields one empty part, so parts.front() is always valid.
  std::vector<std::string_view> parts;
  std::string_view rest(code);
  while (true) {
    const std::size_t cut = rest.find('-');
    parts.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  auto has = [&](std::string_view p) {
    for (std::string_view part : parts) {
      if (part == p) return true;
    }
    return false;
  };
  const std::string_view language = parts.front();
  const bool hk_or_mo = has("hk") || has("mo");
  if (language == "zh") {
    // The order of tests matters: an explicit "hans" beats any region, and Hong Kong or Macau
    // beats "hant", so "zh-Hant-MO" gives the Hong Kong script and "zh-Hant" alone the Taiwan one.
    if (has("hans")) return ChineseScript::Simplified;
    if (hk_or_mo) return ChineseScript::TraditionalHk;
    if (has("hant")) return ChineseScript::TraditionalTw;
    if (has("tw")) return ChineseScript::TraditionalTw;
    // Plain "zh" and other regions such as "zh-SG" end here.
    return ChineseScript::Simplified;
  }
  // Cantonese differs in its default: without "hans" or "tw" it takes the Hong Kong script.
  if (language == "yue") {
    if (has("hans")) return ChineseScript::Simplified;
    if (has("tw")) return ChineseScript::TraditionalTw;
    return ChineseScript::TraditionalHk;
  }
  return std::nullopt;
}

}  // namespace velto::chinese_script
