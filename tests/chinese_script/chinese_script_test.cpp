// Chinese script decisions and the converter cells, with scripted converters.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chinese_script/chinese_script.hpp"
#include "logging/log.hpp"

namespace velto::chinese_script {
namespace {

// The text is judged before the tag: kana or Hangul rule out Chinese even under "zh", and Han
// characters count as Chinese even under "en" or "de". A ja or ko tag turns Han text away and a
// yue tag makes it Cantonese, whatever the case or separator.
TEST(ChineseScript, Variant) {
  struct Row {
    std::string text;
    std::optional<std::string> language;
    ChineseVariant expected;
  };
  // U+20000 lies beyond the 16-bit range and takes four bytes in UTF-8, so the row fails if the
  // decoder or the Han ranges stop short of it.
  const std::vector<Row> rows{
      {"日本語のテキスト", std::nullopt, ChineseVariant::NotChinese},
      {"日本語のテキスト", "zh", ChineseVariant::NotChinese},
      {"東京ｱ", std::nullopt, ChineseVariant::NotChinese},  // half-width katakana
      {"中文", "ja", ChineseVariant::NotChinese},
      {"中文", "ko-KR", ChineseVariant::NotChinese},
      {"中文", "JA_jp", ChineseVariant::NotChinese},
      {"hello world", std::nullopt, ChineseVariant::NotChinese},
      {"안녕하세요", "zh", ChineseVariant::NotChinese},
      {"Grüße", std::nullopt, ChineseVariant::NotChinese},
      {"", std::nullopt, ChineseVariant::NotChinese},
      {"中文", "yue-HK", ChineseVariant::Cantonese},
      {"中文", "YUE", ChineseVariant::Cantonese},
      {"中文", "zh-TW", ChineseVariant::Mandarin},
      {"中文", std::nullopt, ChineseVariant::Mandarin},
      {"中文", "en", ChineseVariant::Mandarin},
      {"𠀀", std::nullopt, ChineseVariant::Mandarin},  // U+20000
      {"hello 中", "de", ChineseVariant::Mandarin},
  };
  for (const Row& row : rows) {
    // Keeps "no tag" apart from an empty tag. The view points into row, which outlives the call.
    const auto lang = row.language ? std::optional<std::string_view>(*row.language) : std::nullopt;
    EXPECT_EQ(chinese_variant(row.text, lang), row.expected) << row.text << " " << row.language.value_or("-");
  }
}

// No configuration means no conversion. The variant matters just for Simplified, where Mandarin
// takes Tw2sp and Cantonese Hk2s; for the Traditional targets the target alone decides.
TEST(ChineseScript, ConfigChoice) {
  using V = ChineseVariant;
  using S = ChineseScript;
  using C = ConverterConfig;
  EXPECT_EQ(config_for(V::Mandarin, S::AsTranscribed), std::nullopt);
  EXPECT_EQ(config_for(V::Cantonese, S::AsTranscribed), std::nullopt);
  EXPECT_EQ(config_for(V::Mandarin, S::Simplified), C::Tw2sp);
  EXPECT_EQ(config_for(V::Cantonese, S::Simplified), C::Hk2s);
  EXPECT_EQ(config_for(V::Mandarin, S::TraditionalTw), C::S2tw);
  EXPECT_EQ(config_for(V::Cantonese, S::TraditionalTw), C::S2tw);
  EXPECT_EQ(config_for(V::Mandarin, S::TraditionalHk), C::S2hk);
  EXPECT_EQ(config_for(V::Cantonese, S::TraditionalHk), C::S2hk);
  EXPECT_EQ(config_file_name(C::S2tw), "s2tw.json");
  EXPECT_EQ(config_file_name(C::S2hk), "s2hk.json");
  EXPECT_EQ(config_file_name(C::Tw2sp), "tw2sp.json");
  EXPECT_EQ(config_file_name(C::Hk2s), "hk2s.json");
}

// An explicit script beats the region, so "zh-Hans-HK" is Simplified, while a region refines Hant.
// With neither, "zh" means Simplified and "yue" the Hong Kong form. An empty first part yields
// nothing, but an empty middle part, as in "zh--hk", is skipped.
TEST(ChineseScript, LocaleTable) {
  using S = ChineseScript;
  const std::vector<std::pair<std::string, std::optional<S>>> rows{
      {"zh-CN", S::Simplified},       {"zh", S::Simplified},          {"zh-SG", S::Simplified},
      {"zh-TW", S::TraditionalTw},    {"zh-Hant", S::TraditionalTw},  {"zh_tw", S::TraditionalTw},
      {"zh-HK", S::TraditionalHk},    {"zh-MO", S::TraditionalHk},    {"zh-Hant-HK", S::TraditionalHk},
      {"zh-Hant-MO", S::TraditionalHk}, {"zh-Hans-HK", S::Simplified}, {"ZH-HANT-TW", S::TraditionalTw},
      {"yue", S::TraditionalHk},      {"yue-Hant", S::TraditionalHk}, {"yue-Hans", S::Simplified},
      {"yue-TW", S::TraditionalTw},   {"en-US", std::nullopt},        {"ja", std::nullopt},
      {"", std::nullopt},             {"-zh", std::nullopt},          {"zh--hk", S::TraditionalHk},
  };
  for (const auto& [code, expected] : rows) {
    EXPECT_EQ(chinese_script_for_locale(code), expected) << code;
    // Both functions are held to one table so that they cannot drift apart.
    EXPECT_EQ(utils::normalize_locale_code(code), expected) << code;
  }
}

// Marks every converted text with the configuration's name.
class TagConverter final : public Converter {
 public:
  explicit TagConverter(ConverterConfig c) : name_(config_file_name(c)) {}
  std::string convert(std::string_view text) const override { return std::string(name_) + ":" + std::string(text); }

