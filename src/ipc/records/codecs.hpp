// What the interface records add to the field tables of the JSON library:
//
//   - the tagged unions of json/unions.hpp under the interface's names;
//
// The interface's enumerations are the plain string enumerations of
// json/wire_enums.hpp; `TsName<E>` gives each the name the interface uses.
// The type descriptions (type_descriptions.hpp) are built from the same
// tables, so the interface's type file cannot drift from the wire form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/fields.hpp"
#include "json/json.hpp"
#include "json/unions.hpp"
#include "json/wire_enums.hpp"

namespace velto::ipc {

// ---------------------------------------------------------------------------
// Names

// The interface name of a string enumeration.
template <class E>
struct TsName;

// "a | null" needs brackets inside "(a | null)[]".
std::string ts_array_of(std::string_view element);
std::string ts_string_literal(std::string_view s);
// A documentation text as a TypeScript doc comment at `indent`: one line
// "/** text */", several lines as a block with " *" before each line (the
// stored lines keep their leading blank, an empty line stays empty). Nothing
// for an empty text.
std::string ts_doc(std::string_view doc, std::string_view indent);


// ---------------------------------------------------------------------------
// Tagged unions (json/unions.hpp)

using json::read_alternative;
using json::TaggedUnion;
using json::Tagging;
using json::UnionNames;
using json::write_members;

// ---------------------------------------------------------------------------
// One reader and one writer for every interface type

// Compact text of a record, union or enumeration.
template <class T>
std::string to_json(const T& value) {
  return json::to_compact([&](json::Writer& w) { json::Codec<T>::write(w, value); });
}

// One whole text as T (only whitespace may follow).
template <class T>
json::Result<T> from_json(std::string_view text) {
  return json::read_whole<T>(text, [](json::Reader& r) { return json::Codec<T>::read(r); });
}

}  // namespace velto::ipc
