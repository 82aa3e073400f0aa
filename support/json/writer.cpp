// Compact and pretty JSON writer.
#include <algorithm>
#include <charconv>
#include <cstring>

#include "json/json.hpp"
#include "json/json_internal.hpp"

namespace velto::json {
namespace {

// Looked up by the high and low four bits of a byte, so it needs all sixteen digits in value
// order.
constexpr char kHex[] = "0123456789abcdef";

// 0: copy; 1: needs escaping.
constexpr std::array<bool, 256> make_escape_table() {
  std::array<bool, 256> t{};
  // JSON allows no raw control characters inside strings. Bytes from 0x80 up stay false, so
  // multi-byte UTF-8 sequences are copied through unchanged.
  for (int i = 0; i < 0x20; ++i) t[static_cast<std::size_t>(i)] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
constexpr auto kNeedsEscape = make_escape_table();

// Writes straight into the string's storage, growing it geometrically; the
// string is cut to the written length when the sink is finished.
class Sink {
 public:
  // Starting at s.size() keeps what the string already holds. Until the destructor trims it, the
  // string's size runs ahead of len_, so nothing else may append to it.
  explicit Sink(std::string& s) : s_(s), start_(s.size()), len_(s.size()) {}
  ~Sink() { s_.resize(len_); }
  // The slack added on growth is proportional to what this sink has written,
  // so the zero-filling of resize() stays linear in the sink's own output.
  [[gnu::always_inline]] char* reserve(std::size_t n) {
    // With start_ 0, len_ 1000 and no spare room, reserve(10) resizes to 1000 + 10 + 1000 = 2010.
    // The returned pointer holds only until the next reserve(), which may move the storage.
    if (len_ + n > s_.size()) s_.resize(len_ + n + std::max<std::size_t>(256, len_ - start_));
    return s_.data() + len_;
  }
  [[gnu::always_inline]] void commit(char* end) { len_ = static_cast<std::size_t>(end - s_.data()); }
  [[gnu::always_inline]] void put(const char* p, std::size_t n) {
    char* d = reserve(n);
    std::memcpy(d, p, n);
    len_ += n;
  }
  [[gnu::always_inline]] void put(char c) {
    char* d = reserve(1);
    *d = c;
    ++len_;
  }

 private:
  std::string& s_;
  std::size_t start_;
  std::size_t len_;
};

// Writes v as a quoted JSON string at d; d must have room for
// v.size() * 6 + 2 bytes. Returns the end of what was written.
char* put_string(char* d, std::string_view v) {
  *d++ = '"';
  // The unsigned type matters: a plain char may be signed, and bytes from 0x80 up would then give
  // a negative table index.
  for (unsigned char c : v) {
    if (!kNeedsEscape[c]) {
      *d++ = static_cast<char>(c);
      continue;
    }
    *d++ = '\\';
    switch (c) {
      case '"': *d++ = '"'; break;
      case '\\': *d++ = '\\'; break;
      case 0x08: *d++ = 'b'; break;
      case 0x09: *d++ = 't'; break;
      case 0x0A: *d++ = 'n'; break;
      case 0x0C: *d++ = 'f'; break;
      case 0x0D: *d++ = 'r'; break;
      default:
        *d++ = 'u';
        *d++ = '0';
        *d++ = '0';
        *d++ = kHex[c >> 4];
        *d++ = kHex[c & 0xF];
    }
  }
  *d++ = '"';
  return d;
}

// Reserves for the worst case, 62 bytes for a 10-byte string, then commits just the part used.
void sink_string(Sink& out, std::string_view v) { out.commit(put_string(out.reserve(v.size() * 6 + 2), v)); }

void sink_number(Sink& out, const Number& n) {
  // The limits of 24 below rely on kFloatBufferSize being at least that. A 64-bit integer needs at
  // most 20 characters, sign included, so to_chars() has room enough.
  char* d = out.reserve(kFloatBufferSize);
  switch (n.number_class()) {
    case Number::Class::Unsigned: d = std::to_chars(d, d + 24, n.unsigned_value()).ptr; break;
    case Number::Class::Negative: d = std::to_chars(d, d + 24, n.signed_value()).ptr; break;
    case Number::Class::Float: d += detail_format_f64(d, n.float_value()); break;
  }
  out.commit(d);
}

void sink_value(Sink& out, const Value& v) {
  // The accessors are dereferenced without a test because kind() has already chosen the branch.
  // Containers recurse, so stack use grows with nesting depth.
  switch (v.kind()) {
    case Kind::Null: out.put("null", 4); break;
    case Kind::Bool:
      if (*v.as_bool()) out.put("true", 4);
      else out.put("false", 5);
      break;
    case Kind::Number: sink_number(out, *v.as_number()); break;
    case Kind::String: sink_string(out, *v.as_string()); break;
    case Kind::Array: {
      out.put('[');
      bool first = true;
      for (const auto& e : *v.as_array()) {
        if (!first) out.put(',');
        first = false;
        sink_value(out, e);
      }
      out.put(']');
      break;
    }
    case Kind::Object: {
      out.put('{');
      bool first = true;
      for (const auto& [k, e] : *v.as_object()) {
        // Room for the escaped key plus a comma, two quotes and a colon: a 3-byte key reserves 3 *
        // 6 + 4 = 22.
        char* d = out.reserve(k.size() * 6 + 4);
        if (!first) *d++ = ',';
        first = false;
        d = put_string(d, k);
        *d++ = ':';
        // Must come before the recursion: the nested value starts at len_ and may move the
        // storage, which would leave d dangling.
        out.commit(d);
        sink_value(out, e);
      }
      out.put('}');
      break;
    }
  }
}

void append_number(std::string& out, const Number& n) {
  char buf[kFloatBufferSize];
  char* d = buf;
  switch (n.number_class()) {
    case Number::Class::Unsigned: d = std::to_chars(d, d + 24, n.unsigned_value()).ptr; break;
    case Number::Class::Negative: d = std::to_chars(d, d + 24, n.signed_value()).ptr; break;
    case Number::Class::Float: d += detail_format_f64(d, n.float_value()); break;
  }
  out.append(buf, d);
}

void append_value_compact(std::string& out, const Value& v) {
  // The sink's destructor restores the true length on return, so the Writer can go on appending to
  // the same string.
  Sink sink(out);
  sink_value(sink, v);
}

}  // namespace

void append_escaped_string(std::string& out, std::string_view v) {
  const char* p = v.data();
  const char* end = p + v.size();
  // Start of the stretch not yet copied. Plain bytes are appended in whole runs: for a"b the loop
  // appends a, then the escaped quote, sets run to index 2, and the final append adds b.
  const char* run = p;
  out.reserve(out.size() + v.size() + 2);
  out.push_back('"');
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!kNeedsEscape[c]) continue;
    out.append(run, p);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0D: out.append("\\r"); break;
      default: {
        char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(buf, 6);
      }
    }
    run = p + 1;
  }
  out.append(run, end);
  out.push_back('"');
}