 private:
  // A view and not a copy, so the name returned by config_file_name has to outlive the converter.
  std::string_view name_;
};

// Eight threads ask 50 times each for a configuration that builds and for one that fails. Each may
// be built once, the failure included; otherwise a missing file would be tried and logged again on
// every call.
TEST(ChineseScript, CellsBuildOnceAndKeepFailures) {
  // One counter per configuration, indexed by the enumerator's number, which therefore has to stay
  // within 0 to 3. They are atomic because the builder runs on whichever thread asks first.
  std::atomic<int> builds[4] = {0, 0, 0, 0};
  ConverterCells cells([&](ConverterConfig c) -> std::expected<std::unique_ptr<const Converter>, std::string> {
    builds[static_cast<int>(c)]++;
    if (c == ConverterConfig::S2hk) return std::unexpected(std::string("s2hk.json not found"));
    return std::make_unique<TagConverter>(c);
  });
  // Has to exist before the threads start, or the single failure record could be missed.
  log::Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(convert("汉字", ChineseVariant::Mandarin, ChineseScript::TraditionalTw, cells), "s2tw.json:汉字");
        // With no converter to use, the text comes back as it went in, without an error to the
        // caller.
        EXPECT_EQ(convert("汉字", ChineseVariant::Mandarin, ChineseScript::TraditionalHk, cells), "汉字");
      }
    });
  }
  // All builds are over once the threads are joined, so the counters and records below are final.
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds[static_cast<int>(ConverterConfig::S2tw)].load(), 1);
  EXPECT_EQ(builds[static_cast<int>(ConverterConfig::S2hk)].load(), 1);
  // Nothing has asked for this configuration yet: cells are filled on first use.
  EXPECT_EQ(builds[static_cast<int>(ConverterConfig::Tw2sp)].load(), 0);

  int failures = 0;
  for (const log::Record& r : capture.records()) {
    if (r.message.find("OpenCC") == std::string::npos) continue;
    ++failures;
    EXPECT_EQ(r.level, log::Level::Error);
    EXPECT_EQ(r.target, "velto_app_lib::chinese_script");
    EXPECT_EQ(r.message, "Failed to initialize OpenCC converter: s2hk.json not found");
  }
  // 8 x 50 = 400 failing conversions leave a single record.
  EXPECT_EQ(failures, 1);

  // The same cells still serve other configurations after one has failed.
  EXPECT_EQ(convert("漢字", ChineseVariant::Cantonese, ChineseScript::Simplified, cells), "hk2s.json:漢字");
  EXPECT_EQ(convert("漢字", ChineseVariant::Mandarin, ChineseScript::Simplified, cells), "tw2sp.json:漢字");
  // No prefix appears, so no converter was used at all.
  EXPECT_EQ(convert("漢字", ChineseVariant::Mandarin, ChineseScript::AsTranscribed, cells), "漢字");
}

// The variant is decided once on both parts joined, and each part is then converted separately, so
// the boundary between them is kept.
TEST(ChineseScript, StreamPairDecidesOnTheJoinedText) {
  ConverterCells cells([](ConverterConfig c) -> std::expected<std::unique_ptr<const Converter>, std::string> {
    return std::make_unique<TagConverter>(c);
  });
  using P = std::pair<std::string, std::string>;
  // "hello " alone would count as not Chinese and stay as it is; its prefix shows that the second
  // part was taken into account.
  EXPECT_EQ(convert_stream_pair("hello ", "汉字", std::nullopt, ChineseScript::TraditionalTw, cells),
            (P{"s2tw.json:hello ", "s2tw.json:汉字"}));
  EXPECT_EQ(convert_stream_pair("hello ", "world", std::nullopt, ChineseScript::TraditionalTw, cells),
            (P{"hello ", "world"}));
  // The first part alone would pass as Mandarin, but the kana in the second make the whole
  // Japanese, so neither part is touched.
  EXPECT_EQ(convert_stream_pair("東京", "です", std::nullopt, ChineseScript::Simplified, cells), (P{"東京", "です"}));
  // An empty part still goes through the converter, hence the prefix with nothing after it.
  EXPECT_EQ(convert_stream_pair("漢字", "", "yue-HK", ChineseScript::Simplified, cells),
            (P{"hk2s.json:漢字", "hk2s.json:"}));
}

}  // namespace
}  // namespace velto::chinese_script
