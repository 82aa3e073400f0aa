/*
 * Prints the model registry as JSON or as aligned text, and tells from a model's source whether
 * this build can run it. run_list_models takes a sorted copy of the registry, drops the
 * recommendation of models that unusable_reason rejects, writes one of the two forms and then
 * checks the stream.
 */
#include "managers/model/list_models.hpp"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <variant>

namespace velto::cli {
namespace {

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so the two bytes of "é" count
// as one.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::string format_model_list_text(std::span<const model::ModelInfo> models) {
  if (models.empty()) return "No models available.\n";
  std::size_t width = 0;
  for (const auto& m : models) {
    if (m.id.size() > 65535) throw std::length_error("model id longer than 65535 bytes");
    width = std::max(width, char_count(m.id));
  }
  std::string out = "Available models (\u2713 = installed):\n";
  for (const auto& m : models) {
    out += "  ";
    out += m.is_downloaded ? "\u2713" : " ";
    out += "  ";
    out += m.id;
    // The padding cannot go below zero, as width is the largest count: with the ids "small" and
    // "medium" it is 6, and "small" gets one space.
    out.append(width - char_count(m.id), ' ');
    out += "  ";
    out += m.name;
    if (m.is_recommended) out += "  [recommended]";
    out += "\n";
  }
  return out;
}

// The source kind alone decides: a LocalSource model gets no reason, whatever its file holds.
std::optional<std::string> unusable_reason(const model::ModelInfo& model) {
  if (std::holds_alternative<model::HuggingFaceSource>(model.source))
    return "this build's speech engine runs only its own PocketSphinx model files, not the catalog's models";
  if (std::holds_alternative<model::UrlSource>(model.source))
    return "this build's speech engine runs only its own PocketSphinx model files, not the model host's Whisper "
           "models";
  return std::nullopt;
}

std::vector<std::string> runnable_model_ids(const model::ModelManager& models) {
  std::vector<std::string> ids;
  for (const auto& m : models.get_available_models()) {
    if (m.is_downloaded && !unusable_reason(m)) ids.push_back(m.id);
  }
  return ids;
}

int run_list_models(model::ModelManager& models, bool json, std::ostream& out, std::ostream& err) {
  auto list = models.get_available_models();
  // Recommending what cannot run here would send the user after a model
  // that fails.
  for (auto& m : list) {
    if (m.is_recommended && unusable_reason(m)) m.is_recommended = false;
  }
  if (json) {
    out << write_model_list_json(list) << "\n";
  } else {
    out << format_model_list_text(list);
  }
  out.flush();
  // The flush brings out errors of buffered writes, and a stream's failure bits stay set, so this
  // one test covers all the writes above.
  if (!out) {
    err << "error: failed to serialize models: the output stream failed\n";
    return 1;
  }
  return 0;
}

int run_list_models(model::ModelManager& models, bool json, std::ostream& out) {
  return run_list_models(models, json, out, std::cerr);
}

}  // namespace velto::cli