std::string escape_string(std::string_view v) {
  std::string s;
  s.reserve(v.size() + 2);
  append_escaped_string(s, v);
  return s;
}

Writer::Writer(Form form) : form_(form), out_(&own_) { own_.reserve(128); }

// The caller's string is borrowed and must outlive the writer. Output goes after its present
// content, and take() returns an empty string since own_ is not written.
Writer::Writer(std::string& out, Form form) : form_(form), out_(&out) {}

std::string Writer::take() {
  std::string s = std::move(own_);
  // Gives the moved-from string a known state. stack_ and pending_ are left alone, so take the
  // text once all containers are closed.
  own_.clear();
  return s;
}

void Writer::newline_indent() {
  out_->push_back('\n');
  // Two spaces per open container. The end methods pop their frame first, which lines the closing
  // bracket up with the line that opened it.
  out_->append(stack_.size() * 2, ' ');
}

void Writer::before_value() {
  // A set flag means key() or element() has already written the separator. Otherwise a value
  // directly in an array calls element() itself, so callers may leave that call out; in an object,
  // key() has to come first.
  if (pending_) {
    pending_ = false;
    return;
  }
  if (!stack_.empty() && !stack_.back().is_object) element();
  // element() has just set the flag; left on, it would make the next array value skip its comma.
  pending_ = false;
}

