/*
 * Cuts a pronunciation dictionary down to the words of a language model. Both files are measured
 * first, then the model is loaded and each dictionary line is kept or dropped by looking up its
 * word.
 */
#include "lm_dictionary.hpp"

#include <sphinxbase/err.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace velto::make_model {

namespace {

// Gives nothing for a directory or other non-regular file, as for a missing one.
std::optional<uint64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

std::optional<LmDictionary> make_lm_dictionary(const std::string& dict_path, const std::string& lm_path,
                                               std::string& error) {
  LmDictionary out;
  auto dict_bytes = file_size(dict_path), lm_bytes = file_size(lm_path);
  if (!dict_bytes || !lm_bytes) {
    error = "cannot read " + (dict_bytes ? lm_path : dict_path);
    return std::nullopt;
  }
  out.dict_bytes = *dict_bytes;
  out.lm_bytes = *lm_bytes;
  std::ifstream in(dict_path, std::ios::binary);
  if (!in) {
    error = "cannot read " + dict_path;
    return std::nullopt;
  }
  err_set_logfp(nullptr);  // the reader's progress chatter
  // The model takes over the log-math object.
  ngram_model_t* lm = ngram_model_read(nullptr, lm_path.c_str(), NGRAM_AUTO, logmath_init(1.0001, 0, FALSE));
  if (!lm) {
    error = "cannot read the language model " + lm_path;
    return std::nullopt;
  }
  // The id that a lookup returns for a word the model lacks.
  const int32 unknown = ngram_unknown_wid(lm);
  std::string line;
  while (std::getline(in, line)) {
    size_t end = line.find_first_of(" \t");
    // Skips empty lines, lines without a blank and lines that start with one.
    if (end == std::string::npos || end == 0) continue;
    std::string word = line.substr(0, end);
    size_t paren = word.find('(');
    // "read(2)" is looked up as "read", but the line is kept with its mark. A word that begins
    // with a parenthesis stays whole.
    if (paren != std::string::npos && paren > 0) word.resize(paren);
    if (ngram_wid(lm, word.c_str()) == unknown) continue;
    out.text += line;
    out.text += '\n';
  }
  ngram_model_free(lm);
  // The loop ends alike at the end of the file and on a read error; this check keeps a dictionary
  // cut short from being returned.
  if (in.bad()) {
    error = "cannot read " + dict_path;
    return std::nullopt;
  }
  return out;
}

}  // namespace velto::make_model
