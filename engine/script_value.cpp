/*
 * Reads JSON text into a tree of ScriptValue nodes and answers typed lookups on it. A parser moves
 * one cursor forward through the text by recursive descent; the first routine that returns false
 * ends the whole parse, and parse() then drops the half-built tree. The lookups do not report
 * errors: a missing member reads as null, and a value of another kind gives the caller's fallback.
 */
#include "script_value.hpp"

#include <cmath>
#include <cstdlib>

namespace transcribe_engine {

class ScriptParser {
 public:
  explicit ScriptParser(std::string_view text) : s_(text) {}

  // Only white space may follow the top-level value, so "{} x" is refused.
  bool parse_document(ScriptValue& out) {
    if (!value(out, 0)) return false;
    ws();
    return pos_ == s_.size();
  }

 private:
  std::string_view s_;
  // Stays within 0 to s_.size(); substr in lit() would throw beyond the end.
  size_t pos_ = 0;

  void ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // Moves the cursor only on a full match, so a caller may try a literal and carry on when it is
  // absent.
  bool lit(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }
  // Writes one code point as one to four UTF-8 bytes: 0xE9 takes the second branch and becomes C3
  // A9.
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool hex4(uint32_t& cp) {
    if (pos_ + 4 > s_.size()) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      cp <<= 4;
      if (c >= '0' && c <= '9') cp |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') cp |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') cp |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  bool string(std::string& out) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && lit("\\u")) {
            uint32_t lo = 0;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            // A surrogate pair carries ten bits in each half: D83D DE00 gives 0x10000 + 0xF400 +
            // 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }
  // Expects `out` freshly constructed: the null and false branches rely on its default fields.
  bool value(ScriptValue& out, int depth) {
    // The top-level value has depth 0 and each array or object adds one, which bounds the
    // recursion and so the stack used by deeply nested text.
    if (depth > 64) return false;
    ws();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == 'n') return lit("null");
    if (c == 't') { out.kind_ = ScriptValue::Kind::Bool; out.bool_ = true; return lit("true"); }
    if (c == 'f') { out.kind_ = ScriptValue::Kind::Bool; return lit("false"); }
    if (c == '"') { out.kind_ = ScriptValue::Kind::String; return string(out.string_); }
    if (c == '[') {
      ++pos_;
      out.kind_ = ScriptValue::Kind::Array;
      ws();
      // The empty array is taken here because the loop below demands a value on every turn; for
      // the same reason "[1,]" fails.
      if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; return true; }
      for (;;) {
        ScriptValue item;
        if (!value(item, depth + 1)) return false;
        out.items_.push_back(std::move(item));
        ws();
        if (pos_ >= s_.size()) return false;
        if (s_[pos_] == ',') { ++pos_; continue; }
        if (s_[pos_] == ']') { ++pos_; return true; }
        return false;
      }
    }
    if (c == '{') {
      ++pos_;
      out.kind_ = ScriptValue::Kind::Object;
      ws();
      if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; return true; }
      for (;;) {
        ws();
        std::string key;
        if (!string(key)) return false;
        ws();
        if (!lit(":")) return false;
        ScriptValue item;
        if (!value(item, depth + 1)) return false;
        // When a key is repeated, the last value wins.
        out.members_.insert_or_assign(std::move(key), std::move(item));
        ws();
        if (pos_ >= s_.size()) return false;
        if (s_[pos_] == ',') { ++pos_; continue; }
        if (s_[pos_] == '}') { ++pos_; return true; }
        return false;
      }
    }
    // number
    size_t start = pos_;
    while (pos_ < s_.size() && (std::string_view("+-0123456789.eE").find(s_[pos_]) != std::string_view::npos)) ++pos_;
    if (start == pos_) return false;
    // strtod needs a terminated string, which a view into the text is not.
    std::string num(s_.substr(start, pos_ - start));
    char* end = nullptr;
    out.number_ = std::strtod(num.c_str(), &end);
    out.kind_ = ScriptValue::Kind::Number;
    // The scan above only gathers number characters; strtod must use them all, so "1-2" is
    // refused.
    return end == num.c_str() + num.size();
  }
};

std::optional<ScriptValue> ScriptValue::parse(std::string_view text) {
  ScriptValue v;
  ScriptParser p(text);
  if (!p.parse_document(v)) return std::nullopt;
  return v;
}

// The shared null has no members, so lookups can be chained through a missing key. A found member
// is returned by reference and lives as long as this value.
const ScriptValue& ScriptValue::operator[](std::string_view key) const {
  static const ScriptValue null_value;
  auto it = members_.find(key);
  return it == members_.end() ? null_value : it->second;
}

bool ScriptValue::has(std::string_view key) const { return members_.find(key) != members_.end(); }

int64_t ScriptValue::as_int(int64_t fallback) const {
  if (kind_ != Kind::Number || !std::isfinite(number_)) return fallback;
  // Casting a double outside the int64_t range is undefined; the limit lies just below 2^63, about
  // 9.22e18. Fractions within it are cut towards zero: 2.9 gives 2.
  if (number_ >= 9.2e18 || number_ <= -9.2e18) return fallback;
  return static_cast<int64_t>(number_);
}
double ScriptValue::as_double(double fallback) const { return kind_ == Kind::Number ? number_ : fallback; }
bool ScriptValue::as_bool(bool fallback) const { return kind_ == Kind::Bool ? bool_ : fallback; }
std::string ScriptValue::as_string(std::string_view fallback) const {
  return kind_ == Kind::String ? string_ : std::string(fallback);
}

}  // namespace transcribe_engine