void Writer::separate() {
  Frame& f = stack_.back();
  if (f.has_value) out_->push_back(',');
  if (form_ == Form::Pretty) newline_indent();
  f.has_value = true;
}

void Writer::element() {
  if (stack_.empty()) return;
  separate();
  pending_ = true;
}

void Writer::key(std::string_view k) {
  if (stack_.empty()) return;
  separate();
  append_escaped_string(*out_, k);
  if (form_ == Form::Pretty) out_->append(": ");
  else out_->push_back(':');
  pending_ = true;
}

void Writer::begin_object() {
  // Runs before the push because the comma and indent belong to the enclosing container's frame.
  before_value();
  out_->push_back('{');
  stack_.push_back(Frame{true, false});
}

void Writer::begin_array() {
  before_value();
  out_->push_back('[');
  stack_.push_back(Frame{false, false});
}

void Writer::end_object() {
  if (stack_.empty()) return;
  // Read before the pop discards the frame. An empty object closes as {} even in pretty form. The
  // caller must pair begin and end calls; an end with nothing open is ignored.
  bool had = stack_.back().has_value;
  stack_.pop_back();
  pending_ = false;
  if (form_ == Form::Pretty && had) newline_indent();
  out_->push_back('}');
}

void Writer::end_array() {
  if (stack_.empty()) return;
  bool had = stack_.back().has_value;
  stack_.pop_back();
  pending_ = false;
  if (form_ == Form::Pretty && had) newline_indent();
  out_->push_back(']');
}

void Writer::write_string(std::string_view v) {
  before_value();
  append_escaped_string(*out_, v);
}
void Writer::write_bool(bool v) {
  before_value();
  out_->append(v ? "true" : "false");
}
void Writer::write_unsigned(std::uint64_t v) {
  before_value();
  append_unsigned(*out_, v);
}
void Writer::write_signed(std::int64_t v) {
  before_value();
  append_signed(*out_, v);
}
void Writer::write_f32(float v) {
  before_value();
  append_f32(*out_, v);
}
void Writer::write_f64(double v) {
  before_value();
  append_f64(*out_, v);
}
void Writer::write_null() {
  before_value();
  out_->append("null");
}
void Writer::write_number(const Number& n) {
  before_value();
  append_number(*out_, n);
}
void Writer::write_raw_value(const Value& v) {
  // The value is written compactly even in pretty form; only the separator before it follows the
  // writer's form.
  before_value();
  append_value_compact(*out_, v);
}
void Writer::write_raw_json(std::string_view json) {
  // The text goes in unparsed, so it must be one complete JSON value.
  before_value();
  out_->append(json);
}

void Writer::write_value(const Value& v) {
  // Compact output goes through a Sink in one pass. Pretty output walks the tree with the writer's
  // own calls, since the indent depends on stack_.
  if (form_ == Form::Compact) {
    write_raw_value(v);
    return;
  }
  switch (v.kind()) {
    case Kind::Null: write_null(); break;
    case Kind::Bool: write_bool(*v.as_bool()); break;
    case Kind::Number: write_number(*v.as_number()); break;
    case Kind::String: write_string(*v.as_string()); break;
    case Kind::Array:
      begin_array();
      for (const auto& e : *v.as_array()) {
        element();
        write_value(e);
      }
      end_array();
      break;
    case Kind::Object:
      begin_object();
      for (const auto& [k, e] : *v.as_object()) {
        key(k);
        write_value(e);
      }
      end_object();
      break;
  }
}

// Field encoders.

