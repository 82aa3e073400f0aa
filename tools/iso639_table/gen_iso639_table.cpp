// Writes the language-name table (ISO 639-3 codes with their English
// reference names, and the ISO 639-1 codes that map to them) from the
// iso-codes JSON data. Usage: velto-gen-iso639-table <iso_639-3.json> <out.cpp>
// A name loses any parenthesised qualifier ("Modern Greek (1453-)" ->
// "Modern Greek"). A few codes assigned since that data's edition are added
// (kLaterCodes).
#include <fstream>
#include <iostream>
#include <map>
#include <utility>
#include <sstream>
#include <string>

#include "json/json.hpp"

namespace {

std::string strip_qualifiers(const std::string& name) {
  std::string out;
  int depth = 0;
  for (char c : name) {
    if (c == '(') ++depth;
    else if (c == ')' && depth > 0) --depth;
    else if (depth == 0) out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(out.begin());
  return out;
}

std::string quoted(const std::string& s) { return velto::json::escape_string(s); }

// Codes that ISO 639-3 assigned after the edition the distribution's
// iso-codes data follows, with their reference names; the table carries them
// whether or not the data file already does.
const std::pair<const char*, const char*> kLaterCodes[] = {
    {"dzd", "Daza"},          {"isv", "Interslavic"},       {"rrm", "Moriori"},
    {"scz", "Shaetlan"},      {"vsn", "Vedic Sanskrit"},    {"ykh", "Khamnigan Mongol"},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: velto-gen-iso639-table <iso_639-3.json> <out.cpp>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = velto::json::Value::parse(ss.str());
  if (!doc || !doc->is_object()) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  const velto::json::Value* list = doc->find("639-3");
  if (!list || !list->is_array()) {
    std::cerr << "no 639-3 list in " << argv[1] << "\n";
    return 1;
  }
  std::map<std::string, std::string> by3;
  std::map<std::string, std::string> by1;  // two-letter code -> three-letter code
  for (const auto& e : *list->as_array()) {
    const auto* a3 = e.find("alpha_3");
    const auto* name = e.find("name");
    if (!a3 || !name || !a3->is_string() || !name->is_string()) continue;
    by3[*a3->as_string()] = strip_qualifiers(*name->as_string());
    if (const auto* a2 = e.find("alpha_2"); a2 && a2->is_string()) by1[*a2->as_string()] = *a3->as_string();
  }
  for (const auto& [code, name] : kLaterCodes) by3.emplace(code, name);
  std::ofstream out(argv[2], std::ios::binary);
  out << "// Generated from the iso-codes ISO 639-3 data at build time; do not edit.\n"
         "#include \"tray/iso639_table.hpp\"\n\nnamespace velto::tray::iso639 {\n\n"
         "const Entry kByAlpha3[] = {\n";
  for (const auto& [code, name] : by3) out << "    {" << quoted(code) << ", " << quoted(name) << "},\n";
  out << "};\nconst std::size_t kAlpha3Count = " << by3.size() << ";\n\nconst Entry kByAlpha1[] = {\n";
  for (const auto& [two, three] : by1) out << "    {" << quoted(two) << ", " << quoted(by3[three]) << "},\n";
  out << "};\nconst std::size_t kAlpha1Count = " << by1.size() << ";\n\n}  // namespace velto::tray::iso639\n";
  return out ? 0 : 1;
}
