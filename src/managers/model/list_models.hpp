#pragma once
// The command-line model list (--list-models, with or without --json).

#include <ostream>

#include "managers/model/model_manager.hpp"

namespace velto::cli {

// Prints the registry's models to `out`: a pretty JSON array (two-space
// indent, "[]" when empty) followed by a line feed, or the text list
// "Available models (✓ = installed):". Returns the exit status (0; 1 when the
// list cannot be written, with the reason on `err`). An id longer than 65535
// bytes is an internal fault: std::length_error is thrown for the caller's
// guard.
int run_list_models(model::ModelManager& models, bool json, std::ostream& out, std::ostream& err);
// Same, with errors on the standard error stream.
int run_list_models(model::ModelManager& models, bool json, std::ostream& out);

// The text form for a given list (exposed for tests).
std::string format_model_list_text(std::span<const model::ModelInfo> models);

}  // namespace velto::cli
