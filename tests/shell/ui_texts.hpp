// The interface's texts as the tables give them, so that a test of the built
// program finds its buttons and headings in any language.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "json/json.hpp"
#include "support/read_file.hpp"

namespace velto::test {

// The interface's texts of one language, by dotted key: its base table
// (where "Velto" is shown as the product's name) and its product group.
class UiTexts {
 public:
  explicit UiTexts(const std::string& code) {
    const std::filesystem::path locales = std::filesystem::path(VELTO_SOURCE_DIR) / "ui" / "src" / "locales";
    base_ = parse(locales / "tables" / (code + ".json"));
    quib_ = parse(locales / "quib" / (code + ".json"));
  }
  // The text of `key` ("quib.home.title", "sidebar.history"), "" when there
  // is none.
  std::string operator()(std::string_view key) const {
    const bool quib = key.starts_with("quib.");
    const json::Value* v = quib ? &quib_ : &base_;
    std::string_view rest = quib ? key.substr(5) : key;
    while (v && !rest.empty()) {
      const auto dot = rest.find('.');
      v = v->find(rest.substr(0, dot));
      rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    }
    const std::string* s = v ? v->as_string() : nullptr;
    if (!s) return {};
    std::string text = *s;
    if (!quib)
      for (auto at = text.find("Velto"); at != std::string::npos; at = text.find("Velto", at + 1))
        text.replace(at, 5, "Quibquibquib");
    return text;
  }

 private:
  static json::Value parse(const std::filesystem::path& p) {
    auto doc = json::Value::parse(test::read_file(p));
    return doc ? std::move(*doc) : json::Value();
  }
  json::Value base_, quib_;
};

}  // namespace velto::test
