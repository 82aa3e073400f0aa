// Writes the pinyin reading table used for phonetic comparison of Chinese
// text. Input (standard input): the Unihan readings data file (the
// Unicode Character Database's Unihan_Readings.txt). Output (standard
// output): a C++ source defining the sorted table.
//
// Readings per character, main reading first: the kMandarin values, then the
// kHanyuPinyin, kXHC1983 and kTGHZ2013 readings in file order. Each reading
// is reduced to its plain spelling (tone marks removed, lower case, "ü"
// kept); a spelling already listed for the character is not repeated.
#include <cstdint>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Decodes one UTF-8 character at `i` (input is well-formed: it is the UCD).
char32_t next_char(const std::string& s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// The plain spelling of one toned reading; "" when it holds anything that is
// not a pinyin letter.
std::string plain(const std::string& toned) {
  static const std::map<char32_t, std::string> map = {
      {U'ā', "a"}, {U'á', "a"}, {U'ǎ', "a"}, {U'à', "a"}, {U'ē', "e"}, {U'é', "e"}, {U'ě', "e"},
      {U'è', "e"}, {U'ê', "e"}, {U'ế', "e"}, {U'ề', "e"}, {U'ī', "i"}, {U'í', "i"}, {U'ǐ', "i"},
      {U'ì', "i"}, {U'ō', "o"}, {U'ó', "o"}, {U'ǒ', "o"}, {U'ò', "o"}, {U'ū', "u"}, {U'ú', "u"},
      {U'ǔ', "u"}, {U'ù', "u"}, {U'ǖ', "\xC3\xBC"}, {U'ǘ', "\xC3\xBC"}, {U'ǚ', "\xC3\xBC"},
      {U'ǜ', "\xC3\xBC"}, {U'ü', "\xC3\xBC"}, {U'ń', "n"}, {U'ň', "n"}, {U'ǹ', "n"}, {U'ḿ', "m"}};
  std::string out;
  std::size_t i = 0;
  while (i < toned.size()) {
    char32_t c = next_char(toned, i);
    if (c >= U'a' && c <= U'z') {
      out.push_back(static_cast<char>(c));
    } else if (c >= U'A' && c <= U'Z') {
      out.push_back(static_cast<char>(c - U'A' + U'a'));
    } else if (c == 0x0300 || c == 0x0301 || c == 0x0304 || c == 0x030C || c == 0x0302) {
      // combining tone marks
    } else if (auto it = map.find(c); it != map.end()) {
      out += it->second;
    } else {
      return "";
    }
  }
  return out;
}

}  // namespace

int main() {
  std::map<char32_t, std::vector<std::string>> table;
  // Readings by field, kept apart so the main reading comes first whatever
  // the order of the file's lines.
  std::map<char32_t, std::map<int, std::vector<std::string>>> raw;
  const std::map<std::string, int> fields = {
      {"kMandarin", 0}, {"kHanyuPinyin", 1}, {"kXHC1983", 2}, {"kTGHZ2013", 3}};
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.size() < 3 || line[0] != 'U' || line[1] != '+') continue;
    std::istringstream in(line);
    std::string cp_text, field;
    in >> cp_text >> field;
    auto f = fields.find(field);
    if (f == fields.end()) continue;
    char32_t cp = static_cast<char32_t>(std::stoul(cp_text.substr(2), nullptr, 16));
    std::string value;
    while (in >> value) {
      // "10438.070:chéng" or "0224.040:de" or "dì,dí,de" after the colon.
      auto colon = value.find(':');
      std::string list = colon == std::string::npos ? value : value.substr(colon + 1);
      std::size_t start = 0;
      while (start <= list.size()) {
        auto comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        raw[cp][f->second].push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
    }
  }
  for (auto& [cp, by_field] : raw) {
    auto& out = table[cp];
    for (auto& [field, readings] : by_field) {
      for (auto& r : readings) {
        std::string p = plain(r);
        if (p.empty()) continue;
        bool seen = false;
        for (auto& e : out) seen = seen || e == p;
        if (!seen) out.push_back(p);
      }
    }
    if (out.empty()) table.erase(cp);
  }

  std::cout << "// Generated from the Unihan readings data at build time; do not edit.\n"
               "#include \"auto_learn/pinyin_table.hpp\"\n\n"
               "namespace velto::auto_learn::pinyin_data {\n\n"
               "// Readings of each character, separated by spaces.\n"
               "const char kPool[] =\n";
  std::vector<std::pair<char32_t, std::uint32_t>> index;
  std::uint32_t offset = 0;
  std::string chunk;
  for (auto& [cp, readings] : table) {
    std::string joined;
    for (std::size_t k = 0; k < readings.size(); ++k) {
      if (k) joined.push_back(' ');
      joined += readings[k];
    }
    index.emplace_back(cp, offset);
    joined.push_back(';');
    offset += static_cast<std::uint32_t>(joined.size());
    chunk += joined;
    if (chunk.size() > 100) {
      std::cout << "    \"";
      for (unsigned char c : chunk) {
        if (c >= 0x80) std::cout << "\\" << std::oct << static_cast<int>(c) << std::dec;
        else std::cout << c;
      }
      std::cout << "\"\n";
      chunk.clear();
    }
  }
  std::cout << "    \"";
  for (unsigned char c : chunk) {
    if (c >= 0x80) std::cout << "\\" << std::oct << static_cast<int>(c) << std::dec;
    else std::cout << c;
  }
  std::cout << "\";\n\nconst Entry kEntries[] = {\n";
  for (auto& [cp, off] : index) std::cout << "    {0x" << std::hex << static_cast<std::uint32_t>(cp) << std::dec << ", " << off << "},\n";
  std::cout << "};\n\nconst std::size_t kEntryCount = " << index.size() << ";\n\n}  // namespace velto::auto_learn::pinyin_data\n";
  return 0;
}
