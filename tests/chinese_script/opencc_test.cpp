// Conversions through the real OpenCC configurations.

#include <gtest/gtest.h>

#include <string>

#include "chinese_script/chinese_script.hpp"
#include "logging/log.hpp"

namespace velto::chinese_script {
namespace {

// No cells are passed here, so the default converters are used, and these need the OpenCC
// configuration files to be found at run time.
TEST(OpenccConversion, BothWays) {
  log::Capture capture;
  using V = ChineseVariant;
  using S = ChineseScript;
  // Simplified to Traditional (Taiwan and Hong Kong forms differ in 里面).
  EXPECT_EQ(convert("汉字 软件 里面 头发", V::Mandarin, S::TraditionalTw), "漢字 軟件 裡面 頭髮");
  EXPECT_EQ(convert("汉字 软件 里面 头发", V::Mandarin, S::TraditionalHk), "漢字 軟件 裏面 頭髮");
  EXPECT_EQ(convert("汉字", V::Cantonese, S::TraditionalTw), "漢字");
  // Traditional to Simplified: Taiwan phrases are converted (軟體 -> 软件), Hong Kong ones are not.
  EXPECT_EQ(convert("漢字 軟體 滑鼠 裡面", V::Mandarin, S::Simplified), "汉字 软件 鼠标 里面");
  EXPECT_EQ(convert("漢字 軟體 滑鼠 裏面", V::Cantonese, S::Simplified), "汉字 软体 滑鼠 里面");
  // Round trip.
  EXPECT_EQ(convert(convert("头发很长", V::Mandarin, S::TraditionalTw), V::Mandarin, S::Simplified), "头发很长");
  EXPECT_EQ(convert("漢字", V::Mandarin, S::AsTranscribed), "漢字");
  // A converter that failed to build would return its text unchanged and log an OpenCC error, so
  // this check tells a missing configuration from a wrong conversion.
  EXPECT_FALSE(capture.contains("OpenCC"));
  for (ConverterConfig c : {ConverterConfig::S2tw, ConverterConfig::S2hk, ConverterConfig::Tw2sp, ConverterConfig::Hk2s}) {
    EXPECT_NE(converter(c), nullptr) << config_file_name(c);
  }
}

TEST(OpenccConversion, StreamPairAndSettingsForm) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(convert_stream_pair("hello ", "汉字", std::nullopt, ChineseScript::TraditionalTw), (P{"hello ", "漢字"}));
  EXPECT_EQ(convert_stream_pair("日本語", "のテキスト", "zh", ChineseScript::TraditionalTw),
            (P{"日本語", "のテキスト"}));
  // The flag selects the variant: true converts as Cantonese, character by character to 软体, and
  // false as Mandarin, which replaces the phrase with 软件.
  EXPECT_EQ(convert_chinese_script("軟體", true, ChineseScript::Simplified), "软体");
  EXPECT_EQ(convert_chinese_script("軟體", false, ChineseScript::Simplified), "软件");
}

TEST(OpenccConversion, InvalidUtf8AndLargeText) {
  // The stray byte becomes U+FFFD, the bytes EF BF BD, and the characters on both sides are still
  // converted.
  EXPECT_EQ(convert("汉\xFF字", ChineseVariant::Mandarin, ChineseScript::TraditionalTw), "漢\xEF\xBF\xBD字");
  std::string big;
  while (big.size() < (1u << 20)) big += "汉字软件";
  const std::string out = convert(big, ChineseVariant::Mandarin, ChineseScript::TraditionalTw);
  // Each of these characters takes three bytes before and after conversion, so equal sizes show
  // that nothing was cut off. The first 12 bytes checked below are one repeat of four characters.
  EXPECT_EQ(out.size(), big.size());
  EXPECT_EQ(out.substr(0, 12), "漢字軟件");
}

TEST(OpenccConversion, MissingConfigurationLeavesTextUnchanged) {
  // Ignores the requested configuration and names a file that does not exist, so each cell fails
  // to build.
  ConverterCells cells([](ConverterConfig) { return make_opencc_converter_from("no-such-config.json"); });
  log::Capture capture;
  EXPECT_EQ(convert("汉字", ChineseVariant::Mandarin, ChineseScript::TraditionalTw, cells), "汉字");
  EXPECT_EQ(convert("汉字", ChineseVariant::Mandarin, ChineseScript::TraditionalTw, cells), "汉字");
  int count = 0;
  for (const log::Record& r : capture.records()) {
    if (r.message.rfind("Failed to initialize OpenCC converter: ", 0) == 0) ++count;
  }
  // The second conversion finds the stored failure and logs nothing new.
  EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace velto::chinese_script
