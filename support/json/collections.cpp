// Readers of the common collection forms.
#include "json/json.hpp"

namespace velto::json {
namespace {

Result<std::string> string_elem(Reader& r) { return r.read_string(); }
Result<std::uint64_t> u64_elem(Reader& r) { return r.read_u64(); }

// After the last expected element of a fixed-length array: "]" closes it; a
// further element or other character is refused.
Status close_fixed(Reader& r) {
  auto more = r.next_element();
  if (!more) {
    // "expected `,` or `]`" for a stray character reads better as trailing
    // characters here, as does a trailing comma followed by another element.
    Error e = more.error();
    // Only the text is replaced, so the error keeps its kind and position. The comparison is by
    // exact wording, and any other error passes through unchanged.
    if (e.message == "expected `,` or `]`") e.message = "trailing characters";
    return std::unexpected(std::move(e));
  }
  // The surplus value is left unread; seeing that one exists is enough to refuse the array.
  if (*more) return std::unexpected(r.located_at_next(Error{ErrorKind::Syntax, "trailing characters", 0, 0}));
  return {};
}

}  // namespace

Result<std::vector<std::string>> read_string_list(Reader& r) { return read_list<std::string>(r, string_elem); }

Result<std::optional<std::vector<std::string>>> read_optional_string_list(Reader& r) {
  return read_optional_list<std::string>(r, string_elem);
}

Result<std::vector<std::uint64_t>> read_u64_list(Reader& r) { return read_list<std::uint64_t>(r, u64_elem); }

Result<std::optional<std::vector<std::uint64_t>>> read_optional_u64_list(Reader& r) {
  return read_optional_list<std::uint64_t>(r, u64_elem);
}

// Repeated strings collapse silently and the input order is lost: ["b","a","b"] gives {a, b}. The
// first error ends the read and drops the elements gathered so far.
Result<std::set<std::string>> read_string_set(Reader& r) {
  if (auto s = r.begin_array(); !s) return std::unexpected(s.error());
  std::set<std::string> out;
  while (true) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto v = r.read_string_view();
    if (!v) return std::unexpected(v.error());
    // The set builds its own string from the view, so no entry refers back to the view. A string
    // already present leaves the set as it is.
    out.emplace(*v);
  }
  return out;
}

Result<std::map<std::string, std::string>> read_string_map(Reader& r) {
  return read_ordered_map<std::string>(r, string_elem);
}

Result<std::unordered_map<std::string, std::string>> read_string_hash_map(Reader& r) {
  return read_unordered_map<std::string>(r, string_elem);
}

// Takes exactly 24 numbers; a caller gets a full array or an error, not a partly filled one.
Result<std::array<std::uint64_t, 24>> read_u64_array24(Reader& r) {
  if (auto s = r.begin_array(expected::kArray24); !s) return std::unexpected(s.error());
  std::array<std::uint64_t, 24> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    // Here i equals the number of values already read, so an array closed after three of them
    // reports invalid length 3.
    if (!*more) return std::unexpected(r.located(Error::invalid_length(i, expected::kArray24)));
    auto v = r.read_u64();
    if (!v) return std::unexpected(v.error());
    out[i] = *v;
  }
  // The loop stops asking after value 24, so a longer array is caught only here.
  if (auto s = close_fixed(r); !s) return std::unexpected(s.error());
  return out;
}

Result<std::pair<std::string, std::string>> read_string_pair(Reader& r) {
  if (auto s = r.begin_array(expected::kPair); !s) return std::unexpected(s.error());
  std::string parts[2];
  for (std::size_t i = 0; i < 2; ++i) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(r.located(Error::invalid_length(i, expected::kPair)));
    auto v = r.read_string();
    if (!v) return std::unexpected(v.error());
    parts[i] = std::move(*v);
  }
  if (auto s = close_fixed(r); !s) return std::unexpected(s.error());
  return std::pair<std::string, std::string>(std::move(parts[0]), std::move(parts[1]));
}

// Each inner array goes through read_string_pair, so an element ["a"] fails there with invalid
// length 1.
Result<std::vector<std::pair<std::string, std::string>>> read_string_pair_list(Reader& r) {
  return read_list<std::pair<std::string, std::string>>(r, read_string_pair);
}

}  // namespace velto::json
