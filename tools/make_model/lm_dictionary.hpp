// Builds the dictionary entries of a language model's words (see
// LmDictionary), with the recogniser's own language model reader.
#pragma once

#include <optional>
#include <string>

#include "gguf_writer.hpp"

namespace velto::make_model {

// Reads the language model at lm_path and keeps the entries of dict_path
// whose word (without a "(n)" alternate mark) the model knows. None, with
// `error` set, when either file cannot be read.
std::optional<LmDictionary> make_lm_dictionary(const std::string& dict_path, const std::string& lm_path,
                                               std::string& error);

}  // namespace velto::make_model