void field_string(Writer& w, std::string_view key, std::string_view v) { w.key(key); w.write_string(v); }
void field_optional_string(Writer& w, std::string_view key, const std::optional<std::string>& v) {
  // The key is written in either case, so an empty optional shows up as null and not as a missing
  // field. The other optional encoders do the same.
  w.key(key);
  if (v) w.write_string(*v);
  else w.write_null();
}
void field_bool(Writer& w, std::string_view key, bool v) { w.key(key); w.write_bool(v); }
void field_optional_bool(Writer& w, std::string_view key, std::optional<bool> v) {
  w.key(key);
  if (v) w.write_bool(*v);
  else w.write_null();
}
void field_u64(Writer& w, std::string_view key, std::uint64_t v) { w.key(key); w.write_unsigned(v); }
void field_optional_u64(Writer& w, std::string_view key, std::optional<std::uint64_t> v) {
  w.key(key);
  if (v) w.write_unsigned(*v);
  else w.write_null();
}
void field_i64(Writer& w, std::string_view key, std::int64_t v) { w.key(key); w.write_signed(v); }
void field_optional_i64(Writer& w, std::string_view key, std::optional<std::int64_t> v) {
  w.key(key);
  if (v) w.write_signed(*v);
  else w.write_null();
}
void field_f32(Writer& w, std::string_view key, float v) { w.key(key); w.write_f32(v); }
void field_optional_f32(Writer& w, std::string_view key, std::optional<float> v) {
  w.key(key);
  if (v) w.write_f32(*v);
  else w.write_null();
}
void field_f64(Writer& w, std::string_view key, double v) { w.key(key); w.write_f64(v); }
void field_optional_f64(Writer& w, std::string_view key, std::optional<double> v) {
  w.key(key);
  if (v) w.write_f64(*v);
  else w.write_null();
}
void field_null(Writer& w, std::string_view key) { w.key(key); w.write_null(); }

void write_string_array(Writer& w, std::span<const std::string> v) {
  w.begin_array();
  for (const auto& s : v) {
    w.element();
    w.write_string(s);
  }
  w.end_array();
}

void field_string_list(Writer& w, std::string_view key, std::span<const std::string> v) {
  w.key(key);
  write_string_array(w, v);
}
void field_optional_string_list(Writer& w, std::string_view key,
                                const std::optional<std::vector<std::string>>& v) {
  w.key(key);
  if (v) write_string_array(w, *v);
  else w.write_null();
}
void field_u64_array24(Writer& w, std::string_view key, const std::array<std::uint64_t, 24>& v) {
  w.key(key);
  w.begin_array();
  for (auto n : v) {
    w.element();
    w.write_unsigned(n);
  }
  w.end_array();
}
void field_optional_u64_list(Writer& w, std::string_view key,
                             const std::optional<std::vector<std::uint64_t>>& v) {
  w.key(key);
  if (!v) {
    w.write_null();
    return;
  }
  w.begin_array();
  for (auto n : *v) {
    w.element();
    w.write_unsigned(n);
  }
  w.end_array();
}
void field_string_set(Writer& w, std::string_view key, const std::set<std::string>& v) {
  w.key(key);
  w.begin_array();
  // A std::set iterates in sorted order, so equal sets give equal output.
  for (const auto& s : v) {
    w.element();
    w.write_string(s);
  }
  w.end_array();
}
void field_string_pair_list(Writer& w, std::string_view key,
                            std::span<const std::pair<std::string, std::string>> v) {
  w.key(key);
  w.begin_array();
  // Each pair becomes a two-element array, which keeps the order and any repeated first strings.
  for (const auto& [a, b] : v) {
    w.element();
    w.begin_array();
    w.element();
    w.write_string(a);
    w.element();
    w.write_string(b);
    w.end_array();
  }
  w.end_array();
}
void field_raw_value(Writer& w, std::string_view key, const Value& v) {
  w.key(key);
  w.write_raw_value(v);
}

Status write_path(Writer& w, const std::filesystem::path& p) {
  const std::string& s = p.native();
  // Checked before writing, so a failure adds nothing; a key() or element() the caller already
  // made stays in effect.
  if (!is_valid_utf8(s)) return std::unexpected(Error::custom(std::string(kPathNotUtf8)));
  w.write_string(s);
  return {};
}

Status field_path(Writer& w, std::string_view key, const std::filesystem::path& p) {
  // Tested before key(), since a key without a value would break the object.
  if (!is_valid_utf8(p.native())) return std::unexpected(Error::custom(std::string(kPathNotUtf8)));
  w.key(key);
  w.write_string(p.native());
  return {};
}

}  // namespace velto::json
