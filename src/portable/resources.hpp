#pragma once
// Resource files beside the executable: "<folder of the executable>/<relative
// path>", for example "resources/marimba_start.wav". Only the path is built;
// nothing is tested on disk.

#include <expected>
#include <string>

namespace velto::portable {

std::expected<std::string, std::string> resolve_resource(const std::string& relative);

}  // namespace velto::portable
