#pragma once
// Chinese script conversion of transcripts, and the Chinese script a locale
// code implies.
//
// A text counts as Chinese by its characters: it holds a Han ideograph and no
// kana, and its language (when known) is not Korean or Japanese. Cantonese
// ("yue") text converts from Hong Kong forms, everything else from Taiwan
// forms. Conversion uses OpenCC with Debian's configurations and
// dictionaries (libopencc-data): "s2tw.json", "s2hk.json", "tw2sp.json" and
// "hk2s.json". Each converter is built on first use and kept for the run; one
// that cannot be built is logged once (target "velto_app_lib::chinese_script")
// and its conversions return the text unchanged for the rest of the run.
//
// Texts that are not valid UTF-8 are converted after each ill-formed
// sequence is replaced by U+FFFD.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/wire_enums.hpp"
#include "utils/once.hpp"

namespace velto::chinese_script {

// The chinese_script setting (as_transcribed, simplified, traditional_tw,
// traditional_hk), shared with the settings record.
using ChineseScript = ::velto::ChineseScript;

enum class ChineseVariant : std::uint8_t { Mandarin, Cantonese, NotChinese };

// The four OpenCC configurations.
enum class ConverterConfig : std::uint8_t { S2tw, S2hk, Tw2sp, Hk2s };

inline constexpr std::string_view kLogTarget = "velto_app_lib::chinese_script";

// "s2tw.json", "s2hk.json", "tw2sp.json", "hk2s.json".
std::string_view config_file_name(ConverterConfig config);

// A built converter; used read-only from any thread.
class Converter {
 public:
  virtual ~Converter() = default;
  virtual std::string convert(std::string_view text) const = 0;
};

// Builds a converter, or gives the error text.
using ConverterFactory =
    std::function<std::expected<std::unique_ptr<const Converter>, std::string>(ConverterConfig)>;

// The OpenCC factory: loads the named configuration from OpenCC's data folder.
std::expected<std::unique_ptr<const Converter>, std::string> make_opencc_converter(ConverterConfig config);
// An OpenCC converter from any configuration file (a name in OpenCC's data
// folder or a path).
std::expected<std::unique_ptr<const Converter>, std::string> make_opencc_converter_from(
    const std::string& config_file);

// One lazily filled cell per configuration. The first user of a cell builds
// its converter (concurrent first users wait); a failure is logged once as
// "Failed to initialize OpenCC converter: <error>" and the cell then holds
// none for good. Cells are independent of each other.
class ConverterCells {
 public:
  explicit ConverterCells(ConverterFactory factory = make_opencc_converter);
  ConverterCells(const ConverterCells&) = delete;
  ConverterCells& operator=(const ConverterCells&) = delete;

  // The converter of `config`, or nullptr when it could not be built.
  const Converter* converter(ConverterConfig config);

 private:
  ConverterFactory factory_;
  std::array<utils::OnceCell<std::shared_ptr<const Converter>>, 4> cells_;
};

// The process-wide cells (CONVERTER_S2TW, CONVERTER_S2HK, CONVERTER_TW2SP,
// CONVERTER_HK2S), built with OpenCC.
ConverterCells& process_converters();

// The process-wide converter of `config`, or nullptr.
const Converter* converter(ConverterConfig config);

// Whether `text` is Chinese and which variant. `language` is the run's
// language code (nothing when unknown; a run translated into English passes
// "en").
ChineseVariant chinese_variant(std::string_view text, std::optional<std::string_view> language);

// The configuration `convert` uses, or nothing for as_transcribed.
std::optional<ConverterConfig> config_for(ChineseVariant variant, ChineseScript script);

// `text` in the script of the setting: as_transcribed copies it; simplified
// uses tw2sp (Mandarin) or hk2s (Cantonese); traditional_tw s2tw;
// traditional_hk s2hk. A missing converter leaves the text as it is. Callers
// call it only when chinese_variant() did not answer NotChinese.
std::string convert(std::string_view text, ChineseVariant variant, ChineseScript script);
// The same through other cells (tests).
std::string convert(std::string_view text, ChineseVariant variant, ChineseScript script,
                    ConverterCells& cells);

// A live update's two parts: the variant is decided on the two joined
// (committed first), then each part is converted on its own; NotChinese
// copies both.
std::pair<std::string, std::string> convert_stream_pair(std::string_view committed,
                                                        std::string_view tentative,
                                                        std::optional<std::string_view> language,
                                                        ChineseScript script);
std::pair<std::string, std::string> convert_stream_pair(std::string_view committed,
                                                        std::string_view tentative,
                                                        std::optional<std::string_view> language,
                                                        ChineseScript script, ConverterCells& cells);

// The conversion named by the settings alone: `hong_kong_source` picks hk2s
// over tw2sp for simplified.
std::string convert_chinese_script(std::string_view text, bool hong_kong_source, ChineseScript script);

// The Chinese script a locale code implies ("zh-TW" -> traditional_tw,
// "yue" -> traditional_hk, "zh-Hans-HK" -> simplified, "en-US" -> none).
// Never answers as_transcribed.
std::optional<ChineseScript> chinese_script_for_locale(std::string_view locale_code);

}  // namespace velto::chinese_script

namespace velto::utils {
// The name the settings and system-language code use for
// chinese_script::chinese_script_for_locale.
inline std::optional<chinese_script::ChineseScript> normalize_locale_code(std::string_view locale_code) {
  return chinese_script::chinese_script_for_locale(locale_code);
}
}  // namespace velto::utils
