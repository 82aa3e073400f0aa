/*
 * Goes through a part's inputs in list order and throws at the first required one left empty;
 * optional ones never stop it.
 */
#include "utils/inputs.hpp"

namespace velto::utils {

std::string missing_input_text(std::string_view owner, std::string_view name) {
  return std::string(owner) + " was built without its input `" + std::string(name) + "`";
}

void require_inputs(std::string_view owner, const InputStates& inputs) {
  for (const auto& in : inputs)
    if (in.required && !in.filled) throw MissingInput(missing_input_text(owner, in.name));
}

}  // namespace velto::utils
