#pragma once
// Bounds of what the pages may store in the settings record. A change past
// one is refused with the text beside it and nothing is stored.
//
// Each bound is far beyond what a user sets by hand, and together they keep
// the largest record the program can write small: with every list full and
// every text at its bound in the characters that take the most room in the
// file (control characters, six bytes each as "\u00xx"), the settings file
// is about 16 MB, a sixteenth of what the store reads back. Characters are
// Unicode code points.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace velto::settings {

// Lists.
inline constexpr std::size_t kMaxCustomWords = 3000;
inline constexpr std::size_t kMaxCustomWordChars = 200;
inline constexpr std::size_t kMaxSpokenLanguages = 200;
inline constexpr std::size_t kMaxPrompts = 100;
inline constexpr std::size_t kMaxPromptChars = 20000;
inline constexpr std::size_t kMaxPromptNameChars = 200;
inline constexpr std::string_view kTooManyCustomWords = "The custom words list has more than 3000 words";
inline constexpr std::string_view kCustomWordTooLong = "A custom word is longer than 200 characters";
inline constexpr std::string_view kTooManySpokenLanguages = "The spoken languages list has more than 200 languages";
inline constexpr std::string_view kTooManyPrompts = "The prompt list cannot hold more than 100 prompts";
inline constexpr std::string_view kPromptTooLong = "The prompt is longer than 20000 characters";
inline constexpr std::string_view kPromptNameTooLong = "The prompt's name is longer than 200 characters";

// Language codes (app_language, selected_language, spoken_languages): a
// primary language of 2 to 8 letters, then parts of 1 to 8 letters or
// digits, joined by "-" or "_" ("en", "zh-Hant", "pt_BR", "auto").
inline constexpr std::size_t kMaxLanguageCodeChars = 35;
inline constexpr std::string_view kLanguageCodeTooLong = "A language code is longer than 35 characters";
inline constexpr std::string_view kNotALanguageCode =
    "Not a language code: letters and digits in parts joined by hyphens, such as \"en\" or \"zh-Hant\"";

// Single texts.
inline constexpr std::size_t kMaxVersionChars = 64;          // whats_new_last_seen_version
inline constexpr std::size_t kMaxModelNameChars = 512;       // post_process_models
inline constexpr std::size_t kMaxApiKeyChars = 8192;         // post_process_api_keys
inline constexpr std::size_t kMaxBaseUrlChars = 2048;        // a provider's base_url
inline constexpr std::size_t kMaxDeviceNameChars = 512;      // microphones, output device, GPU device
inline constexpr std::size_t kMaxScriptPathChars = 4096;     // external_script_path (the system's own limit)
inline constexpr std::size_t kMaxBindingChars = 128;         // a binding's current_binding
inline constexpr std::string_view kVersionTooLong = "The version is longer than 64 characters";
inline constexpr std::string_view kModelNameTooLong = "The model name is longer than 512 characters";
inline constexpr std::string_view kApiKeyTooLong = "The API key is longer than 8192 characters";
inline constexpr std::string_view kBaseUrlTooLong = "The base URL is longer than 2048 characters";
inline constexpr std::string_view kDeviceNameTooLong = "The device name is longer than 512 characters";
inline constexpr std::string_view kScriptPathTooLong = "The script path is longer than 4096 characters";
inline constexpr std::string_view kBindingTooLong = "The shortcut is longer than 128 characters";

// Unicode code points in UTF-8 text.
std::size_t char_count(std::string_view text);

// Nothing when `text` has at most `max_chars` characters, else `refusal`.
std::expected<void, std::string> check_text(std::string_view text, std::size_t max_chars, std::string_view refusal);

// Nothing for a language code of the form above; kLanguageCodeTooLong or
// kNotALanguageCode otherwise.
std::expected<void, std::string> check_language_code(std::string_view text);

}  // namespace velto::settings
