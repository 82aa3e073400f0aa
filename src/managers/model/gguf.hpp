#pragma once
// The metadata a model file found on disk states about itself: its
// architecture, name, variant, languages and capabilities, read with the
// program's one GGUF reader (support/gguf), which bounds every read.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gguf/gguf.hpp"

namespace velto::gguf {

// The 22 speech-model architecture names the registry recognises.
bool is_recognised_architecture(std::string_view name);
std::span<const std::string_view> recognised_architectures();

struct ModelFileMetadata {
  std::optional<std::string> architecture;
  std::optional<std::string> name;
  std::optional<std::string> variant;
  std::optional<std::vector<std::string>> languages;
  std::optional<bool> streaming;
  std::optional<bool> translate;
  std::optional<bool> lang_detect;
  bool unknown_architecture{true};
  // "general.description" when the file carries one (our own engine's model
  // files do); not part of the early-stop key set.
  std::optional<std::string> description;
};

// The metadata of a model file, or none when it cannot be read or parsed.
// Never throws, never logs. A FIFO or other non-regular file gives none
// without blocking.
std::optional<ModelFileMetadata> read_model_metadata(const std::filesystem::path& path,
                                                     const ReadHook& hook = {});

}  // namespace velto::gguf
