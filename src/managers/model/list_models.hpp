#pragma once
// The command-line model list (--list-models, with or without --json).

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "managers/model/model_manager.hpp"

namespace velto::cli {

// Prints the registry's models to `out`: a pretty JSON array (two-space
// indent, "[]" when empty) followed by a line feed, or the text list
// "Available models (✓ = installed):". A model this build cannot run (see
// unusable_reason) is never marked recommended, in either form. Returns the exit status (0; 1 when the
// list cannot be written, with the reason on `err`). An id longer than 65535
// bytes is an internal fault: std::length_error is thrown for the caller's
// guard.
int run_list_models(model::ModelManager& models, bool json, std::ostream& out, std::ostream& err);
// Same, with errors on the standard error stream.
int run_list_models(model::ModelManager& models, bool json, std::ostream& out);

// The text form for a given list (exposed for tests).
std::string format_model_list_text(std::span<const model::ModelInfo> models);

// Why this build cannot transcribe with `model`, or nullopt when it can. The
// speech engine of this build runs only model files of its own layout (the
// bundled PocketSphinx model, local files written for it): a model of the
// catalog or of the model host cannot run here, downloaded or not. The
// reason reads after "'<id>' cannot run in this build: ".
std::optional<std::string> unusable_reason(const model::ModelInfo& model);

// The ids of the installed models this build can run, in the registry's
// order.
std::vector<std::string> runnable_model_ids(const model::ModelManager& models);

}  // namespace velto::cli
